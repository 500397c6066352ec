// Starting other programs: the game client and the small helpers (the
// link opener, the error box's dialog tool), all through one spawner.
//
// A child gets exactly its arguments (no shell sees them), the standard
// streams and no other descriptor or handle of the companion's, default
// signal handling, and the companion's environment with the entries asked
// for laid over it.
//
//   auto p = Process::Start({"xdg-open", link}, {.noInput = true});
//   if (!p) return p.error();
//   (*p)->Detach();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morrow::platform {

// The program a bare name (no "/") stands for, looked up the way Start looks
// it up: the first folder of PATH that holds an executable file of that
// name. Empty when there is none (or the name holds a "/").
std::string findOnPath(std::string_view name);

class Process {
 public:
  // Every field may be left out of a designated initializer:
  // Process::Start(argv, {.noInput = true}).
  struct Options {
    // The working folder; empty keeps the companion's.
    std::string dir = {};
    // "NAME=value" entries that replace or add to the companion's
    // environment.
    std::vector<std::string> env = {};
    // Standard input from the null device rather than the companion's.
    bool noInput = false;
  };

  // Starts argv[0] with the arguments argv[1...]. A program name without a
  // "/" is looked up on PATH; a path is run as it is (relative to `dir`, so
  // pass an absolute one). The error is the system's reason alone
  // ("no such file or directory", wrapping core::ErrNotExist): the caller
  // names the program in its own words.
  static core::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                      const Options& options);

  // Waits for the process to end if it was neither waited for nor
  // detached.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The system's process id, for the log.
  int64_t pid() const;

  // Waits for the process to end (once; later calls return the same). None
  // for exit code 0, else "exit status N" or "signal: <name>" (the signal's
  // description in lowercase, "signal: killed").
  core::Error Wait();

  // Lets the process run on unwatched: it is reaped in the background when
  // it ends, so it leaves nothing behind. Wait must not be called after.
  void Detach();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morrow::platform
