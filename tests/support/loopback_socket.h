#pragma once
// The few socket calls of the raw test server (raw_http_server.cpp), on POSIX sockets and on
// Winsock.

#include <cstddef>
#include <cstdint>

namespace sorn::testing::loopback {

using Socket = std::intptr_t;  // -1: none
constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 at a free port, which `port` receives; kNoSocket on failure.
Socket listen(int& port);
// Whether `s` has something to read (or a connection to accept) within `timeoutMs`.
bool readable(Socket s, int timeoutMs);
Socket accept(Socket listener);
// Bytes received or sent; zero or less at the end or on an error. Sending never raises a
// signal.
long receive(Socket s, char* buffer, size_t size);
long send(Socket s, const char* data, size_t size);
void close(Socket s);

}  // namespace sorn::testing::loopback
