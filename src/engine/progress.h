#pragma once
// How engine work reports progress without knowing who listens. The backend implements it
// and publishes each call as a state change; tests record the calls.

#include <cstdint>
#include <string_view>

namespace sorn::engine {

enum class Cancellable { No, Yes };

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Starts a phase: status word, message, file count and byte total; counters restart at 0.
  virtual void beginProgress(std::string_view status, std::string_view message, int64_t files,
                             int64_t bytes, Cancellable cancellable) = 0;
  // One more file done with `bytes` bytes. Called from several download workers at once.
  virtual void fileComplete(int64_t bytes) = 0;
};

}  // namespace sorn::engine
