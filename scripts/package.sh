#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it: lintian
# finds no errors, and the program unpacked from it runs ("-h").
#
#   scripts/package.sh        -> build/release/morrow-companion_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages $BUILD_PACKAGES help2man dpkg-dev file lintian
use_own_curl

cmake --preset release
# Only what the package holds: the program, its man page and changelog.
cmake --build --preset release --target morrow-companion morrow-companion-docs
rm -f build/release/morrow-companion_*.deb
(cd build/release && cpack -G DEB)
deb=$(ls build/release/morrow-companion_*_amd64.deb)
echo "package: $deb"

lintian --fail-on error --info "$deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch"
usage=$("$scratch/usr/bin/morrow-companion" -h 2>&1)
grep -q '^Usage of morrow-companion:' <<<"$usage" || {
  echo "the installed morrow-companion -h printed:" >&2
  echo "$usage" >&2
  exit 1
}
echo "installed morrow-companion -h: ok"
