#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test, builds and checks the Debian package, then runs each fuzz
# target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages $BUILD_PACKAGES $TEST_PACKAGES
use_own_curl

cmake --preset dev
cmake --build --preset dev
ctest --preset dev

scripts/package.sh

if [ -f fuzz/CMakeLists.txt ]; then
  cmake --preset fuzz
  cmake --build --preset fuzz
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi

# The Windows build: the dependencies (built once, then cached outside the
# clone), the .exe and the tests that need no POSIX peer, run under Wine in a
# fresh prefix.
ensure_packages $WINDOWS_PACKAGES
MORROW_WINDOWS_DEPS=$(scripts/windows-deps.sh | tail -n 1)
export MORROW_WINDOWS_DEPS
cmake --preset windows
cmake --build --preset windows
rm -rf build/windows/wineprefix build/windows/wineprefix-desktop
WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all wineboot -i
ctest --preset windows
