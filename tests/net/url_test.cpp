/*
 * Checks the URL helpers against tables of inputs and expected results: parsing with its field
 * split, IP and loopback literal checks, HTTP origin comparison with port defaulting, query
 * escaping, and building a URL at a base URL's origin. Each table test loops over its cases under
 * SCOPED_TRACE, so a failed expectation names the input that caused it. The expected values pin
 * down case handling, which fields keep their text as written, and which inputs are refused.
 */
#include "net/url.h"

#include <gtest/gtest.h>

using namespace sorn::net;

namespace {

// Fields default to empty or false, so a refused case lists only text and ok, and an accepted case
// may stop once the remaining fields are all empty or false.
struct UrlCase {
  const char* text;
  bool ok;
  const char* scheme = "";
  bool opaque = false;
  bool hasUserInfo = false;
  const char* host = "";
  const char* hostname = "";
  const char* port = "";
  const char* path = "";
  bool hasQuery = false;
  const char* rawQuery = "";
  bool hasFragment = false;
  const char* fragment = "";
};

}  // namespace

TEST(Url, Parse) {
  const UrlCase cases[] = {
      {"https://updates.sorn-mmo.example/launcher/v1", true, "https", false, false,
       "updates.sorn-mmo.example", "updates.sorn-mmo.example", "", "/launcher/v1"},
      {"HTTPS://Host:8443/a?b=c#frag", true, "HTTPS", false, false, "Host:8443", "Host", "8443",
       "/a", true, "b=c", true, "frag"},
      {"http://127.0.0.1:8080/x?", true, "http", false, false, "127.0.0.1:8080", "127.0.0.1",
       "8080", "/x", true, ""},
      {"http://h/#", true, "http", false, false, "h", "h", "", "/", false, "", true, ""},
      {"http://[::1]:9000/p", true, "http", false, false, "[::1]:9000", "::1", "9000", "/p"},
      {"http://[fe80::1%25eth0]/", true, "http", false, false, "[fe80::1%25eth0]", "fe80::1%25eth0",
       "", "/"},
      {"https://user:pw@host", true, "https", false, true, "host", "host"},
      {"https://@host/", true, "https", false, true, "host", "host", "", "/"},
      {"https:///path", true, "https", false, false, "", "", "", "/path"},
      {"http:/path", true, "http", false, false, "", "", "", "/path"},
      {"http://h:", true, "http", false, false, "h:", "h"},
      {"mailto:someone@example.com", true, "mailto", true, false, "", "", "",
       "someone@example.com"},
      {"https:host/x?q", true, "https", true, false, "", "", "", "host/x", true, "q"},
      {"svn+ssh://h/r", true, "svn+ssh", false, false, "h", "h", "", "/r"},
      {"http://h/a%20b", true, "http", false, false, "h", "h", "", "/a%20b"},
      // refused
      {"", false},
      {"//host/x", false},
      {"host/x", false},
      {"1http://h/", false},
      {"http://h:99999/", false},
      {"http://h:8a/", false},
      {"http://a:b:c/", false},
      {"http://h/a b", false},
      {" http://h/", false},
      {"http://h/\x01", false},
      {"http://h/\x7f", false},
      {"http://ho st/", false},
      {"http://h\tx/", false},
      {"http://[::1/", false},
      {"http://[zz::1]/", false},
      {"http://[::1]x/", false},
      {"http://h/%zz", false},
      {"http://h/?%4", false},
      {"http://<h>/", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    // ASSERT ends the test on the first acceptance mismatch, because the field checks below would
    // read a missing value; error() is only called when parsing failed.
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().text());
    if (!c.ok)
      continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->hasUserInfo, c.hasUserInfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->hasQuery, c.hasQuery);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->hasFragment, c.hasFragment);
    EXPECT_EQ(u->fragment, c.fragment);
  }
  // origin() keeps the scheme and host as written and includes the explicit port.
  EXPECT_EQ(parseUrl("https://Host:8443/a/b?c")->origin(), "https://Host:8443");
}

TEST(Url, AddressLiterals) {
  struct Case {
    const char* host;
    bool ip;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.255.254", true, true},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"128.0.0.1", true, false},
      {"10.0.0.1", true, false},
      {"::", true, false},
      {"2001:db8::1", true, false},
      {"localhost", false, false},
      {"[::1]", false, false},
      {"127.1", false, false},
      {"0177.0.0.1", false, false},
      {"256.1.1.1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isIpLiteral(c.host), c.ip);
    EXPECT_EQ(isLoopbackLiteral(c.host), c.loopback);
  }
}

TEST(Url, SameOriginComparesSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://h.example/ip.txt", "https://h.example:443/other", true},
      {"HTTPS://H.Example/", "https://h.example/", true},
      {"http://h.example/", "http://h.example:80/x?y", true},
      {"http://[::1]:8080/", "http://[::1]:8080/b", true},
      {"http://h.example/", "https://h.example/", false},
      {"http://h.example:8080/", "http://h.example:8081/", false},
      {"http://h.example/", "http://h.example:443/", false},
      {"http://a.example/", "http://b.example/", false},
      {"http://127.0.0.1/", "http://localhost/", false},
      {"ftp://h.example/", "ftp://h.example:21/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    auto a = parseUrl(c.a), b = parseUrl(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sameHTTPOrigin(*a, *b), c.same);
    // Both argument orders are checked, so the comparison must give the same answer either way.
    EXPECT_EQ(sameHTTPOrigin(*b, *a), c.same);
  }
  // The scheme matches without regard to case ("Http" still gives "80"), an explicit port is
  // returned as written, and any scheme other than http or https yields an empty string.
  EXPECT_EQ(normalizedHTTPPort(*parseUrl("https://h/")), "443");
  EXPECT_EQ(normalizedHTTPPort(*parseUrl("Http://h/")), "80");
  EXPECT_EQ(normalizedHTTPPort(*parseUrl("http://h:8080/")), "8080");
  EXPECT_EQ(normalizedHTTPPort(*parseUrl("ftp://h/")), "");
}

// A space becomes "+", reserved characters become uppercase %XX, and "~", ".", "_" and "-" pass
// through. Each byte is escaped on its own, so two bytes give two triplets. A 64-character
// lowercase digest comes back unchanged.
TEST(Url, QueryEscape) {
  EXPECT_EQ(queryEscape("a b+c/d?e=f&g~h.i_j-k"), "a+b%2Bc%2Fd%3Fe%3Df%26g~h.i_j-k");
  EXPECT_EQ(queryEscape("\xc3\xa9%"), "%C3%A9%25");
  std::string digest(64, 'a');
  EXPECT_EQ(queryEscape(digest), digest);
}

TEST(Url, SameHTTPOrigin) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"https://Example.org/a", "HTTPS://example.ORG:443/b?q", true},
      {"http://127.0.0.1/ip.txt", "http://127.0.0.1:80/other", true},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
      {"http://example.org/", "https://example.org/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"https://example.org/", "https://www.example.org/", false},
      {"https://example.org:0443/", "https://example.org/", false},  // ports compared as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    auto a = parseUrl(c.a);
    auto b = parseUrl(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sameHTTPOrigin(*a, *b), c.same);
    EXPECT_EQ(sameHTTPOrigin(*b, *a), c.same);
  }
  EXPECT_EQ(normalizedHTTPPort(*parseUrl("ftp://example.org/")), "");
}

// The result keeps the base's host case and explicit port, lowercases the scheme, and replaces the
// path while dropping the query and fragment. A non-HTTP scheme, an opaque URL, an empty host or
// user info yields nullopt.
TEST(Url, URLAtHTTPOrigin) {
  struct Case {
    std::string base;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"https://Updates.Example.org:8443/launcher/v1/?q=1#f",
       "https://Updates.Example.org:8443/noti.json"},
      {"HTTP://127.0.0.1/launcher/v1", "http://127.0.0.1/noti.json"},
      {"http://[::1]:9/", "http://[::1]:9/noti.json"},
      {"ftp://example.org/launcher", std::nullopt},
      {"https:example.org/launcher", std::nullopt},
      {"https:///launcher", std::nullopt},
      {"https://user@example.org/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto base = parseUrl(c.base);
    // The message after << is only built when the assertion fails, so error() is never called on a
    // parsed value.
    ASSERT_TRUE(base) << base.error().text();
    EXPECT_EQ(urlAtHTTPOrigin(*base, "/noti.json"), c.url);
  }
}
