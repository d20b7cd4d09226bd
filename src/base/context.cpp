#include "base/context.h"

#include <map>
#include <thread>

namespace sorn {
namespace {

const char* endText(Errc why) {
  return why == Errc::DeadlineExceeded ? "context deadline exceeded" : "context canceled";
}

// One thread for all deadlines; it only holds weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *timer;
  }

  void schedule(Clock::time_point when, std::weak_ptr<Context> ctx,
                std::function<void(Context&)> fire) {
    std::lock_guard lock(mu_);
    bool earliest = due_.empty() || when < due_.begin()->first;
    due_.emplace(when, Entry{std::move(ctx), std::move(fire)});
    // A detached thread is no longer joinable, so whether it runs is kept apart.
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    if (earliest)
      cv_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = due_.begin()->first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      Entry e = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      if (auto ctx = e.ctx.lock())
        e.fire(*ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> due_;
  bool started_ = false;
};

}  // namespace

Context::Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() = default;

ContextPtr Context::background() {
  static ContextPtr bg = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
  return bg;
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  return withDeadline(parent, Clock::time_point::max());
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  auto now = Clock::now();
  auto limit = Clock::time_point::max() - now;
  return withDeadline(parent, timeout >= limit ? Clock::time_point::max() : now + timeout);
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr p = parent ? parent : background();
  std::optional<Clock::time_point> own;
  if (deadline != Clock::time_point::max())
    own = deadline;
  if (auto inherited = p->deadline(); inherited && (!own || *inherited < *own))
    own = inherited;
  auto child = std::make_shared<Context>(Private{}, p, own);

  std::weak_ptr<Context> weak = child;
  auto reg = p->onDone([weak, p] {
    if (auto c = weak.lock()) {
      auto why = p->err();
      c->finish(why && why->is(Errc::DeadlineExceeded) ? Errc::DeadlineExceeded : Errc::Canceled);
    }
  });
  {
    std::lock_guard lock(child->mu_);
    child->parentRegistration_ = std::move(reg);
  }
  if (deadline != Clock::time_point::max()) {
    DeadlineTimer::instance().schedule(deadline, weak,
                                       [](Context& c) { c.finish(Errc::DeadlineExceeded); });
  }
  return child;
}

void Context::cancel() {
  if (this == background().get())
    return;
  finish(Errc::Canceled);
}

void Context::finish(Errc why) {
  std::unique_lock lock(mu_);
  if (dispatched_)
    return;
  dispatched_ = true;
  // err() may have recorded a passed deadline already; that end stands.
  if (!end_) {
    end_ = why;
    doneCv_.notify_all();
  }
  while (!callbacks_.empty()) {
    auto [id, fn] = std::move(callbacks_.front());
    callbacks_.pop_front();
    runningId_ = id;
    runningThread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    // What the callback captured may own registrations on this context; it goes while the
    // lock is free and the callback still counts as running.
    fn = nullptr;
    lock.lock();
    runningId_ = 0;
    callbackCv_.notify_all();
  }
  // The parent no longer needs to tell us anything.
  Registration parentReg = std::move(parentRegistration_);
  lock.unlock();
}

bool Context::done() const {
  return err().has_value();
}

std::optional<Error> Context::err() const {
  std::optional<Errc> end;
  {
    std::lock_guard lock(mu_);
    // A deadline that has passed before its timer fired is recorded here, so the answer never
    // changes afterwards; the callbacks are left to the timer, since running them on a reader's
    // thread would deadlock a reader that holds a lock one of them takes.
    if (!end_ && deadline_ && Clock::now() >= *deadline_) {
      end_ = Errc::DeadlineExceeded;
      doneCv_.notify_all();
    }
    end = end_;
  }
  if (!end)
    return std::nullopt;
  return Error(endText(*end), *end);
}

Result<void> Context::check() const {
  if (auto e = err())
    return fail(std::move(*e));
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  return deadline_;
}

bool Context::waitFor(Clock::duration timeout) const {
  auto now = Clock::now();
  auto until = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  if (deadline_ && *deadline_ < until)
    until = *deadline_;
  {
    std::unique_lock lock(mu_);
    if (until == Clock::time_point::max()) {
      doneCv_.wait(lock, [&] { return end_.has_value(); });
    } else {
      doneCv_.wait_until(lock, until, [&] { return end_.has_value(); });
    }
    if (end_)
      return true;
  }
  return done();
}

void Context::wait() const {
  waitFor(Clock::duration::max());
}

Context::Registration Context::onDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (!end_) {
    uint64_t id = nextId_++;
    callbacks_.emplace_back(id, std::move(fn));
    return Registration(weak_from_this(), id);
  }
  lock.unlock();
  fn();
  return Registration();
}

void Context::unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  // A callback that ends another context may drop a registration of ours from inside finish().
  if (runningId_ == id && runningThread_ == std::this_thread::get_id())
    return;
  callbackCv_.wait(lock, [&] { return runningId_ != id; });
  callbacks_.remove_if([id](const auto& entry) { return entry.first == id; });
}

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  reset();
}

void Context::Registration::reset() {
  if (id_ == 0)
    return;
  if (auto ctx = ctx_.lock())
    ctx->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

Result<void> sleepFor(const ContextPtr& ctx, Clock::duration d) {
  if (ctx->waitFor(d))
    return ctx->check();
  return {};
}

}  // namespace sorn
