#pragma once
// Collects the launches handed to a first launch, for the single-instance tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/single_instance.h"

namespace sorn::shell {

class Inbox {
 public:
  std::function<void(Launch)> callback() {
    return [this](Launch l) {
      std::lock_guard lock(mu_);
      launches_.push_back(std::move(l));
      cv_.notify_all();
    };
  }
  std::optional<Launch> waitForOne() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !launches_.empty(); }))
      return std::nullopt;
    Launch l = launches_.front();
    launches_.erase(launches_.begin());
    return l;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;
};

}  // namespace sorn::shell
