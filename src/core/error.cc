/*
 * Error's shared, immutable body: each Error points at one const Impl of text, cause and errno, so
 * copies share an identity and Is compares pointers along the cause chain. FromErrno turns a
 * system error number into a lowercase "op path: reason" text.
 */
#include "core/error.h"

#include <errno.h>
#include <string.h>

#include "core/text.h"

namespace morrow::core {

struct Error::Impl {
  std::string text;
  Error cause;
  int code = 0;  // errno, for operating-system errors
};

namespace {
// A function-local static lets Text return a reference on success without allocating.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::Sentinel(std::string text) {
  // Built just like New; a sentinel's identity is simply its own allocation.
  return Error(std::make_shared<const Impl>(Impl{std::move(text), Error(), 0}));
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), Error(), 0}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::move(cause), 0}));
}

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  // The system's message, with its first letter lowered, as error texts here
  // are lowercase clauses.
  char buf[256];
#ifdef _WIN32
  // The C runtime of Windows has only the bounds-checked form.
  if (strerror_s(buf, sizeof buf, code) != 0) buf[0] = '\0';
  std::string reason = LowerFirst(buf);
#else
  std::string reason = LowerFirst(strerror_r(code, buf, sizeof buf));
#endif
  std::string text;
  if (!op.empty()) {
    text.append(op);
    text.push_back(' ');
  }
  if (!path.empty()) text.append(path);
  // "open" and "/x" give "open /x: reason"; an op alone loses its trailing space, as in "rename
  // a.tmp: reason".
  if (!text.empty()) {
    if (text.back() == ' ') text.pop_back();
    text.append(": ");
  }
  text.append(reason);
  Error cause;
  // Wrapping these makes err.Is(ErrNotExist) true for a missing file.
  if (code == ENOENT) cause = ErrNotExist;
  if (code == EEXIST) cause = ErrExist;
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::move(cause), code}));
}

const std::string& Error::Text() const { return impl_ ? impl_->text : EmptyText(); }

Error Error::Cause() const { return impl_ ? impl_->cause : Error(); }

int Error::Code() const {
  // The first nonzero code from the outermost error, so an Errorf wrapping of a system error still
  // reports its errno.
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get()) {
    if (p->code) return p->code;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only success.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace morrow::core
