// The whole product as a player and an operator meet it: each test builds its own deployment
// with tools/deployment/deploy and drives the real launcher window under Xvfb through its page.

#include <functional>

#include "e2e/e2e_fixture.h"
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

// The launcher's endpoint is a server of the test's own that serves the deployment's release
// and misbehaves on the content payloads.
class HostileServer : public EndToEnd {
 protected:
  HostileServer() { endpointPort_ = window_testing::freeLoopbackPort(); }
};

TEST_F(HostileServer, EachFaultEndsInThePagesErrorStateAndTheLauncherStaysUsable) {
  sorn::testing::ReleaseServer server(deployment_->get("DEPLOYMENT") + "/www/launcher/v1",
                                      "/launcher/v1", "127.0.0.1", endpointPort_);
  ASSERT_EQ(server.endpoint(), deployment_->get("ENDPOINT"));
  using Fault = std::function<void(const std::string& rel, httplib::Response&)>;
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"a payload that does not match its digest",
       [&](const std::string& rel, httplib::Response& res) {
         std::string body = server.fileBytes(rel);
         body[body.size() / 2] = char(~body[body.size() / 2]);
         res.set_content(body, "application/octet-stream");
       }},
      {"a body longer than its file",
       [&](const std::string& rel, httplib::Response& res) {
         res.set_content(server.fileBytes(rel) + "trailing bytes", "application/octet-stream");
       }},
      {"a redirect loop",
       [](const std::string&, httplib::Response& res) { res.set_redirect("/launcher/v1/loop"); }},
  };
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    server.setHook([&](const httplib::Request& req, httplib::Response& res) {
      const std::string rel = server.relativePath(req);
      if (req.path == "/launcher/v1/loop")
        res.set_redirect("/launcher/v1/loop");
      else if (rel.starts_with("files/"))
        fault(rel, res);
      else
        return false;
      return true;
    });
    ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
    EXPECT_TRUE(window_->waitForText("status", "error")) << seen();
    EXPECT_FALSE(window_->text("error").empty());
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
