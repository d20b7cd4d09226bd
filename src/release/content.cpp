// One payload from the server to its destination: received into a private folder, checked,
// decoded when compressed, checked again, and only then renamed into place.

#include "release/content.h"

#include <fmt/format.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to refuse large windows up front
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/thread_slot.h"

namespace sorn::release {

namespace {

constexpr size_t kBufferSize = 1024 * 1024;
constexpr int kWindowLogMax = 23;  // 8 MiB
constexpr uint64_t kWindowMax = uint64_t{1} << kWindowLogMax;

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer makeBuffer() {
  return Buffer(new uint8_t[kBufferSize]);
}

// Copies at most `limit` bytes from `read` into `write`, hashing them; gives the count.
template <class Read, class Write>
Result<int64_t> copyHashed(Read&& read, Write&& write, uint64_t limit, crypto::Sha256& hash) {
  Buffer buf = makeBuffer();
  uint64_t copied = 0;
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, limit - copied));
    SORN_ASSIGN(size_t n, read(std::span<uint8_t>(buf.get(), want)));
    if (n == 0)
      break;
    std::span<const uint8_t> chunk(buf.get(), n);
    hash.update(chunk);
    SORN_TRY(write(chunk));
    copied += n;
  }
  return static_cast<int64_t>(copied);
}

// Disk writes of a file that is flushed once whole are started every few MiB while it is
// written, so that they overlap with the rest of the work and the flush finds little to do.
constexpr int64_t kWriteBackStep = 4 * 1024 * 1024;

// Starts the writes of what `file` holds past `from` up to `written` once that is a step's
// worth; `from` follows.
void writeBackBehind(platform::File& file, int64_t& from, int64_t written) {
  if (written - from >= kWriteBackStep) {
    file.startWriteBack(from, written - from);
    from = written;
  }
}

struct DStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

Error zstdError(size_t code) {
  return Error(fmt::format("zstd: {}", ZSTD_getErrorName(code)));
}

using DecoderPtr = std::unique_ptr<ZSTD_DStream, DStreamFree>;

// The decoder's window is reached into all over: on large pages it costs few page faults and
// few address translation misses.
constexpr ZSTD_customMem kDecoderMemory{
    [](void*, size_t size) { return platform::allocateLargeBuffer(size); },
    [](void*, void* p) { platform::freeLargeBuffer(p); }, nullptr};

// A decoder this thread has finished with, kept for its next payload: a fresh one would have
// its window allocated and faulted in again for every file. Freed when the thread ends.
platform::ThreadSlot& idleDecoder() {
  static platform::ThreadSlot slot(
      [](void* d) { ZSTD_freeDStream(static_cast<ZSTD_DStream*>(d)); });
  return slot;
}

// A Zstandard stream of one or more frames, decoded as it is read. One thread; the window is
// held to 8 MiB, so memory stays fixed whatever the file size.
class ZstdReader {
 public:
  static Result<ZstdReader> open(launcherContentReader source) {
    DecoderPtr d(static_cast<ZSTD_DStream*>(idleDecoder().get()));
    idleDecoder().set(nullptr);
    if (d && ZSTD_isError(ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_and_parameters)))
      d.reset();
    if (!d)
      d.reset(ZSTD_createDStream_advanced(kDecoderMemory));
    if (!d)
      return fail("zstd: cannot create decoder");
    size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kWindowLogMax);
    if (ZSTD_isError(r))
      return fail(zstdError(r));
    return ZstdReader(std::move(d), std::move(source));
  }
  ZstdReader(ZstdReader&&) = default;
  ~ZstdReader() {
    if (d_ && !idleDecoder().get())
      idleDecoder().set(d_.release());
  }

  Result<size_t> read(std::span<uint8_t> out) {
    while (true) {
      if (in_.pos == in_.size && !eof_)
        SORN_TRY(refill());
      if (atFrameStart_)
        SORN_TRY(checkFrameHeader());
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      size_t before = in_.pos;
      size_t r = ZSTD_decompressStream(d_.get(), &ob, &in_);
      if (ZSTD_isError(r))
        return fail(zstdError(r));
      // A call that moved nothing at the end of input says nothing about the frame.
      if (in_.pos != before || ob.pos > 0)
        atFrameStart_ = r == 0;
      if (ob.pos > 0)
        return ob.pos;
      if (in_.pos == in_.size && eof_) {
        if (!atFrameStart_)
          return fail("zstd: unexpected end of compressed stream");
        return size_t{0};
      }
    }
  }

 private:
  ZstdReader(DecoderPtr d, launcherContentReader source)
      : d_(std::move(d)), source_(std::move(source)), buf_(makeBuffer()) {
    in_ = {buf_.get(), 0, 0};
  }

  // Appends to the unread input, moving it to the front first.
  Result<void> refill() {
    size_t left = in_.size - in_.pos;
    if (left > 0 && in_.pos > 0)
      std::memmove(buf_.get(), buf_.get() + in_.pos, left);
    in_.pos = 0;
    in_.size = left;
    SORN_ASSIGN(size_t n, source_.read(std::span<uint8_t>(buf_.get() + left, kBufferSize - left)));
    if (n == 0)
      eof_ = true;
    in_.size += n;
    return {};
  }

  // The decoder checks the window itself, except on its single-pass path for small frames
  // that fit the output whole; checking every header keeps the limit without exceptions.
  // A header this refuses is one the decoder would refuse too, or a frame of zstd's formats
  // before RFC 8878, which the decoder still takes, with windows its limit does not reach.
  Result<void> checkFrameHeader() {
    while (true) {
      ZSTD_frameHeader fh;
      size_t r = ZSTD_getFrameHeader(&fh, buf_.get() + in_.pos, in_.size - in_.pos);
      if (ZSTD_isError(r))
        return fail(zstdError(r));
      if (r == 0) {
        if (fh.frameType == ZSTD_frame && fh.windowSize > kWindowMax)
          return fail(fmt::format("zstd: {}",
                                  ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)));
        return {};
      }
      if (eof_)
        return {};
      SORN_TRY(refill());
    }
  }

  DecoderPtr d_;
  launcherContentReader source_;
  Buffer buf_;
  ZSTD_inBuffer in_{};
  bool eof_ = false;
  bool atFrameStart_ = true;
};

bool retryableStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool acceptsByteRanges(const std::optional<std::string>& value) {
  if (!value)
    return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (equalFold(trimSpace(rest.substr(0, comma)), "bytes"))
      return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

Result<void> checkContentEncoding(const net::HttpResponse& response) {
  std::optional<std::string> encoding = response.header("Content-Encoding");
  if (response.uncompressed() || (encoding && !encoding->empty() && *encoding != "identity"))
    return fail("unexpected HTTP content encoding");
  return {};
}

Result<void> waitOnContext(const ContextPtr& ctx, std::chrono::milliseconds pause) {
  if (ctx->waitFor(pause))
    return fail(*ctx->err());
  return {};
}

// One payload's way from the server into its file, over as many requests as it takes. The
// digest runs over the file's bytes in order, across every continuation.
class PayloadTransfer {
 public:
  PayloadTransfer(const ContextPtr& ctx, net::HttpClient& client, const std::string& endpoint,
                  const std::string& path, const launcherFile& file, const TransferRetries& retries)
      : ctx_(ctx),
        client_(client),
        url_(fmt::format("{}/files/{}?sha256={}", endpoint, file.Download.Path,
                         net::queryEscape(file.Download.SHA256))),
        path_(path),
        file_(file),
        retries_(retries),
        buf_(makeBuffer()) {}

  Result<PayloadReceipt> run() {
    const launcherDownload& d = file_.Download;
    SORN_TRY(takeUpKeptBytes());
    size_t retried = 0;
    for (;;) {
      if (received_ > 0 && !rangesAllowed_)
        SORN_TRY(startOver());
      // A payload received whole before needs no request at all.
      Result<void> attempt = received_ > 0 && received_ == d.Size ? Result<void>() : request();
      if (attempt) {
        if (received_ == d.Size && hash_.finishHex() == d.SHA256) {
          SORN_TRY(out_.close());
          return receipt_;
        }
        // Kept or continued bytes may be what is wrong: one more try, whole.
        if (pieced_ && retried < retries_.pauses.size()) {
          ++retried;
          SORN_TRY(startOver());
          continue;
        }
        (void)out_.close();
        (void)platform::removeFile(path_);
        return fail(fmt::format("payload sha256/size verification failed: {}", file_.Path));
      }
      Error err = std::move(attempt).error();
      if (auto ended = ctx_->err(); ended && !err.isContextEnd())
        err = std::move(*ended);
      if (ctx_->done() || !transient(err) || retried == retries_.pauses.size())
        return fail(std::move(err));
      std::chrono::milliseconds pause = retries_.pauses[retried++];
      if (retryAfter_)
        pause = std::min(*retryAfter_, retries_.maxRetryAfter);
      SORN_TRY(retries_.wait ? retries_.wait(ctx_, pause) : waitOnContext(ctx_, pause));
    }
  }

 private:
  // What an earlier attempt left in the file is hashed as the payload's first bytes; a file
  // longer than the payload cannot be its start.
  Result<void> takeUpKeptBytes() {
    auto info = platform::stat(path_);
    if (!info && !info.error().is(Errc::NotFound))
      return fail(std::move(info).error());
    const int64_t kept = info ? info->size : 0;
    if (kept > 0 && kept <= file_.Download.Size) {
      SORN_ASSIGN(platform::File in, platform::File::open(path_, platform::File::Mode::Read));
      launcherContentReader reader(ctx_, [&](std::span<uint8_t> b) { return in.read(b); });
      SORN_ASSIGN(int64_t hashed,
                  copyHashed([&](std::span<uint8_t> b) { return reader.read(b); },
                             [](std::span<const uint8_t>) -> Result<void> { return {}; },
                             static_cast<uint64_t>(kept), hash_));
      if (hashed == kept) {
        SORN_ASSIGN(out_, platform::File::open(path_, platform::File::Mode::Append));
        received_ = receipt_.reused = kept;
        writeBackFrom_ = kept;
        rangesAllowed_ = pieced_ = true;
        return {};
      }
    }
    hash_ = crypto::Sha256();
    SORN_ASSIGN(out_, platform::File::open(path_, platform::File::Mode::CreateTruncate));
    return {};
  }

  Result<void> startOver() {
    SORN_TRY(out_.close());
    SORN_ASSIGN(out_, platform::File::open(path_, platform::File::Mode::CreateTruncate));
    hash_ = crypto::Sha256();
    received_ = receipt_.reused = writeBackFrom_ = 0;
    pieced_ = false;
    return {};
  }

  bool transient(const Error& err) const {
    return transientStatus_ || err.is(Errc::Network) || err.is(Errc::DeadlineExceeded);
  }

  // One request: the rest of the payload from `received_` on, appended to the file.
  Result<void> request() {
    const launcherDownload& d = file_.Download;
    transientStatus_ = false;
    retryAfter_.reset();
    const bool ranged = received_ > 0;
    net::Headers headers{{"Accept-Encoding", "identity"}};
    if (ranged)
      headers.emplace_back("Range", fmt::format("bytes={}-", received_));
    SORN_ASSIGN(std::unique_ptr<net::HttpResponse> response, client_.get(ctx_, url_, headers));

    const int status = response->status();
    if (auto after = response->header("Retry-After"))
      retryAfter_ = net::retryAfterDelay(*after, std::chrono::system_clock::now());
    if (ranged && status == 206) {
      SORN_TRY(checkContentEncoding(*response));
      if (trimSpace(response->header("Content-Range").value_or("")) !=
          fmt::format("bytes {}-{}/{}", received_, d.Size - 1, d.Size))
        return fail(fmt::format("payload range response mismatch: {}", file_.Path));
      if (response->contentLength() >= 0 && response->contentLength() != d.Size - received_)
        return fail(fmt::format("payload content length mismatch: {}", file_.Path));
      pieced_ = true;
    } else if (status == 200) {
      if (ranged)
        SORN_TRY(startOver());
      SORN_TRY(checkContentEncoding(*response));
      if (response->contentLength() >= 0 && response->contentLength() != d.Size)
        return fail(fmt::format("payload content length mismatch: {}", file_.Path));
      rangesAllowed_ = acceptsByteRanges(response->header("Accept-Ranges"));
    } else {
      transientStatus_ = retryableStatus(status);
      return fail(fmt::format("file request {} returned HTTP {}", file_.Path, status));
    }

    // One byte past the payload's size lets a longer body show itself.
    const uint64_t limit = static_cast<uint64_t>(d.Size - received_) + 1;
    launcherContentReader body(ctx_, [&](std::span<uint8_t> b) { return response->read(b); });
    for (uint64_t copied = 0; copied < limit;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, limit - copied));
      SORN_ASSIGN(size_t n, body.read(std::span<uint8_t>(buf_.get(), want)));
      if (n == 0)
        break;
      std::span<const uint8_t> chunk(buf_.get(), n);
      SORN_TRY(out_.writeAll(chunk));
      hash_.update(chunk);
      copied += n;
      received_ += static_cast<int64_t>(n);
      receipt_.transferred += static_cast<int64_t>(n);
      // A raw payload becomes the file itself; a compressed one is read once and removed.
      if (d.Encoding == "raw")
        writeBackBehind(out_, writeBackFrom_, received_);
    }
    SORN_TRY(response->close());
    return ctx_->check();
  }

  ContextPtr ctx_;
  net::HttpClient& client_;
  std::string url_;
  const std::string& path_;
  const launcherFile& file_;
  const TransferRetries& retries_;
  Buffer buf_;

  platform::File out_;
  crypto::Sha256 hash_;
  int64_t received_ = 0;        // bytes of the payload in the file and in the digest
  int64_t writeBackFrom_ = 0;   // where the disk writes not yet started begin
  bool rangesAllowed_ = false;  // the server answers a Range (or is worth asking)
  bool pieced_ = false;         // the bytes in the file came in more than one piece
  bool transientStatus_ = false;
  std::optional<std::chrono::milliseconds> retryAfter_;
  PayloadReceipt receipt_;
};

Result<void> fetchAndPlace(const ContextPtr& ctx, net::HttpClient& client,
                           const std::string& endpoint, const std::string& tempDir,
                           const std::string& destination, const launcherFile& file,
                           const TransferRetries& retries) {
  const std::string payloadPath = tempDir + "/payload";
  SORN_TRY(receiveLauncherPayload(ctx, client, endpoint, payloadPath, file, retries));
  SORN_TRY(ctx->check());
  if (file.Download.Encoding == "raw")
    return platform::renameReplace(payloadPath, destination);
  const std::string decodedPath = tempDir + "/decoded";
  SORN_TRY(decodeLauncherContent(ctx, payloadPath, decodedPath, file));
  SORN_TRY(ctx->check());
  return platform::renameReplace(decodedPath, destination);
}

}  // namespace

Result<size_t> launcherContentReader::read(std::span<uint8_t> buf) {
  if (std::optional<Error> err = ctx_->err())
    return fail(std::move(*err));
  return inner_(buf);
}

Result<PayloadReceipt> receiveLauncherPayload(const ContextPtr& ctx, net::HttpClient& client,
                                              const std::string& endpoint,
                                              const std::string& payloadPath,
                                              const launcherFile& file,
                                              const TransferRetries& retries) {
  SORN_TRY(validateLauncherDownload(file));
  return PayloadTransfer(ctx, client, endpoint, payloadPath, file, retries).run();
}

Result<void> downloadLauncherFile(const ContextPtr& ctx, net::HttpClient& client,
                                  const std::string& endpoint, const std::string& destination,
                                  const launcherFile& file, const TransferRetries& retries) {
  SORN_TRY(validateLauncherDownload(file));
  std::string folder = platform::dirName(destination);
  SORN_TRY(platform::makeDirs(folder));
  SORN_ASSIGN(std::string tempDir, platform::makeTempDir(folder, ".launcher-content-"));

  Result<void> result = fetchAndPlace(ctx, client, endpoint, tempDir, destination, file, retries);
  if (Result<void> removed = platform::removeTree(tempDir); !removed) {
    Error err = Error::wrap("remove download temporaries", std::move(removed).error());
    if (result)
      return fail(std::move(err));
    return fail(Error::join(std::move(result).error(), std::move(err)));
  }
  return result;
}

Result<FileHash> hashLauncherContent(const ContextPtr& ctx, const std::string& payloadPath,
                                     int64_t limit) {
  SORN_ASSIGN(platform::File payload,
              platform::File::open(payloadPath, platform::File::Mode::Read));
  SORN_ASSIGN(ZstdReader decoder, ZstdReader::open(launcherContentReader(
                                      ctx, [&](std::span<uint8_t> b) { return payload.read(b); })));
  launcherContentReader decoded(ctx, [&](std::span<uint8_t> b) { return decoder.read(b); });
  crypto::Sha256 hash;
  SORN_ASSIGN(int64_t size, copyHashed([&](std::span<uint8_t> b) { return decoded.read(b); },
                                       [](std::span<const uint8_t>) -> Result<void> { return {}; },
                                       static_cast<uint64_t>(limit) + 1, hash));
  return FileHash{size, hash.finishHex()};
}

Result<void> decodeLauncherContent(const ContextPtr& ctx, const std::string& payloadPath,
                                   const std::string& outputPath, const launcherFile& file) {
  SORN_ASSIGN(platform::File payload,
              platform::File::open(payloadPath, platform::File::Mode::Read));
  SORN_ASSIGN(ZstdReader decoder, ZstdReader::open(launcherContentReader(
                                      ctx, [&](std::span<uint8_t> b) { return payload.read(b); })));
  SORN_ASSIGN(platform::File output,
              platform::File::open(outputPath, platform::File::Mode::CreateTruncate));
  launcherContentReader decoded(ctx, [&](std::span<uint8_t> b) { return decoder.read(b); });
  crypto::Sha256 hash;
  int64_t written = 0, writeBackFrom = 0;
  Result<int64_t> size = copyHashed([&](std::span<uint8_t> b) { return decoded.read(b); },
                                    [&](std::span<const uint8_t> b) -> Result<void> {
                                      SORN_TRY(output.writeAll(b));
                                      written += static_cast<int64_t>(b.size());
                                      writeBackBehind(output, writeBackFrom, written);
                                      return {};
                                    },
                                    static_cast<uint64_t>(file.Size) + 1, hash);
  Result<void> closed = output.close();
  if (!size)
    return fail(Error::wrap(fmt::format("decode {}", file.Path), std::move(size).error()));
  SORN_TRY(std::move(closed));
  if (*size != file.Size || hash.finishHex() != file.SHA256)
    return fail(fmt::format("decoded content sha256/size verification failed: {}", file.Path));
  return ctx->check();
}

}  // namespace sorn::release
