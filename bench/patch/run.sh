#!/usr/bin/env bash
# Times rebuilding a 1 GiB file from a design-cache patch against its peers,
# in one run, on the same files:
#   a  patch_bench apply: the checked apply as the content installer runs it
#      (4 KiB patch buffer, 1 MiB output buffer, fsync at the end)
#   b  cp base out && sync && openssl dgst -sha256 out: the I/O-and-hash floor
#   c  xdelta3 -d -s base with an equivalent VCDIFF patch (c+s: then sync, so
#      that its output is on disk as a's is)
#   d  HashFile against openssl dgst -sha256 on the target
# Prints a/b (goal <= 1.25), a/c (goal < 1.0) and d, HashFile's throughput
# over openssl's (goal >= 0.95). Each figure is the median of ROUNDS runs.
#
#   bench/patch/run.sh [MiB]     (default 1024; needs about 4.5 times that
#                                 free; BENCH_DIR picks the folder)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
rounds=${ROUNDS:-3}
work=${BENCH_DIR:-build/bench/patch-data}

cmake --preset bench >/dev/null
cmake --build build/bench --target patch_bench -j2 >/dev/null
bin=build/bench/bench/patch/patch_bench

mkdir -p "$work"
need=$((mib * 9 / 2))
free=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
if [ "$free" -lt "$need" ]; then
  echo "need $need MiB free in $work, have $free" >&2
  exit 1
fi
trap 'rm -rf "$work"' EXIT

base=$work/base target=$work/target out=$work/out
window=$((mib << 20))  # xdelta3 sees the whole base, so it finds every moved block

"$bin" gen "$work" "$mib"
xdelta3 -e -f -B "$window" -s "$base" "$target" "$work/patch.vcdiff"
echo "VCDIFF patch $(stat -c %s "$work/patch.vcdiff") bytes"

# Seconds that a command takes, its output discarded.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
# Each timed step starts without an output file and with nothing waiting to
# be written, so that no step pays for the one before it.
fresh() {
  rm -f "$out"
  sync
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -a ta tb tc tcs td to
for round in $(seq "$rounds"); do
  fresh; ta+=("$(seconds "$bin" apply "$base" "$work/patch" "$out")")
  cmp -s "$out" "$target" || { echo "apply: wrong output" >&2; exit 1; }
  fresh; tb+=("$(seconds sh -c 'cp "$1" "$2" && sync && openssl dgst -sha256 "$2"' sh "$base" "$out")")
  fresh; tc+=("$(seconds xdelta3 -d -f -B "$window" -s "$base" "$work/patch.vcdiff" "$out")")
  cmp -s "$out" "$target" || { echo "xdelta3: wrong output" >&2; exit 1; }
  fresh; tcs+=("$(seconds sh -c 'xdelta3 -d -f -B "$1" -s "$2" "$3" "$4" && sync' sh "$window" "$base" "$work/patch.vcdiff" "$out")")
  fresh; td+=("$(seconds "$bin" hash "$target")")
  to+=("$(seconds openssl dgst -sha256 "$target")")
  echo "round $round: a ${ta[-1]} s, b ${tb[-1]} s, c ${tc[-1]} s, c+s ${tcs[-1]} s, HashFile ${td[-1]} s, openssl ${to[-1]} s"
done

a=$(median "${ta[@]}") b=$(median "${tb[@]}") c=$(median "${tc[@]}") cs=$(median "${tcs[@]}")
d=$(median "${td[@]}") o=$(median "${to[@]}")
awk -v a="$a" -v b="$b" -v c="$c" -v cs="$cs" -v d="$d" -v o="$o" 'BEGIN {
  printf "a   apply, checked, fsync            %7.3f s\n", a
  printf "b   cp + sync + openssl dgst         %7.3f s\n", b
  printf "c   xdelta3 -d                       %7.3f s\n", c
  printf "c+s xdelta3 -d + sync                %7.3f s\n", cs
  printf "    HashFile %.3f s, openssl dgst %.3f s\n", d, o
  printf "a/b   = %.2f (goal <= 1.25)\n", a / b
  printf "a/c   = %.2f (goal < 1.0)\n", a / c
  printf "a/c+s = %.2f\n", a / cs
  printf "d     = %.2f (HashFile throughput over openssl; goal >= 0.95)\n", o / d
}'
