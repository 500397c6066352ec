// Windows data protection: the current user's key on this machine seals the
// bytes, bound to the entropy text; no dialog is ever shown.
#include <windows.h>
#include <dpapi.h>

#include "platform/platform.h"

namespace morrow::platform {
namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes the system's output buffer (freed here) as bytes.
std::string take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

}  // namespace

Result<std::string> protect(std::string_view plain, std::string_view entropy) {
  if (plain.size() > MAXDWORD || entropy.size() > MAXDWORD) return core::Fail(errDPAPI);
  DATA_BLOB in = blobOf(plain), ent = blobOf(entropy), out{};
  if (!::CryptProtectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return core::Fail(errDPAPI);
  }
  return take(out);
}

Result<std::string> unprotect(std::string_view sealed, std::string_view entropy) {
  if (sealed.size() > MAXDWORD || entropy.size() > MAXDWORD) return core::Fail(errDPAPI);
  DATA_BLOB in = blobOf(sealed), ent = blobOf(entropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return core::Fail(errDPAPI);
  }
  return take(out);
}

}  // namespace morrow::platform
