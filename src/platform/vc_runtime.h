#pragma once
// Whether the Visual C++ 2015-2022 (x64) runtime that the game client needs is present. Only
// the runtime's files are looked at; no registry key or installer record is read. Any thread.

#include <string>

namespace sorn::platform {

// The runtime's files, in the order they are checked.
inline constexpr const char* kVCRuntimeFiles[] = {"vcruntime140.dll", "vcruntime140_1.dll",
                                                  "msvcp140.dll", "ucrtbase.dll"};

// Each file exists in `systemFolder` (links followed) as a regular file of more than 0 bytes.
// An empty folder path gives false.
bool vcRuntimeFilesPresent(const std::string& systemFolder);

// The rule over the system folder (GetSystemDirectory) on Windows, false when that folder is
// unknown. Other systems have no such runtime and nothing to install: true.
bool vcRuntimeInstalled();

}  // namespace sorn::platform
