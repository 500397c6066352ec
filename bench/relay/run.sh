#!/usr/bin/env bash
# Login relay benchmark (not part of CI). h2load loads the same nghttpd
# backend three ways in one run:
#   direct   h2load -> nghttpd
#   relay    h2load -> our relay (h2c front) -> nghttpd (h2c back)
#   nghttpx  h2load -> nghttpx   (h2c front) -> nghttpd (h2c back)
# Cases: 100,000 small requests over 4 connections x 32 streams, and a
# streaming case (256 KiB request bodies echoed back as response bodies).
# Prints requests/s and p50/p99 latency per target and the ratios
# relay/nghttpx (throughput ratio >= 1 and p99 ratio <= 1 are the target),
# plus each proxy's processor time per 1,000 requests, which a busy machine
# disturbs less than rates and latencies.
#
#   bench/relay/run.sh            # builds build/bench (release) if needed
#   BUILD=build/x RUNS=5 bench/relay/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${BUILD:-build/bench}
RUNS=${RUNS:-5}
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
relay_pid=$!
for _ in $(seq 100); do [ -s "$work/relay.addr" ] && break; sleep 0.05; done
relay=$(cat "$work/relay.addr")

proxy=$(freeport)
nghttpx --conf=/dev/null --workers=1 --no-ocsp --errorlog-file=/dev/null \
  -f"127.0.0.1,$proxy;no-tls" -b"127.0.0.1,$backend;;proto=h2" \
  --backend-http2-max-concurrent-streams=1000 >/dev/null 2>&1 &
pids+=($!)
waitport "$proxy"
proxy_pid=$(pgrep -P "${pids[-1]}" | head -1)  # the worker process
tick=$(getconf CLK_TCK)

# CPU time a process has used so far, in clock ticks.
cputicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# once NAME ADDR H2LOAD_ARGS... -> appends "rps p50_ms p99_ms" to $work/NAME
once() {
  local name=$1 addr=$2; shift 2
  local log="$work/log" out rps ok pct pid="" t0=0
  case $name in relay) pid=$relay_pid ;; nghttpx) pid=$proxy_pid ;; esac
  [ -z "$pid" ] || t0=$(cputicks "$pid")
  out=$(h2load "$@" --log-file="$log" "http://$addr$PATH_")
  [ -z "$pid" ] || echo $(( $(cputicks "$pid") - t0 )) >> "$work/$name.cpu"
  rps=$(awk '/^finished in/ { gsub(",", "", $4); print $4 }' <<<"$out")
  ok=$(awk '/^status codes:/ { print $3 }' <<<"$out")
  if [ "$ok" != "$(awk '/^requests:/ { print $2 }' <<<"$out")" ]; then
    echo "$name: not every request succeeded:" >&2
    grep -E '^(requests|status codes):' <<<"$out" >&2
    exit 1
  fi
  pct=$(cut -f3 "$log" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f", v[int(NR*0.50)+1]/1000, v[int(NR*0.99)+1]/1000 }')
  echo "$rps $pct" >> "$work/$name"
}

# The median run of a target by throughput.
median() { sort -n -k1 "$work/$1" | awk -v m=$(( (RUNS + 1) / 2 )) 'NR == m'; }

# The targets take turns, so that a disturbance of the machine falls on all.
report() {
  local title=$1; shift
  echo "== $title (median of $RUNS runs)"
  rm -f "$work/direct" "$work/relay" "$work/nghttpx" "$work"/*.cpu
  for _ in $(seq "$RUNS"); do
    once direct "127.0.0.1:$backend" "$@"
    once relay "$relay" "$@"
    once nghttpx "127.0.0.1:$proxy" "$@"
  done
  printf '%-8s %12s %10s %10s\n' target req/s p50_ms p99_ms
  for t in direct relay nghttpx; do
    # shellcheck disable=SC2046
    printf '%-8s %12s %10s %10s\n' "$t" $(median "$t")
  done
  # Processor time per 1,000 requests: steadier than rates on a busy machine.
  for t in relay nghttpx; do
    awk -v t="$t" -v tick="$tick" -v runs="$RUNS" -v n="$REQS" '{ s += $1 } END {
      printf "%-8s cpu %.1f ms per 1000 requests\n", t, s * 1000 / tick / (runs * n / 1000) }' "$work/$t.cpu"
  done
  read -r rr rp50 rp99 <<<"$(median relay)"
  read -r xr xp50 xp99 <<<"$(median nghttpx)"
  local rc xc
  rc=$(awk '{ s += $1 } END { print s }' "$work/relay.cpu")
  xc=$(awk '{ s += $1 } END { print s }' "$work/nghttpx.cpu")
  awk -v rr="$rr" -v xr="$xr" -v r50="$rp50" -v x50="$xp50" -v r99="$rp99" -v x99="$xp99" \
      -v rc="$rc" -v xc="$xc" 'BEGIN {
    printf "relay/nghttpx: throughput %.2f  p50 %.2f  p99 %.2f  cpu %.2f\n", rr / xr, r50 / x50, r99 / x99, rc / xc }'
}

REQS=$SMALL_N PATH_=/small report "small requests: $SMALL_N, 4 connections x 32 streams" -n "$SMALL_N" -c 4 -m 32
REQS=$STREAM_N PATH_=/echo report "streaming: $STREAM_N x 256 KiB up and back, 4 connections x 8 streams" \
  -n "$STREAM_N" -c 4 -m 8 -d "$work/upload"
