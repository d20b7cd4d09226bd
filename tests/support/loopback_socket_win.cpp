#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "support/loopback_socket.h"

namespace sorn::testing::loopback {

Socket listen(int& port) {
  // Winsock counts its users; this one stays for the rest of the process.
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return kNoSocket;
  // Not inheritable, like SOCK_CLOEXEC.
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return Socket(s);
}

bool readable(Socket s, int timeoutMs) {
  WSAPOLLFD p{SOCKET(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

Socket accept(Socket listener) {
  const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : Socket(s);
}

long receive(Socket s, char* buffer, size_t size) {
  return ::recv(SOCKET(s), buffer, int(size > INT_MAX ? INT_MAX : size), 0);
}

long send(Socket s, const char* data, size_t size) {
  return ::send(SOCKET(s), data, int(size > INT_MAX ? INT_MAX : size), 0);
}

void close(Socket s) {
  ::closesocket(SOCKET(s));
}

}  // namespace sorn::testing::loopback
