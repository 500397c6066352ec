// The one door to the operating system.
//
// Everything the companion needs of the system that differs between Windows
// and other systems is declared here; linux/ implements it for Linux (and a
// windows/ sibling will for Windows). Code above this seam is portable.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace morrow::platform {

using core::Error;
using core::Result;

// "windows" or "linux": reported to the page and used to pick a companion
// release from the manifest.
std::string_view platformName();

// The base of the configuration folder: Windows %AppData%; Linux
// $XDG_CONFIG_HOME, else $HOME/.config. Empty when none is set (the caller
// then uses the current directory).
std::string configBase();

// Data protection: seals bytes for the current user on this machine, bound to
// `entropy`; unprotect opens only what protect sealed with the same entropy
// for the same user on the same machine. Both fail with errDPAPI.
inline const Error errDPAPI = Error::Sentinel("windows data protection failed");
Result<std::string> protect(std::string_view plain, std::string_view entropy);
Result<std::string> unprotect(std::string_view sealed, std::string_view entropy);

// Byte-range lock on an open file's first byte, exclusive and non-blocking.
// Two opens of one file exclude each other even within one process; the
// system frees the lock when the holder ends. `fd` is an open read-write file.
// Returns true when the lock is now held, false when another holds it.
Result<bool> tryLockFile(int fd);
void unlockFile(int fd);

// A per-log-on-session named exclusive object (Windows: a named mutex;
// Linux: flock on "<name>.lock" in $XDG_RUNTIME_DIR, else in `fallbackDir`,
// where <name> is the part after the last backslash). createInstanceMutex
// answers one that holds the object, one that does not (another process has
// it), or an error. The system frees the object when the holder ends.
class InstanceMutex {
 public:
  InstanceMutex() = default;
  ~InstanceMutex() { Close(); }
  InstanceMutex(InstanceMutex&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  InstanceMutex& operator=(InstanceMutex&& o) noexcept;
  bool Held() const { return handle_ >= 0; }
  void Close();

 private:
  friend Result<InstanceMutex> createInstanceMutex(std::string_view name,
                                                   std::string_view fallbackDir);
  int handle_ = -1;
};
// `fallbackDir`: the companion passes its configuration folder.
Result<InstanceMutex> createInstanceMutex(std::string_view name, std::string_view fallbackDir);

// Shows a modal error box titled `title` (Linux: zenity or kdialog when a
// display is set and the tool exists) and always writes the text to standard
// error. Returns when the player closes it.
void showMessageBox(std::string_view title, std::string_view text);

// Opens a link with the system's handler (Linux: xdg-open, run directly, not
// waited for). The caller checks the scheme.
Error openLink(std::string_view link);

// True when the process has a standard error stream (a status query on it
// succeeds).
bool hasStderr();

}  // namespace morrow::platform
