// Processes through the Win32 calls: CreateProcessW with the quoting rule, a working folder,
// hidden starts, exit codes, and the Toolhelp snapshot that finds programs by folder.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using sorn::testing::TempDir;
using namespace std::chrono_literals;

const std::string kChild = SORN_TEST_CHILD;

std::vector<std::string> reportLines(const std::string& file) {
  std::vector<std::string> lines;
  std::string text = sorn::testing::readFile(file);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(SpawnWin, TheChildReadsBackEveryArgumentThroughTheQuotingRule) {
  TempDir tmp;
  const std::string report = joinPath(tmp.path(), "report.txt");
  const std::vector<std::string> words = {"",
                                          "plain",
                                          "two words",
                                          "tab\there",
                                          "quote\"inside",
                                          "trail\\",
                                          "trail \\",
                                          "\\\\server",
                                          "a\\\\\"b",
                                          "\"",
                                          "漢字 ünïcode",
                                          "back\\slash",
                                          "ends\\\\",
                                          "sorn-connect-host=play.example.com"};
  std::vector<std::string> args = {"report", report};
  args.insert(args.end(), words.begin(), words.end());
  auto child = spawn({.program = kChild, .args = args, .workDir = tmp.path()});
  ASSERT_TRUE(child) << child.error().text();
  auto code = child->wait();
  ASSERT_TRUE(code) << code.error().text();
  ASSERT_EQ(*code, 0);

  std::vector<std::string> lines = reportLines(report);
  ASSERT_EQ(lines.size(), 3 + words.size());
  EXPECT_TRUE(samePath(lines[0].substr(4), tmp.path())) << lines[0];
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(lines[3 + i], "arg=" + words[i]) << i;
}

TEST(SpawnWin, ExitCodesComeBackWholeAndTryWaitSeesARunningChild) {
  for (uint32_t code : {0u, 1u, 7u, 259u, 65535u, 65536u, 0xC0000005u}) {
    auto child = spawn({.program = kChild, .args = {"exit", std::to_string(code)}});
    ASSERT_TRUE(child) << child.error().text();
    auto status = child->waitStatus();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code, code);
    EXPECT_EQ(status->signal, 0);
  }

  auto sleeper = spawn({.program = kChild, .args = {"sleep", "60000"}});
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  auto running = sleeper->tryWait();
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(processAlive(uint32_t(sleeper->pid())));
  ASSERT_TRUE(sleeper->kill());
  auto ended = sleeper->wait();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, 1);
  EXPECT_FALSE(processAlive(uint32_t(sleeper->pid())));
}

TEST(SpawnWin, AHiddenStartHasNoConsoleAndNoStandardInput) {
  TempDir tmp;
  const std::string report = joinPath(tmp.path(), "hidden.txt");
  auto child = spawn({.program = kChild,
                      .args = {"report", report},
                      .hideWindow = true,
                      .windowsCreationFlags = 0x08000000 /* CREATE_NO_WINDOW */});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_EQ(child->wait().value_or(-1), 0);
  std::vector<std::string> lines = reportLines(report);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "console=0");
  // FILE_TYPE_CHAR: the NUL device, never the launcher's own input.
  EXPECT_EQ(lines[2], "stdin=2");
}

TEST(SpawnWin, AMissingProgramOrFolderIsAnError) {
  TempDir tmp;
  auto missing = spawn({.program = joinPath(tmp.path(), "absent.exe")});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("absent.exe"), std::string::npos) << missing.error().text();
  auto noFolder = spawn({.program = kChild,
                         .args = {"exit", "0"},
                         .workDir = joinPath(tmp.path(), "no-such-folder")});
  EXPECT_FALSE(noFolder);
}

TEST(ExecutablePathWin, IsThisTestProgram) {
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(baseName(*self), "test_platform.exe");
  EXPECT_EQ(*self, cleanPath(*self));
  EXPECT_TRUE(exists(*self));
}

// Copies the child program to `folder`/`name` and starts it there, sleeping.
Process startCopy(const std::string& folder, const std::string& name) {
  const std::string copy = joinPath(folder, name);
  EXPECT_TRUE(makeDirs(folder));
  auto bytes = readFile(kChild);
  EXPECT_TRUE(bytes);
  EXPECT_TRUE(writeFileAtomic(copy, *bytes, ".tmp"));
  auto child = spawn({.program = copy, .args = {"sleep", "60000"}});
  EXPECT_TRUE(child) << child.error().text();
  return child ? *child : Process();
}

TEST(ProcessRunningInDirectoryWin, MatchesTheFolderExactlyAndTheNameInAnyCase) {
  TempDir tmp;
  const std::string game = joinPath(tmp.path(), "SornMMO");
  Process client = startCopy(game, "Kelv-x64.exe");
  Process elsewhere = startCopy(joinPath(tmp.path(), "copy"), "Other-x64.exe");
  Process nested = startCopy(joinPath(game, "bin"), "Nested-x64.exe");
  // The release's client is the extensionless "game", started the way a launch starts it.
  Process extensionless = startCopy(game, "game");

  EXPECT_TRUE(processRunningInDirectory(game, {"game", "Kelv-x64.exe"}));
  EXPECT_TRUE(processRunningInDirectory(game, {"KELV-X64.EXE"}));
  EXPECT_TRUE(processRunningInDirectory(joinPath(tmp.path(), "sornmmo\\.\\"), {"kelv-x64.exe"}));
  EXPECT_FALSE(processRunningInDirectory(joinPath(tmp.path(), "copy"), {"Kelv-x64.exe"}));
  EXPECT_FALSE(processRunningInDirectory(game, {"Nested-x64.exe"}));
  EXPECT_FALSE(processRunningInDirectory(game, {}));
  EXPECT_TRUE(processRunningInDirectory(game, {"game"}));
  EXPECT_FALSE(processRunningInDirectory(game, {"game.exe"}));

  auto image = processImagePath(uint32_t(client.pid()));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_TRUE(sameWindowsPath(*image, joinPath(game, "Kelv-x64.exe")));

  for (Process* p : {&client, &elsewhere, &nested, &extensionless}) {
    ASSERT_TRUE(p->kill());
    ASSERT_TRUE(p->wait());
  }
  EXPECT_FALSE(processRunningInDirectory(game, {"Kelv-x64.exe", "game"}));
}

}  // namespace
}  // namespace sorn::platform
