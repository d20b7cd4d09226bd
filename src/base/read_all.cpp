#include "base/read_all.h"

#include <algorithm>

#include "base/large_pages.h"

namespace sorn {

namespace {

// Without a declared length the buffer starts here and doubles.
constexpr size_t kFirstCapacity = size_t{64} << 10;
// A declared length is trusted up front only this far; a larger one starts small and grows as
// the bytes arrive, so a length that lies cannot reserve much more than what is sent.
constexpr size_t kLargestUpFront = size_t{64} << 20;

}  // namespace

Result<ReadAll> readAll(const ReadFn& read, size_t limit, int64_t expected, size_t padding) {
  const size_t wanted = limit == SIZE_MAX ? limit : limit + 1;
  // Room for the declared bytes and one more, so that the end is seen without growing.
  size_t capacity =
      expected >= 0 && uint64_t(expected) < kLargestUpFront ? size_t(expected) + 1 : kFirstCapacity;
  capacity = std::min(capacity, wanted);
  ReadAll out;
  out.bytes.reserve(capacity + padding);
  adviseLargePages(out.bytes.data(), out.bytes.capacity());
  Result<size_t> got = size_t{0};
  while (out.bytes.size() < wanted) {
    const size_t have = out.bytes.size();
    if (have == capacity) {
      capacity = std::min(std::max(capacity * 2, kFirstCapacity), wanted);
      out.bytes.reserve(capacity + padding);
      adviseLargePages(out.bytes.data(), out.bytes.capacity());
    }
    // Read straight into the string's own storage: no bounce buffer, no zero fill.
    out.bytes.resize_and_overwrite(capacity, [&](char* data, size_t) {
      got = read(std::span(reinterpret_cast<uint8_t*>(data) + have, capacity - have));
      return have + (got ? *got : 0);
    });
    if (!got)
      return fail(std::move(got).error());
    if (*got == 0)
      break;
  }
  if (out.bytes.size() > limit) {
    out.exceeded = true;
    out.bytes.resize(limit);
  }
  return out;
}

}  // namespace sorn
