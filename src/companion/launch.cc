#include "companion/launch.h"

#include "core/path.h"

namespace morrow::companion {

using core::Error;
using core::Fail;
using core::Result;

std::vector<std::string> LaunchPlan::command() const {
  std::vector<std::string> out{program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

LaunchPlan planLaunch(const ConfigRecord&, const std::string& exe, std::vector<std::string> args) {
  return LaunchPlan{
      .program = exe,
      .args = std::move(args),
      .dir = core::dirName(exe),
      .env = {},
      .via = "directly",
  };
}

Result<std::unique_ptr<Process>> startPlan(const LaunchPlan& plan) {
  auto started = Process::Start(plan.command(), {.dir = plan.dir, .env = plan.env});
  if (!started) return Fail(core::Errorf("exec {}: {}", plan.program, started.error()));
  return started;
}

}  // namespace morrow::companion
