// sorn-release: makes key pairs, publishes signed release trees and checks them.

#include <iostream>
#include <string>
#include <vector>

#include "release/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sorn::releasetool::run(args, std::cout, std::cerr);
}
