// A name whose lookup hangs, for tests of cancellation during name resolution.
//
// This executable's own getaddrinfo() takes precedence over the C library's for every library
// it loads (libcurl's resolver threads included). It passes every name through except
// kSlowLookupHost, whose lookup blocks until the test lets it go.

#include "slow_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace sorn::net::testing {
namespace {

struct LookupGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;   // lookups blocked or leaving right now
  int started = 0;  // lookups of the slow name since the last hold
};

LookupGate& gate() {
  static auto* g = new LookupGate();  // resolver threads may outlive main
  return *g;
}

}  // namespace

SlowLookupHold::SlowLookupHold() {
  std::lock_guard lock(gate().mu);
  gate().open = false;
  gate().started = 0;
}

SlowLookupHold::~SlowLookupHold() {
  std::unique_lock lock(gate().mu);
  gate().open = true;
  gate().cv.notify_all();
  // Nothing of the test may still run inside the lookup once it is over.
  gate().cv.wait_for(lock, std::chrono::seconds(30), [] { return gate().inside == 0; });
}

bool SlowLookupHold::waitForLookup(std::chrono::milliseconds timeout) {
  std::unique_lock lock(gate().mu);
  return gate().cv.wait_for(lock, timeout, [] { return gate().started > 0; });
}

}  // namespace sorn::net::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using sorn::net::testing::gate;
  if (node != nullptr && std::string_view(node) == sorn::net::testing::kSlowLookupHost) {
    std::unique_lock lock(gate().mu);
    ++gate().inside;
    ++gate().started;
    gate().cv.notify_all();
    // At most 20 seconds, so a broken test cannot hang forever.
    gate().cv.wait_for(lock, std::chrono::seconds(20), [] { return gate().open; });
    --gate().inside;
    gate().cv.notify_all();
    return EAI_NONAME;
  }
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}
