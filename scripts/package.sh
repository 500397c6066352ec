#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it: lintian
# finds no errors, and the program unpacked from it runs ("-h").
#
#   scripts/package.sh        -> build/package/morrow-companion_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages $BUILD_PACKAGES help2man dpkg-dev file lintian
# A Debian package uses Debian's own libcurl, as Debian's policy asks: the
# system's security updates then reach it. The companion's static libcurl
# (scripts/build-curl.sh) is for the builds that run outside a package.
unset MORROW_CURL_ROOT

cmake --preset package
# Only what the package holds: the program, its man page and changelog.
cmake --build --preset package --target morrow-companion morrow-companion-docs
rm -f build/package/morrow-companion_*.deb
(cd build/package && cpack -G DEB)
deb=$(ls build/package/morrow-companion_*_amd64.deb)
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
