#pragma once
// The C library's English description of an errno value, the same in every locale.

#include <string>

namespace sorn {

std::string errnoText(int err);

}  // namespace sorn
