#include "net/http_client.h"

#include <curl/curl.h>

#include "net/url.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace sorn::net {
namespace {

using std::chrono::milliseconds;

// Body bytes held for a reader that is not keeping up; past this the transfer pauses. A reader
// that waits gets the bytes in its own buffer, so this only bridges its absences.
constexpr size_t kBodyBufferLimit = size_t{128} << 10;
// libcurl's receive buffer, the most one write callback brings: a few large socket reads
// instead of many of libcurl's default 16 KiB.
constexpr long kReceiveBufferSize = 128 * 1024;
// Idle multi handles kept for their open connections.
constexpr size_t kMaxIdleMultis = 8;
constexpr long kConnectionsPerMulti = 4;
constexpr milliseconds kConnectTimeout{30'000};
// Upper bound of one wait in the transfer loop; wake-ups normally come much sooner.
constexpr milliseconds kMaxPollWait{1'000};
constexpr char kUserAgent[] = "Sorn-MMO-Launcher";

Result<void> globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK)
    return fail(std::string("initialise libcurl: ") + curl_easy_strerror(rc));
  return {};
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool validHeaderName(std::string_view name) {
  if (name.empty())
    return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr)
      return false;
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return false;
  return true;
}

// A plain decimal count that fits; anything else (a sign, too many digits, a list) cannot be
// told apart from a lie about the body, so it reads as kMalformedContentLength.
int64_t declaredLength(std::string_view digits) {
  if (digits.empty())
    return HttpResponse::kMalformedContentLength;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10)
      return HttpResponse::kMalformedContentLength;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

milliseconds ceilMs(Clock::duration d) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(d));
}

// What every request of one client shares: DNS results and TLS sessions in a CURLSH, and
// idle multi handles, each keeping its own connections open for the next request.
// Connections are deliberately not put into the CURLSH: libcurl does not support a shared
// connection cache used by concurrent threads. A multi handle is only ever used by the one
// request that took it from the pool, so its connections need no locking.
class CurlShared {
 public:
  CurlShared() {
    (void)globalInit();  // get() reports a failure
    share_ = curl_share_init();
    if (share_ == nullptr)
      return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShared::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShared::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlShared() {
    for (CURLM* m : idle_)
      curl_multi_cleanup(m);
    if (share_ != nullptr)
      curl_share_cleanup(share_);
  }

  CurlShared(const CurlShared&) = delete;
  CurlShared& operator=(const CurlShared&) = delete;

  CURLSH* share() const { return share_; }

  // A multi handle for one request, owned by it until giveBack(); nullptr when out of memory.
  CURLM* take() {
    {
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m != nullptr)
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kConnectionsPerMulti);
    return m;
  }

  // The multi handle must have no easy handle left in it.
  void giveBack(CURLM* m) {
    {
      std::lock_guard lock(poolMu_);
      if (idle_.size() < kMaxIdleMultis) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShared*>(self)->locks_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShared*>(self)->locks_[slot(data)].unlock();
  }
  static size_t slot(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex poolMu_;
  std::vector<CURLM*> idle_;
};

struct Limits {
  std::optional<Clock::time_point> overallDeadline;
  milliseconds headerTimeout{0};
  milliseconds stallTimeout{0};
};

std::string durationText(milliseconds d) {
  if (d.count() % 1000 == 0)
    return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Failures of the connection itself, as opposed to refusals (certificates, protocols, URLs):
// the same request may well pass a moment later.
bool brokenConnection(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

enum class Phase { AwaitingHeaders, ReadingBody };

// One request and, once its headers are in, its response. Driven only on the thread that
// calls get() and then read(); the context's done-callback is the one entry from elsewhere,
// and it only wakes the multi handle.
class Exchange final : public HttpResponse {
 public:
  Exchange(std::shared_ptr<CurlShared> shared, ContextPtr ctx, std::string url, Limits limits)
      : shared_(std::move(shared)), ctx_(std::move(ctx)), url_(std::move(url)), limits_(limits) {
    errorText_[0] = '\0';
  }

  ~Exchange() override { release(); }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result<void> start(const Headers& headers, bool offerGzip);
  // Runs the transfer until the final response's headers have arrived.
  Result<void> awaitHeaders();
  // The absolute URL of the next hop when this response is a redirect that can be followed.
  std::optional<std::string> redirectTarget() const;

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  std::optional<std::string> header(std::string_view name) const override;
  int64_t contentLength() const override { return contentLength_; }
  bool uncompressed() const override { return uncompressed_; }
  const std::string& url() const override { return url_; }
  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<void> close() override {
    release();
    closed_ = true;
    return {};
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);

  Error failure(std::string_view reason, Errc code = Errc::Generic) const {
    return Error("Get \"" + url_ + "\": " + std::string(reason), code);
  }
  Error transportFailure() const;
  // The context's end and the overall time limit, which no arriving byte puts off.
  Result<void> checkEnd(Clock::time_point now) const;
  // The waits that arriving bytes end: for the headers, and a reader's for body bytes.
  Result<void> checkWaits(Phase phase, Clock::time_point now) const;
  template <class Ready>
  Result<void> pump(Phase phase, Ready ready);
  milliseconds waitBudget(Phase phase) const;
  void collectFinished();
  void noteRequestSent();
  void finishHeaders();
  void resumeIfRoom();
  void release();
  size_t buffered() const { return body_.size() - bodyHead_; }
  Clock::time_point stallDeadline() const {
    return std::max(lastArrival_, readSince_) + limits_.stallTimeout;
  }

  std::shared_ptr<CurlShared> shared_;
  ContextPtr ctx_;
  std::string url_;
  Limits limits_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* requestHeaders_ = nullptr;
  bool attached_ = false;
  Context::Registration wake_;
  char errorText_[CURL_ERROR_SIZE];
  bool offeredGzip_ = false;
  std::optional<Clock::time_point> requestSentAt_;

  // Response head, filled by onHeader.
  int status_ = 0;
  Headers headers_;
  bool inHead_ = false;
  bool headersDone_ = false;
  int64_t contentLength_ = -1;
  bool uncompressed_ = false;

  // Body bytes not yet read: body_[bodyHead_..].
  std::vector<uint8_t> body_;
  size_t bodyHead_ = 0;
  // The buffer of a reader waiting with nothing held for it: arriving bytes go straight into
  // it, and only what does not fit into body_. Set only while read() drives the transfer.
  std::span<uint8_t> reader_;
  size_t readerFilled_ = 0;
  bool paused_ = false;
  // A reader's wait for bytes stalls from the later of these two on.
  Clock::time_point lastArrival_{};
  Clock::time_point readSince_{};

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;
  std::optional<Error> readError_;  // sticky: a failed body stays failed
};

Result<void> Exchange::start(const Headers& headers, bool offerGzip) {
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name))
      return fail(failure("invalid header field name \"" + name + "\""));
    if (!validHeaderValue(value))
      return fail(failure("invalid header field value for \"" + name + "\""));
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(requestHeaders_, line.c_str());
    if (next == nullptr)
      return fail(failure("out of memory"));
    requestHeaders_ = next;
  }

  multi_ = shared_->take();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr)
    return fail(failure("out of memory"));

  offeredGzip_ = offerGzip;
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // Taking a request down leaves a running name lookup to finish on its own instead of waiting
  // for it, so a cancel also ends a request promptly while the name is being resolved (a libcurl
  // before 7.87 ignores this and waits).
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  if (curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_UNKNOWN_OPTION) {
    // A libcurl before 7.85 (Ubuntu 22.04 has 7.81) knows only the older bit mask.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  }
  // Pausing for back-pressure is most dependable on HTTP/1.1 in this libcurl generation.
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(kConnectTimeout.count()));
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, kUserAgent);
  if (offerGzip) {
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  // Proxies come from the environment, but loopback traffic never leaves this machine.
  if (auto parsed = parseUrl(url_); parsed && (equalsIgnoreCase(parsed->hostname, "localhost") ||
                                               isLoopbackLiteral(parsed->hostname)))
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
  if (shared_->share() != nullptr)
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share());
  if (requestHeaders_ != nullptr)
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, requestHeaders_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);

  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK)
    return fail(failure(curl_multi_strerror(mc)));
  attached_ = true;
  wake_ = ctx_->onDone([multi = multi_] { curl_multi_wakeup(multi); });
  return {};
}

Result<void> Exchange::awaitHeaders() {
  SORN_TRY(pump(Phase::AwaitingHeaders, [this] { return headersDone_; }));
  if (!headersDone_) {
    if (result_ != CURLE_OK)
      return fail(transportFailure());
    return fail(failure("server closed the connection without a response", Errc::Network));
  }
  finishHeaders();
  lastArrival_ = Clock::now();
  return {};
}

void Exchange::finishHeaders() {
  if (offeredGzip_) {
    auto encoding = header("Content-Encoding");
    if (encoding && !trimBlanks(*encoding).empty() &&
        !equalsIgnoreCase(trimBlanks(*encoding), "identity")) {
      // libcurl decodes the body; the head now describes bytes we never hand out.
      uncompressed_ = true;
      std::erase_if(headers_, [](const auto& h) {
        return equalsIgnoreCase(h.first, "Content-Encoding") ||
               equalsIgnoreCase(h.first, "Content-Length");
      });
    }
  }
  contentLength_ = -1;
  if (uncompressed_ || header("Transfer-Encoding"))
    return;
  if (auto declared = header("Content-Length"))
    contentLength_ = declaredLength(trimBlanks(*declared));
}

std::optional<std::string> Exchange::redirectTarget() const {
  if (!isRedirectStatus(status_) || easy_ == nullptr)
    return std::nullopt;
  char* next = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr)
    return std::nullopt;
  return std::string(next);
}

std::optional<std::string> Exchange::header(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (equalsIgnoreCase(key, name))
      return value;
  return std::nullopt;
}

Result<size_t> Exchange::read(std::span<uint8_t> buf) {
  if (closed_)
    return fail(Error("http: read on closed response body"));
  if (readError_)
    return fail(*readError_);
  if (buf.empty())
    return size_t{0};
  readSince_ = Clock::now();
  for (;;) {
    if (auto r = checkEnd(Clock::now()); !r) {
      readError_ = r.error();
      return fail(std::move(r).error());
    }
    if (buffered() > 0) {
      size_t n = std::min(buf.size(), buffered());
      std::memcpy(buf.data(), body_.data() + bodyHead_, n);
      bodyHead_ += n;
      if (bodyHead_ == body_.size()) {
        body_.clear();
        bodyHead_ = 0;
      }
      resumeIfRoom();
      return n;
    }
    if (finished_) {
      if (result_ == CURLE_OK)
        return size_t{0};
      readError_ = transportFailure();
      return fail(*readError_);
    }
    resumeIfRoom();
    if (buffered() > 0)
      continue;
    reader_ = buf;
    readerFilled_ = 0;
    auto r = pump(Phase::ReadingBody, [this] { return readerFilled_ > 0 || buffered() > 0; });
    const size_t direct = std::exchange(readerFilled_, 0);
    reader_ = {};
    if (!r) {
      readError_ = r.error();
      return fail(std::move(r).error());
    }
    if (direct > 0)
      return direct;
  }
}

Error Exchange::transportFailure() const {
  std::string_view reason = errorText_[0] != '\0' ? std::string_view(errorText_)
                                                  : std::string_view(curl_easy_strerror(result_));
  Errc code = result_ == CURLE_OPERATION_TIMEDOUT ? Errc::DeadlineExceeded
              : brokenConnection(result_)         ? Errc::Network
                                                  : Errc::Generic;
  return failure(reason, code);
}

Result<void> Exchange::checkEnd(Clock::time_point now) const {
  if (auto err = ctx_->err())
    return fail(Error::wrap("Get \"" + url_ + "\"", std::move(*err)));
  if (limits_.overallDeadline && now >= *limits_.overallDeadline)
    return fail(failure("overall time limit exceeded", Errc::DeadlineExceeded));
  return {};
}

Result<void> Exchange::checkWaits(Phase phase, Clock::time_point now) const {
  if (phase == Phase::AwaitingHeaders && requestSentAt_ &&
      now >= *requestSentAt_ + limits_.headerTimeout)
    return fail(failure("timeout awaiting response headers", Errc::DeadlineExceeded));
  if (phase == Phase::ReadingBody && limits_.stallTimeout.count() > 0 && now >= stallDeadline())
    return fail(
        failure("transfer stalled: no data received for " + durationText(limits_.stallTimeout),
                Errc::DeadlineExceeded));
  return {};
}

template <class Ready>
Result<void> Exchange::pump(Phase phase, Ready ready) {
  for (;;) {
    // The waits are judged as of before the transfer runs, and only when it brings nothing:
    // bytes that came in time count, however late this thread gets to them.
    const auto now = Clock::now();
    SORN_TRY(checkEnd(now));
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK)
      return fail(failure(curl_multi_strerror(mc)));
    collectFinished();
    if (phase == Phase::AwaitingHeaders)
      noteRequestSent();
    if (ready() || finished_)
      return {};
    SORN_TRY(checkWaits(phase, now));
    auto budget = waitBudget(phase);
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, int(budget.count()), nullptr);
        mc != CURLM_OK)
      return fail(failure(curl_multi_strerror(mc)));
  }
}

milliseconds Exchange::waitBudget(Phase phase) const {
  auto now = Clock::now();
  long curlMs = -1;
  curl_multi_timeout(multi_, &curlMs);
  milliseconds budget = curlMs < 0 ? kMaxPollWait : std::min(milliseconds(curlMs), kMaxPollWait);
  if (limits_.overallDeadline)
    budget = std::min(budget, ceilMs(*limits_.overallDeadline - now));
  if (phase == Phase::AwaitingHeaders && requestSentAt_)
    budget = std::min(budget, ceilMs(*requestSentAt_ + limits_.headerTimeout - now));
  if (phase == Phase::ReadingBody && limits_.stallTimeout.count() > 0)
    budget = std::min(budget, ceilMs(stallDeadline() - now));
  // The context's own deadline also wakes us through onDone; this only guards the timer.
  if (auto d = ctx_->deadline())
    budget = std::min(budget, ceilMs(*d - now));
  return budget;
}

void Exchange::collectFinished() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
}

// The header limit runs from the moment the request went out, not while connecting.
void Exchange::noteRequestSent() {
  if (requestSentAt_ || limits_.headerTimeout.count() <= 0)
    return;
  long sent = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0)
    requestSentAt_ = Clock::now();
}

void Exchange::resumeIfRoom() {
  if (!paused_ || easy_ == nullptr || buffered() > kBodyBufferLimit / 2)
    return;
  paused_ = false;
  // May deliver the held-back chunk through onWrite right here.
  if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK && !readError_)
    readError_ = failure(curl_easy_strerror(rc));
}

void Exchange::release() {
  wake_.reset();  // before the multi handle can serve another request
  if (easy_ != nullptr) {
    if (attached_)
      curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    attached_ = false;
  }
  if (multi_ != nullptr) {
    shared_->giveBack(multi_);
    multi_ = nullptr;
  }
  if (requestHeaders_ != nullptr) {
    curl_slist_free_all(requestHeaders_);
    requestHeaders_ = nullptr;
  }
  body_.clear();
  body_.shrink_to_fit();
  bodyHead_ = 0;
}

size_t Exchange::onHeader(char* data, size_t size, size_t count, void* raw) {
  auto* self = static_cast<Exchange*>(raw);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new response head: an interim 1xx is replaced by what follows it.
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
          break;
        status = status * 10 + (line[i] - '0');
      }
    }
    self->status_ = status;
    self->headers_.clear();
    self->inHead_ = true;
    return len;
  }
  if (!self->inHead_)
    return len;  // trailers after a chunked body
  if (line.empty()) {
    self->inHead_ = false;
    if (self->status_ >= 200)
      self->headersDone_ = true;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
    auto& value = self->headers_.back().second;
    value += ' ';
    value += trimBlanks(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return len;
  self->headers_.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                              std::string(trimBlanks(line.substr(colon + 1))));
  return len;
}

size_t Exchange::onWrite(char* data, size_t size, size_t count, void* raw) {
  auto* self = static_cast<Exchange*>(raw);
  const size_t total = size * count;
  size_t len = total;
  if (self->buffered() > 0 && self->buffered() + len > kBodyBufferLimit) {
    // libcurl hands the same bytes over again once resumed.
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->lastArrival_ = Clock::now();
  // Straight into a waiting reader's buffer: one copy fewer than through body_.
  if (const size_t direct = std::min(len, self->reader_.size() - self->readerFilled_); direct > 0) {
    std::memcpy(self->reader_.data() + self->readerFilled_, data, direct);
    self->readerFilled_ += direct;
    data += direct;
    len -= direct;
    if (len == 0)
      return total;
  }
  auto& body = self->body_;
  // Compacting only once the consumed part outweighs the rest keeps copies linear.
  if (self->bodyHead_ > 0 && self->bodyHead_ >= self->buffered()) {
    body.erase(body.begin(), body.begin() + std::ptrdiff_t(self->bodyHead_));
    self->bodyHead_ = 0;
  }
  if (body.size() + len > body.capacity()) {
    // Grow as usual, but never past the limit plus one write: doubling a full buffer would
    // double what a lagging reader costs.
    size_t cap = std::min(std::max(body.capacity() * 2, size_t{64} * 1024),
                          kBodyBufferLimit + size_t{kReceiveBufferSize});
    body.reserve(std::max(cap, body.size() + len));
  }
  body.insert(body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len);
  return total;
}

}  // namespace

struct HttpClient::Shared : CurlShared {};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::get(const ContextPtr& ctx, const std::string& url,
                                                      const Headers& headers) {
  if (auto r = globalInit(); !r)
    return fail(Error::wrap("Get \"" + url + "\"", std::move(r).error()));
  ContextPtr context = ctx ? ctx : Context::background();

  Limits limits;
  if (options_.timeout.count() > 0)
    limits.overallDeadline = Clock::now() + options_.timeout;
  limits.headerTimeout = options_.responseHeaderTimeout;
  limits.stallTimeout = options_.stallTimeout;
  // A caller that names its own encoding gets the body exactly as sent.
  bool callerChoseEncoding = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return equalsIgnoreCase(h.first, "Accept-Encoding");
  });
  bool offerGzip = !options_.disableCompression && !callerChoseEncoding;

  std::shared_ptr<CurlShared> shared = shared_;
  std::vector<std::string> via;
  std::string current = url;
  for (;;) {
    via.push_back(current);
    auto exchange = std::make_unique<Exchange>(shared, context, current, limits);
    SORN_TRY(exchange->start(headers, offerGzip));
    SORN_TRY(exchange->awaitHeaders());
    std::optional<std::string> next = exchange->redirectTarget();
    if (!next)
      return std::unique_ptr<HttpResponse>(std::move(exchange));
    exchange.reset();
    Result<void> allowed = options_.redirectPolicy ? options_.redirectPolicy(*next, via)
                                                   : defaultRedirectPolicy(*next, via);
    if (!allowed)
      return fail(Error::wrap("Get \"" + *next + "\"", std::move(allowed).error()));
    current = std::move(*next);
  }
}

std::optional<milliseconds> retryAfterDelay(std::string_view value,
                                            std::chrono::system_clock::time_point now) {
  value = trimBlanks(value);
  auto digits = [](std::string_view t) -> std::optional<int64_t> {
    if (t.empty() || t.size() > 9)
      return std::nullopt;
    int64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9')
        return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  if (auto seconds = digits(value))
    return milliseconds(*seconds * 1000);
  // The one date form senders must use: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT" ||
      value[7] != ' ' || value[11] != ' ' || value[16] != ' ' || value[19] != ':' ||
      value[22] != ':')
    return std::nullopt;
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t month = kMonths.find(value.substr(8, 3));
  auto day = digits(value.substr(5, 2)), year = digits(value.substr(12, 4));
  auto hour = digits(value.substr(17, 2)), minute = digits(value.substr(20, 2)),
       second = digits(value.substr(23, 2));
  if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute ||
      !second || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(int(*year)),
                                         std::chrono::month(unsigned(month / 3 + 1)),
                                         std::chrono::day(unsigned(*day))};
  if (!date.ok())
    return std::nullopt;
  // Counted in milliseconds: the clock's nanoseconds reach only the years 1678 to 2262, and a
  // date's four digits go beyond them both ways.
  const std::chrono::sys_time<milliseconds> at =
      std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
      std::chrono::seconds(*second);
  return std::max(milliseconds(0), at - std::chrono::floor<milliseconds>(now));
}

Result<BodyRead> readBody(HttpResponse& response, size_t limit, size_t padding) {
  return readAll([&](std::span<uint8_t> buf) { return response.read(buf); }, limit,
                 response.contentLength(), padding);
}

}  // namespace sorn::net
