#include <gtest/gtest.h>

#include "shell/single_instance.h"

namespace sorn::shell {
namespace {

TEST(SingleInstance, TheHandOverMessageIsStrict) {
  const Launch launch{{"a", "--launcher-dev-ui"}, "/w"};
  EXPECT_EQ(decodeLaunch(encodeLaunch(launch)).value(), launch);
  EXPECT_FALSE(decodeLaunch("{\"args\":[1],\"workingDirectory\":\"/\"}"));
  EXPECT_FALSE(decodeLaunch("{\"args\":[],\"other\":1}"));
  EXPECT_FALSE(decodeLaunch("not json"));
}
}  // namespace
}  // namespace sorn::shell
