// The one door to the operating system.
//
// Everything the companion needs of the system that differs between Windows
// and other systems is declared here and in the headers beside it (file.h,
// file_lock.h, process.h, udp_socket.h); linux/ implements them for Linux
// and windows/ for Windows. Code above this seam is
// portable and makes no system call of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// The value of the environment variable `name`; nullopt when it is not set
// (an empty value is set).
std::optional<std::string> environmentValue(std::string_view name);

// The player's home folder: Windows the profile folder (%USERPROFILE%); Linux $HOME when it
// holds an absolute path, else the password database's entry for this
// user. Empty when none can be found.
std::string homeDir();

// The base of per-user data kept on this machine: Windows %LocalAppData%;
// Linux $XDG_DATA_HOME when it holds an absolute path (the XDG rules ignore
// a relative one), else <home>/.local/share. Empty without a home.
std::string dataBase();

// Data protection: seals bytes for the current user on this machine, bound to
// `entropy`; unprotect opens only what protect sealed with the same entropy
// for the same user on the same machine. Both fail with errDPAPI.
inline const Error errDPAPI = Error::Sentinel("windows data protection failed");
Result<std::string> protect(std::string_view plain, std::string_view entropy);
Result<std::string> unprotect(std::string_view sealed, std::string_view entropy);

// A per-log-on-session named exclusive object (Windows: a named mutex;
// Linux: flock on "<name>.lock" in $XDG_RUNTIME_DIR, else in `fallbackDir`,
// where <name> is the part after the last backslash). createInstanceMutex
// answers one that holds the object, one that does not (another process has
// it), or an error. The system frees the object when the holder ends.
class InstanceMutex {
 public:
  InstanceMutex();
  ~InstanceMutex();
  InstanceMutex(InstanceMutex&& o) noexcept;
  InstanceMutex& operator=(InstanceMutex&& o) noexcept;
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;

  bool Held() const;
  // Gives the object up (if held); the mutex then holds nothing.
  void Close();

 private:
  friend Result<InstanceMutex> createInstanceMutex(std::string_view name,
                                                   std::string_view fallbackDir);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `fallbackDir`: the companion passes its configuration folder.
Result<InstanceMutex> createInstanceMutex(std::string_view name, std::string_view fallbackDir);

// Takes over the requests to end the process from outside (Linux: SIGINT
// and SIGTERM): from now on they no longer end it at once but call `quit`,
// on a thread of its own, for every request that arrives. Call once, first
// thing in the program, before any other thread exists: on Linux the
// signals are blocked in the calling thread, and so in every thread made
// after it, and taken by sigwait (a child process gets them unblocked).
void watchQuitSignals(std::function<void()> quit);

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

// Writes text to standard error, whole and in order, without ever making
// the caller wait for the reader at the other end: the text is queued and
// written by a thread of its own. Text is dropped when 1 MiB already waits
// (a reader that stopped reading), and all of it once standard error has
// failed for good (a pipe whose reader closed it). A log line or an error
// box's text is never worth failing or waiting for. What waits when the
// process ends normally gets at most a second to be written.
void writeStderr(std::string_view text);

// Waits until what writeStderr queued has been written, for at most
// `timeout`; true when it all was.
bool flushStderr(std::chrono::milliseconds timeout);

// Makes writing to a pipe or socket whose reader has gone fail with an
// error instead of ending the process (Linux: SIGPIPE ignored; a started
// program still gets the default). Called first thing at start.
void ignoreBrokenPipes();

// The computer's name as the system reports it; "" when it cannot tell.
std::string hostName();

}  // namespace morrow::platform
