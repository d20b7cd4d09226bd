// The game server endpoint: the ip.txt body rules, the URL at the release server's origin, the
// check before the launch, and the fetch against loopback servers.

#include "game/connect_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "net/test_server.h"

namespace sorn::game {
namespace {

using namespace std::string_literals;

// 253 bytes: three labels of 63 letters and one of 61, joined by dots.
const std::string kLongName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');

// Each body must parse to the listed record. The host is lower-cased, and a trailing root dot is
// kept. Brackets around an IPv4 literal are dropped. One final LF or CR LF is allowed. "wss" sets
// the TLS flag and "ws" clears it.
TEST(ConnectTarget, AcceptedBodies) {
  struct Case {
    std::string body;
    launcherConnectTarget want;
  };
  const Case cases[] = {
      {"127.0.0.1:23001 ws", {"127.0.0.1", 23001, false}},
      {"h1z:1 ws\n", {"h1z", 1, false}},
      {"Play.Sorn-MMO.Example:65535 wss\r\n", {"play.sorn-mmo.example", 65535, true}},
      {"play.sorn-mmo.example.:443 wss", {"play.sorn-mmo.example.", 443, true}},
      {"[127.0.0.1]:80 ws", {"127.0.0.1", 80, false}},
      {"0.0.0.0:9 ws", {"0.0.0.0", 9, false}},
      {"1a:2 ws", {"1a", 2, false}},
      // 253 + ":65535 wss" + CR LF: 265 bytes, the largest body a fetch accepts.
      {kLongName + ":65535 wss\r\n", {kLongName, 65535, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseLauncherConnectTarget(c.body);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // This ties the limit constant to the largest accepted body: 253 host bytes, plus 10 for ":65535
  // wss", plus 2 for CR LF, gives 265. A change to either side fails here.
  EXPECT_EQ(cases[std::size(cases) - 1].body.size(), kConnectEndpointLimit);
}

// Each body must be refused with exactly the listed text. That text shows which rule the test
// expects the body to break first. For example, a lone trailing CR counts as a line-count fault,
// while a tab between port and transport counts as a shape fault.
TEST(ConnectTarget, RefusedBodies) {
  const std::string one = "ip.txt must contain exactly one host:port transport endpoint";
  const std::string shape = "ip.txt must contain host:port followed by ws or wss";
  const std::string split = "ip.txt must contain one host:port transport endpoint";
  const std::string port = "ip.txt port must be a canonical decimal value from 1 to 65535";
  const std::string transport = "ip.txt transport must be ws or wss";
  const std::string literal = "ip.txt literal address must be canonical IPv4";
  const std::string host = "ip.txt host must be canonical IPv4 or a valid ASCII DNS hostname";
  struct Case {
    std::string body;
    // This is a reference to one of the locals above. It stays valid because `cases` lives in the
    // same scope and ends before them.
    const std::string& message;
  };
  const Case cases[] = {
      {"", one},
      {"\n", one},
      {"\r\n", one},
      {"127.0.0.1:23001 ws\r", one},
      {"127.0.0.1:23001 ws\n\n", one},
      {"127.0.0.1:23001 ws\r\n\n", one},
      {"127.0.0.1:23001 ws\n192.0.2.1:23001 ws\n", one},
      {"127.0.0.1:23001\rws", one},
      {"127.0.0.1", shape},
      {"127.0.0.1:23001", shape},
      {" 127.0.0.1:23001 ws", shape},
      {"127.0.0.1:23001 ws ", shape},
      {"127.0.0.1:23001  ws", shape},
      {"127.0.0.1:23001\tws", shape},
      {"127.0.0.1:23001 ws\t", shape},
      {"127.0.0.1:23001 \vws", shape},
      {"127.0.0.1:23001 \fws", shape},
      {"http://play.sorn-mmo.example:23001", shape},
      {"http://play.sorn-mmo.example:23001 ws", split},
      {":23001 ws", split},
      {"127.0.0.1: ws", split},
      {"127.0.0.1 ws", split},
      {"2001:db8::1:23001 ws", split},
      {"[2001:db8::1]x:23001 ws", split},
      {"[::1 ws", split},
      {"a]b:1 ws", split},
      {"127.0.0.1:0 ws", port},
      {"127.0.0.1:65536 ws", port},
      {"127.0.0.1:023001 ws", port},
      {"127.0.0.1:+23001 ws", port},
      {"127.0.0.1:-1 ws", port},
      {"127.0.0.1:99999999999999999999 ws", port},
      {"127.0.0.1:23001 ftp", transport},
      {"127.0.0.1:23001 WSS", transport},
      {"127.0.0.1:23001 ws\x00"s, transport},
      {"[2001:db8::1]:23001 ws", literal},
      {"[::ffff:127.0.0.1]:23001 ws", literal},
      {"127.000.000.001:23001 ws", host},
      {"256.0.0.1:23001 ws", host},
      {"127.1:23001 ws", host},
      {"bad_host:23001 ws", host},
      {"-bad.example:23001 ws", host},
      {"bad-.example:23001 ws", host},
      {"bad..example:23001 ws", host},
      {".example:23001 ws", host},
      {"[fe80::1%eth0]:23001 ws", host},
      {"\xEF\xBB\xBF"
       "127.0.0.1:23001 ws",
       host},
      {"caf\xC3\xA9.example:23001 ws", host},
      {"127.0.0.1\x00:23001 ws"s, host},
  };
  for (const Case& c : cases) {
    // PrintToString shows the NUL, CR, tab and non-ASCII bytes of these bodies escaped in a
    // failure trace.
    SCOPED_TRACE(::testing::PrintToString(c.body));
    auto got = parseLauncherConnectTarget(c.body);
    // The streamed `*got` is evaluated only when the assertion fails, that is, when `got` wrongly
    // holds a value.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), c.message);
  }
}

// The 253-byte limit is measured with any trailing dot included. So `kLongName` plus "." (254
// bytes) is refused, and its 252-byte prefix plus "." is accepted. Names whose last label is all
// digits ("123", "1-2.3") are refused, while "1.2.3.a" is accepted.
TEST(ConnectTarget, DnsHostNames) {
  // 63 bytes is the longest label accepted. One more byte, as in the `label63 + "x"` case, is
  // refused.
  const std::string label63(63, 'x');
  struct Case {
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"a.", true},
      {"A-1.b2", true},
      {"1.2.3.a", true},
      {label63 + ".example", true},
      {kLongName, true},
      {kLongName.substr(0, 252) + ".", true},  // 253 with its trailing dot
      {"", false},
      {".", false},
      {"a..", false},
      {"123", false},
      {"1-2.3", false},
      {"127.000.000.001", false},
      {label63 + "x.example", false},
      {kLongName + "e", false},
      {kLongName + ".", false},  // 254 counted before the dot is set aside
      {"-a", false},
      {"a-", false},
      {"a_b", false},
      {"a b", false},
      {"a.-b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validLauncherDNSHostname(c.host), c.valid);
  }
}

// The check before a launch returns host, port and TLS exactly as given. Unlike the ip.txt parse,
// it does not lower-case "Play.Sorn-MMO.Example". Its messages start with "game endpoint" instead
// of "ip.txt".
TEST(ConnectEndpoint, CheckBeforeTheLaunchKeepsTheValues) {
  auto domain = validateLauncherConnectEndpoint("Play.Sorn-MMO.Example", 443, true);
  ASSERT_TRUE(domain) << domain.error().text();
  EXPECT_EQ(*domain, (launcherConnectEndpoint{"Play.Sorn-MMO.Example", 443, true}));
  EXPECT_EQ(validateLauncherConnectEndpoint("127.0.0.1", 1, false).value(),
            (launcherConnectEndpoint{"127.0.0.1", 1, false}));

  struct Case {
    const char* host;
    uint16_t port;
    const char* message;
  };
  const Case cases[] = {
      {"bad_host", 443, "game endpoint host must be canonical IPv4 or a valid ASCII DNS hostname"},
      {"127.000.000.001", 443,
       "game endpoint host must be canonical IPv4 or a valid ASCII DNS hostname"},
      {"", 443, "game endpoint host must be canonical IPv4 or a valid ASCII DNS hostname"},
      {"::1", 443, "game endpoint literal address must be canonical IPv4"},
      {"::ffff:10.0.0.1", 443, "game endpoint literal address must be canonical IPv4"},
      {"play.sorn-mmo.example", 0, "game endpoint port must be from 1 to 65535"},
  };
  // Only host and port decide these refusals, so TLS is passed as false for every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = validateLauncherConnectEndpoint(c.host, c.port, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.message);
  }
}

// Both records print as braces around Name:value pairs, with booleans written as true or false.
TEST(ConnectEndpoint, RecordsPrintWithTheirFieldNames) {
  EXPECT_EQ(describe(launcherConnectTarget{"127.0.0.1", 23001, false}),
            "{Host:127.0.0.1 Port:23001 TLS:false}");
  EXPECT_EQ(describe(launcherConnectEndpoint{"play.example", 443, true}),
            "{Host:play.example Port:443 TLS:true}");
}

// The URL keeps the scheme and authority of the release endpoint and puts "/ip.txt" at the root.
// Path, query and fragment are dropped. Surrounding whitespace is trimmed, including U+00A0 and
// U+3000. The scheme is lower-cased but the host keeps its case. Opaque forms, an empty host, user
// info and non-HTTP schemes are refused.
TEST(ConnectEndpoint, UrlAtTheReleaseServersOrigin) {
  struct Case {
    const char* endpoint;
    const char* url;  // empty: refused with `message`
    const char* message = "";
  };
  const Case cases[] = {
      {"https://updates.sorn-mmo.example:8443/launcher/v1/",
       "https://updates.sorn-mmo.example:8443/ip.txt"},
      {"  http://127.0.0.1:8080/launcher/v1?x=1#top \n", "http://127.0.0.1:8080/ip.txt"},
      {"\u00a0https://h.example/v1\u3000", "https://h.example/ip.txt"},
      {"HTTPS://Updates.Example", "https://Updates.Example/ip.txt"},
      {"http://[::1]:9/a", "http://[::1]:9/ip.txt"},
      {"https:updates.example/launcher", "", "launcher endpoint cannot provide an ip.txt origin"},
      {"https:///launcher", "", "launcher endpoint cannot provide an ip.txt origin"},
      {"https://user@updates.example/", "", "launcher endpoint cannot provide an ip.txt origin"},
      {"ftp://updates.example/", "", "launcher endpoint cannot provide an ip.txt origin"},
      {"updates.example/launcher", "",
       "parse launcher endpoint: parse \"updates.example/launcher\": missing protocol scheme"},
      {"", "", "parse launcher endpoint: parse \"\": empty URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = launcherConnectEndpointURL(c.endpoint);
    // `*c.url` tests the first character, so an empty `url` selects the refusal branch.
    if (*c.url) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.url);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.message);
    }
  }
}

// A server whose handler a test sets; the release endpoint lies below it, like the real one.
struct Server {
  explicit Server(net::TestServer::Handler handler) : server(std::move(handler)) {}
  // The endpoint sits below the root so that the fetch must replace the path, not append to it, to
  // reach /ip.txt.
  std::string releaseEndpoint() const { return server.baseUrl() + "/launcher/v1"; }
  net::TestServer server;
};

Result<launcherConnectEndpoint> fetchFrom(const Server& s) {
  return fetchLauncherConnectEndpoint(Context::background(), s.releaseEndpoint());
}

// The handler answers 400 unless the path is /ip.txt and each of the three headers appears once
// with its value. So success shows the fetch sent exactly these headers. An octet-stream content
// type is still read as the body. `asked` equal to 1 shows no second request was made.
TEST(ConnectEndpointFetch, SendsTheThreeHeadersAndIgnoresTheContentType) {
  // This is atomic because the handler runs on the test server's thread, not the test's.
  std::atomic<int> asked{0};
  Server s([&](const httplib::Request& req, httplib::Response& res) {
    ++asked;
    const bool exact = req.path == "/ip.txt" && req.get_header_value_count("Accept") == 1 &&
                       req.get_header_value("Accept") == "text/plain" &&
                       req.get_header_value_count("Cache-Control") == 1 &&
                       req.get_header_value("Cache-Control") == "no-cache" &&
                       req.get_header_value_count("Pragma") == 1 &&
                       req.get_header_value("Pragma") == "no-cache";
    if (!exact) {
      res.status = 400;
      res.set_content("invalid ip.txt request", "text/plain");
      return;
    }
    res.set_content("Play.Sorn-MMO.Example:443 wss\n", "application/octet-stream");
  });
  auto got = fetchFrom(s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (launcherConnectEndpoint{"play.sorn-mmo.example", 443, true}));
  EXPECT_EQ(asked.load(), 1);
}

// A relative redirect on the same server is followed to the body it names. The ws transport there
// gives TLS false.
TEST(ConnectEndpointFetch, FollowsRedirectsOnlyWithinTheOrigin) {
  Server elsewhere([](const httplib::Request&, httplib::Response& res) {
    res.set_content("203.0.113.10:23001 ws", "text/plain");
  });
  const std::string away = elsewhere.server.baseUrl() + "/ip.txt";
  std::atomic<int> hops{0};
  Server s([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/ip.txt") {
      res.set_redirect("/resolved-ip.txt", 302);
    } else if (req.path == "/resolved-ip.txt") {
      res.set_content("h2.sorn-mmo.example:24000 ws", "text/plain");
    } else if (req.path == "/away") {
      res.set_redirect(away, 302);
    } else {  // an endless chain
      ++hops;
      res.set_redirect("/loop" + std::to_string(hops.load()), 302);
    }
  });
  auto followed = fetchFrom(s);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(*followed, (launcherConnectEndpoint{"h2.sorn-mmo.example", 24000, false}));

  // The client's own policy, judged against the ip.txt URL's origin.
  auto origin = net::parseUrl(s.server.baseUrl() + "/ip.txt").value();
  // This builds the fetch's own client for an ip.txt URL at `s`'s origin. Requesting /away on it
  // sends a redirect toward a second server on another port, which is a different origin.
  net::HttpClient client(launcherConnectEndpointClientOptions(origin));
  auto crossed = fetchLauncherConnectEndpointWithClient(Context::background(), client,
                                                        s.server.baseUrl() + "/away");
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().text(),
            "request ip.txt: Get \"" + away + "\": ip.txt redirect changed origin");

  // Nine redirects are followed; the tenth is refused before it is requested.
  auto endless = fetchLauncherConnectEndpointWithClient(Context::background(), client,
                                                        s.server.baseUrl() + "/loop0");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "request ip.txt: Get \"" + s.server.baseUrl() +
                                        "/loop10\": ip.txt redirect limit exceeded");
  // Each request to /loopN adds one hop. Requests /loop0 through /loop9 make 10 hops, and the
  // redirect to /loop10 is refused without being requested.
  EXPECT_EQ(hops.load(), 10);
}

// A non-2xx status is reported with its number, and the body is not read. The size cases check the
// 265-byte limit both with a declared Content-Length and with a chunked body of unknown length.
TEST(ConnectEndpointFetch, StatusAndSizeLimits) {
  const std::string largest = kLongName + ":65535 wss\r\n";
  // 266 bytes is one over `kConnectEndpointLimit`.
  const std::string oversized(266, 'a');
  Server s([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  auto missing = fetchFrom(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ip.txt request returned HTTP 404");

  struct Case {
    std::string body;
    bool declared;
    bool ok;
  };
  const Case cases[] = {
      {largest, true, true},
      {largest, false, true},
      {oversized, true, false},
      {oversized, false, false},
      {std::string(100000, 'a'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body.size() << " bytes, declared " << c.declared);
    // Each case gets a fresh server whose handler reads `c` by reference. The server ends before
    // the loop moves on.
    Server sized([&](const httplib::Request&, httplib::Response& res) {
      if (c.declared) {
        res.set_content(c.body, "text/plain");
        return;
      }
      // Chunked output sends no Content-Length, so only the bytes actually read can reveal the
      // size.
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= c.body.size()) {
          sink.done();
          return true;
        }
        // The body goes out in pieces of at most 100 bytes. A 265-byte body is sent as 100, 100,
        // then 65.
        return sink.write(c.body.data() + offset, std::min<size_t>(100, c.body.size() - offset));
      });
    });
    auto got = fetchFrom(sized);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Host, kLongName);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "ip.txt response is too large");
    }
  }
}

TEST(ConnectEndpointFetch, FailuresBeforeAndDuringTheRequest) {
  auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  // The context is cancelled before the call, so the error must carry the Canceled code while
  // still having the "request ip.txt: " prefix.
  auto got = fetchLauncherConnectEndpoint(cancelled, "http://127.0.0.1:1/launcher/v1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::Canceled)) << got.error().text();
  EXPECT_TRUE(got.error().text().starts_with("request ip.txt: ")) << got.error().text();

  auto refused = fetchLauncherConnectEndpoint(Context::background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with("request ip.txt: Get \"http://127.0.0.1:1/ip.txt\": "))
      << refused.error().text();
  // A failed connection to port 1 is an ordinary request error, not the end of a context.
  EXPECT_FALSE(refused.error().isContextEnd());

  auto noOrigin = fetchLauncherConnectEndpoint(Context::background(), "file:///launcher");
  ASSERT_FALSE(noOrigin);
  EXPECT_EQ(noOrigin.error().text(), "launcher endpoint cannot provide an ip.txt origin");

  net::HttpClient client;
  // A bare relative URL given directly to the client fails while the request is being built,
  // before any connection.
  auto badUrl = fetchLauncherConnectEndpointWithClient(Context::background(), client, "ip.txt");
  ASSERT_FALSE(badUrl);
  EXPECT_EQ(badUrl.error().text(),
            "create ip.txt request: parse \"ip.txt\": missing protocol scheme");
}

// The parser's message is returned as is, with no fetch prefix added.
TEST(ConnectEndpointFetch, ABodyThatDoesNotParseKeepsTheParsersText) {
  Server s([](const httplib::Request&, httplib::Response& res) {
    res.set_content("127.0.0.1:23001 WSS", "text/plain");
  });
  auto got = fetchFrom(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ip.txt transport must be ws or wss");
}

}  // namespace
}  // namespace sorn::game
