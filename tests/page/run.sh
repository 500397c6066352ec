#!/bin/sh
# Runs the page tests: installs the npm packages the lock file names when
# they are not there yet, then node's test runner over page.test.mjs.
set -eu
cd "$(dirname "$0")"
if ! npm ls --silent >/dev/null 2>&1; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 page.test.mjs
