// The entry point: picks one of four ways of running from the command line alone. The tests
// run in this order and compare whole words, letter case included.

#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "launcherinstance/instance.h"
#include "validation/content_release.h"
#include "validation/update_engine.h"

namespace {

void printLine(std::FILE* out, std::string_view prefix, std::string_view text) {
  std::fprintf(out, "%.*s%.*s\n", int(prefix.size()), prefix.data(), int(text.size()), text.data());
}

int validateContentRelease(std::span<const std::string_view> args) {
  auto validated = sorn::validation::validateLauncherContentRelease(args, std::cout, std::cerr);
  std::cout.flush();
  if (!validated) {
    printLine(stderr, "launcher content release validation: ", validated.error().text());
    return 1;
  }
  return 0;
}

int validateUpdateEngine() {
  auto validated = sorn::validation::validateLauncherUpdateEngine(std::cout);
  std::cout.flush();
  if (!validated) {
    printLine(stderr, "launcher update validation: ", validated.error().text());
    return 1;
  }
  printLine(stdout, "", "launcher update validation passed");
  return 0;
}

int runWindowed() {
  auto root = sorn::launcherinstance::ClientRoot();
  if (!root) {
    printLine(stderr, "launcher client root: ", root.error().text());
    return 1;
  }
  // Until the window lands this run must not look like a success.
  printLine(stderr, "Error: ", "the launcher window is not available in this build");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--validate-content-release")
    return validateContentRelease(std::span(args).subspan(1));
  if (args.size() == 1 && args[0] == "--version") {
    printLine(stdout, "", sorn::kBuildVersion);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--validate-update-engine")
    return validateUpdateEngine();
  return runWindowed();
}
