/*
 * Tests the notice fetch against a local HTTP server. launcherNoticeURL turns a release endpoint
 * into the noti.json URL at that endpoint's origin. fetchLauncherNotices requests that URL,
 * follows redirects only within the origin, caps the body size and the total time, and validates
 * the body. Every failure comes back as a result with OK false and an Error text rather than as an
 * error value. Each test gives one server a handler that decides the answer; the case loop points
 * the handler at the current case before each fetch.
 */
#include "notices/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "net/test_server.h"

using namespace sorn;
using namespace sorn::notices;
using namespace std::chrono_literals;

namespace {

// A valid notice file with one item, used as the successful body.
const std::string kBody =
    R"({"schema":1,"items":[{"id":"0123456789abcdef","date":"2026-09-25","title":"Hello"}]})";

// A server at whose origin noti.json is answered by `handler`; the release endpoint given to
// the fetch lies below it, as a built configuration's would.
struct NoticeServer {
  explicit NoticeServer(net::TestServer::Handler handler) : server(std::move(handler)) {}
  // The endpoint's path lies below the origin, so only a derivation that drops /launcher/v1 and
  // asks for /noti.json at the root reaches the handlers' noti.json branch.
  std::string endpoint() const { return server.baseUrl() + "/launcher/v1"; }
  net::TestServer server;
};

}  // namespace

TEST(LauncherNoticeURL, OriginOfTheReleaseEndpoint) {
  struct Case {
    std::string endpoint;
    std::string want;  // URL, or error text
    bool ok;
  };
  // The accepted cases show that surrounding whitespace is trimmed, that path, query and fragment
  // are dropped, and that scheme, host and port are kept. The refused cases are a scheme other
  // than http(s), user info, an empty host and the form without slashes.
  const Case cases[] = {
      {" https://updates.example.org:8443/launcher/v1/?x#y\n",
       "https://updates.example.org:8443/noti.json", true},
      {"http://127.0.0.1:9000/launcher/v1", "http://127.0.0.1:9000/noti.json", true},
      {"ftp://updates.example.org/launcher", "launcher endpoint cannot provide a noti.json origin",
       false},
      {"https://user@updates.example.org/", "launcher endpoint cannot provide a noti.json origin",
       false},
      {"https:///launcher/v1", "launcher endpoint cannot provide a noti.json origin", false},
      {"https:updates.example.org", "launcher endpoint cannot provide a noti.json origin", false},
      // The parser's own error, unwrapped.
      {"", "parse \"\": empty URL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto url = launcherNoticeURL(c.endpoint);
    ASSERT_EQ(url.has_value(), c.ok);
    // The ASSERT above guarantees that the side being read, the URL or the error, is the one
    // present.
    EXPECT_EQ(c.ok ? *url : url.error().text(), c.want);
  }
  // A failed derivation is a failed result, not an error.
  EXPECT_EQ(fetchLauncherNotices(Context::background(), "ftp://x/"),
            failedLauncherNotices("launcher endpoint cannot provide a noti.json origin"));
}

TEST(FetchLauncherNotices, SendsItsHeadersAndFollowsRedirectsOnItsOrigin) {
  // The first request is redirected within the same origin, and the second is answered only if it
  // still carries all three headers, so the headers must survive the redirect.
  NoticeServer s([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/noti.json") {
      res.set_redirect("/current/noti.json");
      return;
    }
    // Answers only the exact request headers.
    if (req.path != "/current/noti.json" || req.get_header_value("Accept") != "application/json" ||
        req.get_header_value("Cache-Control") != "no-cache" ||
        req.get_header_value("Pragma") != "no-cache") {
      res.status = 400;
      return;
    }
    // A text/plain type is still accepted, so the fetch does not check the response's content
    // type.
    res.set_content(kBody, "text/plain");
  });
  auto got = fetchLauncherNotices(Context::background(), s.endpoint());
  EXPECT_TRUE(got.OK) << got.Error;
  EXPECT_EQ(got.Error, "");
  // The fetch leaves Generation at zero.
  EXPECT_EQ(got.Generation, 0u);
  ASSERT_EQ(got.Items.size(), 1u);
  EXPECT_EQ(got.Items[0].Title, "Hello");
}

TEST(FetchLauncherNotices, ResponsesAtEachLimitAndRefusedRedirects) {
  net::TestServer other([](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBody, "application/json");
  });
  const std::string otherUrl = other.baseUrl() + "/noti.json";
  const std::string empty = R"({"schema":1,"items":[]})";
  // Trailing spaces keep the padded body valid JSON at exactly kMaxNoticeBody bytes (262144, by
  // the case names), so "largest" must succeed and "tooLarge", one byte more, must fail.
  const std::string largest = empty + std::string(kMaxNoticeBody - empty.size(), ' ');
  const std::string tooLarge = largest + " ";
  // Sends the body chunked, with no Content-Length, so the size limit has to hold while reading
  // and not only from a declared length.
  auto undeclared = [](const std::string& body) {
    return [&body](httplib::Response& res) {
      res.set_chunked_content_provider("application/json",
                                       [&body](size_t, httplib::DataSink& sink) {
                                         sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    };
  };

  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> answer;
    std::string error;  // "" when the fetch succeeds
  };
  // The handler runs on the server's thread, so the case pointer is atomic; each iteration stores
  // it before fetching.
  std::atomic<const Case*> current{nullptr};
  NoticeServer s(
      [&](const httplib::Request&, httplib::Response& res) { current.load()->answer(res); });
  // A 204 fails like a 404. Error texts for redirects name the URL last requested: the other
  // origin's URL, or this server's noti.json for the self-redirect loop.
  const Case cases[] = {
      {"404", [](auto& res) { res.status = 404; }, "noti.json request failed"},
      {"204", [](auto& res) { res.status = 204; }, "noti.json request failed"},
      {"262144 bytes declared", [&](auto& res) { res.set_content(largest, "x/y"); }, ""},
      {"262145 bytes declared", [&](auto& res) { res.set_content(tooLarge, "x/y"); },
       "noti.json response is too large"},
      {"262144 bytes undeclared", undeclared(largest), ""},
      {"262145 bytes undeclared", undeclared(tooLarge), "noti.json response is too large"},
      {"redirect to another origin", [&](auto& res) { res.set_redirect(otherUrl); },
       "Get \"" + otherUrl + "\": noti.json redirect changed origin"},
      {"redirect loop", [](auto& res) { res.set_redirect("/noti.json"); },
       "Get \"" + s.server.baseUrl() + "/noti.json\": noti.json redirect limit exceeded"},
      {"invalid body", [](auto& res) { res.set_content("{}", "application/json"); },
       "noti.json is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto got = fetchLauncherNotices(Context::background(), s.endpoint());
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(got.OK, c.error.empty());
    // The successful cases serve "empty" padded with spaces, so the item list is empty in every
    // case.
    EXPECT_TRUE(got.Items.empty());
  }
}

TEST(FetchLauncherNotices, SilentServerEndsAtTheTimeLimitAndCancellationAtOnce) {
  NoticeServer s([&](const httplib::Request&, httplib::Response& res) {
    // The handler stalls far longer than kNoticeFetchTimeout, so the fetch can only end on its own
    // time limit.
    s.server.sleepUnlessStopping(120s);
    res.set_content(kBody, "application/json");
  });
  const auto start = Clock::now();
  auto timedOut = fetchLauncherNotices(Context::background(), s.endpoint());
  const auto took = Clock::now() - start;
  EXPECT_FALSE(timedOut.OK);
  EXPECT_EQ(timedOut.Error,
            "Get \"" + s.server.baseUrl() + "/noti.json\": overall time limit exceeded");
  // The 100 ms slack covers clock granularity, and 60 s stays well below the handler's 120 s
  // stall.
  EXPECT_GE(took, kNoticeFetchTimeout - 100ms);
  EXPECT_LT(took, 60s);

  auto ctx = Context::withCancel(Context::background());
  // The context is canceled before the call, so the fetch must report cancellation instead of
  // waiting on the silent server.
  ctx->cancel();
  auto canceled = fetchLauncherNotices(ctx, s.endpoint());
  EXPECT_FALSE(canceled.OK);
  EXPECT_EQ(canceled.Error, "Get \"" + s.server.baseUrl() + "/noti.json\": context canceled");
}
