#!/usr/bin/env bash
# Page server benchmark (by hand, not part of CI). Loads one companion page
# server with state polls, the request the page sends every second:
#   state keep-alive   ab -k and h2load's HTTP/1.1 mode, keep-alive connections
#   state per request  ab without -k: a new connection for every poll
#   static file        the same server's embedded style sheet: the peer that
#                      shows what the server itself costs without the report
# Prints requests/s for each, the ratio of state polls to the static file over
# keep-alive, and the server's resident memory before, while and after.
#
#   bench/page/run.sh              # builds build/bench (release) if needed
#   BUILD=build/x N=50000 bench/page/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${BUILD:-build/bench}
N=${N:-50000}
SERVER=$BUILD/bench/page_bench_server
command -v ab >/dev/null || { echo "ab is missing (Debian: apache2-utils)" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load is missing (Debian: nghttp2-client)" >&2; exit 1; }

if [ ! -x "$SERVER" ]; then
  cmake --preset bench -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target page_bench_server -j2
fi

work=$(mktemp -d)
exec 3> >(XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config "$SERVER" "$work" >"$work/out")
cleanup() {
  exec 3>&- || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do grep -q '^page ' "$work/out" 2>/dev/null && break; sleep 0.1; done
page=$(sed -n 's/^page //p' "$work/out")
[ -n "$page" ] || { echo "the server did not start" >&2; exit 1; }
origin=${page%%/\?k=*}
key=${page##*k=}
pid=$(pgrep -n -f "$SERVER $work")

rss() { awk '/^VmRSS/ {print $2 " KiB"}' "/proc/$pid/status"; }
hwm() { awk '/^VmHWM/ {print $2 " KiB"}' "/proc/$pid/status"; }

# ab's requests per second.
abrate() { ab "$@" 2>/dev/null | awk '/^Requests per second/ {print $4}'; }
# h2load's requests per second (HTTP/1.1 over keep-alive connections).
h2rate() { h2load --h1 "$@" 2>/dev/null | awk '/^finished in/ {gsub(",", "", $4); print $4}'; }

hdr="X-Companion-Key: $key"
echo "page server: $origin  pid $pid  resident at start: $(rss)"
curl -sf -H "$hdr" "$origin/api/state" >/dev/null || { echo "the state report does not answer" >&2; exit 1; }

state_ab1=$(abrate -k -n "$N" -c 1 -H "$hdr" "$origin/api/state")
state_ab8=$(abrate -k -n "$N" -c 8 -H "$hdr" "$origin/api/state")
state_h2=$(h2rate -n "$N" -c 8 -H "$hdr" "$origin/api/state")
rss_busy=$(rss)
state_new=$(abrate -n "$((N / 5))" -c 8 -H "$hdr" "$origin/api/state")
static_ab8=$(abrate -k -n "$N" -c 8 "$origin/static/companion.css")
static_h2=$(h2rate -n "$N" -c 8 "$origin/static/companion.css")

printf '\n%-44s %12s\n' "case" "requests/s"
printf '%-44s %12s\n' "state, keep-alive, 1 connection (ab -k)" "$state_ab1"
printf '%-44s %12s\n' "state, keep-alive, 8 connections (ab -k)" "$state_ab8"
printf '%-44s %12s\n' "state, keep-alive, 8 connections (h2load)" "$state_h2"
printf '%-44s %12s\n' "state, a connection per poll, 8 (ab)" "$state_new"
printf '%-44s %12s\n' "static file, keep-alive, 8 (ab -k)" "$static_ab8"
printf '%-44s %12s\n' "static file, keep-alive, 8 (h2load)" "$static_h2"
awk -v s="$state_ab8" -v f="$static_ab8" 'BEGIN { printf "\nstate / static file over keep-alive (ab -k, 8): %.2f\n", s / f }'
echo "page polls are one a second per open page: the margin is rate / 1"
echo "resident memory: while loaded $rss_busy, peak $(hwm), after $(rss)"
