// sorn-release: makes key pairs, publishes signed release trees and checks them.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "release/commands.h"

int main(int argc, char** argv) {
  using sorn::releasetool::ErrIsTerminal;
  std::vector<std::string> args = sorn::platform::commandLineArguments(argc, argv);
  return sorn::releasetool::run(args, std::cout, std::cerr,
                                ::isatty(STDERR_FILENO) ? ErrIsTerminal::Yes : ErrIsTerminal::No);
}
