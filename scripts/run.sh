#!/usr/bin/env bash
# Builds the companion (release) and runs it; arguments go to the companion:
#   scripts/run.sh -port 8080 -no-browser
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages $BUILD_PACKAGES
use_own_curl
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/morrow-companion "$@"
