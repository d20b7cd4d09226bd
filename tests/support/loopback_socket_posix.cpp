#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_socket.h"

namespace sorn::testing::loopback {

Socket listen(int& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return s;
}

bool readable(Socket s, int timeoutMs) {
  pollfd p{int(s), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

Socket accept(Socket listener) {
  const int s = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kNoSocket : s;
}

long receive(Socket s, char* buffer, size_t size) {
  return long(::recv(int(s), buffer, size, 0));
}

long send(Socket s, const char* data, size_t size) {
  return long(::send(int(s), data, size, MSG_NOSIGNAL));
}

void close(Socket s) {
  ::close(int(s));
}

}  // namespace sorn::testing::loopback
