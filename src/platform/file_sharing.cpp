// The bounded retry for files that another process holds for the moment.

#include <thread>

#include "platform/file_sharing.h"

namespace sorn::platform {

Result<void> retryWhileBusy(const std::function<Result<void>()>& operation,
                            std::chrono::milliseconds patience) {
  constexpr auto kPause = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Result<void> result = operation();
    if (result || !fileBusy(result.error()) || std::chrono::steady_clock::now() >= deadline)
      return result;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace sorn::platform
