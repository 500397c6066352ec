// Starting helper programs without a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace morrow::platform {

// Starts argv[0], looked up on PATH, with exactly these arguments (no shell,
// so nothing in them is interpreted). Standard input is /dev/null; standard
// output and error are inherited. Returns the child's pid.
core::Result<pid_t> spawnProcess(const std::vector<std::string>& argv);

// Waits for a child to end; returns its exit status (-1 when it was killed
// or could not be waited for).
int waitProcess(pid_t pid);

// Reaps a child on a background thread when it ends, so no zombie remains.
void reapInBackground(pid_t pid);

}  // namespace morrow::platform
