// The child of the crash tests on Windows, which has no fork: this test program started again
// on the current test alone, the work in an environment variable that the fixture's SetUp
// reads (serveChildWork), through the product's own process API.

#include "engine_crash/crash_scenarios.h"
#include "platform/process.h"

namespace sorn::engine::crashtest {

int inChild(FaultPlan plan, const ChildWork& work, const WorkRunner&) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto self = platform::executablePath();
  if (!test || !self)
    return -1;
  const std::string filter =
      "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name();
  sorn::testing::setEnvironment(kChildWorkVariable, encodeChildWork(plan, work));
  auto child = platform::spawn({.program = *self, .args = {filter}});
  sorn::testing::setEnvironment(kChildWorkVariable, std::nullopt);
  if (!child) {
    ADD_FAILURE() << "the child did not start: " << child.error().text();
    return -1;
  }
  auto code = child->wait();
  if (!code)
    ADD_FAILURE() << "the child's end was not seen: " << code.error().text();
  return code ? *code : -1;
}

}  // namespace sorn::engine::crashtest
