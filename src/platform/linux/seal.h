// The Linux stand-in for Windows data protection, with its key files
// exposed so tests can point it at their own.
//
// A sealed value is a 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag. The key is HKDF-SHA256 of a 32-byte per-user secret (salt:
// the machine id), so a copy of the secret alone opens nothing on another
// machine; the caller's entropy text is the associated data.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::platform {

struct SealKeyFiles {
  // The per-user secret, made on first seal (0600, folder 0700) and made
  // anew by a seal that finds it of the wrong size. Empty: none can be kept
  // (every seal and open fails).
  std::string secret;
  std::string machineId;  // the machine's id text
};

// $XDG_DATA_HOME/MorrowCompanion/seal.key, else
// <home>/.local/share/MorrowCompanion/seal.key, where the home is $HOME or
// else the password database's entry for this user; variables that do not
// hold an absolute path are ignored, and with no home the secret is empty.
// The machine id: /etc/machine-id.
SealKeyFiles defaultSealKeyFiles();

// protect and unprotect with explicit key files. Every failure is errDPAPI.
core::Result<std::string> sealWith(const SealKeyFiles& files, std::string_view plain,
                                   std::string_view entropy);
core::Result<std::string> openWith(const SealKeyFiles& files, std::string_view sealed,
                                   std::string_view entropy);

}  // namespace morrow::platform
