// Starting the game client process and waiting for it.
//
// A launch plan says how the client runs on this system: which program,
// with which arguments, in which working folder and with which additions
// to the environment. On this system the client's executable runs directly;
// the runner settings (Runner, ProtonPath, WinePrefix, LaunchOptions) are
// stored for a later plan that honours them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "companion/config.h"
#include "core/error.h"
#include "platform/process.h"

namespace morrow::companion {

struct LaunchPlan {
  std::string program;            // the file run
  std::vector<std::string> args;  // its arguments, without the program
  std::string dir;                // the working folder
  std::vector<std::string> env;   // "NAME=value" entries laid over the companion's environment
  std::string via;                // how it runs, for the log ("directly")

  // The program, then the arguments.
  std::vector<std::string> command() const;
};

// The plan for the client executable `exe` (an absolute path) with `args`:
// the executable itself, run directly in its own folder, the environment
// unchanged.
LaunchPlan planLaunch(const ConfigRecord& cfg, const std::string& exe,
                      std::vector<std::string> args);

// The started client.
using Process = platform::Process;

// Starts the plan's program with exactly its arguments, in its folder, with
// the companion's environment (plus the plan's entries) and the standard
// streams inherited (no other descriptor). The error is the system's, as
// "exec <program>: <reason>".
core::Result<std::unique_ptr<Process>> startPlan(const LaunchPlan& plan);

}  // namespace morrow::companion
