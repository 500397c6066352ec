#!/usr/bin/env bash
# Start-up and idle cost of the release companion (by hand, not part of CI):
# the time from process start to the first 200 on "/api/state" against a
# process that does nothing, resident memory and CPU time over 10 s idle,
# and resident memory over 2,000 state polls. Takes about 15 s after the
# build.
#
#   bench/startup/run.sh [ROUNDS]      (default 7 starts)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
use_own_curl
cmake --preset bench >/dev/null
cmake --build build/bench --target startup_bench morrow-companion -j2 >/dev/null
build/bench/bench/startup_bench build/bench/morrow-companion "${1:-7}"
