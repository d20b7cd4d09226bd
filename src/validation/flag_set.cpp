#include "validation/flag_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>

namespace sorn::validation {

void FlagSet::stringFlag(std::string name, std::string* target, std::string description) {
  target->clear();
  Flag flag{std::move(name), target, std::move(description)};
  auto at = std::lower_bound(flags_.begin(), flags_.end(), flag.name,
                             [](const Flag& f, const std::string& n) { return f.name < n; });
  flags_.insert(at, std::move(flag));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

std::string FlagSet::usage() const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const Flag& f : flags_)
    text += fmt::format("  -{} string\n        {}\n", f.name, f.description);
  return text;
}

Result<void> FlagSet::parse(std::span<const std::string_view> args, std::ostream& err) {
  auto refuse = [&](std::string problem) {
    err << problem << "\n" << usage();
    return fail(std::move(problem));
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-')
      return {};
    const size_t dashes = word[1] == '-' ? 2 : 1;
    if (dashes == 2 && word.size() == 2)
      return {};  // "--" ends the flags
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return refuse(fmt::format("bad flag syntax: {}", word));

    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        err << usage();
        return fail("flag: help requested");
      }
      return refuse(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 == args.size())
        return refuse(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *flag->target = std::string(*value);
  }
  return {};
}

}  // namespace sorn::validation
