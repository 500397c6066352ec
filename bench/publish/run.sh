#!/usr/bin/env bash
# Makes the patch of the patch bench's edits (bench/patch: inserts, writes
# over, deletes and moved blocks) with morrow-publish diff and with its
# peers, on the same files in one run:
#   ours     morrow-publish diff --base base --target target -o PATCH
#   xdelta3  xdelta3 -9 -e -s base target PATCH
#   bsdiff   bsdiff base target PATCH   (up to BSDIFF_MAX_MIB, default 512:
#            it needs about 17 times the base in memory)
# Prints each one's patch size, time and peak memory (GNU time's maximum
# resident set), checks that our patch rebuilds the target with the
# companion's checked apply, and the ratios ours/xdelta3 (goals: size <= 1,
# time <= 1) and ours/bsdiff. Run by hand, never by CI:
#
#   bench/publish/run.sh [MiB]     (default 256; BENCH_DIR picks the folder)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
ensure_packages $BENCH_PACKAGES
mib=${1:-256}
bsdiff_max=${BSDIFF_MAX_MIB:-512}
work=${BENCH_DIR:-build/bench/publish-data}

cmake --preset bench >/dev/null
cmake --build build/bench --target morrow-publish patch_bench -j2 >/dev/null
publish=build/bench/tools/publish/morrow-publish
patch_bench=build/bench/bench/patch/patch_bench

mkdir -p "$work"
need=$((mib * 6))
free=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
if [ "$free" -lt "$need" ]; then
  echo "need $need MiB free in $work, have $free" >&2
  exit 1
fi
trap 'rm -rf "$work"' EXIT
rm -f "$work"/*.patch "$work"/out
"$patch_bench" gen "$work" "$mib"
base=$work/base target=$work/target

# measure NAME CMD...: runs it once; sets NAME_s (seconds) and NAME_kib (peak
# resident KiB).
measure() {
  local name=$1
  shift
  sync
  local line
  line=$(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1)
  printf -v "${name}_s" '%s' "${line% *}"
  printf -v "${name}_kib" '%s' "${line#* }"
}

measure ours "$publish" diff --base "$base" --target "$target" -o "$work/ours.patch"
measure xdelta xdelta3 -9 -e -f -s "$base" "$target" "$work/xdelta.patch"
"$patch_bench" apply "$base" "$work/ours.patch" "$work/out" >/dev/null
cmp -s "$work/out" "$target" || { echo "our patch does not rebuild the target" >&2; exit 1; }
rm -f "$work/out"
ours_b=$(stat -c %s "$work/ours.patch")
xdelta_b=$(stat -c %s "$work/xdelta.patch")

row() { printf '%-8s %12s bytes %8.2f s %8.1f MiB peak\n' "$1" "$2" "$3" "$(awk -v k="$4" 'BEGIN { print k / 1024 }')"; }
echo "edits of bench/patch at $mib MiB"
row ours "$ours_b" "$ours_s" "$ours_kib"
row xdelta3 "$xdelta_b" "$xdelta_s" "$xdelta_kib"
awk -v ob="$ours_b" -v xb="$xdelta_b" -v os="$ours_s" -v xs="$xdelta_s" 'BEGIN {
  printf "ours/xdelta3: size %.3f (goal <= 1), time %.3f (goal <= 1)\n", ob / xb, os / (xs > 0 ? xs : 0.001)
}'
if [ "$mib" -le "$bsdiff_max" ]; then
  measure bsd bsdiff "$base" "$target" "$work/bsdiff.patch"
  bsd_b=$(stat -c %s "$work/bsdiff.patch")
  row bsdiff "$bsd_b" "$bsd_s" "$bsd_kib"
  awk -v ob="$ours_b" -v bb="$bsd_b" -v os="$ours_s" -v bs="$bsd_s" 'BEGIN {
    printf "ours/bsdiff:  size %.3f, time %.3f\n", ob / bb, os / (bs > 0 ? bs : 0.001)
  }'
else
  echo "bsdiff skipped above $bsdiff_max MiB (BSDIFF_MAX_MIB)"
fi
