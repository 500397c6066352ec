// What every Windows unit of the platform layer shares: UTF-8 and UTF-16
// conversions, Windows error codes turned into this program's errors, and
// an owned handle.
//
// Paths and texts are UTF-8 above the seam; every W function here takes
// UTF-16, so each call converts at the boundary.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace morrow::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// A Windows error code as "<op> <path>: <reason>", worded as on Linux where
// the code has a C library counterpart (a missing file reads "no such file
// or directory" and wraps core::ErrNotExist; an existing one wraps
// core::ErrExist), else in the system's own message, lowercase and without
// its final full stop.
core::Error winError(DWORD code, std::string_view op = {}, std::string_view path = {});

// A COM result as "Windows error 0x80004005".
std::string hresultText(HRESULT hr);

// The C library's errno for a Windows error code, 0 when it has none.
int errnoOf(DWORD code);

// An owned kernel handle: closed when its owner goes, moved but never
// copied. Both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace morrow::platform
