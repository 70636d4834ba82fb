#!/usr/bin/env bash
# Runs every libFuzzer target found in a fuzz build for a number of seconds
# each, as many at a time as the machine has cores.
#   tools/fuzz.sh BUILD_DIR SECONDS [JOBS]
# A longer run: tools/fuzz.sh build-fuzz 600
set -euo pipefail
dir="${1:-build-fuzz}"; secs="${2:-20}"; jobs="${3:-$(nproc)}"
seedroot="$(cd "$(dirname "$0")/.." && pwd)/fuzz-seeds"
mapfile -t targets < <(find "$dir" -type f -name 'fuzz_*' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi

run() { # target: one run, its output in BUILD_DIR/<name>.log
  local t="$1" name corpus args
  name="$(basename "$t")"
  corpus="$dir/corpus/$name"; mkdir -p "$corpus"
  args=("$corpus"); [[ -d "$seedroot/$name" ]] && args+=("$seedroot/$name")
  "$t" -max_total_time="$secs" -print_final_stats=0 "${args[@]}" >"$dir/$name.log" 2>&1
}

declare -A running=() # pid -> target
failed=()
finish() { # waits for one run to end and records a failure
  local pid
  wait -n -p pid "${!running[@]}" || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do finish; done
  echo "-- $(basename "$t") (${secs}s)"
  run "$t" &
  running[$!]="$t"
done
while ((${#running[@]} > 0)); do finish; done

for t in "${failed[@]}"; do
  echo "== $(basename "$t") failed:"
  tail -50 "$dir/$(basename "$t").log"
done
echo "fuzzers: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
