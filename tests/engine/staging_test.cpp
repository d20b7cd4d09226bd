#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/plan.h"
#include "engine/staging.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::engine {
namespace {

using namespace sorn::engine::testing;
using namespace std::chrono_literals;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

std::map<std::string, std::string> numberedFiles(int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i)
    files["Data/file" + std::to_string(i) + ".sorn"] = std::string(4000 + i, char('a' + i % 26));
  return files;
}

// A published release on a loopback server, and the staging folder to download into.
struct Published {
  explicit Published(const std::map<std::string, std::string>& files)
      : release(sorn::testing::makeRelease(sorn::testing::makeTestKey("staging"), files)) {
    sorn::testing::writeRelease(release, site.path());
    server = std::make_unique<sorn::testing::ReleaseServer>(site.path());
  }
  const std::vector<launcherFile>& files() const { return release.manifest.files(); }
  std::string payloadRel(const launcherFile& f) const { return "files/" + f.Download.Path; }

  TempDir site, root;
  sorn::testing::TestRelease release;
  std::unique_ptr<sorn::testing::ReleaseServer> server;
  std::string staging = root / ".launcher/staging";
};

// Holds payload requests until `expected` of them have arrived together, and remembers the
// most that were ever in flight at once.
class ConcurrencyProbe {
 public:
  explicit ConcurrencyProbe(int expected) : expected_(expected) {}
  void enter() {
    std::unique_lock lock(mu_);
    ++arrived_;
    peak_ = std::max(peak_, ++inFlight_);
    cv_.notify_all();
    cv_.wait_for(lock, 5s, [&] { return arrived_ >= expected_; });
    --inFlight_;
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int expected_, arrived_ = 0, inFlight_ = 0, peak_ = 0;
};

TEST(StagedDownload, StartsOneWorkerPerFileUpToFourAndRequestsEachFileOnce) {
  for (int count : {3, 10}) {
    SCOPED_TRACE(count);
    const auto contents = numberedFiles(count);
    Published pub(contents);
    ConcurrencyProbe probe(std::min(count, 4));
    pub.server->setHook([&](const httplib::Request& req, httplib::Response&) {
      if (pub.server->relativePath(req).starts_with("files/"))
        probe.enter();
      return false;
    });
    RecordingSink sink;
    auto done = downloadLauncherFiles(Context::background(), sink, pub.server->endpoint(),
                                      pub.staging, pub.files());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(probe.peak(), std::min(count, 4));
    for (const auto& f : pub.files()) {
      EXPECT_EQ(pub.server->requests(pub.payloadRel(f)), 1) << f.Path;
      EXPECT_EQ(readFile(pub.staging + "/" + f.Path), contents.at(f.Path));
    }
    EXPECT_EQ(pub.server->totalRequests(), count);
  }
}

TEST(StagedDownload, ProgressCountsPayloadsWhileDownloadingAndFilesWhileVerifying) {
  // Repetitive contents compress, so payload and file sizes differ.
  Published pub(
      {{"Data/a.sorn", std::string(50000, 'a')}, {"Data/b.sorn", std::string(70000, 'b')}});
  ASSERT_NE(launcherDownloadsSize(pub.files()), launcherFilesSize(pub.files()));

  RecordingSink downloading;
  ASSERT_TRUE(downloadLauncherFiles(Context::background(), downloading, pub.server->endpoint(),
                                    pub.staging, pub.files()));
  EXPECT_EQ(downloading.completed().size(), 2u);
  EXPECT_EQ(downloading.completedBytes(), launcherDownloadsSize(pub.files()));
  EXPECT_EQ(readFile(pub.staging + "/Data/b.sorn"), std::string(70000, 'b'));

  RecordingSink verifying;
  ASSERT_TRUE(
      verifyStagedLauncherFiles(Context::background(), verifying, pub.staging, pub.files()));
  std::vector<int64_t> sizes = {50000, 70000};
  EXPECT_EQ(verifying.completed(), sizes);
}

TEST(StagedDownload, FirstFailureIsReturnedNotTheCancellationOfTheOthers) {
  Published pub(numberedFiles(6));
  const std::string broken = pub.payloadRel(pub.files()[2]);
  pub.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
    const std::string rel = pub.server->relativePath(req);
    if (rel == broken) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
      return true;
    }
    if (rel.starts_with("files/")) {
      // The others stall until the batch gives up on them.
      pub.server->stallAfter(res, pub.server->fileBytes(rel), 10);
      return true;
    }
    return false;
  });
  RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto done = downloadLauncherFiles(Context::background(), sink, pub.server->endpoint(),
                                    pub.staging, pub.files());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().isContextEnd()) << done.error().text();
  EXPECT_NE(done.error().text().find("404"), std::string::npos) << done.error().text();
  // Entries behind the failure that no worker had claimed are never requested.
  EXPECT_EQ(pub.server->requests(pub.payloadRel(pub.files()[5])), 0);
  EXPECT_TRUE(sink.completed().empty());
}

TEST(StagedDownload, CallerCancellationEndsTheBatchPromptly) {
  Published pub(numberedFiles(5));
  pub.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
    const std::string rel = pub.server->relativePath(req);
    if (!rel.starts_with("files/"))
      return false;
    pub.server->stallAfter(res, pub.server->fileBytes(rel), 10);
    return true;
  });
  auto ctx = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    while (pub.server->totalRequests() < 4)
      std::this_thread::sleep_for(5ms);
    ctx->cancel();
  });
  RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto done = downloadLauncherFiles(ctx, sink, pub.server->endpoint(), pub.staging, pub.files());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(Errc::Canceled)) << done.error().text();
  EXPECT_EQ(pub.server->requests(pub.payloadRel(pub.files()[4])), 0);
}

// The workers already started must not wait for entries that will never come.
TEST(StagedDownload, AWorkerThatCannotStartFailsTheBatch) {
  Published pub(numberedFiles(6));
  int starts = 0;
  ScopedDownloadWorkerStarter starter([&](std::function<void()> work) {
    if (++starts == 3)
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::jthread(std::move(work));
  });
  RecordingSink sink;
  auto done = downloadLauncherFiles(Context::background(), sink, pub.server->endpoint(),
                                    pub.staging, pub.files());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "start download worker: thread: " + std::generic_category().message(EAGAIN));
  EXPECT_EQ(starts, 3);
  for (const auto& f : pub.files())
    EXPECT_EQ(pub.server->requests(pub.payloadRel(f)), 0) << f.Path;
}

TEST(StagedDownload, EmptyListStartsNothing) {
  RecordingSink sink;
  EXPECT_TRUE(
      downloadLauncherFiles(Context::background(), sink, "http://127.0.0.1:9", "/nonexistent", {}));
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto cancelled = downloadLauncherFiles(ctx, sink, "http://127.0.0.1:9", "/nonexistent", {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Errc::Canceled));
}

TEST(StagedVerification, StopsAtTheFirstBadFile) {
  TempDir staging;
  const auto a = entryFor("Data/a.sorn", "content-a");
  const auto b = entryFor("Data/b.sorn", "content-b");
  const auto c = entryFor("Data/c.sorn", "content-c");
  writeFile(staging / "Data/a.sorn", "content-a");
  writeFile(staging / "Data/b.sorn", "content-B");  // altered after its download
  writeFile(staging / "Data/c.sorn", "content-c");

  RecordingSink sink;
  auto altered = verifyStagedLauncherFiles(Context::background(), sink, staging.path(), {a, b, c});
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().text(), "staged file verification failed: Data/b.sorn");
  EXPECT_EQ(sink.completed(), std::vector<int64_t>{9});

  auto missing = verifyStagedLauncherFiles(Context::background(), sink, staging.path(),
                                           {entryFor("Data/gone.sorn", "x")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotFound)) << missing.error().text();

  auto upper = a;
  std::transform(upper.SHA256.begin(), upper.SHA256.end(), upper.SHA256.begin(), ::toupper);
  EXPECT_TRUE(verifyStagedLauncherFiles(Context::background(), sink, staging.path(), {upper}));
}

}  // namespace
}  // namespace sorn::engine
