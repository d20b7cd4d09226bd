#pragma once
// Reading a stream of bytes whole into one buffer, sized up front when the length is known, so
// large documents are neither copied while the buffer grows nor copied again for the parser.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace sorn {

// Fills the front of the span and gives the count; 0 at the end of the stream.
using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;

struct ReadAll {
  std::string bytes;      // at most `limit` bytes
  bool exceeded = false;  // there was at least one byte beyond `limit`
};

// Reads to the end of the stream, but at most limit + 1 bytes: one byte beyond the limit is
// enough to know it was exceeded. `expected` is the length the source declares (-1 when it
// declares none); a right one gives a buffer that never grows, a wrong one only costs growth
// or spare room. The buffer always has at least `padding` bytes of capacity past its end (a
// parser may read them). Read errors are given back unchanged.
Result<ReadAll> readAll(const ReadFn& read, size_t limit, int64_t expected, size_t padding = 0);

}  // namespace sorn
