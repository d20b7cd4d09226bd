#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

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

TEST(Context, ChildKeepsTheEarlierOfItsOwnAndItsParentsDeadline) {
  auto shortParent = Context::withTimeout(Context::background(), 100ms);
  auto longChild = Context::withTimeout(shortParent, 1h);
  EXPECT_EQ(longChild->deadline(), shortParent->deadline());

  auto longParent = Context::withTimeout(Context::background(), 1h);
  auto shortChild = Context::withTimeout(longParent, 100ms);
  EXPECT_LT(*shortChild->deadline(), *longParent->deadline());

  EXPECT_TRUE(longChild->waitFor(5s));
  EXPECT_TRUE(longChild->err()->is(Errc::DeadlineExceeded));
  EXPECT_TRUE(shortChild->waitFor(5s));
  EXPECT_TRUE(shortChild->err()->is(Errc::DeadlineExceeded));
  EXPECT_FALSE(longParent->done());
}

TEST(Context, RegistrationMayEndInsideItsOwnCallback) {
  auto ctx = Context::withCancel(Context::background());
  int fired = 0;
  // Reset explicitly by the callback it keeps.
  std::optional<Context::Registration> own;
  own = ctx->onDone([&] {
    fired++;
    own.reset();
  });
  // Owned only by what its callback captured, so it ends as the finished callback is let go.
  struct Watch {
    Context::Registration reg;
  };
  auto watch = std::make_shared<Watch>();
  watch->reg = ctx->onDone([watch, &fired] { fired++; });
  watch.reset();

  ctx->cancel();
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(own.has_value());
}

// A reader may hold a lock that a done-callback takes: reading the state must leave the
// callbacks to the thread that ends the context, even once the deadline has passed and the
// timer has not caught up yet.
TEST(Context, ReadingAPassedDeadlineNeverRunsCallbacks) {
  // Holds the one timer thread inside a callback, so no other deadline fires meanwhile.
  std::atomic<bool> timerHeld{false}, letGo{false};
  auto holder = Context::withTimeout(Context::background(), 1ms);
  auto holding = holder->onDone([&] {
    timerHeld = true;
    while (!letGo)
      std::this_thread::sleep_for(1ms);
  });
  // Lets the timer go on every way out, before `holding` waits for its callback.
  struct LetGo {
    std::atomic<bool>& flag;
    ~LetGo() { flag = true; }
  } letGoOnExit{letGo};
  for (int i = 0; i < 500 && !timerHeld; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(timerHeld);

  auto ctx = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withCancel(ctx);
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  auto reg = ctx->onDone([&] {
    ranOn = std::this_thread::get_id();
    ran = true;
  });
  std::this_thread::sleep_for(60ms);

  ASSERT_TRUE(ctx->err());
  EXPECT_TRUE(ctx->err()->is(Errc::DeadlineExceeded));
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(child->done());  // the inherited deadline counts as well
  EXPECT_TRUE(ctx->waitFor(1s));
  EXPECT_FALSE(ran);
  // The recorded end stands even when a cancel comes before the timer.
  child->cancel();
  EXPECT_TRUE(child->err()->is(Errc::DeadlineExceeded));

  letGo = true;  // the timer goes on and runs the callback on its own thread
  for (int i = 0; i < 500 && !ran; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(ctx->err()->is(Errc::DeadlineExceeded));
}
