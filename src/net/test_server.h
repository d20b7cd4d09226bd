#pragma once
// A loopback HTTP server for tests and the validation modes (cpp-httplib), on a free port.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sorn::net {

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts serving every GET with `handler` on `host` (a loopback address) and `port` (0: a
  // free one). A port that cannot be bound leaves port() 0.
  explicit TestServer(Handler handler, std::string host = "127.0.0.1", int port = 0);
  // Stops; waits for handlers, so stalled handlers must watch stopping().
  ~TestServer();

  std::string baseUrl() const;  // "http://<host>:<port>"
  int port() const { return port_; }
  void stop();
  bool stopping() const { return stopping_.load(); }
  // Sleeps up to `d`, waking early when the server stops; true when it is stopping.
  bool sleepUnlessStopping(std::chrono::milliseconds d) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace sorn::net
