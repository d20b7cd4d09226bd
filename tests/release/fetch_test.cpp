// The manifest request against a loopback server: what it sends, which answers it refuses,
// its limits, and the key it verifies with.

#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "release/fetch.h"
#include "release/signature.h"
#include "support/raw_http_server.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::release {
namespace {

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class FetchManifest : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeRelease(rel, dir.path()); }

  Result<launcherManifest> fetch(const ContextPtr& ctx = Context::background()) {
    return fetchLauncherManifest(ctx, server.endpoint(), key.publicKey);
  }

  testing::TestKey key = testing::makeTestKey();
  testing::TestRelease rel =
      testing::makeRelease(key, {{"game", "exe"}, {"data/a.pak", std::string(3000, 'a')}});
  testing::TempDir dir;
  testing::ReleaseServer server{dir.path()};
};

TEST_F(FetchManifest, GetsVerifiedManifestFromBelowTheEndpoint) {
  Result<launcherManifest> m = fetch();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, rel.manifest);
  EXPECT_EQ(server.requests("manifest.json"), 1);
  EXPECT_EQ(server.totalRequests(), 1);
  httplib::Headers h = server.lastHeaders("manifest.json");
  EXPECT_EQ(h.find("Cache-Control")->second, "no-cache");
  EXPECT_EQ(h.find("Pragma")->second, "no-cache");
}

TEST_F(FetchManifest, RefusesStatusesOtherThan200) {
  for (int status : {404, 204, 206, 500}) {
    server.setHook([&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (status != 204)
        res.set_content(testing::manifestJson(rel.manifest), "application/json");
      return true;
    });
    Result<launcherManifest> m = fetch();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "manifest request returned HTTP " + std::to_string(status));
  }
}

TEST_F(FetchManifest, FollowsNineRedirectsButNotTen) {
  for (int hops : {9, 10}) {
    SCOPED_TRACE(hops);
    server.setHook([&, hops](const httplib::Request& req, httplib::Response& res) {
      int hop = req.has_param("hop") ? std::stoi(req.get_param_value("hop")) : 0;
      if (hop == hops)
        return false;  // the document itself, served by the fixture
      res.set_redirect(server.endpoint() + "/manifest.json?hop=" + std::to_string(hop + 1));
      return true;
    });
    int before = server.requests("manifest.json");
    Result<launcherManifest> m = fetch();
    if (hops == 9) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(server.requests("manifest.json") - before, 10);
      // The headers travel along every hop.
      EXPECT_EQ(server.lastHeaders("manifest.json").find("Pragma")->second, "no-cache");
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().text().find("redirects"), std::string::npos) << m.error().text();
      EXPECT_EQ(server.requests("manifest.json") - before, 10);
    }
  }
}

TEST_F(FetchManifest, SizeLimitAppliesToTheDocumentEvenWhenGzipped) {
  std::string doc = testing::manifestJson(rel.manifest);
  std::string exact = doc + std::string(kManifestLimit - doc.size(), '\n');
  // Sent with its length, gzipped (the length is the compressed one), and chunked (none).
  enum class Sent { Plain, Gzipped, Chunked };
  for (Sent sent : {Sent::Plain, Sent::Gzipped, Sent::Chunked}) {
    for (const std::string& body : {exact, exact + " "}) {
      SCOPED_TRACE(::testing::Message() << int(sent) << " " << body.size());
      server.setHook([&](const httplib::Request& req, httplib::Response& res) {
        if (sent == Sent::Gzipped) {
          EXPECT_NE(req.get_header_value("Accept-Encoding").find("gzip"), std::string::npos);
          res.set_header("Content-Encoding", "gzip");
          res.set_content(gzip(body), "application/json");
        } else if (sent == Sent::Chunked) {
          res.set_chunked_content_provider("application/json", [&body](size_t offset,
                                                                       httplib::DataSink& sink) {
            if (offset == body.size()) {
              sink.done();
              return true;
            }
            return sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 65536));
          });
        } else {
          res.set_content(body, "application/json");
        }
        return true;
      });
      Result<launcherManifest> m = fetch();
      if (body.size() == kManifestLimit) {
        EXPECT_TRUE(m) << m.error().text();
      } else {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text(), "launcher manifest is too large");
      }
    }
  }
}

// The body's buffer is sized from the declared length: one that lies short gives a cut
// document, one that lies long the transfer's error; neither passes, and both fail cleanly.
TEST_F(FetchManifest, ADeclaredLengthThatLiesFails) {
  const std::string doc = testing::manifestJson(rel.manifest);
  for (int64_t declared : {int64_t(doc.size()) / 2, int64_t(doc.size()) + 1000}) {
    SCOPED_TRACE(declared);
    sorn::testing::RawHttpServer raw(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) +
        "\r\nConnection: close\r\n\r\n" + doc);
    Result<launcherManifest> m =
        fetchLauncherManifest(Context::background(), raw.baseUrl(), key.publicKey);
    ASSERT_FALSE(m);
    if (declared < int64_t(doc.size()))
      EXPECT_TRUE(m.error().text().starts_with("json: ")) << m.error().text();
    else
      EXPECT_TRUE(m.error().text().starts_with("Get \"")) << m.error().text();
  }
}

TEST_F(FetchManifest, VerifiesWithTheGivenKey) {
  testing::TestKey other = testing::makeTestKey();
  launcherManifest byOther = rel.manifest;
  testing::resign(other, byOther);
  launcherManifest changed = rel.manifest;
  changed.Version = "9.9.9";
  for (const auto& [m, error] :
       {std::pair{byOther, "unsupported launcher manifest signature"},
        std::pair{changed, "launcher manifest signature verification failed"}}) {
    testing::writeFile(dir / "manifest.json", testing::manifestJson(m));
    Result<launcherManifest> got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), error);
  }
  testing::writeFile(dir / "manifest.json", "{\"schema\": 2} []");
  Result<launcherManifest> got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "launcher manifest has trailing data");
}

TEST_F(FetchManifest, CancellingWhileTheServerWaitsEndsAtOnce) {
  server.setHook([&](const httplib::Request&, httplib::Response& res) {
    server.server().sleepUnlessStopping(std::chrono::seconds(60));
    res.status = 503;
    return true;
  });
  ContextPtr ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<launcherManifest> m = fetch(ctx);
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(Errc::Canceled)) << m.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FetchManifest, ABodyThatOutlastsThirtySecondsTimesOut) {
  std::string doc = testing::manifestJson(rel.manifest);
  server.setHook([this, doc](const httplib::Request&, httplib::Response& res) {
    server.stallAfter(res, doc, 10);
    return true;
  });
  auto start = std::chrono::steady_clock::now();
  Result<launcherManifest> m = fetch();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(Errc::DeadlineExceeded)) << m.error().text();
  EXPECT_GT(took, std::chrono::seconds(25));
  EXPECT_LT(took, std::chrono::seconds(45));
}

TEST(FetchManifestUrl, UnusableEndpointGivesTheClientsError) {
  testing::TestKey key = testing::makeTestKey();
  Result<launcherManifest> m = fetchLauncherManifest(Context::background(), "", key.publicKey);
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().text().empty());
}

}  // namespace
}  // namespace sorn::release
