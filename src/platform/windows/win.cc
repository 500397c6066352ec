/*
 * Converts text between UTF-8 and UTF-16 with the Win32 conversion calls and turns Windows error
 * codes into this program's errors. winError first asks errnoOf for a C library counterpart and
 * hands any match to core::Error::FromErrno. Otherwise it builds the text from the system's own
 * message, prefixed by the operation and path.
 */
#include "platform/windows/win.h"

#include <errno.h>

#include "core/text.h"

namespace morrow::platform {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // The first call, with a null buffer and size 0, only measures the result in UTF-16 units; the
  // second fills a string of exactly that length.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // Same two-pass scheme as widen: measure the UTF-8 byte count first, then convert into a buffer
  // of that size.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                      0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string hresultText(HRESULT hr) {
  // The cast to unsigned prints a negative HRESULT as eight hex digits, e.g. E_FAIL as 0x80004005.
  return fmt::format("Windows error 0x{:08X}", static_cast<uint32_t>(hr));
}

int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      // 0 makes winError fall back to the system's message text.
      return 0;
  }
}

core::Error winError(DWORD code, std::string_view op, std::string_view path) {
  if (int e = errnoOf(code)) return core::Error::FromErrno(e, op, path);
  wchar_t* msg = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&msg), 0,
      nullptr);
  // n is the character count FormatMessageW wrote; 0 means no message was found.
  std::string reason = n ? narrow(std::wstring_view(msg, n)) : "";
  if (msg) ::LocalFree(msg);
  // Strips the trailing line break, spaces and full stop of system messages, e.g. a message ending
  // in ".\r\n" loses all three.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = fmt::format("windows error {}", code);
  // With op "open" and path "a.txt" the text reads "open a.txt: <reason>"; with both empty it is
  // the reason alone.
  std::string text(op);
  if (!path.empty()) {
    if (!text.empty()) text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  return core::Error::New(text + core::LowerFirst(reason));
}

}  // namespace morrow::platform
