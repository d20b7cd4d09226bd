#include "base/read_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace sorn;

namespace {

// A stream of `bytes` handed out at most `chunk` bytes a call.
ReadFn streamOf(const std::string& bytes, size_t chunk, size_t* calls = nullptr) {
  auto at = std::make_shared<size_t>(0);
  return [=](std::span<uint8_t> buf) -> Result<size_t> {
    if (calls)
      ++*calls;
    const size_t n = std::min({buf.size(), chunk, bytes.size() - *at});
    std::memcpy(buf.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

}  // namespace

// Whatever length the source declares, right, wrong or none, the same bytes come back, the
// limit holds, and the padding is there.
TEST(ReadAll, DeclaredLengthOnlySizesTheBuffer) {
  const std::string body(200'000, 'b');
  const int64_t size = int64_t(body.size());
  struct Case {
    int64_t declared;
    size_t limit;
  } cases[] = {
      {size, SIZE_MAX},
      {-1, SIZE_MAX},
      {size / 2, SIZE_MAX},
      {size * 4, SIZE_MAX},
      {INT64_MAX, SIZE_MAX},
      {0, SIZE_MAX},
      {size, body.size()},
      {-1, body.size()},
      {size, body.size() - 1},
      {size / 2, body.size() - 1},
      {-1, 10},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.declared << " " << c.limit << " " << chunk);
      Result<ReadAll> all = readAll(streamOf(body, chunk), c.limit, c.declared, 64);
      ASSERT_TRUE(all) << all.error().text();
      const size_t kept = std::min(c.limit, body.size());
      EXPECT_EQ(all->bytes, body.substr(0, kept));
      EXPECT_EQ(all->exceeded, c.limit < body.size());
      EXPECT_GE(all->bytes.capacity() - all->bytes.size(), 64u);
    }
  }
}

TEST(ReadAll, ARightLengthIsReadWithoutGrowing) {
  const std::string body(100'000, 'r');
  size_t calls = 0;
  Result<ReadAll> all =
      readAll(streamOf(body, body.size(), &calls), SIZE_MAX, int64_t(body.size()), 64);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->bytes, body);
  EXPECT_EQ(calls, 2u);  // the bytes, then the end
}

TEST(ReadAll, AReadErrorComesBackUnchanged) {
  bool first = true;
  Result<ReadAll> all = readAll(
      [&](std::span<uint8_t> buf) -> Result<size_t> {
        if (!first)
          return fail(Error("broken pipe", Errc::Canceled));
        first = false;
        buf[0] = 'x';
        return size_t{1};
      },
      100, -1);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "broken pipe");
  EXPECT_TRUE(all.error().is(Errc::Canceled));
}
