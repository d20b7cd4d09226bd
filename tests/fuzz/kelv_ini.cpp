// "kelv.ini" as the settings dialog reads and saves it. Reading never fails on a readable file
// of at most 1 MiB; a larger one is refused whole, by the read and the save. A save refuses a
// resolution that holds a control character (such a line read from the file gives one) and
// changes nothing; otherwise it keeps every line of a key the launcher does not own byte for byte (only the CR of a
// CR LF goes), rewrites the lines of its keys to "<key as written> <value>", and what is read
// afterwards is what was saved: the settings read from the file, and others.

#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_target.h"
#include "game/settings.h"
#include "release/game_client.h"

namespace sorn::fuzz {
namespace {

constexpr std::array<std::string_view, 11> kOwnedKeys = {
    "resolution", "fullscreen",     "texture",      "view",        "detail",   "distant",
    "shadow",     "inactiverender", "antialiasing", "anisotropic", "32bitmode"};

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  return lines;
}

// The lines of the file as the save sees them: CR LF is one line end.
std::vector<std::string> linesOf(std::string_view text) {
  std::string normalized;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      normalized.push_back(text[i]);
  return split(normalized);
}

bool ownedKey(std::string_view firstWord) {
  if (firstWord.starts_with("//"))
    return false;
  const std::string key = toLowerUnicode(firstWord);
  for (std::string_view owned : kOwnedKeys)
    if (key == owned)
      return true;
  return false;
}

constexpr size_t kMaxFileBytes = 1 << 20;

// A C0 or C1 control character or DEL, the second in its UTF-8 form.
bool controlCharacterIn(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f))
      return true;
  }
  return false;
}

void checkSave(const std::string& root, std::string_view original,
               const game::LauncherSettings& settings) {
  const std::string path = root + "/" + std::string(game::kSettingsFile);
  writeFile(path, original);
  auto result = game::saveLauncherSettings(root, settings);
  if (controlCharacterIn(settings.Resolution)) {
    require(!result && result.error().text() == "resolution contains a control character",
            "a resolution with a control character was saved");
    require(readFile(path) == original, "a refused save changed the file");
    return;
  }
  requireOk(result, "save");
  const std::string saved = readFile(path);

  const std::vector<std::string> before = linesOf(original);
  const std::vector<std::string> after = split(saved);
  require(after.size() >= before.size(), "a save dropped lines");
  for (size_t i = 0; i < before.size(); ++i) {
    const std::vector<std::string_view> words = splitWords(before[i]);
    if (words.empty() || !ownedKey(words[0])) {
      require(after[i] == before[i], "a save changed line " + std::to_string(i + 1));
      continue;
    }
    const std::vector<std::string_view> now = splitWords(after[i]);
    require(!now.empty() && now[0] == words[0] && after[i].starts_with(std::string(words[0]) + " "),
            "a save rewrote the key of line " + std::to_string(i + 1));
  }

  // Every resolution line becomes "resolution <width> <height>", split at the first "x"; a
  // resolution that starts or ends with it (read from a line such as "resolution x1 2") leaves
  // the lines one value word short, so none of them counts and the default is read.
  game::LauncherSettings expected = settings;
  const size_t x = settings.Resolution.find('x');
  if (x == 0 || x + 1 == settings.Resolution.size())
    expected.Resolution = game::defaultLauncherSettings().Resolution;
  auto reread = game::readLauncherSettings(root);
  requireOk(reread, "read after a save");
  require(*reread == expected, "what is read after a save differs from what was saved");
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  const std::string root = freshFolder("game");
  const std::string_view text = bytes;
  writeFile(root + "/" + std::string(game::kSettingsFile), text);
  auto read = game::readLauncherSettings(root);
  if (text.size() > kMaxFileBytes) {
    const std::string tooLarge = "kelv.ini is larger than 1 MiB";
    require(!read && read.error().text() == tooLarge, "a file over 1 MiB was read");
    auto saved = game::saveLauncherSettings(root, game::defaultLauncherSettings());
    require(!saved && saved.error().text() == tooLarge, "a file over 1 MiB was saved over");
    return;
  }
  requireOk(read, "read");

  checkSave(root, text, *read);
  game::LauncherSettings changed = *read;
  changed.Resolution = read->Resolution == "1920x1080" ? "1280x720" : "1920x1080";
  changed.Fullscreen = !changed.Fullscreen;
  changed.Texture = changed.Texture == 1 ? 0 : 1;
  changed.Shadow = ~changed.Shadow;
  changed.Anisotropic = !changed.Anisotropic;
  checkSave(root, text, changed);
}

}  // namespace sorn::fuzz
