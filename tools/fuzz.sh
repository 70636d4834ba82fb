#!/usr/bin/env bash
# Runs every libFuzzer target found in a fuzz build for a number of seconds each.
#   tools/fuzz.sh BUILD_DIR SECONDS
# A longer run: tools/fuzz.sh build-fuzz 600
set -euo pipefail
dir="${1:-build-fuzz}"; secs="${2:-20}"
mapfile -t targets < <(find "$dir" -type f -name 'fuzz_*' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$dir/corpus/$name"; mkdir -p "$corpus"
  seeds="$(dirname "$0")/../fuzz-seeds/$name"
  args=("$corpus"); [[ -d "$seeds" ]] && args+=("$seeds")
  echo "-- $name (${secs}s)"
  "$t" -max_total_time="$secs" -print_final_stats=0 "${args[@]}" 2>"$dir/$name.log" \
    || { tail -50 "$dir/$name.log"; exit 1; }
done
echo "fuzzers: ${#targets[@]} passed, 0 failed"
