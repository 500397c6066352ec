// Errors as values.
//
// An Error is empty on success; otherwise it carries a text, an optional
// cause and an identity. Layers put their context in front of a cause with
// Errorf, whose text embeds the cause's text and keeps the cause, so that
// err.Is(errBusy) still finds a fixed error value through any number of
// wrappings.
//
//   inline const Error errBusy = Error::Sentinel("close Orunreach first");
//   if (auto err = save()) return Errorf("the settings: {}", err);
//   if (err.Is(errBusy)) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/expected.h"

namespace morrow::core {

// [[nodiscard]]: an error is handled or, where it truly does not matter,
// dropped on purpose with (void).
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A fixed error value with an identity of its own (compare with Is).
  static Error Sentinel(std::string text);
  // A plain error with no cause.
  static Error New(std::string text);
  // An error whose text is `text` (usually embedding cause.Text()) and whose
  // cause is `cause`.
  static Error Wrap(std::string text, Error cause);
  // An operating-system error: "<op> <path>: <reason>" in the lowercase
  // wording of the system's message (e.g. "open /x: no such file or
  // directory"); `op` and `path` may be empty. ENOENT errors wrap
  // ErrNotExist, EEXIST ones ErrExist.
  static Error FromErrno(int code, std::string_view op = {},
                         std::string_view path = {});

  explicit operator bool() const { return impl_ != nullptr; }

  // The full text ("" on success).
  const std::string& Text() const;
  // The wrapped cause (an empty Error when there is none).
  Error Cause() const;
  // The errno value of an operating-system error anywhere in the chain, else 0.
  int Code() const;
  // True when this error or any cause in its chain is `target` (same
  // identity). Is(Error()) is true only for success.
  bool Is(const Error& target) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline unexpected<Error> Fail(Error err) {
  return unexpected<Error>(std::move(err));
}

// Fixed values that file operations wrap (see Error::FromErrno).
inline const Error ErrNotExist = Error::Sentinel("file does not exist");
inline const Error ErrExist = Error::Sentinel("file already exists");

namespace internal {
inline void FirstError(Error&) {}
template <class A, class... Rest>
void FirstError(Error& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (!out && a) {
      out = a;
      return;
    }
  }
  FirstError(out, rest...);
}
}  // namespace internal

// Formats an error text with fmt. The first non-empty Error argument becomes
// the cause (Go's %w): Errorf("the content lock: {}", err).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  Error cause;
  internal::FirstError(cause, args...);
  std::string text = fmt::format(f, std::forward<A>(args)...);
  if (cause) return Error::Wrap(std::move(text), std::move(cause));
  return Error::New(std::move(text));
}

}  // namespace morrow::core

// An Error formats as its text.
template <>
struct fmt::formatter<morrow::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morrow::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
