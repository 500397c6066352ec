#!/bin/sh
# Runs browser tests: installs the npm packages the lock file names when
# they are not there yet, then node's test runner over the test files named
# (page.test.mjs when none is).
set -eu
cd "$(dirname "$0")"
if ! npm ls --silent >/dev/null 2>&1; then
  npm ci --no-audit --no-fund --loglevel=error
fi
[ $# -gt 0 ] || set -- page.test.mjs
exec node --test --test-concurrency=1 "$@"
