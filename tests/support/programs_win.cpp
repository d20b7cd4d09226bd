#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/files.h"
#include "platform/win32.h"
#include "support/programs.h"

namespace sorn::testing {

platform::SpawnOptions sleeperProgram() {
  return {.program = SORN_TEST_CHILD, .args = {"sleep", "30000"}};
}

platform::SpawnOptions quickExitProgram() {
  return {.program = SORN_TEST_CHILD, .args = {"exit", "0"}};
}

platform::SpawnOptions lockHolderProgram(const std::string& path) {
  return {.program = SORN_TEST_CHILD, .args = {"lock", path}};
}

platform::SpawnOptions folderLockHolderProgram(const std::string& folder) {
  return {.program = SORN_TEST_CHILD, .args = {"lock-folder", folder}};
}

namespace {

HANDLE job(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace

// Named, so that the helper process can join it before it starts the program.
ProcessFamily::ProcessFamily(const std::string& folder) : folder_(folder) {
  static std::atomic<int> made = 0;
  jobName_ =
      "sorn-test-family-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++made);
  job_ = reinterpret_cast<std::intptr_t>(
      ::CreateJobObjectW(nullptr, platform::win32::widen(jobName_).value().c_str()));
  EXPECT_NE(job_, 0) << "CreateJobObject failed: " << ::GetLastError();
}

ProcessFamily::~ProcessFamily() {
  if (job_)
    ::CloseHandle(job(job_));
}

platform::SpawnOptions ProcessFamily::start(const std::vector<std::string>& variables,
                                            const std::string& stderrFile,
                                            const std::string& program,
                                            const std::vector<std::string>& words,
                                            const std::string& workDir) const {
  std::vector<std::string> args = {"run", jobName_, stderrFile};
  args.insert(args.end(), variables.begin(), variables.end());
  args.push_back("--");
  args.push_back(program);
  args.insert(args.end(), words.begin(), words.end());
  return {.program = SORN_TEST_CHILD, .args = args, .workDir = workDir};
}

bool ProcessFamily::running() const {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job(job_), JobObjectBasicAccountingInformation, &info,
                                   sizeof info, nullptr)) {
    ADD_FAILURE() << "QueryInformationJobObject failed: " << ::GetLastError();
    return false;
  }
  return info.ActiveProcesses > 0;
}

void ProcessFamily::killAll() const {
  ::TerminateJobObject(job(job_), 1);
}

bool startable(const std::string& path) {
  return platform::exists(path);
}

void killThisProcess() {
  ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
  for (;;)
    ::Sleep(INFINITE);
}

}  // namespace sorn::testing
