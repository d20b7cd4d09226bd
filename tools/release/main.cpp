// sorn-release: makes key pairs, publishes signed release trees and checks them.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "release/commands.h"

int main(int argc, char** argv) {
  using sorn::releasetool::ErrIsTerminal;
  std::vector<std::string> args(argv + 1, argv + argc);
  return sorn::releasetool::run(args, std::cout, std::cerr,
                                ::isatty(STDERR_FILENO) ? ErrIsTerminal::Yes : ErrIsTerminal::No);
}
