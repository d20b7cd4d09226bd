#pragma once
// A loopback server that answers every connection with the same bytes, exactly as given, and
// then closes it: for responses a real server library would not send (malformed heads).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace sorn::testing {

class RawHttpServer {
 public:
  // `response` is sent whole after the request's head has arrived.
  explicit RawHttpServer(std::string response);
  ~RawHttpServer();  // stops accepting and waits for the serving thread
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

 private:
  void serve();

  std::string response_;
  std::intptr_t listener_ = -1;  // a loopback::Socket
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace sorn::testing
