#include "base/error.h"

#include "base/errno_text.h"

#include <string.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sorn {

Error Error::withCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.causes_.push_back(std::move(cause));
  return e;
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return withCause(std::move(text), std::move(cause));
}

Error Error::join(Error first, Error second) {
  Error e(first.text() + "\n" + second.text());
  e.causes_.push_back(std::move(first));
  e.causes_.push_back(std::move(second));
  return e;
}

static Errc kindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return Errc::NotFound;
    case EEXIST:
      return Errc::AlreadyExists;
    case ENOTDIR:
      return Errc::NotADirectory;
    case EISDIR:
      return Errc::IsADirectory;
    case EACCES:
    case EPERM:
      return Errc::PermissionDenied;
    default:
      return Errc::System;
  }
}

void printDiagnostic(std::string_view prefix, const Error& err) {
  std::fprintf(stderr, "%.*s%s\n", int(prefix.size()), prefix.data(), err.text().c_str());
}

Error Error::fromErrno(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  std::string reason = errnoText(err);
  // Platform texts read like the rest of our internal errors: lower-case first letter.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  text += reason;
  return Error(std::move(text), kindOfErrno(err), err);
}

bool Error::is(Errc c) const {
  if (code_ == c)
    return true;
  for (const Error& cause : causes_)
    if (cause.is(c))
      return true;
  return false;
}

int Error::findErrno() const {
  if (errno_ != 0)
    return errno_;
  for (const Error& cause : causes_)
    if (int e = cause.findErrno())
      return e;
  return 0;
}

}  // namespace sorn
