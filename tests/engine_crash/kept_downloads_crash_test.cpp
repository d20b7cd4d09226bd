// Kills across keeping and reusing partial downloads: an install (recovery, then the file
// phase of the install operation) ends the process right before each mutating file operation
// in turn, from nothing and from what a cut attempt kept. Whatever it leaves, the next install
// must complete with exactly the release in the game folder and nothing kept behind.

#include <filesystem>
#include <list>
#include <map>

#include "backend/launcher_backend.h"
#include "engine/metadata.h"
#include "engine_crash/crash_scenarios.h"
#include "support/noise.h"
#include "support/quick_downloads.h"
#include "support/release_fixture.h"

namespace sorn::engine::crashtest {
namespace {

using sorn::testing::noise;

namespace fs = std::filesystem;

class KeptDownloadsCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    for (int i = 0; i < 20000; ++i)
      text += "line " + std::to_string(i) + " of a text that compresses\n";
    sorn::testing::ReleaseContent draft;
    draft.files = {{"game", noise(70000, 1), sorn::testing::PayloadEncoding::Raw},
                   {"Data/text.txt", text},
                   {"Data/same-text.txt", text},
                   {"Data/noise.bin", noise(300000, 2)}};
    draft.defaults = {{"defaults/kelv.ini", "width=1280\n"}};
    release_ = sorn::testing::makeRelease(key_, draft);
    serveChildWork([this](const ChildWork& work) { return installInChild(work); });
    for (const auto& f : draft.files)
      expected_[f.path] = f.content;
    expected_["kelv.ini"] = "width=1280\n";
    sorn::testing::writeRelease(release_, site_.path());
    server_ = std::make_unique<sorn::testing::ReleaseServer>(site_.path());
    config_ = {server_->endpoint(), key_.publicKey};
  }

  // What the install operation does once the manifest is in.
  Result<void> install(const std::string& root) {
    SORN_TRY(recoverLauncherTransaction(root));
    auto backend = backend::NewLauncherBackend(
        fs::path(root).parent_path().string(), root, backend::SkipSelfUpdateOnce::No,
        [c = config_] { return Result<backend::BackendConfig>(c); });
    return backend->installFiles(Context::background(), root, config_,
                                 backend::launcherUpdateMode::Install, release_.manifest);
  }

  // The install of a sweep in another process, from the server at the work's detail.
  Result<void> installInChild(const ChildWork& work) {
    config_ = {work.detail, key_.publicKey};
    engine::ScopedDownloadSettings quick(sorn::testing::QuickDownloads{}.settings());
    return install(work.path);
  }

  // The release and nothing of the attempts is left.
  void expectInstalled(const std::string& root) {
    for (const auto& [rel, content] : expected_)
      EXPECT_EQ(sorn::testing::readFile(root + "/" + rel), content) << rel;
    for (const char* gone : {"downloads", "staging", "rollback", "transaction.json"})
      EXPECT_FALSE(fs::exists(launcherControlPath(root, {gone}))) << gone;
  }

  // Kills an install at every mutating operation in turn, each time in a copy of `start`, and
  // lets the next install finish it.
  void sweep(const std::string& start) {
    std::vector<FileOp> kinds;
    {
      const std::string root = copyOf(start);
      FaultInjector counter;
      ASSERT_TRUE(install(root)) << "the install does not pass without faults";
      kinds = counter.kinds();
    }
    ASSERT_GT(kinds.size(), 10u);
    for (int n : cutPositions(kinds)) {
      SCOPED_TRACE("killed at operation " + std::to_string(n));
      const std::string root = copyOf(start);
      const int ended = inChild({.exitAt = n}, {"install", root, config_.Endpoint},
                                [this](const ChildWork& work) { return installInChild(work); });
      ASSERT_TRUE(ended == kKilled || ended == kSucceeded) << ended;
      auto finished = install(root);
      ASSERT_TRUE(finished) << finished.error().text();
      expectInstalled(root);
    }
  }

  std::string copyOf(const std::string& start) {
    roots_.emplace_back();
    const std::string root = roots_.back().path() + "/SornMMO";
    if (fs::exists(start))
      copyTree(start, root);
    return root;
  }

  sorn::testing::TestKey key_ = sorn::testing::makeTestKey("kept downloads");
  sorn::testing::TestRelease release_;
  std::map<std::string, std::string> expected_;
  TempDir site_, work_;
  std::unique_ptr<sorn::testing::ReleaseServer> server_;
  backend::BackendConfig config_;
  std::list<TempDir> roots_;
};

TEST_F(KeptDownloadsCrash, KilledAtAnyOperationOfAFirstInstall) {
  engine::ScopedDownloadSettings quick(sorn::testing::QuickDownloads{}.settings());
  sweep(work_ / "nothing");
}

TEST_F(KeptDownloadsCrash, KilledAtAnyOperationOfAnInstallThatReusesACutAttempt) {
  const std::string start = work_ / "cut/SornMMO";
  {
    // The large payload breaks off half-way once, with no retry: the attempt fails and keeps
    // the files that arrived whole and the start of the cut one.
    engine::ScopedDownloadSettings once(sorn::testing::QuickDownloads{.retries = false}.settings());
    const std::string cut = "files/" + release_.manifest.files().back().Download.Path;
    ASSERT_EQ(release_.manifest.files().back().Path, "Data/noise.bin");
    server_->setHook([&](const httplib::Request& req, httplib::Response& res) {
      if (server_->relativePath(req) != cut)
        return false;
      server_->cutAfter(res, server_->fileBytes(cut), 150000);
      return true;
    });
    ASSERT_FALSE(install(start));
    server_->setHook(nullptr);
  }
  ASSERT_TRUE(fs::exists(launcherControlPath(start, {"downloads", "payloads"})));
  engine::ScopedDownloadSettings quick(sorn::testing::QuickDownloads{}.settings());
  sweep(start);
}

}  // namespace
}  // namespace sorn::engine::crashtest
