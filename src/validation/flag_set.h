#pragma once
// A small command-line flag set: "-name value", "--name value", "-name=value", "--name=value".
// Parsing stops at the first word that is not a flag ("--" is consumed and ends the flags);
// the words after it are left alone.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorn::validation {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // A text flag, empty unless given; the last occurrence wins. `target` must outlive parse().
  void stringFlag(std::string name, std::string* target, std::string description);

  // On an unknown flag, a missing value or a request for help ("-h", "-help"), writes the
  // problem (not for help) and the usage to `err` and gives the error.
  Result<void> parse(std::span<const std::string_view> args, std::ostream& err);

  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string* target;
    std::string description;
  };
  const Flag* find(std::string_view name) const;

  std::string name_;
  std::vector<Flag> flags_;  // sorted by name
};

}  // namespace sorn::validation
