#pragma once
// Where the backend's events go: the desktop shell delivers them to the page; tests record them.

#include <string>
#include <string_view>

namespace sorn::backend {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // One event with its single payload value as JSON text. Called from any thread (operation
  // tasks, download workers), never under a backend lock, so it may call back into the
  // backend; two threads' events can arrive in either order.
  virtual void emit(std::string_view name, std::string payloadJson) = 0;
  // Asks the application to end, as a user closing the window would; returns at once. The
  // backend calls it from a thread of its own 150 ms after handing over to the updater.
  // Without a shell (validation modes, tests) nothing happens.
  virtual void quit() {}
};

inline constexpr std::string_view kStateEvent = "launcher:state";
inline constexpr std::string_view kNoticesEvent = "launcher:notices";

}  // namespace sorn::backend
