// One file from a loopback release server to its destination: every way the server or the
// record can be wrong, cancellation mid-transfer, and the private folder's clean-up.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "platform/files.h"
#include "release/content.h"
#include "support/raw_http_server.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace sorn::release {
namespace {

namespace fs = std::filesystem;
using testing::PayloadEncoding;

// Content-only settings for payloads made by hand.
launcherFile describe(launcherFile f, const std::string& payload, const std::string& encoding) {
  f.Download.Encoding = encoding;
  f.Download.Size = static_cast<int64_t>(payload.size());
  f.Download.SHA256 = crypto::sha256Hex(payload);
  f.Download.Path = launcherPayloadPath(encoding, f.Download.SHA256);
  return f;
}

std::string compress(const std::string& content, int windowLog) {
  Result<std::string> r = encodeLauncherContentBytes(
      content, ContentEncoding{.level = 3, .windowLog = windowLog, .checksum = true});
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or("");
}

std::vector<std::string> contentTemporaries(const std::string& folder) {
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().starts_with(".launcher-content-"))
      left.push_back(e.path().string());
  return left;
}

net::HttpClient makeDownloadClient() {
  return net::HttpClient(net::HttpClientOptions{.responseHeaderTimeout = std::chrono::seconds(30),
                                                .disableCompression = true});
}

// Pauses between tries, recorded instead of slept.
struct RecordedPauses {
  std::vector<std::chrono::milliseconds> pauses;
  TransferRetries retries() {
    TransferRetries r;
    r.wait = [this](const ContextPtr& ctx, std::chrono::milliseconds d) -> Result<void> {
      pauses.push_back(d);
      return ctx->check();
    };
    return r;
  }
};

class ContentDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string line = "sorn content line 0123456789\n";
    ASSERT_EQ(line.size(), 29u);
    for (int i = 0; i < 400000; ++i)
      large += line;
    largeZstd = compress(large, 23);
    largeFile.Path = "data/large.pak";
    largeFile.Size = static_cast<int64_t>(large.size());
    largeFile.SHA256 = crypto::sha256Hex(large);
    largeFile = describe(largeFile, largeZstd, "zstd");
  }

  // Serves exactly `body` for any payload request; `chunked` sends no declared length.
  void serve(std::string body, bool chunked, httplib::Headers extra = {}) {
    server.setHook([=, this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Accept-Encoding") != "identity" ||
          req.get_param_value("sha256").empty()) {
        res.status = 400;
        return true;
      }
      served = server.relativePath(req);
      for (const auto& [k, v] : extra)
        res.set_header(k, v);
      if (chunked) {
        auto shared = std::make_shared<std::string>(body);
        res.set_chunked_content_provider(
            "application/octet-stream", [shared](size_t offset, httplib::DataSink& sink) {
              if (offset < shared->size())
                sink.write(shared->data() + offset, shared->size() - offset);
              else
                sink.done();
              return true;
            });
      } else {
        res.set_content(body, "application/octet-stream");
      }
      return true;
    });
  }

  std::string large;
  std::string largeZstd;
  launcherFile largeFile;
  testing::TempDir release;
  testing::TempDir staging;
  testing::ReleaseServer server{release.path()};
  std::string served;
};

TEST_F(ContentDownload, CasesTable) {
  const std::string zeros(64, '0');
  launcherFile rawFile =
      testing::makeEntry("bin/raw.txt", "hello world", PayloadEncoding::Raw).file;
  launcherFile emptyFile = testing::makeEntry("empty", "", PayloadEncoding::Auto).file;
  std::string flipped = largeZstd;
  flipped.back() ^= 0x01;
  std::string shorter = largeZstd.substr(0, largeZstd.size() - 1);
  std::string notZstd = "not zstd !!!";
  std::string wide = compress(large, 24);
  std::string twoFrames =
      compress(large.substr(0, 5000000), 23) + compress(large.substr(5000000), 23);

  struct Case {
    std::string name;
    launcherFile file;
    std::string body;
    bool chunked = false;
    httplib::Headers headers;
    std::string error;  // "" valid; otherwise the error text starts with it
  };
  auto with = [](launcherFile f, const std::function<void(launcherFile&)>& change) {
    change(f);
    return f;
  };
  const std::string path = largeFile.Path;
  const std::vector<Case> cases = {
      {"zstd-large", largeFile, largeZstd},
      {"raw", rawFile, "hello world"},
      {"empty", emptyFile, ""},
      {"two-frames", describe(largeFile, twoFrames, "zstd"), twoFrames},
      {"wrong-download-hash",
       largeFile,
       flipped,
       false,
       {},
       "payload sha256/size verification failed: " + path},
      {"bad-checksum",
       describe(largeFile, flipped, "zstd"),
       flipped,
       false,
       {},
       "decode " + path + ": "},
      {"truncated-zstd",
       describe(largeFile, shorter, "zstd"),
       shorter,
       false,
       {},
       "decode " + path + ": "},
      {"bad-zstd",
       describe(largeFile, notZstd, "zstd"),
       notZstd,
       false,
       {},
       "decode " + path + ": "},
      {"wrong-original-hash",
       with(largeFile, [&](launcherFile& f) { f.SHA256 = zeros; }),
       largeZstd,
       false,
       {},
       "decoded content sha256/size verification failed: " + path},
      {"output-overflow",
       with(largeFile, [](launcherFile& f) { f.Size -= 1; }),
       largeZstd,
       false,
       {},
       "decoded content sha256/size verification failed: " + path},
      {"output-underflow",
       with(largeFile, [](launcherFile& f) { f.Size += 1; }),
       largeZstd,
       false,
       {},
       "decoded content sha256/size verification failed: " + path},
      {"encoded-overflow",
       largeFile,
       largeZstd + "x",
       true,
       {},
       "payload sha256/size verification failed: " + path},
      {"wrong-content-length",
       largeFile,
       shorter,
       false,
       {},
       "payload content length mismatch: " + path},
      {"http-encoding",
       largeFile,
       largeZstd,
       false,
       {{"Content-Encoding", "gzip"}},
       "unexpected HTTP content encoding"},
      {"oversized-window",
       describe(largeFile, wide, "zstd"),
       wide,
       false,
       {},
       "decode " + path + ": "},
      {"chunked-valid", largeFile, largeZstd, true},
      {"identity-encoding", rawFile, "hello world", false, {{"Content-Encoding", "identity"}}},
      {"bad-descriptor",
       with(rawFile, [](launcherFile& f) { f.Download.Encoding = "zip"; }),
       "hello world",
       false,
       {},
       "invalid launcher download descriptor: bin/raw.txt"},
  };

  net::HttpClient client = makeDownloadClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.body, c.chunked, c.headers);
    served.clear();
    std::string destination = platform::nativeJoin(staging.path() + "/" + c.name, c.file.Path);
    Result<void> r =
        downloadLauncherFile(Context::background(), client, server.endpoint(), destination, c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(served, "files/" + c.file.Download.Path);
      Result<FileHash> h = hashFile(destination);
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(h->size, c.file.Size);
      EXPECT_EQ(h->sha256, c.file.SHA256);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      EXPECT_FALSE(fs::exists(destination));
    }
  }
  EXPECT_EQ(contentTemporaries(staging.path()), std::vector<std::string>{});
}

TEST_F(ContentDownload, ServerErrorsNameTheFileAndStatus) {
  launcherFile file = testing::makeEntry("a/b.txt", "abc", PayloadEncoding::Raw).file;
  net::HttpClient client = makeDownloadClient();
  // No payload in the release folder: the fixture answers 404.
  Result<void> r = downloadLauncherFile(Context::background(), client, server.endpoint(),
                                        staging / "a/b.txt", file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file request a/b.txt returned HTTP 404");
  EXPECT_EQ(server.requests("files/" + file.Download.Path), 1);
  EXPECT_EQ(server.lastHeaders("files/" + file.Download.Path).find("Accept-Encoding")->second,
            "identity");

  // Unreachable server: the client's own error, unchanged, once the retries are spent.
  RecordedPauses recorded;
  r = downloadLauncherFile(Context::background(), client, "http://127.0.0.1:1/launcher/v1",
                           staging / "a/b.txt", file, recorded.retries());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Get \"http://127.0.0.1:1/launcher/v1/files/payloads/"))
      << r.error().text();
  EXPECT_EQ(recorded.pauses,
            (std::vector<std::chrono::milliseconds>{
                std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_EQ(contentTemporaries(staging.path()), std::vector<std::string>{});
}

// A declared length that cannot be read is a length that differs, never "no length".
TEST_F(ContentDownload, AnUnreadableDeclaredLengthIsAMismatch) {
  launcherFile file = testing::makeEntry("bin/raw.txt", "hello world", PayloadEncoding::Raw).file;
  net::HttpClient client = makeDownloadClient();
  struct Case {
    std::string declared;
    std::string error;  // the text starts with it
  } cases[] = {
      {"+11", "payload content length mismatch: bin/raw.txt"},
      {"18446744073709551627", "payload content length mismatch: bin/raw.txt"},
      {"11, 11", "payload content length mismatch: bin/raw.txt"},
      {"-11", "Get \""},  // refused by the HTTP client itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    testing::RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: " + c.declared +
                               "\r\nConnection: close\r\n\r\nhello world");
    std::string destination = staging / "bin/raw.txt";
    Result<void> r =
        downloadLauncherFile(Context::background(), client, raw.baseUrl(), destination, file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_FALSE(fs::exists(destination));
  }
  EXPECT_EQ(contentTemporaries(staging.path()), std::vector<std::string>{});
}

TEST_F(ContentDownload, CancellingAStalledTransferEndsPromptly) {
  server.setHook([this](const httplib::Request&, httplib::Response& res) {
    server.stallAfter(res, largeZstd, 1);
    return true;
  });
  ContextPtr ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->cancel();
  });
  net::HttpClient client = makeDownloadClient();
  auto start = std::chrono::steady_clock::now();
  std::string destination = staging / "data/large.pak";
  Result<void> r = downloadLauncherFile(ctx, client, server.endpoint(), destination, largeFile);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Canceled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(contentTemporaries(staging.path()), std::vector<std::string>{});
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// The faults of a flaky server, one table: each request for the payload in turn is answered
// by the case's fault, or served as a plain static server would (ranges included) when the
// fault passes. Bytes an earlier attempt left in the payload file count as its start.
TEST_F(ContentDownload, TransientFailuresAreRetriedFromWhereTheBytesStopped) {
  const std::string payload = largeZstd;
  const size_t half = payload.size() / 2;
  std::string corrupt = payload;
  corrupt[corrupt.size() / 3] ^= 0x40;
  testing::writePayload(release.path(), largeFile.Download.Path, payload);
  const std::string rel = "files/" + largeFile.Download.Path;
  using Fault = std::function<bool(int n, httplib::Response& res)>;
  struct Case {
    std::string name;
    size_t kept;  // bytes already in the payload file
    Fault fault;
    std::string error;                // empty: the payload arrives whole
    std::vector<std::string> ranges;  // each request's Range header, "" for none
    std::vector<milliseconds> pauses;
    bool keptWrong = false;  // the kept bytes differ from the payload's start
  };
  const std::string rest = "bytes=" + std::to_string(half) + "-";
  const std::vector<Case> cases = {
      {"a body cut after half its bytes",
       0,
       [&](int n, httplib::Response& res) {
         if (n == 0)
           server.cutAfter(res, payload, half);
         return n == 0;
       },
       "",
       {"", rest},
       {seconds(1)}},
      {"a body that stalls after half its bytes",
       0,
       [&](int n, httplib::Response& res) {
         if (n == 0)
           server.stallAfter(res, payload, half);
         return n == 0;
       },
       "",
       {"", rest},
       {seconds(1)}},
      {"503 with Retry-After once",
       0,
       [&](int n, httplib::Response& res) {
         if (n != 0)
           return false;
         res.status = 503;
         res.set_header("Retry-After", "7");
         return true;
       },
       "",
       {"", ""},
       {seconds(7)}},
      {"Retry-After beyond half a minute waits half a minute",
       0,
       [&](int n, httplib::Response& res) {
         if (n != 0)
           return false;
         res.status = 429;
         res.set_header("Retry-After", "3600");
         return true;
       },
       "",
       {"", ""},
       {seconds(30)}},
      {"a payload corrupt on every try",
       0,
       [&](int, httplib::Response& res) {
         res.set_content(corrupt, "application/octet-stream");
         return true;
       },
       "payload sha256/size verification failed: data/large.pak",
       {""},
       {}},
      {"kept bytes: only the rest is asked for",
       half,
       [](int, httplib::Response&) { return false; },
       "",
       {rest},
       {}},
      {"kept bytes that are wrong: fetched once more whole",
       half,
       [](int, httplib::Response&) { return false; },
       "",
       {rest, ""},
       {},
       true},
      {"a server that always fails gives up after three retries",
       0,
       [&](int, httplib::Response& res) {
         res.status = 502;
         return true;
       },
       "file request data/large.pak returned HTTP 502",
       {"", "", "", ""},
       {seconds(1), seconds(2), seconds(4)}},
  };
  // Answers a real server library would not give to a Range: each for every request.
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) +
                            "\r\nConnection: close\r\n\r\n" + payload;
  const std::string otherBytes = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                                 std::to_string(half - 1) + "/" + std::to_string(payload.size()) +
                                 "\r\nContent-Length: " + std::to_string(half) +
                                 "\r\nConnection: close\r\n\r\n" + payload.substr(0, half);
  struct RawCase {
    std::string name;
    std::string response;
    std::string error;
  };
  const std::vector<RawCase> rawCases = {
      {"a server that ignores Range starts the file over", whole, ""},
      {"206 with a Content-Range for other bytes", otherBytes,
       "payload range response mismatch: data/large.pak"},
  };
  net::HttpClient client(net::HttpClientOptions{.responseHeaderTimeout = seconds(30),
                                                .stallTimeout = milliseconds(300),
                                                .disableCompression = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ranges;
    std::mutex mu;
    server.setHook([&](const httplib::Request& req, httplib::Response& res) {
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = int(ranges.size());
        ranges.push_back(req.get_header_value("Range"));
      }
      return c.fault(n, res);
    });
    const std::string payloadPath = staging / "payload";
    fs::remove(payloadPath);
    if (c.kept > 0) {
      std::string kept = payload.substr(0, c.kept);
      if (c.keptWrong)
        kept[10] ^= 0x01;
      testing::writeFile(payloadPath, kept);
    }
    RecordedPauses recorded;
    Result<PayloadReceipt> r =
        receiveLauncherPayload(Context::background(), client, server.endpoint(), payloadPath,
                               largeFile, recorded.retries());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(testing::readFile(payloadPath), payload);
      EXPECT_EQ(r->reused, c.keptWrong ? 0 : int64_t(c.kept));
      EXPECT_GE(r->reused + r->transferred, int64_t(payload.size()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(recorded.pauses, c.pauses);
  }
  server.setHook(nullptr);

  for (const RawCase& c : rawCases) {
    SCOPED_TRACE(c.name);
    testing::RawHttpServer raw(c.response);
    const std::string payloadPath = staging / "payload";
    testing::writeFile(payloadPath, payload.substr(0, half));
    RecordedPauses recorded;
    Result<PayloadReceipt> r = receiveLauncherPayload(Context::background(), client, raw.baseUrl(),
                                                      payloadPath, largeFile, recorded.retries());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->reused, 0);
      EXPECT_EQ(testing::readFile(payloadPath), payload);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_TRUE(recorded.pauses.empty());
  }
}

// A cancel during the pause before a retry ends the transfer at once, keeping what arrived.
TEST_F(ContentDownload, CancellingDuringARetryPauseEndsAtOnce) {
  std::atomic<int> requests{0};
  server.setHook([&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    server.cutAfter(res, largeZstd, 1000);
    return true;
  });
  ContextPtr ctx = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ctx->cancel();
  });
  net::HttpClient client = makeDownloadClient();
  auto start = std::chrono::steady_clock::now();
  Result<PayloadReceipt> r =
      receiveLauncherPayload(ctx, client, server.endpoint(), staging / "payload", largeFile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Canceled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(testing::readFile(staging / "payload"), largeZstd.substr(0, 1000));
}

TEST(DecodeLauncherContent, CancellationStaysRecognisableThroughTheWrapping) {
  testing::TempDir dir;
  testing::EntryWithPayload e =
      testing::makeEntry("big", std::string(3 << 20, 'q'), PayloadEncoding::Zstd);
  testing::writeFile(dir / "payload", e.payload);
  ContextPtr ctx = Context::withCancel(Context::background());
  ctx->cancel();
  Result<void> r = decodeLauncherContent(ctx, dir / "payload", dir / "decoded", e.file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Canceled));
  EXPECT_TRUE(r.error().text().starts_with("decode big: ")) << r.error().text();
}

// A frame that declares its content size and a 16 MiB window, holding 300 bytes in one RLE
// block: small enough for the decoder's single-pass path, which skips its own window check.
std::string handMadeFrame(uint8_t windowDescriptor) {
  std::string f = "\x28\xb5\x2f\xfd";
  f += '\x80';  // frame header: 4-byte content size, not single-segment, no checksum
  f += static_cast<char>(windowDescriptor);
  f += std::string("\x2c\x01\x00\x00", 4);  // content size 300
  f += std::string("\x63\x09\x00", 3);      // last block, RLE, 300 bytes
  f += 'x';
  return f;
}

TEST(DecodeLauncherContent, RefusesLargeWindowsEvenForSmallFrames) {
  testing::TempDir dir;
  launcherFile file;
  file.Path = "small";
  file.Size = 300;
  file.SHA256 = crypto::sha256Hex(std::string(300, 'x'));
  testing::writeFile(dir / "p8", handMadeFrame(0x68));  // 2^23
  EXPECT_TRUE(decodeLauncherContent(Context::background(), dir / "p8", dir / "d8", file));
  testing::writeFile(dir / "p16", handMadeFrame(0x70));  // 2^24
  Result<void> r = decodeLauncherContent(Context::background(), dir / "p16", dir / "d16", file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("decode small: zstd: ")) << r.error().text();
}

// The library still decodes frames of zstd's formats before RFC 8878 (v0.5 to v0.7), whose
// windows its limit does not reach: this v0.7 frame asks for 64 MiB and holds "hello".
TEST(DecodeLauncherContent, RefusesFramesOfOldZstdFormats) {
  testing::TempDir dir;
  launcherFile file;
  file.Path = "old";
  file.Size = 5;
  file.SHA256 = crypto::sha256Hex("hello");
  const std::string frame("\x27\xb5\x2f\xfd\x00\x80\x40\x00\x05hello\xc0\x00\x00", 17);
  testing::writeFile(dir / "payload", frame);
  Result<void> r =
      decodeLauncherContent(Context::background(), dir / "payload", dir / "decoded", file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "decode old: zstd: Unknown frame descriptor");
}

// Marks a file immutable so that even root cannot remove it; false where the file system
// refuses the flag.
bool setImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(ContentDownload, FailedCleanUpIsReportedAfterTheFileIsInPlace) {
  launcherFile file = testing::makeEntry("x/raw.bin", "raw bytes", PayloadEncoding::Raw).file;
  std::string folder = staging / "x";
  std::string stuck;
  bool immutable = false;
  int status = 200;
  server.setHook([&](const httplib::Request&, httplib::Response& res) {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(".launcher-content-"))
        stuck = e.path().string() + "/stuck";
    testing::writeFile(stuck, "");
    immutable = setImmutable(stuck, true);
    res.status = status;
    res.set_content("raw bytes", "application/octet-stream");
    return true;
  });
  net::HttpClient client = makeDownloadClient();
  auto download = [&] {
    Result<void> r = downloadLauncherFile(Context::background(), client, server.endpoint(),
                                          staging / "x/raw.bin", file);
    if (immutable) {
      setImmutable(stuck, false);
      fs::remove_all(fs::path(stuck).parent_path());
    }
    return r;
  };
  Result<void> r = download();
  if (!immutable)
    GTEST_SKIP() << "the file system here has no immutable flag";
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("remove download temporaries: ")) << r.error().text();
  EXPECT_EQ(testing::readFile(staging / "x/raw.bin"), "raw bytes");

  // A call that failed on its own reports both, its own error first.
  status = 404;
  r = download();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "file request x/raw.bin returned HTTP 404\nremove download temporaries: "))
      << r.error().text();
}

TEST(HashFile, SizeAndDigest) {
  testing::TempDir dir;
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + i / 1000);
  testing::writeFile(dir / "f", content);
  testing::writeFile(dir / "empty", "");
  Result<FileHash> h = hashFile(dir / "f");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(h->sha256, crypto::sha256Hex(content));
  h = hashFile(dir / "empty");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 0);
  EXPECT_EQ(h->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h = hashFile(dir / "missing");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(Errc::NotFound));
}

}  // namespace
}  // namespace sorn::release
