#pragma once
// HTTP GET on libcurl's multi interface, driven on the caller's thread and bound to a
// Context: ending the context wakes the transfer at once (curl_multi_wakeup).
// One HttpClient may be used by several threads at once; connections, DNS results and TLS
// sessions are shared among its requests. Proxy settings come from the environment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/read_all.h"

namespace sorn::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Decides whether to follow a redirect to `nextUrl`; `via` holds the URLs of the requests
// made so far (the first request first). An error refuses the redirect and ends the request
// with that error.
using RedirectPolicy =
    std::function<Result<void>(const std::string& nextUrl, const std::vector<std::string>& via)>;

// Refuses once 10 requests have been made: "stopped after 10 redirects".
Result<void> defaultRedirectPolicy(const std::string& nextUrl, const std::vector<std::string>& via);
// At most 10 requests, and only to the origin of the first (sameHTTPOrigin).
Result<void> sameOriginRedirectPolicy(const std::string& nextUrl,
                                      const std::vector<std::string>& via);
// The same rule, refusing with the caller's own texts.
struct RedirectRefusals {
  std::string tooMany;        // 10 requests already made
  std::string changedOrigin;  // the next URL is not of the first one's origin
};
RedirectPolicy makeSameOriginRedirectPolicy(RedirectRefusals refusals);

struct HttpClientOptions {
  // Whole exchange: connecting, redirects, headers and reading the body. Zero: none.
  std::chrono::milliseconds timeout{0};
  // From sending a request until its response headers arrive. Zero: none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // How long a reader waiting for body bytes may go without one arriving: past it the read
  // fails with "transfer stalled: no data received for <n>" (Errc::DeadlineExceeded). Only
  // waiting counts, never the time a reader spends elsewhere. Zero: none.
  std::chrono::milliseconds stallTimeout{0};
  RedirectPolicy redirectPolicy;  // empty: defaultRedirectPolicy
  // Off: the client offers gzip and undoes it before the body is read.
  bool disableCompression = false;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;  // closes the body
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // The first header of that name (case-insensitive), or nullopt.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // A declared length that is not a plain decimal count within 64 bits ("+5", "-5", "0x5",
  // "5, 5", twenty digits): larger than any body and any limit, so it differs from every
  // expected size. (libcurl itself refuses a negative one or one without digits: the request
  // fails.)
  static constexpr int64_t kMalformedContentLength = INT64_MAX;
  // The declared Content-Length of the body as received, -1 when none (chunked) or when
  // the client undid a compression, kMalformedContentLength when it cannot be read.
  virtual int64_t contentLength() const = 0;
  // True when the client undid a gzip content encoding.
  virtual bool uncompressed() const = 0;
  virtual const std::string& url() const = 0;  // after redirects
  // Up to buf.size() body bytes; 0 at the end. Blocks on the caller's thread; the server is
  // held back (back-pressure) while nobody reads. Errors: transport (a broken connection is
  // Errc::Network), time limit or stall (Errc::DeadlineExceeded), or the context's end
  // (recognisable through Error::is).
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Closes early; later reads fail.
  virtual Result<void> close() = 0;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET and waits for the final response's headers (after redirects). Any status is
  // a response; only transport failures, limits, refused redirects and the context's end are
  // errors, with the text: Get "<url>": <reason>. A connection that could not be made or broke
  // (refused, reset, closed before a response) is Errc::Network.
  Result<std::unique_ptr<HttpResponse>> get(const ContextPtr& ctx, const std::string& url,
                                            const Headers& headers = {});

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  HttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// The wait a Retry-After value asks for: delta-seconds, or an HTTP date taken relative to
// `now` (a date already past asks for none). nullopt when the value is neither.
std::optional<std::chrono::milliseconds> retryAfterDelay(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// Reads the body to its end, at most `limit` bytes; more is reported via `exceeded`. The body
// is read once into one buffer sized from the declared length, with at least `padding` bytes
// of capacity past its end (for a parser that reads past the end; see readAll).
using BodyRead = ReadAll;
Result<BodyRead> readBody(HttpResponse& response, size_t limit, size_t padding = 0);

}  // namespace sorn::net
