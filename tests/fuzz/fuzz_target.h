#pragma once
// What every fuzz target shares. A target is one fuzzInput that hands the bytes to a reader
// through the same public calls as the product, behind LLVMFuzzerTestOneInput: AFL++'s driver
// calls that while fuzzing (scripts/fuzz); the replay program calls it once for every file of
// the target's corpus. A broken invariant aborts, so that the engine keeps the input as a crash.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "release/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace sorn::fuzz {

// The target: defined once in each target's file.
void fuzzInput(std::string_view bytes);

// Aborts with `what` on standard error unless `ok`.
void require(bool ok, std::string_view what);
// The same for a result, with its error text.
template <class T>
void requireOk(const Result<T>& r, std::string_view what) {
  if (!r)
    require(false, std::string(what) + ": " + r.error().text());
}

// An empty folder `name` of this process, below $TMPDIR, else /dev/shm where it exists
// (readers that sync their files then cost nothing), else /tmp; whatever the previous input
// left there is removed. The folders of a process go when it exits normally.
std::string freshFolder(std::string_view name);
// Files for the readers; abort on failure. writeFile creates the parent folders.
void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);

// `bytes` as a stream that gives them in pieces of 1, 3, 7, ... bytes, so that every boundary
// of a reader's buffer gets its turn; 0 at the end.
std::function<Result<size_t>(std::span<uint8_t>)> piecewise(std::string_view bytes);

// The fuzzers' own key pair, the same in every run, so that a corpus file signed with it
// keeps its meaning.
const crypto::KeyPair& fixedKeys();

// A valid release of one file, signed with fixedKeys(): what a trusted installation holds.
const release::launcherManifest& fixedSignedManifest();

// The release endpoint the targets install from.
inline constexpr std::string_view kEndpoint = "https://updates.example.test/launcher/v1";

}  // namespace sorn::fuzz
