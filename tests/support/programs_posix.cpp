#include "support/programs.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace sorn::testing {

platform::SpawnOptions sleeperProgram() {
  return {.program = "/bin/sleep", .args = {"30"}};
}

platform::SpawnOptions quickExitProgram() {
  return {.program = "/bin/true"};
}

// flock(1) locks the shell's descriptor, which the sleep that replaces the shell keeps.
platform::SpawnOptions lockHolderProgram(const std::string& path) {
  return {.program = "/bin/sh", .args = {"-c", "exec 9>\"$0\" && flock 9 && exec sleep 30", path}};
}

platform::SpawnOptions folderLockHolderProgram(const std::string& folder) {
  return {.program = "/bin/sh",
          .args = {"-c", "exec 9<\"$0\" && flock 9 && exec sleep 30", folder}};
}

namespace {

std::vector<uint32_t> processesRunningFrom(const std::string& folder) {
  std::vector<uint32_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto pid = uint32_t(std::stoul(name));
    if (!platform::processAlive(pid))
      continue;
    auto image = platform::processImagePath(pid);
    if (image && image->starts_with(folder + "/"))
      pids.push_back(pid);
  }
  return pids;
}

}  // namespace

ProcessFamily::ProcessFamily(const std::string& folder) : folder_(folder) {}

ProcessFamily::~ProcessFamily() = default;

platform::SpawnOptions ProcessFamily::start(const std::vector<std::string>& variables,
                                            const std::string& stderrFile,
                                            const std::string& program,
                                            const std::vector<std::string>& words,
                                            const std::string& workDir) const {
  std::vector<std::string> args = variables;
  args.push_back(program);
  args.insert(args.end(), words.begin(), words.end());
  if (stderrFile.empty())
    return {.program = "/usr/bin/env", .args = args, .workDir = workDir};
  // sh keeps standard error, which spawn() sends to /dev/null.
  args.insert(args.begin(), {"-c", "exec \"$@\" 2>>\"$0\"", stderrFile, "/usr/bin/env"});
  return {.program = "/bin/sh", .args = args, .workDir = workDir};
}

bool ProcessFamily::running() const {
  return !processesRunningFrom(folder_).empty();
}

void ProcessFamily::killAll() const {
  for (uint32_t pid : processesRunningFrom(folder_))
    (void)platform::Process(int(pid)).kill();
}

bool startable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

void killThisProcess() {
  ::kill(::getpid(), SIGKILL);
  for (;;)
    ::pause();
}

}  // namespace sorn::testing
