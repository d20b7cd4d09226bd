#include "support/raw_http_server.h"

#include <gtest/gtest.h>

#include "support/loopback_socket.h"

namespace sorn::testing {

RawHttpServer::RawHttpServer(std::string response) : response_(std::move(response)) {
  listener_ = loopback::listen(port_);
  if (listener_ == loopback::kNoSocket) {
    ADD_FAILURE() << "raw server: cannot listen on loopback";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  if (thread_.joinable())
    thread_.join();
  if (listener_ != loopback::kNoSocket)
    loopback::close(listener_);
}

std::string RawHttpServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void RawHttpServer::serve() {
  while (!stopping_) {
    if (!loopback::readable(listener_, 50))
      continue;
    const loopback::Socket conn = loopback::accept(listener_);
    if (conn == loopback::kNoSocket)
      continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!loopback::readable(conn, 5000))
        break;
      const long n = loopback::receive(conn, buf, sizeof buf);
      if (n <= 0)
        break;
      head.append(buf, size_t(n));
    }
    for (size_t sent = 0; sent < response_.size();) {
      const long n = loopback::send(conn, response_.data() + sent, response_.size() - sent);
      if (n <= 0)
        break;
      sent += size_t(n);
    }
    loopback::close(conn);
  }
}

}  // namespace sorn::testing
