/*
 * Tests the download-and-stage path. KeptDownloads first takes stock of what an earlier batch left
 * (prepare). downloadLauncherFiles then fetches the missing payloads from a loopback release
 * server into the keep, using several workers. verifyStagedLauncherFiles hashes the whole files,
 * and stage moves them into .launcher/staging. Published bundles a signed test release, its server
 * and a game folder, and its fetch runs prepare, download and stage in that order. Server hooks
 * stall, cut or fail chosen requests to test the worker limit, which error is reported,
 * cancellation and resuming. ConcurrencyProbe measures how many payload requests were in flight at
 * once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/plan.h"
#include "engine/staging.h"
#include "platform/files.h"
#include "support/noise.h"
#include "support/quick_downloads.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::engine {
namespace {

using sorn::testing::noise;

using namespace sorn::engine::testing;
using namespace std::chrono_literals;
using sorn::testing::readFile;
using sorn::testing::TempDir;
using sorn::testing::writeFile;

// Each file gets its own size, 4000 + i, and a letter that cycles from a to z. For example, i = 27
// gives 4027 copies of 'b'.
std::map<std::string, std::string> numberedFiles(int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i)
    files["Data/file" + std::to_string(i) + ".sorn"] = std::string(4000 + i, char('a' + i % 26));
  return files;
}

// A published release on a loopback server, and the game folder to download for.
struct Published {
  // Writes the release into the site folder and serves that folder; root is the separate game
  // folder that downloads go into.
  explicit Published(const std::map<std::string, std::string>& files)
      : release(sorn::testing::makeRelease(sorn::testing::makeTestKey("staging"), files)) {
    sorn::testing::writeRelease(release, site.path());
    server = std::make_unique<sorn::testing::ReleaseServer>(site.path());
  }
  const std::vector<launcherFile>& files() const { return release.manifest.files(); }
  // The server-relative path of an entry's payload, used to count requests per payload.
  std::string payloadRel(const launcherFile& f) const { return "files/" + f.Download.Path; }

  // Takes stock of the keep, downloads into it and moves the files into the staging folder.
  Result<void> fetch(const ContextPtr& ctx, ProgressSink& sink) {
    SORN_TRY(keep.prepare(ctx, files()));
    SORN_TRY(downloadLauncherFiles(ctx, sink, server->endpoint(), keep, files()));
    return keep.stage(staging, files());
  }

  TempDir site, root;
  sorn::testing::TestRelease release;
  std::unique_ptr<sorn::testing::ReleaseServer> server;
  // staging and keep are built from root, and members are initialized in declaration order, so
  // root must stay declared before them.
  std::string staging = root / ".launcher/staging";
  KeptDownloads keep{root.path()};
};

// Holds payload requests until `expected` of them have arrived together, and remembers the
// most that were ever in flight at once.
class ConcurrencyProbe {
 public:
  explicit ConcurrencyProbe(int expected) : expected_(expected) {}
  // Each arriving request counts itself and wakes the others. It then waits, for at most 5s, until
  // `expected` requests have arrived. A batch that really runs four at once therefore reaches a
  // peak of four. If fewer run together, the waits time out and the peak stays lower.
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
  // mutable so that the const peak() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int expected_, arrived_ = 0, inFlight_ = 0, peak_ = 0;
};

// For 3 files, all three should be in flight together; for 10, at most four. The probe holds each
// request until min(count, 4) have arrived, so a fifth simultaneous worker would push the peak to
// 5. Each payload is requested exactly once, and the total request count equals the file count.
TEST(StagedDownload, StartsOneWorkerPerFileUpToFourAndRequestsEachFileOnce) {
  for (int count : {3, 10}) {
    SCOPED_TRACE(count);
    const auto contents = numberedFiles(count);
    Published pub(contents);
    ConcurrencyProbe probe(std::min(count, 4));
    // Returning false lets the server answer normally after the probe releases the request.
    pub.server->setHook([&](const httplib::Request& req, httplib::Response&) {
      if (pub.server->relativePath(req).starts_with("files/"))
        probe.enter();
      return false;
    });
    RecordingSink sink;
    auto done = pub.fetch(Context::background(), sink);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(probe.peak(), std::min(count, 4));
    for (const auto& f : pub.files()) {
      EXPECT_EQ(pub.server->requests(pub.payloadRel(f)), 1) << f.Path;
      EXPECT_EQ(readFile(pub.staging + "/" + f.Path), contents.at(f.Path));
    }
    EXPECT_EQ(pub.server->totalRequests(), count);
  }
}

// While downloading, progress counts payload bytes. While verifying, it reports one file size per
// file in list order: 50000, then 70000.
TEST(StagedDownload, ProgressCountsPayloadsWhileDownloadingAndFilesWhileVerifying) {
  // Repetitive contents compress, so payload and file sizes differ.
  Published pub(
      {{"Data/a.sorn", std::string(50000, 'a')}, {"Data/b.sorn", std::string(70000, 'b')}});
  // If the two totals were equal, the progress checks below could not tell payload bytes from file
  // bytes.
  ASSERT_NE(launcherDownloadsSize(pub.files()), launcherFilesSize(pub.files()));

  RecordingSink downloading;
  ASSERT_TRUE(pub.keep.prepare(Context::background(), pub.files()));
  ASSERT_TRUE(downloadLauncherFiles(Context::background(), downloading, pub.server->endpoint(),
                                    pub.keep, pub.files()));
  EXPECT_EQ(downloading.completed().size(), 2u);
  EXPECT_EQ(downloading.completedBytes(), launcherDownloadsSize(pub.files()));

  RecordingSink verifying;
  ASSERT_TRUE(verifyStagedLauncherFiles(Context::background(), verifying, pub.keep, pub.files()));
  std::vector<int64_t> sizes = {50000, 70000};
  EXPECT_EQ(verifying.completed(), sizes);
  ASSERT_TRUE(pub.keep.stage(pub.staging, pub.files()));
  EXPECT_EQ(readFile(pub.staging + "/Data/b.sorn"), std::string(70000, 'b'));
}

TEST(StagedDownload, FirstFailureIsReturnedNotTheCancellationOfTheOthers) {
  Published pub(numberedFiles(6));
  // The third entry answers 404 while every other payload stalls. The batch must end within 5s and
  // report the 404, not the cancellation it causes in the stalled workers. It must never request
  // the sixth entry, and no file completes.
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
  auto done = pub.fetch(Context::background(), sink);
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
  // Cancels only once four requests are in and stalled, so nothing but the cancel can end the
  // batch. The fifth entry is never requested because all four workers are still busy.
  std::jthread canceller([&] {
    while (pub.server->totalRequests() < 4)
      std::this_thread::sleep_for(5ms);
    ctx->cancel();
  });
  RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto done = pub.fetch(ctx, sink);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(Errc::Canceled)) << done.error().text();
  EXPECT_EQ(pub.server->requests(pub.payloadRel(pub.files()[4])), 0);
}

// The workers already started must not wait for entries that will never come.
TEST(StagedDownload, AWorkerThatCannotStartFailsTheBatch) {
  Published pub(numberedFiles(6));
  int starts = 0;
  // Replaces thread start so the third start throws EAGAIN, as a failed thread creation would. The
  // error must name the start. The zero request counts show that the two workers that did start
  // fetched nothing, and starts == 3 shows no further start was tried.
  ScopedDownloadWorkerStarter starter([&](std::function<void()> work) {
    if (++starts == 3)
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::jthread(std::move(work));
  });
  RecordingSink sink;
  auto done = pub.fetch(Context::background(), sink);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "start download worker: thread: " + std::generic_category().message(EAGAIN));
  EXPECT_EQ(starts, 3);
  for (const auto& f : pub.files())
    EXPECT_EQ(pub.server->requests(pub.payloadRel(f)), 0) << f.Path;
}

// An empty list succeeds without touching the keep, whose folder does not exist, or the
// unreachable port. A context that is already cancelled is still reported as Canceled, even with
// nothing to do.
TEST(StagedDownload, EmptyListStartsNothing) {
  RecordingSink sink;
  KeptDownloads keep("/nonexistent");
  EXPECT_TRUE(downloadLauncherFiles(Context::background(), sink, "http://127.0.0.1:9", keep, {}));
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto cancelled = downloadLauncherFiles(ctx, sink, "http://127.0.0.1:9", keep, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Errc::Canceled));
}

TEST(StagedVerification, StopsAtTheFirstBadFileAndDropsIt) {
  TempDir root;
  KeptDownloads keep(root.path());
  const auto a = entryFor("Data/a.sorn", "content-a");
  const auto b = entryFor("Data/b.sorn", "content-b");
  const auto c = entryFor("Data/c.sorn", "content-c");
  // a and c are written correctly and b is altered. Verification accepts a (9 bytes, the size of
  // "content-a"), fails on b by its path and deletes b's file, and never reaches c.
  writeFile(keep.wholeFilePath(a), "content-a");
  writeFile(keep.wholeFilePath(b), "content-B");  // altered after its download
  writeFile(keep.wholeFilePath(c), "content-c");

  RecordingSink sink;
  auto altered = verifyStagedLauncherFiles(Context::background(), sink, keep, {a, b, c});
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().text(), "staged file verification failed: Data/b.sorn");
  EXPECT_EQ(sink.completed(), std::vector<int64_t>{9});
  EXPECT_FALSE(platform::exists(keep.wholeFilePath(b)));

  // A listed entry with no file on disk yields NotFound.
  auto missing = verifyStagedLauncherFiles(Context::background(), sink, keep,
                                           {entryFor("Data/gone.sorn", "x")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotFound)) << missing.error().text();

  auto upper = a;
  // An entry whose hash is upper-case still verifies against the same content.
  std::transform(upper.SHA256.begin(), upper.SHA256.end(), upper.SHA256.begin(), ::toupper);
  writeFile(keep.wholeFilePath(upper), "content-a");
  EXPECT_TRUE(verifyStagedLauncherFiles(Context::background(), sink, keep, {upper}));
}

// Files are hashed a few at once but judged in list order: however soon the files after the
// first bad one are hashed, none of them counts as done or is touched, and a cancel stops the
// judging where it is.
TEST(StagedVerification, JudgesInListOrderWhicheverHashFinishesFirst) {
  TempDir root;
  KeptDownloads keep(root.path());
  // Slow to hash, so that the small files after it are in first.
  const std::string large = noise(32 << 20, 1);
  std::vector<std::pair<std::string, std::string>> files{{"Data/first.sorn", "first"},
                                                         {"Data/large.sorn", large}};
  for (int i = 0; i < 20; ++i)
    files.emplace_back("Data/small" + std::to_string(i) + ".sorn", noise(4000, i + 2));
  files.emplace_back("Data/later.sorn", "later");
  std::vector<launcherFile> list;
  for (const auto& [path, content] : files) {
    list.push_back(entryFor(path, content));
    writeFile(keep.wholeFilePath(list.back()), content);
  }
  // Listed last but never written: reaching it would give NotFound instead of the large file's
  // error.
  list.push_back(entryFor("Data/missing.sorn", "missing"));
  std::string altered = large;
  // Flipping the last byte's lowest bit keeps the size but changes the hash.
  altered.back() ^= 1;
  writeFile(keep.wholeFilePath(list[1]), altered);
  // later.sorn, second to last, gets wrong content. It must survive untouched because judging
  // stops at the large file.
  const launcherFile& laterBad = list[list.size() - 2];
  writeFile(keep.wholeFilePath(laterBad), "LATER");

  RecordingSink sink;
  auto verified = verifyStagedLauncherFiles(Context::background(), sink, keep, list);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), "staged file verification failed: Data/large.sorn");
  // Only first.sorn (5 bytes) counts as done, although the small files were hashed earlier.
  EXPECT_EQ(sink.completed(), std::vector<int64_t>{5});
  EXPECT_FALSE(platform::exists(keep.wholeFilePath(list[1])));
  EXPECT_EQ(readFile(keep.wholeFilePath(laterBad)), "LATER");

  // The sink cancels its own context on the first completed file. Judging the 20 small files
  // therefore reports exactly one 4000-byte file before Canceled.
  struct CancellingSink : RecordingSink {
    ContextPtr ctx = Context::withCancel(Context::background());
    void fileComplete(int64_t bytes) override {
      RecordingSink::fileComplete(bytes);
      ctx->cancel();
    }
  } cancelling;
  // The 20 small files: the list without first, large, later and missing.
  const std::vector<launcherFile> good(list.begin() + 2, list.end() - 2);
  auto cancelled = verifyStagedLauncherFiles(cancelling.ctx, cancelling, keep, good);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Errc::Canceled)) << cancelled.error().text();
  EXPECT_EQ(cancelling.completed(), std::vector<int64_t>{4000});
}

// A batch cut short keeps what it received: the next one asks only for the rest of the cut
// payload, and not at all for the files that had arrived whole.
TEST(KeptDownloads, ABatchCutShortResumesWhereItStopped) {
  Published pub({{"Data/done.pak", noise(300000, 1)}, {"Data/cut.pak", noise(400000, 2)}});
  // The manifest lists cut.pak before done.pak, which the ASSERT confirms, so the two indices are
  // right.
  const launcherFile& done = pub.files()[1];
  const launcherFile& cut = pub.files()[0];
  ASSERT_EQ(cut.Path, "Data/cut.pak");
  // With retries off, the cut surfaces as a Network failure instead of being fetched again within
  // the same batch.
  ScopedDownloadSettings settings(sorn::testing::QuickDownloads{.retries = false}.settings());
  // The cut payload breaks off half-way once the other file lies whole in the keep.
  pub.server->setHook([&](const httplib::Request& req, httplib::Response& res) {
    if (pub.server->relativePath(req) != pub.payloadRel(cut))
      return false;
    // Waits up to 500 × 10ms, about 5s, for done.pak's whole file to appear, so the cut comes
    // after that file has finished.
    for (int i = 0; i < 500 && !platform::exists(pub.keep.wholeFilePath(done)); ++i)
      std::this_thread::sleep_for(10ms);
    pub.server->cutAfter(res, pub.server->fileBytes(pub.payloadRel(cut)), 200000);
    return true;
  });
  RecordingSink first;
  auto failed = pub.fetch(Context::background(), first);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Errc::Network)) << failed.error().text();
  EXPECT_EQ(first.completedBytes(), done.Download.Size);
  // The 200000 bytes received before the cut stay in the keep as a partial payload.
  EXPECT_EQ(readFile(pub.keep.payloadPath(cut)).size(), 200000u);

  pub.server->setHook(nullptr);
  // A new KeptDownloads on the same root, so the stock is read back from disk.
  KeptDownloads again(pub.root.path());
  ASSERT_TRUE(again.prepare(Context::background(), pub.files()));
  EXPECT_TRUE(again.hasWhole(done));
  EXPECT_EQ(again.keptPayloadBytes(cut), 200000);
  EXPECT_EQ(again.reusedFiles(pub.files()), 1);
  // The reused bytes are done.pak's whole payload plus the 200000 kept bytes of cut.pak.
  EXPECT_EQ(again.reusedBytes(pub.files()), done.Download.Size + 200000);
  RecordingSink second;
  ASSERT_TRUE(downloadLauncherFiles(Context::background(), second, pub.server->endpoint(), again,
                                    pub.files()));
  // The second batch reports only the rest of cut.pak, and nothing for done.pak.
  EXPECT_EQ(second.completed(), std::vector<int64_t>{cut.Download.Size - 200000});
  EXPECT_EQ(pub.server->requests(pub.payloadRel(done)), 1);
  EXPECT_EQ(pub.server->requests(pub.payloadRel(cut)), 2);
  // The resumed request asks for the payload from byte 200000 on.
  EXPECT_EQ(pub.server->lastHeaders(pub.payloadRel(cut)).find("Range")->second, "bytes=200000-");
  ASSERT_TRUE(verifyStagedLauncherFiles(Context::background(), second, again, pub.files()));
  ASSERT_TRUE(again.stage(pub.staging, pub.files()));
  EXPECT_EQ(readFile(pub.staging + "/Data/cut.pak"), noise(400000, 2));
  EXPECT_EQ(readFile(pub.staging + "/Data/done.pak"), noise(300000, 1));
}

// Taking stock keeps only what the list wants and what still checks out.
TEST(KeptDownloads, PrepareDropsWhatTheListDoesNotWantOrWhatIsDamaged) {
  TempDir root;
  KeptDownloads keep(root.path());
  const auto good = entryFor("Data/good.sorn", "good content");
  const auto damaged = entryFor("Data/damaged.sorn", "damaged content");
  const auto started = entryFor("Data/started.sorn", "started content");
  const auto unwanted = entryFor("Data/unwanted.sorn", "unwanted content");
  // good is whole and correct; damaged is whole with wrong content; started has only a partial
  // payload; unwanted is not in the list. good also has a redundant payload, and there are a
  // half-written .launcher-new file and a stray file.
  writeFile(keep.wholeFilePath(good), "good content");
  writeFile(keep.wholeFilePath(damaged), "DAMAGED content");
  writeFile(keep.payloadPath(started), "started");
  writeFile(keep.wholeFilePath(unwanted), "unwanted content");
  writeFile(keep.payloadPath(unwanted), "unwanted");
  writeFile(keep.payloadPath(good), "good");  // its file is whole already
  writeFile(keep.dir() + "/files/" + good.SHA256 + ".launcher-new", "half a decode");
  writeFile(keep.dir() + "/stray", "x");

  std::vector<launcherFile> checked;
  RecordingSink sink;
  // The first callback receives the files whose whole copies were checked, good and damaged. The
  // second receives each checked size.
  ASSERT_TRUE(keep.prepare(
      Context::background(), {good, damaged, started},
      [&](const std::vector<launcherFile>& files) { checked = files; },
      [&](int64_t size) { sink.fileComplete(size); }));
  EXPECT_EQ(checked.size(), 2u);
  EXPECT_EQ(sink.completedBytes(), good.Size + damaged.Size);
  EXPECT_TRUE(keep.hasWhole(good));
  EXPECT_FALSE(keep.hasWhole(damaged));
  EXPECT_EQ(keep.keptPayloadBytes(started), 7);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(keep.dir()))
    if (e.is_regular_file())
      left.push_back(std::filesystem::relative(e.path(), keep.dir()).generic_string());
  std::sort(left.begin(), left.end());
  // Only good's whole file and started's partial payload remain. Everything else has been removed:
  // damaged's file, unwanted's file and payload, good's redundant payload, the temporary and the
  // stray.
  EXPECT_EQ(left, (std::vector<std::string>{"files/" + good.SHA256,
                                            "payloads/" + started.Download.SHA256}));

  // clear removes the whole keep folder.
  ASSERT_TRUE(keep.clear());
  EXPECT_FALSE(platform::exists(keep.dir()));
}

// Files that share their content share one request.
TEST(KeptDownloads, SharedContentIsFetchedOnceAndStagedAtEveryPath) {
  Published pub({{"a/one.pak", noise(50000, 7)},
                 {"b/two.pak", noise(50000, 7)},
                 {"c/other.pak", noise(50000, 8)}});
  RecordingSink sink;
  ASSERT_TRUE(pub.fetch(Context::background(), sink));
  // Two requests for three files: the two paths with identical content share one payload.
  EXPECT_EQ(sink.completedBytes(), launcherDownloadsSize(pub.files()));
  EXPECT_EQ(pub.server->totalRequests(), 2);
  for (const auto& f : pub.files())
    EXPECT_EQ(readFile(pub.staging + "/" + f.Path), noise(50000, f.Path == "c/other.pak" ? 8 : 7));
}

}  // namespace
}  // namespace sorn::engine
