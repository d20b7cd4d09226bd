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
};

inline constexpr std::string_view kStateEvent = "launcher:state";

}  // namespace sorn::backend
