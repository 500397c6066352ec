#!/usr/bin/env bash
# Runs the companion against the development realm, on this computer only:
#
#   scripts/run.sh [companion options]
#
# builds morrow-publish, morrow-devrealm, the stand-in game client and a
# companion configured for the development realm (build/devrealm/build: its
# manifest key is the development key pair made once in
# build/devrealm/data/realm.key, its default site and login service the
# realm's loopback addresses; the release build is untouched), starts the
# realm, then the companion with its settings folder under build/devrealm/home
# (the player's own settings are never touched), which opens the browser on
# its page. Quitting the companion stops the realm.
#
#   scripts/run.sh --realm-of-build [companion options]
#
# builds the release companion and runs it as a player would, against the
# realm of its build settings, with the player's own settings folder.
#
# Environment: MORROW_DEVREALM_SITE_PORT (default 8917) and
# MORROW_DEVREALM_LOGIN_PORT (default 8918) move the realm.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

if [ "${1:-}" = "--realm-of-build" ]; then
  shift
  ensure_packages $BUILD_PACKAGES
  use_own_curl
  cmake --preset release >/dev/null
  cmake --build --preset release --target morrow-companion
  exec build/release/morrow-companion "$@"
fi

ensure_packages $BUILD_PACKAGES $DEVREALM_PACKAGES
use_own_curl
root=$PWD/build/devrealm
bin=$root/build
site_port=${MORROW_DEVREALM_SITE_PORT:-8917}
login_port=${MORROW_DEVREALM_LOGIN_PORT:-8918}
mkdir -p "$root/data"

# The development key pair, made once; the companion built here trusts it.
[ -f "$bin/CMakeCache.txt" ] || cmake --preset devrealm >/dev/null
cmake --build "$bin" --target morrow-publish
if [ ! -f "$root/data/realm.key" ]; then
  "$bin/tools/publish/morrow-publish" keygen -o "$root/data/realm.key" >/dev/null
fi
key=$("$bin/tools/publish/morrow-publish" pubkey --key "$root/data/realm.key")
cmake --preset devrealm -DMORROW_MANIFEST_KEY="$key" \
  -DMORROW_SITE="http://127.0.0.1:$site_port" -DMORROW_LOGIN="127.0.0.1:$login_port" >/dev/null
cmake --build "$bin" --target morrow-companion morrow-devrealm standin-client

# The realm, its log lines marked "realm |".
"$bin/tools/devrealm/morrow-devrealm" --data "$root/data" --game "$root/game" \
  --standin "$bin/tools/standin-client/standin-client" \
  --site-port "$site_port" --login-port "$login_port" > >(sed -u 's/^/realm | /') 2>&1 &
realm=$!
trap 'kill "$realm" 2>/dev/null; wait "$realm" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  kill -0 "$realm" 2>/dev/null || { echo "the development realm did not start (see above)" >&2; exit 1; }
  (exec 3<>"/dev/tcp/127.0.0.1/$site_port") 2>/dev/null && break
  sleep 0.2
done

# The companion's own folders under build/: settings, seal key, instance lock.
home=$root/home
mkdir -p "$home/config" "$home/data" "$home/run"
chmod 700 "$home/run"
echo "companion: settings in $home/config/MorrowCompanion; quit it from its page to stop the realm"
XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run \
  "$bin/morrow-companion" -site "http://127.0.0.1:$site_port" -login "127.0.0.1:$login_port" -login-plaintext \
  -client "$root/game" "$@"
