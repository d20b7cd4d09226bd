// The child of the crash tests on POSIX: a fork, which does the work at once.

#include <sys/wait.h>
#include <unistd.h>

#include "engine_crash/crash_scenarios.h"

namespace sorn::engine::crashtest {

int inChild(FaultPlan plan, const ChildWork& work, const WorkRunner& run) {
  const pid_t pid = fork();
  if (pid == 0)
    doChildWork(plan, work, run);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

}  // namespace sorn::engine::crashtest
