#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test, builds and checks the Debian package, then runs each fuzz
# target for a short bounded time, and last builds the Windows .exe and runs
# its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# Each step's start, with the time spent so far.
step() { echo "== $* ($((SECONDS / 60)) min $((SECONDS % 60)) s in)" >&2; }
step "packages"
ensure_packages $BUILD_PACKAGES $TEST_PACKAGES $WINDOWS_PACKAGES
step "the companion's libcurl"
use_own_curl

step "Linux build and tests"
cmake --preset dev
cmake --build --preset dev
ctest --preset dev

step "Debian package"
scripts/package.sh

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzzing"
  cmake --preset fuzz
  cmake --build --preset fuzz
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi

# The Windows build: the dependencies (built once, then cached outside the
# clone), the .exe and the tests that need no POSIX peer, run under Wine in a
# fresh prefix.
step "Windows libraries"
MORROW_WINDOWS_DEPS=$(scripts/windows-deps.sh | tail -n 1)
export MORROW_WINDOWS_DEPS
step "Windows build and tests"
cmake --preset windows
cmake --build --preset windows
rm -rf build/windows/wineprefix build/windows/wineprefix-desktop
WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all wineboot -i
ctest --preset windows
step "done"
