#pragma once
// This process's environment, for tests that point a program at other folders.

#include <optional>
#include <string>

namespace sorn::testing {

// Sets `name` to `value`, or removes it for nullopt.
void setEnvironment(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> environment(const std::string& name);

// The variable that names the folder for temporary files: TMPDIR on POSIX; TMP on Windows,
// where GetTempPath reads it first.
extern const char* const kTempFolderVariable;

}  // namespace sorn::testing
