#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {
constexpr std::string_view kBuildVersion = "20260925-022940";
}

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--validate-content-release") {
    std::fputs("launcher content release validation: not available in this build\n", stderr);
    return 1;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%.*s\n", int(kBuildVersion.size()), kBuildVersion.data());
    return 0;
  }
  if (args.size() == 1 && args[0] == "--validate-update-engine") {
    std::fputs("launcher update validation: not available in this build\n", stderr);
    return 1;
  }
  std::fputs("Error: the launcher window is not available in this build\n", stderr);
  return 0;
}
