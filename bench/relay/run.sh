#!/usr/bin/env bash
# Login relay benchmark (not part of CI). h2load loads the same nghttpd
# backend three ways in one run:
#   direct   h2load -> nghttpd
#   relay    h2load -> our relay (h2c front) -> nghttpd (h2c back)
#   nghttpx  h2load -> nghttpx   (h2c front) -> nghttpd (h2c back)
# Cases: 100,000 small requests over 4 connections x 32 streams, and a
# streaming case (256 KiB request bodies echoed back as response bodies).
# Prints requests/s and p50/p99 latency per target and the ratios
# relay/nghttpx (throughput ratio >= 1 and p99 ratio <= 1 are the target).
#
#   bench/relay/run.sh            # builds build/bench (release) if needed
#   BUILD=build/x RUNS=5 bench/relay/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${BUILD:-build/bench}
RUNS=${RUNS:-3}
SMALL_N=${SMALL_N:-100000}
STREAM_N=${STREAM_N:-4000}
DRIVER=$BUILD/bench/relay_driver

if [ ! -x "$DRIVER" ]; then
  [ -f bench/CMakeLists.txt ] || { echo "bench/CMakeLists.txt is missing: the driver cannot be built" >&2; exit 1; }
  cmake --preset bench -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target relay_driver -j2
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "nothing listens on $1" >&2; exit 1; }

mkdir -p "$work/htdocs"
head -c 64 /dev/zero | tr '\0' 's' > "$work/htdocs/small"
head -c 262144 /dev/urandom > "$work/upload"

backend=$(freeport)
nghttpd --no-tls -n 1 -m 1000 -d "$work/htdocs" --echo-upload "$backend" >/dev/null 2>&1 &
pids+=($!)
waitport "$backend"

"$DRIVER" "127.0.0.1:$backend" > "$work/relay.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/relay.addr" ] && break; sleep 0.05; done
relay=$(cat "$work/relay.addr")

proxy=$(freeport)
nghttpx --conf=/dev/null --workers=1 --no-ocsp --errorlog-file=/dev/null \
  -f"127.0.0.1,$proxy;no-tls" -b"127.0.0.1,$backend;;proto=h2" \
  --backend-http2-max-concurrent-streams=1000 >/dev/null 2>&1 &
pids+=($!)
waitport "$proxy"

# measure TARGET_ADDR H2LOAD_ARGS... -> "rps p50_ms p99_ms" (median run by rps)
measure() {
  local addr=$1; shift
  local results=()
  for r in $(seq "$RUNS"); do
    local log="$work/log.$r"
    local out
    out=$(h2load "$@" --log-file="$log" "http://$addr$PATH_")
    local rps
    rps=$(awk '/^finished in/ { gsub(",", "", $4); print $4 }' <<<"$out")
    local failed
    failed=$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($(i+1) == "failed,") print $i }' <<<"$out")
    [ "${failed:-0}" = 0 ] || echo "  ($addr: $failed requests failed)" >&2
    local pct
    pct=$(cut -f3 "$log" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f", v[int(NR*0.50)+1]/1000, v[int(NR*0.99)+1]/1000 }')
    results+=("$rps $pct")
  done
  printf '%s\n' "${results[@]}" | sort -n -k1 | awk -v m=$(( (RUNS + 1) / 2 )) 'NR == m'
}

report() {
  local name=$1; shift
  echo "== $name"
  local d r x
  d=$(measure "127.0.0.1:$backend" "$@")
  r=$(measure "$relay" "$@")
  x=$(measure "127.0.0.1:$proxy" "$@")
  printf '%-8s %12s %10s %10s\n' target req/s p50_ms p99_ms
  for row in "direct $d" "relay $r" "nghttpx $x"; do
    # shellcheck disable=SC2086
    printf '%-8s %12s %10s %10s\n' $row
  done
  read -r rr rp50 rp99 <<<"$r"
  read -r xr xp50 xp99 <<<"$x"
  awk -v rr="$rr" -v xr="$xr" -v r50="$rp50" -v x50="$xp50" -v r99="$rp99" -v x99="$xp99" 'BEGIN {
    printf "relay/nghttpx: throughput %.2f  p50 %.2f  p99 %.2f\n", rr / xr, r50 / x50, r99 / x99 }'
}

PATH_=/small report "small requests: $SMALL_N, 4 connections x 32 streams" -n "$SMALL_N" -c 4 -m 32
PATH_=/echo report "streaming: $STREAM_N x 256 KiB up and back, 4 connections x 8 streams" \
  -n "$STREAM_N" -c 4 -m 8 -d "$work/upload"
