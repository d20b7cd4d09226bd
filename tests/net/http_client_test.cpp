#include "net/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "net/test_server.h"
#include "slow_lookup.h"
#include "support/raw_http_server.h"

using namespace sorn;
using namespace sorn::net;
using namespace std::chrono_literals;

namespace {

constexpr auto kPrompt = 5s;  // every stalled server below stalls for far longer
constexpr size_t kPaddingForTest = 64;

std::string gzipBytes(const std::string& plain) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = uInt(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> fetchAll(HttpClient& client, const std::string& url, const Headers& h = {}) {
  SORN_ASSIGN(auto resp, client.get(Context::background(), url, h));
  SORN_ASSIGN(auto body, readBody(*resp, SIZE_MAX));
  return body.bytes;
}

// Sends "x" every `interval` until the server stops.
void trickle(const TestServer& server, httplib::Response& res, std::chrono::milliseconds interval) {
  res.set_chunked_content_provider("application/octet-stream",
                                   [&server, interval](size_t, httplib::DataSink& sink) {
                                     if (!sink.write("x", 1))
                                       return false;
                                     return !server.sleepUnlessStopping(interval);
                                   });
}

// A response whose body is "hello", whatever its Content-Length says.
std::string helloDeclaring(const std::string& declared) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + declared + "\r\nConnection: close\r\n\r\nhello";
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

TEST(HttpClient, FollowsNineRedirectsCarryingHeadersAndRefusesTheTenth) {
  TestServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Carried") != "yes") {
      res.status = 400;
      return;
    }
    int n = std::stoi(req.path.substr(std::string("/hop/").size()));
    if (n > 0)
      res.set_redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 307);
    else
      res.set_content("arrived", "text/plain");
  });
  HttpClient client;
  Headers carried = {{"X-Carried", "yes"}};

  auto resp = client.get(Context::background(), server.baseUrl() + "/hop/9", carried);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->url(), server.baseUrl() + "/hop/0");
  EXPECT_EQ(readBody(**resp, 100)->bytes, "arrived");

  auto refused = client.get(Context::background(), server.baseUrl() + "/hop/10", carried);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"" + server.baseUrl() + "/hop/0\": stopped after 10 redirects");

  // The hook sees each next hop with every request made so far.
  std::vector<std::pair<std::string, std::vector<std::string>>> asked;
  HttpClient recording(
      {.redirectPolicy = [&](const std::string& next, const std::vector<std::string>& via) {
        asked.emplace_back(next, via);
        return defaultRedirectPolicy(next, via);
      }});
  ASSERT_TRUE(fetchAll(recording, server.baseUrl() + "/hop/2", carried));
  std::string b = server.baseUrl();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, b + "/hop/1");
  EXPECT_EQ(asked[0].second, std::vector<std::string>{b + "/hop/2"});
  EXPECT_EQ(asked[1].first, b + "/hop/0");
  EXPECT_EQ(asked[1].second, (std::vector<std::string>{b + "/hop/2", b + "/hop/1"}));
}

TEST(HttpClient, SameOriginPolicyFollowsLocalHopsAndRefusesAnotherServer) {
  TestServer other([](const httplib::Request&, httplib::Response& res) {
    res.set_content("elsewhere", "text/plain");
  });
  std::string otherUrl = other.baseUrl() + "/ip.txt";
  TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/local")
      res.set_redirect("/final");
    else if (req.path == "/away")
      res.set_redirect(otherUrl);
    else if (req.path == "/loop")
      res.set_redirect("/loop");
    else
      res.set_content("home", "text/plain");
  });
  HttpClient client({.redirectPolicy = sameOriginRedirectPolicy});

  auto home = fetchAll(client, server.baseUrl() + "/local");
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(*home, "home");

  auto away = client.get(Context::background(), server.baseUrl() + "/away");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(), "Get \"" + otherUrl + "\": redirect changed origin");

  // The same rule in a caller's own words.
  HttpClient worded({.redirectPolicy = makeSameOriginRedirectPolicy({"too many", "moved away"})});
  auto awayWorded = worded.get(Context::background(), server.baseUrl() + "/away");
  ASSERT_FALSE(awayWorded);
  EXPECT_EQ(awayWorded.error().text(), "Get \"" + otherUrl + "\": moved away");
  auto loop = worded.get(Context::background(), server.baseUrl() + "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "Get \"" + server.baseUrl() + "/loop\": too many");
}

TEST(HttpClient, TimeLimits) {
  TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/silent") {
      server.sleepUnlessStopping(60s);
      res.set_content("late", "text/plain");
    } else if (req.path == "/trickle") {
      trickle(server, res, 50ms);
    } else {  // six bytes, a tenth of a second apart
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset == 6) {
          sink.done();
          return true;
        }
        if (server.sleepUnlessStopping(100ms))
          return false;
        return sink.write(&"abcdef"[offset], 1);
      });
    }
  });

  {
    SCOPED_TRACE("the overall limit ends a body that never finishes");
    HttpClient client({.timeout = 400ms});
    auto start = Clock::now();
    auto resp = client.get(Context::background(), server.baseUrl() + "/trickle");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(**resp, SIZE_MAX);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(Errc::DeadlineExceeded)) << body.error().text();
    EXPECT_NE(body.error().text().find("overall time limit exceeded"), std::string::npos);
    EXPECT_LT(secondsSince(start), 5);
  }
  {
    SCOPED_TRACE("the response-header limit ends a server that never answers");
    HttpClient client({.responseHeaderTimeout = 300ms});
    auto start = Clock::now();
    auto resp = client.get(Context::background(), server.baseUrl() + "/silent");
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(Errc::DeadlineExceeded));
    EXPECT_EQ(resp.error().text(),
              "Get \"" + server.baseUrl() + "/silent\": timeout awaiting response headers");
    EXPECT_LT(secondsSince(start), 5);
  }
  {
    SCOPED_TRACE("the response-header limit no longer applies once the headers are in");
    HttpClient client({.responseHeaderTimeout = 250ms});
    auto body = fetchAll(client, server.baseUrl() + "/slow");
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, "abcdef");
  }
}

namespace {

// When each byte of a trickle went out, from just before its write to just after it.
class SendTimes {
 public:
  explicit SendTimes(Clock::time_point requested) : spans_{{requested, requested}} {}

  bool sendOne(httplib::DataSink& sink) {
    const auto before = Clock::now();
    const bool written = sink.write("x", 1);
    std::lock_guard lock(mu_);
    spans_.emplace_back(before, Clock::now());
    return written;
  }

  // Whether the sender itself went `limit` without a byte before `until`: from the start of
  // one write (or the request) to the end of the next, or to `until` when none followed.
  bool stoppedFor(Clock::duration limit, Clock::time_point until) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < spans_.size(); ++i) {
      const auto next = i + 1 < spans_.size() ? spans_[i + 1].second : until;
      if (next - spans_[i].first >= limit)
        return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans_;
};

// Keeps a thread where it is, as a loaded machine may keep it off the processor: a signal
// whose handler waits until released. One at a time.
class ThreadHold {
 public:
  ThreadHold() {
    EXPECT_EQ(::pipe(held_), 0);
    EXPECT_EQ(::pipe(release_), 0);
    struct sigaction action {};
    action.sa_handler = &ThreadHold::onSignal;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
  }
  ~ThreadHold() {
    ::sigaction(SIGUSR1, &previous_, nullptr);
    for (int fd : {held_[0], held_[1], release_[0], release_[1]})
      ::close(fd);
  }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  // Returns once `thread` is held.
  void hold(pthread_t thread) {
    ASSERT_EQ(::pthread_kill(thread, SIGUSR1), 0);
    char c;
    ASSERT_EQ(::read(held_[0], &c, 1), 1);
  }
  void release() { ASSERT_EQ(::write(release_[1], "x", 1), 1); }

  // Whether the thread `tid` of this process sleeps (in a wait, not running).
  static bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 4, ") S ") == 0;
  }

 private:
  static void onSignal(int) {
    const int saved = errno;
    char c = 'x';
    (void)!::write(held_[1], &c, 1);
    (void)!::read(release_[0], &c, 1);
    errno = saved;
  }
  static inline int held_[2];
  static inline int release_[2];
  struct sigaction previous_ {};
};

}  // namespace

// A body that stops arriving fails after the stall limit; one that keeps moving, however
// slowly, does not, and neither does a reader that was away, or held up while waiting, for
// longer than the limit.
TEST(HttpClient, StallLimit) {
  constexpr auto kLimit = 300ms;
  std::optional<SendTimes> sends;
  std::atomic<bool> sendB{false}, sentB{false};
  TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/trickle") {
      res.set_chunked_content_provider(
          "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            return sends->sendOne(sink) && !server.sleepUnlessStopping(50ms);
          });
    } else if (req.path == "/all") {
      res.set_content("abcdef", "text/plain");
    } else if (req.path == "/held") {  // "a"; "b" when told to; then nothing
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0)
                                           return sink.write("a", 1);
                                         if (offset > 1)
                                           return !server.sleepUnlessStopping(60s);
                                         while (!sendB)
                                           if (server.sleepUnlessStopping(1ms))
                                             return false;
                                         const bool written = sink.write("b", 1);
                                         sentB = true;
                                         return written;
                                       });
    } else {  // two bytes, then nothing
      res.set_content_provider(100, "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0)
                                   return sink.write("ab", 2);
                                 return !server.sleepUnlessStopping(60s);
                               });
    }
  });
  HttpClient client({.stallTimeout = kLimit});
  std::array<uint8_t, 16> buf;
  const std::string stalled = "transfer stalled: no data received for 300ms";

  {
    SCOPED_TRACE("a body that stops");
    auto start = Clock::now();
    auto resp = client.get(Context::background(), server.baseUrl() + "/stops");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(**resp, SIZE_MAX);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(Errc::DeadlineExceeded)) << body.error().text();
    EXPECT_EQ(body.error().text(), "Get \"" + server.baseUrl() + "/stops\": " + stalled);
    EXPECT_LT(secondsSince(start), kPrompt.count());
  }
  {
    SCOPED_TRACE("a slow body that keeps moving");
    sends.emplace(Clock::now());
    auto resp = client.get(Context::background(), server.baseUrl() + "/trickle");
    ASSERT_TRUE(resp) << resp.error().text();
    size_t got = 0;
    for (auto start = Clock::now(); secondsSince(start) < 1.5;) {
      auto n = (*resp)->read(buf);
      // A stall only where the server itself stopped for the limit (a loaded machine may hold
      // its thread up): then the client was right, and this run cannot show more.
      if (!n && n.error().text().ends_with(stalled)) {
        EXPECT_TRUE(sends->stoppedFor(kLimit, Clock::now())) << n.error().text();
        break;
      }
      ASSERT_TRUE(n) << n.error().text();
      got += *n;
    }
    EXPECT_GT(got, 0u);
  }
  {
    SCOPED_TRACE("a reader away for longer than the limit");
    auto resp = client.get(Context::background(), server.baseUrl() + "/all");
    ASSERT_TRUE(resp) << resp.error().text();
    std::this_thread::sleep_for(2 * kLimit);
    auto body = readBody(**resp, SIZE_MAX);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->bytes, "abcdef");
  }
  {
    SCOPED_TRACE("a byte that came while the waiting reader was held up longer than the limit");
    auto resp = client.get(Context::background(), server.baseUrl() + "/held");
    ASSERT_TRUE(resp) << resp.error().text();
    auto a = (*resp)->read(buf);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*a)), "a");

    ThreadHold hold;
    const pthread_t reader = ::pthread_self();
    const pid_t readerId = ::gettid();
    std::thread holder([&] {
      while (!ThreadHold::sleeping(readerId))  // waiting inside the next read
        std::this_thread::sleep_for(1ms);
      hold.hold(reader);
      sendB = true;
      while (!sentB)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(2 * kLimit);
      hold.release();
    });
    auto b = (*resp)->read(buf);
    holder.join();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*b)), "b");
    // Nothing follows: that is a stall.
    auto rest = (*resp)->read(buf);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().text(), "Get \"" + server.baseUrl() + "/held\": " + stalled);
  }
}

// A connection that breaks is told apart from a refusal, so that a caller may try again.
TEST(HttpClient, BrokenConnectionsAreNetworkErrors) {
  sorn::testing::RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  sorn::testing::RawHttpServer silent("");
  HttpClient client;

  auto resp = client.get(Context::background(), cut.baseUrl() + "/x");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(**resp, SIZE_MAX);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(Errc::Network)) << body.error().text();

  auto nothing = client.get(Context::background(), silent.baseUrl() + "/x");
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is(Errc::Network)) << nothing.error().text();

  auto refused = client.get(Context::background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Errc::Network)) << refused.error().text();

  auto unsupported = client.get(Context::background(), "ftp://127.0.0.1/x");
  ASSERT_FALSE(unsupported);
  EXPECT_FALSE(unsupported.error().is(Errc::Network)) << unsupported.error().text();
}

TEST(HttpClient, EndingTheContextStopsTheRequestAtOnce) {
  TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/silent") {
      server.sleepUnlessStopping(60s);
      res.set_content("late", "text/plain");
      return;
    }
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0)
        return sink.write("x", 1);
      return !server.sleepUnlessStopping(60s);
    });
  });
  HttpClient client;

  struct Case {
    const char* name;
    bool duringBody;
    bool byDeadline;
  };
  for (Case c : {Case{"cancel awaiting headers", false, false},
                 Case{"deadline awaiting headers", false, true},
                 Case{"cancel reading the body", true, false},
                 Case{"deadline reading the body", true, true}}) {
    SCOPED_TRACE(c.name);
    auto ctx = c.byDeadline ? Context::withTimeout(Context::background(), 300ms)
                            : Context::withCancel(Context::background());
    std::jthread canceller;
    if (!c.byDeadline)
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx->cancel();
      });
    Errc expected = c.byDeadline ? Errc::DeadlineExceeded : Errc::Canceled;
    std::string url = server.baseUrl() + (c.duringBody ? "/stall" : "/silent");
    auto start = Clock::now();

    auto resp = client.get(ctx, url);
    if (!c.duringBody) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().is(expected)) << resp.error().text();
      EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": " + ctx->err()->text());
    } else {
      ASSERT_TRUE(resp) << resp.error().text();
      std::array<uint8_t, 16> buf;
      auto first = (*resp)->read(buf);
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(*first, 1u);
      auto next = (*resp)->read(buf);
      ASSERT_FALSE(next);
      EXPECT_TRUE(next.error().is(expected)) << next.error().text();
      auto again = (*resp)->read(buf);
      EXPECT_FALSE(again);
    }
    EXPECT_LT(secondsSince(start), 5);
  }
}

// libcurl's resolver thread would otherwise be joined when the request is taken down, so a
// cancel would wait for the lookup to finish.
TEST(HttpClient, EndingTheContextDuringANameLookupEndsTheRequestAtOnce) {
  net::testing::SlowLookupHold hold;
  HttpClient client;
  auto ctx = Context::withCancel(Context::background());
  bool lookupSeen = false;
  Clock::time_point cancelledAt;
  std::jthread canceller([&] {
    lookupSeen = hold.waitForLookup(10s);
    cancelledAt = Clock::now();
    ctx->cancel();
  });
  const std::string url = "http://" + std::string(net::testing::kSlowLookupHost) + "/manifest.json";

  auto resp = client.get(ctx, url);
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_TRUE(lookupSeen);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(Errc::Canceled)) << resp.error().text();
  // The lookup stays blocked until `hold` ends.
  EXPECT_LT(std::chrono::duration<double>(returned - cancelledAt).count(), kPrompt.count());
}

TEST(HttpClient, GzipIsUndoneUnlessSwitchedOff) {
  std::string plain;
  for (int i = 0; plain.size() < 3'000'000; ++i)
    plain += "line " + std::to_string(i) + " of a compressible document\n";
  const std::string packed = gzipBytes(plain);
  TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    // Compressed whatever was asked for, as a misconfigured server would.
    res.set_header("X-Seen-Accept-Encoding", req.get_header_value("Accept-Encoding"));
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/octet-stream");
  });

  struct Case {
    const char* name;
    bool disableCompression;
    Headers headers;
    bool decoded;
    const char* seenEncoding;
  };
  for (const Case& c : {
           Case{"transparent", false, {}, true, "gzip"},
           Case{"switched off, identity asked",
                true,
                {{"Accept-Encoding", "identity"}},
                false,
                "identity"},
           Case{"caller names its own encoding",
                false,
                {{"Accept-Encoding", "identity"}},
                false,
                "identity"},
       }) {
    SCOPED_TRACE(c.name);
    HttpClient client({.disableCompression = c.disableCompression});
    auto resp = client.get(Context::background(), server.baseUrl() + "/doc", c.headers);
    ASSERT_TRUE(resp) << resp.error().text();
    HttpResponse& r = **resp;
    EXPECT_EQ(r.header("X-Seen-Accept-Encoding"), c.seenEncoding);
    EXPECT_EQ(r.uncompressed(), c.decoded);
    auto body = readBody(r, SIZE_MAX);
    ASSERT_TRUE(body) << body.error().text();
    if (c.decoded) {
      EXPECT_EQ(r.contentLength(), -1);
      EXPECT_EQ(r.header("Content-Encoding"), std::nullopt);
      EXPECT_TRUE(body->bytes == plain);
    } else {
      EXPECT_EQ(r.contentLength(), int64_t(packed.size()));
      EXPECT_EQ(r.header("content-encoding"), "gzip");
      EXPECT_TRUE(body->bytes == packed);
    }
  }
}

TEST(HttpClient, DeclaredLengthAndStatuses) {
  const std::string fixed(5000, 'f');
  TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/fixed") {
      res.set_content(fixed, "application/octet-stream");
    } else if (req.path == "/chunked") {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 3000) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(std::string(1000, 'c').data(), 1000);
                                       });
    } else {
      res.status = 404;
      res.set_content("missing", "text/plain");
    }
  });
  HttpClient client;

  auto fixedResp = client.get(Context::background(), server.baseUrl() + "/fixed");
  ASSERT_TRUE(fixedResp) << fixedResp.error().text();
  EXPECT_EQ((*fixedResp)->contentLength(), 5000);
  EXPECT_EQ(readBody(**fixedResp, SIZE_MAX)->bytes, fixed);

  auto chunked = client.get(Context::background(), server.baseUrl() + "/chunked");
  ASSERT_TRUE(chunked) << chunked.error().text();
  EXPECT_EQ((*chunked)->contentLength(), -1);
  EXPECT_EQ(readBody(**chunked, SIZE_MAX)->bytes, std::string(3000, 'c'));

  // Any status is a response; only a missing response is an error.
  auto missing = client.get(Context::background(), server.baseUrl() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->status(), 404);
  ASSERT_TRUE((*missing)->close());
  std::array<uint8_t, 4> buf;
  EXPECT_FALSE((*missing)->read(buf));

  auto refused = client.get(Context::background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Get \"http://127.0.0.1:1/x\": "))
      << refused.error().text();
  EXPECT_FALSE(refused.error().isContextEnd());
}

// A length that cannot be read must not pass for "no length": callers compare it with what
// they expect and with their limits.
TEST(HttpClient, AnUnreadableDeclaredLengthIsReportedAsSuch) {
  constexpr int64_t kMalformed = HttpResponse::kMalformedContentLength;
  struct Case {
    std::string declared;
    int64_t want;
  } cases[] = {
      {"5", 5},
      {" 5 ", 5},
      {"+5", kMalformed},
      {"99999999999999999999", kMalformed},
      {"9223372036854775808", kMalformed},
      {"0x5", kMalformed},
      {"5, 5", kMalformed},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    sorn::testing::RawHttpServer server(helloDeclaring(c.declared));
    auto resp = client.get(Context::background(), server.baseUrl() + "/");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->contentLength(), c.want);
  }
  // libcurl refuses a negative length, or one without digits, outright.
  for (std::string declared : {"-5", "five"}) {
    SCOPED_TRACE(declared);
    sorn::testing::RawHttpServer server(helloDeclaring(declared));
    EXPECT_FALSE(client.get(Context::background(), server.baseUrl() + "/"));
  }
}

// The body is read into a buffer sized from the declared length; a length that lies changes
// only what the transfer itself gives: the declared bytes, or its error.
TEST(HttpClient, ReadBodyGetsWhatTheTransferGivesWhateverTheLengthSays) {
  HttpClient client;
  struct Case {
    std::string declared;
    bool ok;
    std::string bytes;
  } cases[] = {{"5", true, "hello"}, {"3", true, "hel"}, {"10", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    sorn::testing::RawHttpServer server(helloDeclaring(c.declared));
    auto resp = client.get(Context::background(), server.baseUrl() + "/");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(**resp, 100, kPaddingForTest);
    ASSERT_EQ(body.has_value(), c.ok) << (body ? body->bytes : body.error().text());
    if (c.ok) {
      EXPECT_EQ(body->bytes, c.bytes);
      EXPECT_GE(body->bytes.capacity() - body->bytes.size(), kPaddingForTest);
    }
  }
}

TEST(HttpClient, LoopbackRequestsBypassTheEnvironmentProxy) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  // A proxy that refuses every connection: only a direct request can succeed.
  ASSERT_EQ(setenv("http_proxy", "http://127.0.0.1:1", 1), 0);
  HttpClient client;
  auto body = fetchAll(client, server.baseUrl() + "/");
  unsetenv("http_proxy");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "direct");
}

TEST(HttpClient, ReadBodyReportsABodyBeyondItsLimit) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  HttpClient client;
  struct Case {
    size_t limit;
    const char* bytes;
    bool exceeded;
  };
  for (Case c : {Case{5, "hello", false}, Case{4, "hell", true}, Case{0, "", true}}) {
    SCOPED_TRACE(c.limit);
    auto resp = client.get(Context::background(), server.baseUrl() + "/");
    ASSERT_TRUE(resp);
    auto body = readBody(**resp, c.limit);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->bytes, c.bytes);
    EXPECT_EQ(body->exceeded, c.exceeded);
  }
}

TEST(HttpClient, SlowReaderHoldsTheServerBackAndGetsEveryByte) {
  constexpr size_t kTotal = size_t{32} << 20;
  std::atomic<size_t> produced{0};
  std::string pattern;
  for (size_t i = 0; i < 64 * 1024 + 251; ++i)
    pattern += char(i % 251);
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kTotal, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min<size_t>(length, 64 * 1024);
                               if (!sink.write(pattern.data() + offset % 251, n))
                                 return false;
                               produced = offset + n;
                               return true;
                             });
  });
  HttpClient client;
  auto resp = client.get(Context::background(), server.baseUrl() + "/big");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->contentLength(), int64_t(kTotal));

  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  bool intact = true;
  auto take = [&]() -> size_t {
    auto n = (*resp)->read(buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n)
      return 0;
    for (size_t i = 0; i < *n; ++i)
      intact = intact && buf[i] == uint8_t((got + i) % 251);
    got += *n;
    return *n;
  };
  take();
  std::this_thread::sleep_for(500ms);
  // Only the client's bounded buffer and the sockets' buffers may run ahead of the reader.
  EXPECT_LT(produced.load(), size_t{16} << 20);
  while (take() > 0)
    if (got % (size_t{4} << 20) < buf.size())
      std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(intact);
}

// A waiting reader gets arriving bytes in its own buffer and the client holds only what does
// not fit: whatever the reads' sizes, the body comes out whole and in order.
TEST(HttpClient, ReadsOfAnySizeGetTheBodyWholeAndInOrder) {
  constexpr size_t kTotal = (size_t{3} << 20) + 13;
  std::string body(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i)
    body[i] = char((i * 7 + i / 251) % 256);
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kTotal, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset,
                                                 std::min<size_t>(length, 200 * 1024));
                             });
  });
  HttpClient client({.disableCompression = true});
  for (size_t readSize : {size_t{1}, size_t{4096 + 7}, (size_t{1} << 20) + 3, kTotal + 1}) {
    SCOPED_TRACE(readSize);
    auto resp = client.get(Context::background(), server.baseUrl() + "/body");
    ASSERT_TRUE(resp) << resp.error().text();
    std::vector<uint8_t> buf(readSize);
    std::string got;
    for (;;) {
      auto n = (*resp)->read(buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0)
        break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == body);
  }
}

TEST(HttpClient, OneClientServesFourThreads) {
  auto bodyFor = [](const std::string& path) {
    std::string body;
    while (body.size() < 200'000)
      body += path + ";";
    return body;
  };
  TestServer server([&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(bodyFor(req.path), "application/octet-stream");
  });
  HttpClient client({.responseHeaderTimeout = 30s, .disableCompression = true});
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          std::string path = "/w" + std::to_string(t) + "/" + std::to_string(i);
          auto body = fetchAll(client, server.baseUrl() + path);
          if (body && *body == bodyFor(path))
            good++;
          else
            ADD_FAILURE() << path << ": " << (body ? "wrong body" : body.error().text());
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 32);
}

#if defined(__GLIBC__)
// A gzip body inflates faster than any reader; what the client holds for a lagging reader must
// stay bounded however far the decoded body runs ahead.
TEST(HttpClient, DecodedBodyAheadOfTheReaderStaysBounded) {
  std::string plain;
  for (int i = 0; plain.size() < (size_t{24} << 20); ++i)
    plain += "line " + std::to_string(i) + " of a compressible document\n";
  const std::string packed = gzipBytes(plain);
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content_provider(packed.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(packed.data() + offset,
                                                 std::min<size_t>(length, 64 * 1024));
                             });
  });
  HttpClient client;
  std::vector<uint8_t> buf(64 * 1024);
  std::string got;
  auto heapInUse = [] {
    auto m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and mmapped ones
  };
  size_t base = heapInUse();
  auto resp = client.get(Context::background(), server.baseUrl() + "/doc");
  ASSERT_TRUE(resp) << resp.error().text();
  int64_t peak = 0;
  for (int i = 0; i < 16; ++i) {
    auto n = (*resp)->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    std::this_thread::sleep_for(20ms);
    peak = std::max(peak, int64_t(heapInUse()) - int64_t(base) - int64_t(got.capacity()));
  }
  EXPECT_LT(peak, int64_t{8} << 20);
  auto rest = readBody(**resp, SIZE_MAX);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_TRUE(got + rest->bytes == plain);
}
#endif

// The head is held in memory whole, so its size must be capped (libcurl's own cap is used).
TEST(HttpClient, AnOversizedResponseHeadIsRefused) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 4000; ++i)
      res.set_header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
    res.set_content("body", "text/plain");
  });
  HttpClient client;
  auto resp = client.get(Context::background(), server.baseUrl() + "/");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().text().starts_with("Get \"" + server.baseUrl() + "/\": "))
      << resp.error().text();
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 9 / 25) + std::chrono::hours(8);
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"120", milliseconds(120'000)},
      {" 0 ", milliseconds(0)},
      {"Fri, 25 Sep 2026 08:00:30 GMT", milliseconds(30'000)},
      {"Thu, 24 Sep 2026 08:00:00 GMT", milliseconds(0)},  // already past
      // Dates beyond the reach of the clock's nanoseconds.
      {"Sun, 06 Nov 0994 08:40:37 GMT", milliseconds(0)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) +
                                            std::chrono::seconds(86'399) - now},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Fri, 31 Sep 2026 08:00:30 GMT", std::nullopt},
      {"Friday, 25-Sep-26 08:00:30 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retryAfterDelay(c.value, now), c.wait) << c.value;
}
