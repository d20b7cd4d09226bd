// The player's download as a player meets it: scripts/package packs a launcher; the archive is
// unpacked into a new folder, added to the applications menu with its script, and started
// from the menu entry's command.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace sorn::e2e {
namespace {

constexpr char kEntry[] = "applications/sorn-mmo-launcher.desktop";

// Runs `argv`; its exit code, and its output (standard output and error) in `output`.
int runFor(const std::vector<std::string>& argv, const std::string& log, std::string& output) {
  const int code = run(argv, log);
  output = readFile(log);
  return code;
}

// Packs `launcher` with scripts/package and unpacks the archive into `into` (made new); gives
// the archive's path, or empty after a failure.
std::string packAndUnpack(const std::string& launcher, const std::string& version,
                          const fs::path& work, const fs::path& into) {
  std::string output;
  const std::string packages = work / "packages";
  if (runFor({std::string(SORN_SOURCE_DIR) + "/scripts/package", "--launcher", launcher, "--build",
              SORN_BUILD_DIR, "--out", packages},
             work / "package.log", output) != 0) {
    ADD_FAILURE() << "scripts/package failed:\n" << output;
    return "";
  }
  const std::string archive = packages + "/sorn-mmo-launcher-" + version + "-linux-x86_64.tar.gz";
  EXPECT_NE(output.find(archive), std::string::npos) << output;
  fs::create_directories(into);
  if (runFor({"/bin/tar", "-xzf", archive, "-C", into}, work / "tar.log", output) != 0) {
    ADD_FAILURE() << "unpacking " << archive << " failed:\n" << output;
    return "";
  }
  return archive;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.insert(e.path().filename());
  return names;
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> entryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  bool inGroup = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("["))
      inGroup = line == "[Desktop Entry]";
    else if (const size_t eq = line.find('='); inGroup && eq != std::string::npos)
      keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// The words a desktop runs for an Exec value: the string escapes undone first, then each
// argument's quoting (an entry of ours holds no field codes).
std::vector<std::string> execWords(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char c = value[++i];
    text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '"') {
      quoted = false;
    } else if (quoted && c == '\\' && i + 1 < text.size()) {
      word += text[++i];
    } else if (quoted) {
      word += c;
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ') {
      if (inWord)
        words.push_back(std::exchange(word, ""));
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord)
    words.push_back(word);
  return words;
}

// Splits "2.3.4" into its numbers.
std::vector<int> versionNumbers(std::string_view text) {
  std::vector<int> numbers;
  std::istringstream in{std::string(text)};
  for (std::string part; std::getline(in, part, '.');)
    numbers.push_back(std::atoi(part.c_str()));
  return numbers;
}

// What `program` asks of the system beyond the oldest one the player's README names, Ubuntu
// 22.04: a shared library outside the runtimes, libcurl, libzstd, libcrypto and the WebKitGTK
// stack, or a symbol version newer than that system's; one line each, empty when none.
std::string needsBeyondUbuntu2204(const fs::path& program, const fs::path& log) {
  static const std::set<std::string> kLibraries = {"libc.so.6",
                                                   "libm.so.6",
                                                   "libstdc++.so.6",
                                                   "libgcc_s.so.1",
                                                   "libcurl.so.4",
                                                   "libzstd.so.1",
                                                   "libcrypto.so.3",
                                                   "libwebkit2gtk-4.1.so.0",
                                                   "libjavascriptcoregtk-4.1.so.0",
                                                   "libsoup-3.0.so.0",
                                                   "libgtk-3.so.0",
                                                   "libgdk-3.so.0",
                                                   "libgdk_pixbuf-2.0.so.0",
                                                   "libglib-2.0.so.0",
                                                   "libgio-2.0.so.0",
                                                   "libgobject-2.0.so.0",
                                                   "libX11.so.6"};
  // The newest version of each kind there: glibc 2.35, GCC 12's runtimes, OpenSSL 3.0, and the
  // one version of libcurl's symbols.
  static const std::vector<std::pair<std::string, std::string>> kNewest = {
      {"GLIBC_", "2.35"}, {"GLIBCXX_", "3.4.30"}, {"CXXABI_", "1.3.13"},
      {"GCC_", "12.0.0"}, {"OPENSSL_", "3.0.0"},  {"CURL_OPENSSL_", "4"}};
  std::string output;
  if (runFor({"/usr/bin/readelf", "--dynamic", "--version-info", program}, log, output) != 0)
    return "readelf failed: " + output;
  std::string beyond;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("(NEEDED)") != std::string::npos) {
      const size_t open = line.find('['), close = line.find(']');
      const std::string library = line.substr(open + 1, close - open - 1);
      if (!kLibraries.contains(library))
        beyond += "library " + library + "\n";
    } else if (const size_t at = line.find("Name: "); at != std::string::npos) {
      const std::string version = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
      const auto kind = std::find_if(kNewest.begin(), kNewest.end(),
                                     [&](const auto& k) { return version.starts_with(k.first); });
      if (kind == kNewest.end() ||
          versionNumbers(version.substr(kind->first.size())) > versionNumbers(kind->second))
        beyond += "symbol version " + version + "\n";
    }
  }
  return beyond;
}

// The menu entry names the icon; every size of it, and the SVG, lie in the icon theme.
void expectIconsInstalled(const fs::path& data, const std::string& icon) {
  for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"})
    EXPECT_TRUE(fs::is_regular_file(data / "icons/hicolor" / size / "apps" / (icon + ".png")))
        << size;
  EXPECT_TRUE(fs::is_regular_file(data / "icons/hicolor/scalable/apps" / (icon + ".svg")));
}

class PlayersDownload : public EndToEnd {
 protected:
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    EndToEnd::TearDown();
  }
};

// Unpacked into a folder whose name needs quoting, the download holds one folder; neither its
// launcher nor the updater that launcher fetches needs more of the system than Ubuntu 22.04
// has; its menu entry is valid, starts the launcher where it lies, and groups the window, which
// carries the icon; the page installs the game there. The updater is fetched at the first start.
TEST_F(PlayersDownload, UnpacksAddsItsMenuEntryStartsFromItAndInstallsTheGame) {
  const std::string version = deployment_->get("LAUNCHER_VERSION");
  const std::string published = deployment_->get("DEPLOYMENT") + "/build/Sorn-MMO.exe";
  const fs::path home = dir_ / "Player's \"Games\" $HOME `date`";
  ASSERT_FALSE(packAndUnpack(published, version, dir_.path(), home).empty());

  ASSERT_EQ(namesIn(home), std::set<std::string>{"Sorn-MMO"});
  const fs::path folder = home / "Sorn-MMO";
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"README", "Sorn-MMO.exe", "icons",
                                                    "install-desktop-entry", "start-launcher"}));
  EXPECT_TRUE(readFile(folder / "Sorn-MMO.exe") == readFile(published))
      << "the player must get the launcher the server publishes";
  EXPECT_EQ(needsBeyondUbuntu2204(folder / "Sorn-MMO.exe", logs_ + "/launcher-needs.log"), "");
  const std::string readme = readFile(folder / "README");
  EXPECT_NE(readme.find(version), std::string::npos);
  EXPECT_NE(readme.find("libwebkit2gtk-4.1-0"), std::string::npos);

  const fs::path data = dir_ / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::string output;
  ASSERT_EQ(runFor({folder / "install-desktop-entry"}, logs_ + "/install-entry.log", output), 0)
      << output;
  EXPECT_NE(output.find((data / kEntry).string()), std::string::npos) << output;
  ASSERT_EQ(
      runFor({"/usr/bin/desktop-file-validate", data / kEntry}, logs_ + "/validate.log", output), 0)
      << output;
  EXPECT_EQ(output, "") << "desktop-file-validate has remarks";

  auto keys = entryKeys(readFile(data / kEntry));
  const std::vector<std::string> command = execWords(keys["Exec"]);
  ASSERT_EQ(command, std::vector<std::string>{(folder / "start-launcher").string()})
      << keys["Exec"];
  expectIconsInstalled(data, keys["Icon"]);

  LauncherWindow window(*deployment_, logs_, command.front());
  ASSERT_TRUE(window.open()) << window.error();
  ASSERT_TRUE(window.press("安裝遊戲")) << window.text("error");
  ASSERT_TRUE(window.waitForButton("開始遊戲")) << window.text("error");
  for (const char* rel : {"game", "Data/textures/atlas.pak", "Data/maps/world.map"})
    EXPECT_TRUE(readFile(folder / "SornMMO" / rel) == readFile(deployment_->clientFile(rel)))
        << rel;
  EXPECT_TRUE(fs::is_regular_file(folder / "SornMMO/LauncherUpdater.exe"));
  EXPECT_EQ(
      needsBeyondUbuntu2204(folder / "SornMMO/LauncherUpdater.exe", logs_ + "/updater-needs.log"),
      "");

  window_testing::XView x(display_->display());
  const auto windows = x.windowsTitled("Sorn MMO 啟動器");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].resClass, keys["StartupWMClass"]);
  EXPECT_EQ(window_testing::launcherIconProblem(x.icon(windows[0].id)), "");
  window.close();

  ASSERT_EQ(
      runFor({folder / "install-desktop-entry", "--remove"}, logs_ + "/remove-entry.log", output),
      0)
      << output;
  EXPECT_FALSE(fs::exists(data / kEntry)) << output;
  EXPECT_FALSE(fs::exists(data / "icons/hicolor/48x48/apps" / (keys["Icon"] + ".png")));
}

// On a machine without WebKitGTK, or with one older than the launcher needs, the start ends
// with what is missing and how to get it, before the launcher runs; the menu entry goes in with the
// same warning. Wrong words, a folder the entry cannot name and a place it cannot be written end
// with a clear error.
TEST(PlayersDownloadChecks, AMissingLibraryOrABadInstallEndsWithWhatToDo) {
  sorn::testing::TempDir dir;
  const fs::path work = dir.path();
  const std::string launcher = std::string(SORN_BUILD_DIR) + "/Sorn-MMO.exe";
  std::string version;
  ASSERT_EQ(runFor({launcher, "--version"}, work / "version.log", version), 0) << version;
  version.resize(version.find_last_not_of("\n") + 1);
  ASSERT_FALSE(packAndUnpack(launcher, version, work, work / "unpacked").empty());
  // A folder name with a per cent sign, which desktops cannot start a program from.
  const fs::path folder = work / "100% games/Sorn-MMO";
  fs::create_directories(folder.parent_path());
  fs::rename(work / "unpacked/Sorn-MMO", folder);
  fs::copy_file(SORN_NEEDS_ABSENT_LIBRARY, folder / "Sorn-MMO.exe",
                fs::copy_options::overwrite_existing);

  std::string output;
  EXPECT_EQ(runFor({folder / "start-launcher"}, work / "start.log", output), 1);
  EXPECT_NE(output.find("cannot start: this system lacks libraries it needs"), std::string::npos)
      << output;
  EXPECT_NE(output.find("libwebkit2gtk-4.1.so.99 (package libwebkit2gtk-4.1-0)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("sudo apt install libwebkit2gtk-4.1-0\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("error while loading"), std::string::npos) << "the loader ran: " << output;

  // With the library there but older than the program needs, the start check names what is
  // missing and asks for the system's updates; the program never runs into the loader's error.
  fs::copy_file(SORN_NEEDS_NEWER_LIBRARY, folder / "Sorn-MMO.exe",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(runFor({folder / "start-launcher"}, work / "start.log", output), 1);
  EXPECT_NE(output.find("this system's libraries are older than it needs.\n"
                        "  missing: sorn_absent_library\n"
                        "Bring the system up to date (sudo apt update && sudo apt upgrade)."),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("symbol lookup error"), std::string::npos) << "the loader ran: " << output;
  fs::copy_file(SORN_NEEDS_ABSENT_LIBRARY, folder / "Sorn-MMO.exe",
                fs::copy_options::overwrite_existing);

  // The entry cannot name that folder; elsewhere it goes in, with the warning.
  const fs::path data = work / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(runFor({folder / "install-desktop-entry"}, work / "entry.log", output), 1);
  EXPECT_NE(output.find("holds a \"%\""), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(data / kEntry));
  const fs::path moved = work / "games/Sorn-MMO";
  fs::create_directories(moved.parent_path());
  fs::rename(folder, moved);
  EXPECT_EQ(runFor({moved / "install-desktop-entry"}, work / "entry.log", output), 0) << output;
  EXPECT_NE(output.find("starts only once the packages above are installed"), std::string::npos)
      << output;
  EXPECT_NE(output.find("libwebkit2gtk-4.1-0"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(data / kEntry));

  sorn::testing::writeFile(work / "not-a-folder", "");
  ::setenv("XDG_DATA_HOME", (work / "not-a-folder").c_str(), 1);
  EXPECT_EQ(runFor({moved / "install-desktop-entry"}, work / "entry.log", output), 1);
  EXPECT_NE(output.find("install-desktop-entry: cannot make"), std::string::npos) << output;
  ::unsetenv("XDG_DATA_HOME");

  EXPECT_EQ(runFor({moved / "install-desktop-entry", "--all"}, work / "entry.log", output), 2);
  EXPECT_NE(output.find("usage: install-desktop-entry"), std::string::npos) << output;
}

}  // namespace
}  // namespace sorn::e2e
