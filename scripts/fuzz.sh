#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS each (default 600: the by-hand
# run; the test command passes a short FUZZ_SECONDS) and prints, per target,
# the inputs run and the findings. The corpus grows under build/fuzz/corpus/,
# what a target finds lands under build/fuzz/artifacts/, and its output in
# build/fuzz/<target>.log. Any finding fails the run, after every target ran.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzz)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built" >&2; exit 1; }

# stat NAME LOG: a figure from libFuzzer's final statistics ("?" if absent).
stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1 | grep . || echo "?"; }

failed=()
summary=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$name
  log=build/fuzz/$name.log
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "fuzz/seeds/${name%_fuzz}" ] && seeds=("fuzz/seeds/${name%_fuzz}")
  echo "fuzzing $name for ${seconds}s"
  before=$(find "$artifacts" -type f | wc -l)
  status=0
  "$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  findings=$(( $(find "$artifacts" -type f | wc -l) - before ))
  # A failure that left no input behind (a crash of the harness itself)
  # still counts as one.
  [ "$status" -ne 0 ] && [ "$findings" -eq 0 ] && findings=1
  summary+=("$(printf '%-14s runs %-12s findings %s' "$name" "$(stat number_of_executed_units "$log")" "$findings")")
  if [ "$findings" -ne 0 ]; then
    tail -n 60 "$log"
    failed+=("$name")
  fi
done

echo "fuzz: ${seconds}s per target"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under build/fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran clean"
