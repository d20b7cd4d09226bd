#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/error.h"

using namespace sorn;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseReachable) {
  Error canceled("context canceled", Errc::Canceled);
  Error e = Error::wrap("outer", Error::withCause("decode a: context canceled", canceled));
  EXPECT_EQ(e.text(), "outer: decode a: context canceled");
  EXPECT_TRUE(e.is(Errc::Canceled));
  EXPECT_FALSE(e.is(Errc::DeadlineExceeded));

  Error joined =
      Error::join(Error("first"), Error::wrap("remove", Error::fromErrno(ENOENT, "open", "/x")));
  EXPECT_EQ(joined.text(), "first\nremove: open /x: no such file or directory");
  EXPECT_TRUE(joined.is(Errc::NotFound));
  EXPECT_EQ(joined.findErrno(), ENOENT);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withTimeout(parent, 1h);
  std::atomic<int> fired{0};
  auto reg = child->onDone([&] { fired++; });
  EXPECT_FALSE(child->done());
  parent->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(child->err());
  EXPECT_TRUE(child->err()->is(Errc::Canceled));
  EXPECT_EQ(child->err()->text(), "context canceled");
  // Registering on an ended context runs at once.
  auto late = child->onDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  auto child = Context::withCancel(ctx);
  std::atomic<bool> woke{false};
  auto reg = child->onDone([&] { woke = true; });
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_TRUE(child->err()->is(Errc::DeadlineExceeded));
  EXPECT_EQ(ctx->err()->text(), "context deadline exceeded");
  for (int i = 0; i < 100 && !woke; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child->deadline().has_value());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto ctx = Context::withCancel(Context::background());
  bool fired = false;
  {
    auto reg = ctx->onDone([&] { fired = true; });
  }
  ctx->cancel();
  EXPECT_FALSE(fired);
  EXPECT_TRUE(Context::background()->waitFor(1ms) == false);
}

TEST(Context, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto ctx = Context::withCancel(Context::background());
    std::atomic<int> fired{0};
    std::thread t([&] {
      for (int i = 0; i < 20; ++i) {
        auto reg = ctx->onDone([&] { fired++; });
      }
    });
    ctx->cancel();
    t.join();
    EXPECT_TRUE(ctx->done());
  }
}
