#pragma once
// Signed self-update manifests and published self-update trees for tests.

#include <string>

#include "selfupdate/records.h"
#include "support/release_fixture.h"

namespace sorn::testing {

// A manifest for these two executables' bytes, signed with `key`.
selfupdate::Manifest makeSelfUpdateManifest(const TestKey& key, const std::string& launcher,
                                            const std::string& updater,
                                            const std::string& version = "20260925-022940");
// The record of one published file.
selfupdate::File selfUpdateFile(const std::string& bytes, const std::string& fileName);
// Writes <folder>/self-update/manifest.json and both files at their content-addressed paths.
void writeSelfUpdateRelease(const std::string& folder, const selfupdate::Manifest& m,
                            const std::string& launcher, const std::string& updater);

}  // namespace sorn::testing
