// The whole product as a player and an operator meet it: each test builds its own deployment
// with tools/deployment/deploy and drives the real launcher window under Xvfb through its page.

#include <zstd.h>

#include <functional>

#include "base/crypto.h"
#include "e2e/e2e_fixture.h"
#include "release/commands.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "support/release_fixture.h"

namespace sorn::e2e {
namespace {

// A game file damaged in place (same size) is found and fetched again by the page's repair,
// and nothing else is fetched.
TEST_F(EndToEnd, RepairFromThePageFixesADamagedFile) {
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();

  const std::string damaged = deployment_->gameFile("Data/textures/atlas.pak");
  std::string bytes = readFile(damaged);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] = char(~bytes[bytes.size() / 2]);
  sorn::testing::writeFile(damaged, bytes);
  const size_t fetchedBefore = payloadRequests().size();

  ASSERT_TRUE(window_->press("修復遊戲")) << seen();
  ASSERT_TRUE(window_->press("開始修復")) << seen();
  ASSERT_TRUE(window_->waitForText("status", "ready")) << seen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();
  expectAsPublished({"Data/textures/atlas.pak", "Data/maps/world.map", "game"});
  EXPECT_EQ(payloadRequests().size(), fetchedBefore + 1);
}

// The launcher killed while it moves a big update into place: the next start finishes or
// undoes the commit, and the page offers what the folder then holds.
TEST_F(EndToEnd, LauncherKilledDuringACommitComesBackWithTheOldOrTheNewRelease) {
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();

  // A couple of thousand new files keep the commit busy long enough to be cut in the middle.
  const std::string client = dir_ / "client-many";
  fs::copy(deployment_->clientFile(""), client, fs::copy_options::recursive);
  fs::remove(client + "/Data/events/spring-festival.dat");
  std::vector<std::string> newFiles = {"game"};
  for (int i = 0; i < 2000; ++i) {
    newFiles.push_back("Data/many/" + std::to_string(i) + ".txt");
    sorn::testing::writeFile(client + "/" + newFiles.back(), "file " + std::to_string(i));
  }
  ASSERT_TRUE(deployment_->publishGame(client, "1.1.0"));
  window_->close();
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("更新遊戲")) << seen();

  const std::string meta = deployment_->gameFile(".launcher");
  const std::string image = deployment_->get("LAUNCHER_DIR") + "/Sorn-MMO.exe";
  // The moment the journal is written, the commit has begun.
  FolderWatch journal(meta);
  const std::vector<pid_t> launchers = processesUnder(image);
  ASSERT_TRUE(window_->press("更新遊戲")) << seen();
  ASSERT_TRUE(journal.arrived("transaction.json", kSlow)) << seen();
  for (pid_t pid : launchers)
    ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return processesUnder(image).empty(); }, 60s));
  ASSERT_TRUE(fs::exists(meta + "/transaction.json")) << "the commit ended before the kill";
  window_->close();

  ASSERT_TRUE(window_->open()) << window_->error();
  for (const char* left : {"transaction.json", "rollback", "staging"})
    EXPECT_FALSE(fs::exists(meta + "/" + left)) << left;
  if (fs::exists(deployment_->gameFile("Data/many/0.txt"))) {
    EXPECT_TRUE(window_->waitForButton("開始遊戲")) << seen();
    EXPECT_FALSE(fs::exists(deployment_->gameFile("Data/events/spring-festival.dat")));
    expectAsPublished(newFiles);
  } else {
    EXPECT_TRUE(window_->waitForButton("更新遊戲")) << seen();
    // The folder the commit made may stay behind, empty: folders are not part of a release.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(deployment_->gameFile("Data/many"), ec))
      EXPECT_TRUE(e.is_directory()) << e.path() << " left from the cut update";
    expectAsPublished({"game", "Data/events/spring-festival.dat", "Data/maps/world.map"}, "1.0.0");
  }
}

// The launcher's endpoint is a server of the test's own that serves the deployment's release
// and misbehaves in one way at a time.
class HostileServer : public EndToEnd {
 protected:
  HostileServer() { endpointPort_ = window_testing::freeLoopbackPort(); }
};

// One zstd frame of `content` that declares a 16 MiB window, as a publisher compressing with a
// long window would make it.
std::string wideWindowFrame(const std::string& content) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, 24)));
  std::string out(ZSTD_compressBound(content.size()) + 4096, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  // Fed before the end is announced, so the frame keeps its window instead of the input's size.
  size_t left = ZSTD_compressStream2(c.get(), &o, &in, ZSTD_e_continue);
  while (!ZSTD_isError(left) && (left = ZSTD_compressStream2(c.get(), &o, &in, ZSTD_e_end)) > 0 &&
         !ZSTD_isError(left)) {
  }
  EXPECT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
  out.resize(o.pos);
  EXPECT_EQ(uint8_t(out.at(4)) & 0x20, 0) << "a single-segment frame has no window of its own";
  EXPECT_EQ(uint8_t(out.at(5)), 0x70) << "window descriptor of 2^24 bytes";
  return out;
}

// The deployment's release with the payload of `path` replaced by a 16 MiB window frame of the
// same file, signed again with the deployment's key.
struct WideWindowRelease {
  std::string manifest;
  std::string payloadPath;  // relative to the endpoint
  std::string payload;
};
WideWindowRelease wideWindowRelease(const Deployment& d, const std::string& path) {
  auto key = releasetool::readKeyFile(d.get("DEPLOYMENT") + "/operators.key");
  EXPECT_TRUE(key) << key.error().text();
  auto m = release::decodeLauncherManifest(
      readFile(d.get("DEPLOYMENT") + "/www/launcher/v1/manifest.json"));
  EXPECT_TRUE(m) << m.error().text();
  if (!key || !m)
    return {};
  const std::string frame = wideWindowFrame(readFile(d.clientFile(path)));
  const std::string digest = crypto::sha256Hex(frame);
  bool found = false;
  for (release::launcherFile& f : *m->Files)
    if (f.Path == path) {
      f.Download = {"zstd", release::launcherPayloadPath("zstd", digest), int64_t(frame.size()),
                    digest};
      found = true;
    }
  EXPECT_TRUE(found) << path;
  auto signedOk = release::signLauncherManifest(key->secret, *m);
  EXPECT_TRUE(signedOk) << signedOk.error().text();
  return {sorn::testing::manifestJson(*m), "files/" + release::launcherPayloadPath("zstd", digest),
          frame};
}

TEST_F(HostileServer, EachFaultEndsInThePagesErrorStateAndTheLauncherStaysUsable) {
  const WideWindowRelease wide = wideWindowRelease(*deployment_, "Data/maps/world.map");
  // Answers the request for `rel` (relative to the endpoint) when it is one the fault is about.
  using sorn::testing::ReleaseServer;
  using Fault =
      std::function<bool(ReleaseServer & server, const std::string& rel, httplib::Response&)>;
  struct Case {
    std::string name;
    Fault fault;
    std::string error;    // a part of the page's error
    bool cancel = false;  // the fault never ends by itself: the player cancels
  };
  const std::vector<Case> faults = {
      {"a payload that does not match its digest",
       [](ReleaseServer& server, const std::string& rel, httplib::Response& res) {
         if (!rel.starts_with("files/"))
           return false;
         std::string body = server.fileBytes(rel);
         body[body.size() / 2] = char(~body[body.size() / 2]);
         res.set_content(body, "application/octet-stream");
         return true;
       },
       "payload sha256/size verification failed: "},
      {"a body longer than its file",
       [](ReleaseServer& server, const std::string& rel, httplib::Response& res) {
         if (!rel.starts_with("files/"))
           return false;
         res.set_content(server.fileBytes(rel) + "trailing bytes", "application/octet-stream");
         return true;
       },
       "payload content length mismatch: "},
      {"a redirect loop",
       [](ReleaseServer&, const std::string& rel, httplib::Response& res) {
         if (!rel.starts_with("files/") && rel != "loop")
           return false;
         res.set_redirect("/launcher/v1/loop");
         return true;
       },
       "stopped after 10 redirects"},
      // The manifest's whole fetch is limited to 30 seconds, headers and body together.
      {"a stalled body",
       [](ReleaseServer& server, const std::string& rel, httplib::Response& res) {
         if (rel != "manifest.json")
           return false;
         const std::string body = server.fileBytes(rel);
         server.stallAfter(res, body, body.size() / 2);
         return true;
       },
       "/manifest.json\": overall time limit exceeded"},
      {"a zstd frame asking for a 16 MiB window",
       [&](ReleaseServer&, const std::string& rel, httplib::Response& res) {
         if (rel == "manifest.json")
           res.set_content(wide.manifest, "application/json");
         else if (rel == wide.payloadPath)
           res.set_content(wide.payload, "application/octet-stream");
         else
           return false;
         return true;
       },
       "decode Data/maps/world.map: zstd: "},
      // Payloads may take as long as they need, so only the player ends a stalled one. Last:
      // the stalled answers hold server threads until the server stops.
      {"a stalled payload body",
       [](ReleaseServer& server, const std::string& rel, httplib::Response& res) {
         if (!rel.starts_with("files/"))
           return false;
         const std::string body = server.fileBytes(rel);
         server.stallAfter(res, body, body.size() / 2);
         return true;
       },
       "啟動器作業已取消", true},
  };
  // Made after the table, so that it stops first: its handlers run the table's faults.
  ReleaseServer server(deployment_->get("DEPLOYMENT") + "/www/launcher/v1", "/launcher/v1",
                       "127.0.0.1", endpointPort_);
  ASSERT_EQ(server.endpoint(), deployment_->get("ENDPOINT"));
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  for (const Case& c : faults) {
    SCOPED_TRACE(c.name);
    server.setHook([&](const httplib::Request& req, httplib::Response& res) {
      return c.fault(server, server.relativePath(req), res);
    });
    ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
    if (c.cancel) {
      ASSERT_TRUE(window_->waitForText("status", "downloading")) << seen();
      ASSERT_TRUE(window_->press("取消")) << seen();
    }
    EXPECT_TRUE(window_->waitForText("status", "error")) << seen();
    EXPECT_NE(window_->text("error").find(c.error), std::string::npos) << window_->text("error");
    EXPECT_FALSE(fs::exists(deployment_->gameFile("game")));
    EXPECT_FALSE(fs::exists(deployment_->gameFile("Data")));
    // The player asks again; the server still answers the release check.
    server.setHook(nullptr);
    ASSERT_TRUE(window_->press("重新檢查")) << seen();
    ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  }
  ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();
  expectAsPublished({"game", "Data/textures/atlas.pak"});
}

}  // namespace
}  // namespace sorn::e2e
