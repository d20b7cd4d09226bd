// Downloads that survive the player: a release of a couple of hundred megabytes, sent by nginx
// slowly enough to be stopped half-way, is cancelled (or its launcher killed) and installed
// again. nginx's access log shows what the second attempt asked for.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "e2e/e2e_fixture.h"
#include "release/manifest.h"

namespace sorn::e2e {
namespace {

constexpr int kBigFiles = 8;
// Sizes that differ, so that the transfers do not all end together at the moment of a cancel.
size_t bigFileBytes(int i) {
  return size_t(12 + 4 * i) << 20;
}

// Bytes that do not compress, so each file travels as large as it is.
void writeNoise(const std::string& path, uint64_t start, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  uint64_t x = start * 0x9e3779b97f4a7c15ull + 1;
  for (size_t written = 0; written < bytes; written += block.size() * 8) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

class Resume : public EndToEnd {
 protected:
  // Four transfers at 8 MB/s each: the release takes several seconds to arrive.
  Resume() { ::setenv("SORN_NGINX_LIMIT_RATE", "8m", 1); }
  ~Resume() override { ::unsetenv("SORN_NGINX_LIMIT_RATE"); }

  void SetUp() override {
    EndToEnd::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    const std::string client = dir_ / "client-big";
    fs::copy(deployment_->clientFile(""), client, fs::copy_options::recursive);
    fs::create_directories(client + "/Data/big");
    for (int i = 0; i < kBigFiles; ++i)
      writeNoise(client + "/Data/big/" + std::to_string(i) + ".pak", uint64_t(i) + 1,
                 bigFileBytes(i));
    ASSERT_TRUE(deployment_->publishGame(client, "2.0.0"));
    auto m = release::decodeLauncherManifest(
        readFile(deployment_->get("DEPLOYMENT") + "/www/launcher/v1/manifest.json"));
    ASSERT_TRUE(m) << m.error().text();
    manifest_ = std::move(*m);
  }

  void TearDown() override {
    if (held_)
      deployment_->signalServer(SIGCONT);
    EndToEnd::TearDown();
  }

  // The payload bytes the launcher holds in its keep, and those of the whole release, by
  // payload (files may share one).
  std::pair<int64_t, int64_t> bytesKeptOfTotal() const {
    const std::string keep = deployment_->gameFile(".launcher/downloads");
    std::map<std::string, std::pair<int64_t, int64_t>> payloads;
    for (const auto& f : manifest_.files()) {
      auto& [kept, size] = payloads[f.Download.SHA256];
      size = f.Download.Size;
      std::error_code ec, none;
      const auto received = fs::file_size(keep + "/payloads/" + f.Download.SHA256, none);
      if (fs::is_regular_file(keep + "/files/" + f.SHA256, ec))
        kept = size;
      else if (!none)
        kept = std::max(kept, int64_t(received));
    }
    std::pair<int64_t, int64_t> sum;
    for (const auto& [digest, p] : payloads) {
      sum.first += p.first;
      sum.second += p.second;
    }
    return sum;
  }

  // Presses the main button and, once half the bytes are in the keep, holds nginx where it
  // is: the install cannot end before the test cuts it, however long a loaded machine takes
  // to press or to kill. Read from the keep rather than the page, so that no round trip to
  // the page lies between seeing half and the hold.
  void startAndHoldAtHalf(const std::string& button) {
    ASSERT_TRUE(window_->press(button)) << seen();
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto [kept, total] = bytesKeptOfTotal();
          return kept * 2 >= total;
        },
        kSlow))
        << seen();
    ASSERT_TRUE(held_ = deployment_->signalServer(SIGSTOP));
    EXPECT_EQ(window_->text("status"), "downloading");
  }

  // Lets nginx go on after the cut, and waits until its log holds every request of the cut
  // attempt that brought bytes: it writes a cut transfer's line only once it notices the cut.
  void releaseAndWaitForTheLog(const std::set<std::string>& requested) {
    ASSERT_TRUE(deployment_->signalServer(SIGCONT));
    held_ = false;
    const std::string endpoint = deployment_->get("ENDPOINT");
    const std::string files = endpoint.substr(endpoint.find("/launcher/")) + "/";
    std::set<std::string> missing;
    EXPECT_TRUE(waitUntil(
        [&] {
          missing = requested;
          for (const std::string& path : payloadRequests())
            missing.erase(path.substr(files.size()));
          return missing.empty();
        },
        kSlow))
        << "not in nginx's log: " << *missing.begin();
  }

  // What the launcher kept of the cut attempt: payload paths of files it holds whole, and of
  // payloads it holds a part of.
  struct Kept {
    std::set<std::string> whole, started;
    std::set<std::string> requested() const {
      std::set<std::string> all = whole;
      all.insert(started.begin(), started.end());
      return all;
    }
  };
  Kept kept() const {
    Kept k;
    const std::string keep = deployment_->gameFile(".launcher/downloads");
    for (const auto& f : manifest_.files()) {
      const std::string url = "files/" + f.Download.Path + "?sha256=" + f.Download.SHA256;
      std::error_code ec;
      const auto payload = fs::file_size(keep + "/payloads/" + f.Download.SHA256, ec);
      // A payload received whole is decoded from the keep without a request.
      if (fs::is_regular_file(keep + "/files/" + f.SHA256) ||
          (!ec && payload == uintmax_t(f.Download.Size)))
        k.whole.insert(url);
      else if (!ec && payload > 0)
        k.started.insert(url);
    }
    return k;
  }

  // The second attempt asked neither for a file that had arrived whole nor for the start of a
  // payload that had been cut, and the game folder is the release, byte for byte.
  void expectResumed(const Kept& k, size_t seenBefore) {
    EXPECT_FALSE(k.whole.empty()) << "no file had arrived whole";
    EXPECT_FALSE(k.started.empty()) << "no payload had been cut";
    const std::string endpoint = deployment_->get("ENDPOINT");
    const std::string files = endpoint.substr(endpoint.find("/launcher/")) + "/";
    const auto all = deployment_->responses(files + "files/");
    ASSERT_GE(all.size(), seenBefore);
    std::set<std::string> ranged;
    for (size_t i = seenBefore; i < all.size(); ++i) {
      const std::string url = all[i].path.substr(files.size());
      EXPECT_FALSE(k.whole.contains(url)) << url << " was fetched again";
      if (k.started.contains(url)) {
        EXPECT_EQ(all[i].status, 206) << url << " was fetched from its start";
        ranged.insert(url);
      }
    }
    EXPECT_EQ(ranged, k.started);
    expectWholeRelease();
    EXPECT_FALSE(fs::exists(deployment_->gameFile(".launcher/downloads")));
  }

  void expectWholeRelease() {
    size_t compared = 0;
    const std::string client = deployment_->clientFile("");
    for (const auto& e : fs::recursive_directory_iterator(client)) {
      if (!e.is_regular_file())
        continue;
      std::string rel = fs::relative(e.path(), client).string();
      if (rel.starts_with("defaults/"))
        rel = rel.substr(9);
      EXPECT_TRUE(readFile(e.path()) == readFile(deployment_->gameFile(rel))) << rel << " differs";
      ++compared;
    }
    EXPECT_GE(compared, size_t(kBigFiles));
  }

  release::launcherManifest manifest_;
  bool held_ = false;  // nginx is stopped
};

TEST_F(Resume, ACancelledInstallFetchesOnlyWhatWasMissing) {
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  startAndHoldAtHalf("安裝遊戲");
  ASSERT_TRUE(window_->press("取消")) << seen();
  ASSERT_TRUE(window_->waitForText("status", "error")) << seen();
  EXPECT_EQ(window_->text("error"), "啟動器作業已取消");
  EXPECT_FALSE(fs::exists(deployment_->gameFile("game")));
  const Kept k = kept();
  releaseAndWaitForTheLog(k.requested());
  const size_t before = payloadRequests().size();

  ASSERT_TRUE(window_->press("重新檢查")) << seen();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();
  expectResumed(k, before);
}

TEST_F(Resume, AKilledLauncherFetchesOnlyWhatWasMissingWhenStartedAgain) {
  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  const std::string image = deployment_->launcher();
  const std::vector<pid_t> launchers = processesUnder(image);
  ASSERT_FALSE(launchers.empty());
  startAndHoldAtHalf("安裝遊戲");
  for (pid_t pid : launchers)
    ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return processesUnder(image).empty(); }, 60s));
  window_->close();
  EXPECT_FALSE(fs::exists(deployment_->gameFile("game")));
  const Kept k = kept();
  releaseAndWaitForTheLog(k.requested());
  const size_t before = payloadRequests().size();

  ASSERT_TRUE(window_->open()) << window_->error();
  ASSERT_TRUE(window_->waitForButton("安裝遊戲")) << seen();
  ASSERT_TRUE(window_->press("安裝遊戲")) << seen();
  ASSERT_TRUE(window_->waitForButton("開始遊戲")) << seen();
  expectResumed(k, before);
}

}  // namespace
}  // namespace sorn::e2e
