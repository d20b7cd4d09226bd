#pragma once
// Records the backend's events and reads the state records back from their JSON.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/event_sink.h"
#include "backend/launcher_state.h"

namespace sorn::backend::testing {

struct RecordedEvent {
  std::string name;
  std::string json;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, std::string payloadJson) override;
  void quit() override;
  // The quit requests so far.
  int quitRequests() const;

  std::vector<RecordedEvent> events() const;
  // The payloads of every event of that name, in order.
  std::vector<std::string> payloads(std::string_view name) const;
  // Blocks until `count` events of that name have been recorded or `timeout` passes.
  bool waitForEvents(std::string_view name, size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Every "launcher:state" payload, decoded.
  std::vector<LauncherState> states() const;
  // The status words in order, each run of one word kept once.
  std::vector<std::string> statusRuns() const;
  // Blocks until a recorded state satisfies `pred` or `timeout` passes; true when one did.
  bool waitFor(const std::function<bool(const LauncherState&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  int quits_ = 0;
};

// The record a "launcher:state" payload describes; absent keys read as empty.
LauncherState decodeState(const std::string& json);

}  // namespace sorn::backend::testing
