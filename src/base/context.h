#pragma once
// Cancellation and deadlines as a tree: cancelling a context cancels all its children.
// Thread-safe: any thread may cancel, query or register on any context.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace sorn {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never ends.
  static ContextPtr background();
  // A child that ends when cancel() is called on it or when the parent ends.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that also ends with DeadlineExceeded once `timeout` has passed.
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its children with a Canceled error ("context canceled").
  // Idempotent; the background context ignores it.
  void cancel();

  // Never runs done-callbacks, so callers may hold locks that callbacks take.
  bool done() const;
  // Nothing while running; Canceled ("context canceled") or DeadlineExceeded
  // ("context deadline exceeded") once done. Never runs done-callbacks.
  std::optional<Error> err() const;
  // The same as a Result, for SORN_TRY(ctx->check()).
  Result<void> check() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done or `timeout` passes; true when done.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Keeps a done-callback registered; destroying it unregisters. After the destructor
  // returns the callback is not running and never runs.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // Calls `fn` once when the context ends (on the thread that ends it: cancel(), the parent's
  // end, or the deadline timer), or at once on this thread if it already has. `fn` must be quick
  // and must not touch its own registration.
  [[nodiscard]] Registration onDone(std::function<void()> fn);

 private:
  struct Private {};

 public:
  Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  void finish(Errc why);
  void unregister(uint64_t id);

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable doneCv_;
  // Set once, by whoever sees the end first (err() included); never changes afterwards.
  mutable std::optional<Errc> end_;
  bool dispatched_ = false;  // finish() has taken the callbacks
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t nextId_ = 1;
  uint64_t runningId_ = 0;  // callback being run by finish(), 0 if none
  std::thread::id runningThread_;
  std::condition_variable callbackCv_;
  Registration parentRegistration_;
};

// Sleeps for `d` unless ctx ends first; gives ctx's error in that case.
Result<void> sleepFor(const ContextPtr& ctx, Clock::duration d);

}  // namespace sorn
