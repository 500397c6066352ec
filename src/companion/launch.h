// Starting the game client process and waiting for it.
//
// A launch plan says how the client runs on this system: which program,
// with which arguments, in which working folder and with which additions
// to the environment. On Windows the client's executable runs directly. On
// Linux the client is still the Windows program, so the plan follows the
// launch settings the way Steam, Heroic or Lutris would:
//
//   Runner ""        a native program (ELF, or "#!" script) runs directly;
//                    a Steam game runs through Steam's newest Proton (or
//                    ProtonPath) in the game's Steam prefix; otherwise
//                    umu-run, else wine, found on PATH
//   Runner "proton"  <proton>/proton waitforexitandrun <exe> <args>
//   Runner "umu"     umu-run <exe> <args>
//   Runner "wine"    wine <exe> <args>
//
// LaunchOptions then work as Steam's do: leading NAME=value words add to
// the environment, "%command%" marks where the command goes among the other
// words ("gamemoderun %command%"), and without it the words are appended to
// the client's arguments. The client's own arguments (the tether port
// first) stay in place whatever the options say.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "companion/config.h"
#include "core/error.h"
#include "platform/process.h"

namespace morrow::companion {

// The planning error of an automatic launch of a Windows client that
// nothing on this machine can run.
inline constexpr std::string_view errNoRunnerText =
    "no Wine, Proton or umu-launcher was found; choose how to start the game in Settings";

struct LaunchPlan {
  std::string program = {};            // the file run
  std::vector<std::string> args = {};  // its arguments, without the program
  std::string dir = {};                // the working folder
  std::vector<std::string> env = {};   // "NAME=value" entries laid over the companion's environment
  std::string via = {};  // how it runs, in words: "the client directly", "Proton 9.0 (Steam)"
  // Folders made (owner-only) before the program starts: the companion's
  // own Wine prefix the first time it is used.
  std::vector<std::string> folders = {};

  // The program, then the arguments.
  std::vector<std::string> command() const;
};

// The plan for the client executable `exe` (a relative path is made
// absolute: the client runs in its own folder) with its arguments `args`, from cfg's Runner, ProtonPath, WinePrefix and
// LaunchOptions. It looks at the disk (the executable's first bytes, Steam's
// folders, PATH) but changes nothing. Fails with errNoRunnerText, "unknown
// runner <runner>", splitCommandLine's error, or a sentence that names the
// missing tool or folder and what to do about it.
core::Result<LaunchPlan> planLaunch(const ConfigRecord& cfg, const std::string& exe,
                                    std::vector<std::string> args);

// The started client.
using Process = platform::Process;

// Makes the plan's folders, then starts its program with exactly its
// arguments, in its folder, with the companion's environment (plus the
// plan's entries) and the standard streams inherited (no other
// descriptor). The error is the system's, as "exec <program>: <reason>" (or
// the folder's "mkdir <folder>: <reason>").
core::Result<std::unique_ptr<Process>> startPlan(const LaunchPlan& plan);

}  // namespace morrow::companion
