#pragma once
// Hashing a file takes a core, so a list of files is shared among a few threads; the caller
// still sees the outcomes one at a time in list order, exactly as one pass over the list would
// give them.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "release/content.h"

namespace sorn::engine {

// Threads that hash at once, at most (fewer where the machine has fewer cores).
inline constexpr size_t kMaxHashThreads = 4;

using HashJudge = std::function<Result<void>(size_t index, Result<release::FileHash> hashed)>;

// Hashes the files at `paths` (fileops::hash) on up to kMaxHashThreads threads, this one among
// them, each file claimed in list order, and calls `judge` on this thread for each file in list
// order with its outcome. Before each call the context is checked: once it has ended, its error is
// returned and nothing more is judged. The first error `judge` returns ends the call with that
// error, and nothing after it is judged. Files past the last one judged may have been hashed,
// nothing more. No thread outlives the call; when a thread cannot be started, fewer share the work,
// down to this one alone.
Result<void> hashInListOrder(const ContextPtr& ctx, std::span<const std::string> paths,
                             const HashJudge& judge);

}  // namespace sorn::engine
