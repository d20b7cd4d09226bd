#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace sorn::platform {
namespace {

using sorn::testing::TempDir;

Result<int> runShell(const std::string& script, const std::string& workDir = {}) {
  SORN_ASSIGN(Process p, spawn({.program = "/bin/sh", .args = {"-c", script}, .workDir = workDir}));
  return p.wait();
}

TEST(Spawn, RunsInTheWorkingFolderWithNullStdinAndTheEnvironment) {
  TempDir tmp;
  ASSERT_EQ(::setenv("SORN_SPAWN_TEST", "inherited value", 1), 0);
  auto code = runShell(
      "pwd > where; printf %s \"$SORN_SPAWN_TEST\" > env; "
      "if read line; then echo data; else echo eof; fi > stdin; exit 7",
      tmp.path());
  ::unsetenv("SORN_SPAWN_TEST");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(sorn::testing::readFile(tmp / "where"), tmp.path() + "\n");
  EXPECT_EQ(sorn::testing::readFile(tmp / "env"), "inherited value");
  EXPECT_EQ(sorn::testing::readFile(tmp / "stdin"), "eof\n");
}

TEST(Spawn, ProgramIsTheFirstArgumentAndArgumentsPassUnchanged) {
  TempDir tmp;
  auto p = spawn({.program = "/bin/sh",
                  .args = {"-c", "printf '%s|' \"$0\" \"$@\" > args", "", "a b", "\"q\""},
                  .workDir = tmp.path()});
  ASSERT_TRUE(p);
  ASSERT_EQ(*p->wait(), 0);
  // sh takes the word after the script as $0.
  EXPECT_EQ(sorn::testing::readFile(tmp / "args"), "|a b|\"q\"|");
}

TEST(Spawn, StartFailuresReachTheCaller) {
  TempDir tmp;
  auto missing = spawn({.program = tmp / "no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "fork/exec " + (tmp / "no-such-program") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(Errc::NotFound));

  sorn::testing::writeFile(tmp / "not-executable", "#!/bin/sh\n");
  ::chmod((tmp / "not-executable").c_str(), 0644);
  auto denied = spawn({.program = tmp / "not-executable"});
  if (::geteuid() != 0) {
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().is(Errc::PermissionDenied));
  }

  auto badDir = spawn({.program = "/bin/sh", .args = {"-c", "exit 0"}, .workDir = tmp / "gone"});
  ASSERT_FALSE(badDir);
  EXPECT_TRUE(badDir.error().is(Errc::NotFound)) << badDir.error().text();
}

TEST(Spawn, RelativeProgramIsFoundFromThisProcesssFolderNotTheChilds) {
  TempDir tmp;
  // The program lies below this process's current folder, named by a path relative to it.
  auto local = makeTempDir(".", "spawn-relative-");
  ASSERT_TRUE(local) << local.error().text();
  struct Remover {
    std::string path;
    ~Remover() { (void)removeTree(path); }
  } remover{*local};
  const std::string relative = cleanPath(*local + "/prog");
  ASSERT_NE(relative.front(), '/');
  sorn::testing::writeFile(relative, "#!/bin/sh\npwd > where\n");
  ::chmod(relative.c_str(), 0755);

  auto p = spawn({.program = relative, .workDir = tmp.path()});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(*p->wait(), 0);
  EXPECT_EQ(sorn::testing::readFile(tmp / "where"), tmp.path() + "\n");
}

TEST(Spawn, TryWaitThenWaitReportsTheSignal) {
  auto p = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(p);
  auto running = p->tryWait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
  auto code = p->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  // Reaped: a second wait has no child to wait for.
  EXPECT_FALSE(p->wait());
  EXPECT_FALSE(Process().wait());
}

TEST(Spawn, TryWaitSeesTheExitCode) {
  auto p = spawn({.program = "/bin/sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(p);
  std::optional<int> code;
  for (int i = 0; i < 500 && !code; ++i) {
    auto r = p->tryWait();
    ASSERT_TRUE(r);
    code = *r;
    if (!code)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, 3);
}

TEST(Spawn, WaitStatusTellsAnExitFromASignal) {
  auto exited = spawn({.program = "/bin/sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(exited);
  auto status = exited->waitStatus();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code, 3u);
  EXPECT_EQ(status->signal, 0);

  auto killed = spawn({.program = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(killed);
  status = killed->waitStatus();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code, uint32_t(128 + SIGTERM));
  EXPECT_EQ(status->signal, SIGTERM);

  EXPECT_EQ(signalDescription(SIGKILL), "killed");
  EXPECT_EQ(signalDescription(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalDescription(1000), "signal 1000");
}

TEST(WindowsCommandLine, QuotesEachArgumentForTheWindowsParser) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"sorn-connect-host=play.example", "sorn-connect-host=play.example"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(")", R"(\")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(a\\b)", R"(a\\b)"},
      {R"(a\)", R"(a\)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(C:\Program Files\Sorn\)", R"("C:\Program Files\Sorn\\")"},
      {R"(a "b" c)", R"("a \"b\" c")"},
      {R"(a\" b)", R"("a\\\" b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted);
  }
  EXPECT_EQ(windowsCommandLine({R"(C:\Sorn MMO\SornMMO\game)", "sorn-launch-2026", "", R"(a"b)"}),
            R"("C:\Sorn MMO\SornMMO\game" sorn-launch-2026 "" a\"b)");
  EXPECT_EQ(windowsCommandLine({}), "");
}

TEST(ExecutablePath, IsTheRunningImage) {
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->front(), '/');
  struct stat a, b;
  ASSERT_EQ(::stat(path->c_str(), &a), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(currentProcessId(), uint32_t(::getpid()));
}

// Started as the child of KeepsTheLinkItWasStartedThrough, the binary reports what it sees
// and leaves before any test runs.
[[maybe_unused]] const bool kReportedAsChild = [] {
  const char* out = std::getenv("SORN_EXE_PATH_OUT");
  if (!out)
    return false;
  auto path = executablePath();
  std::ofstream(out, std::ios::binary) << path.value_or("error");
  std::_Exit(path ? 0 : 1);
}();

TEST(ExecutablePath, KeepsTheLinkItWasStartedThrough) {
  TempDir tmp;
  auto self = processImagePath(currentProcessId());
  ASSERT_TRUE(self);
  const std::string link = tmp / "Sorn-MMO.exe";
  ASSERT_EQ(::symlink(self->c_str(), link.c_str()), 0);
  ASSERT_EQ(::setenv("SORN_EXE_PATH_OUT", (tmp / "seen").c_str(), 1), 0);
  auto child = spawn({.program = link, .args = {"--gtest_list_tests"}});
  ::unsetenv("SORN_EXE_PATH_OUT");
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_EQ(*child->wait(), 0);
  EXPECT_EQ(sorn::testing::readFile(tmp / "seen"), link);
}

}  // namespace
}  // namespace sorn::platform
