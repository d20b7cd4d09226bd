#pragma once
// Errors are values: a full text plus the causes it wraps, so a wrapped cancellation is still
// recognisable as one. No exception crosses a module boundary.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorn {

// Kinds that callers test for through any number of wraps. Generic is "just a text".
enum class Errc {
  Generic,
  Canceled,          // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed (also HTTP time limits)
  Network,           // a connection failed or broke (refused, reset, closed early): may pass
  NotFound,          // a file or folder does not exist (ENOENT)
  AlreadyExists,     // EEXIST
  NotADirectory,     // ENOTDIR
  IsADirectory,      // EISDIR
  PermissionDenied,  // EACCES, EPERM
  Link,              // a link (on Windows also a junction) where the caller accepts none
  TooLarge,          // more bytes than the caller accepts
  System,            // any other operating-system error; see sysErrno()
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, Errc code = Errc::Generic, int sysErrno = 0)
      : text_(std::move(text)), code_(code), errno_(sysErrno) {}

  // An error whose text is `text` and which keeps `cause` reachable for is().
  static Error withCause(std::string text, Error cause);
  // "prefix: <cause text>", the usual way to add context.
  static Error wrap(std::string_view prefix, Error cause);
  // Two errors as one: texts separated by a line break; both stay reachable.
  static Error join(Error first, Error second);
  // The error for an operating-system failure: "<op> <path>: <strerror>", kind from errno.
  static Error fromErrno(int err, std::string_view op, std::string_view path = {});

  const std::string& text() const { return text_; }
  Errc code() const { return code_; }
  int sysErrno() const { return errno_; }
  const std::vector<Error>& causes() const { return causes_; }

  // True when this error or any error it wraps has kind `c`.
  bool is(Errc c) const;
  // Cancellation or deadline, the two ways a context ends.
  bool isContextEnd() const { return is(Errc::Canceled) || is(Errc::DeadlineExceeded); }
  // The errno of the first system error in the chain, or 0.
  int findErrno() const;

 private:
  std::string text_;
  Errc code_ = Errc::Generic;
  int errno_ = 0;
  std::vector<Error> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A problem that does not stop the launcher: one line on standard error, a fixed prefix and
// the error's text ("launcher aspect ratio: ...").
void printDiagnostic(std::string_view prefix, const Error& err);

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace sorn

#define SORN_CONCAT_INNER(a, b) a##b
#define SORN_CONCAT(a, b) SORN_CONCAT_INNER(a, b)

// Returns the error of a Result<...> expression from the enclosing function.
#define SORN_TRY(expr)                                                        \
  do {                                                                        \
    if (auto sorn_try_r = (expr); !sorn_try_r)                                \
      return ::std::unexpected<::sorn::Error>(std::move(sorn_try_r).error()); \
  } while (0)

// `SORN_ASSIGN(auto x, f());` declares x from f()'s value or returns f()'s error.
#define SORN_ASSIGN(decl, expr) SORN_ASSIGN_IMPL(SORN_CONCAT(sorn_assign_r, __LINE__), decl, expr)
#define SORN_ASSIGN_IMPL(tmp, decl, expr)                            \
  auto tmp = (expr);                                                 \
  if (!tmp)                                                          \
    return ::std::unexpected<::sorn::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)
