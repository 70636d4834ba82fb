#!/usr/bin/env bash
# Backups to a buddy over the LAN transport on loopback, next to the same
# library steps on the local disk, side by side in one run:
#   internal/engine/bench.sh [BENCH_DIR] [ROUNDS]
#     BENCH_DIR  default /tmp/tavik-engine-bench (needs ~8 GiB)
#     ROUNDS     default 3
#   BUILD_DIR    build folder (default build-bench in the source tree)
#   CLIENT_CPUS, HOST_CPUS   optional taskset CPU lists for the measured
#                process and for the buddy (e.g. CLIENT_CPUS=0-3 HOST_CPUS=4-7)
# Steps, each on both paths: first backup, unchanged re-run, full restore of
# the snapshot library benchmark's corpus (bench_snapshot gen, ~1.9 GiB, kept
# between runs of the script). The buddy runs in its own process (a hosted
# store served by the LAN transport), started anew with empty repositories
# every round; the local path writes to a filesystem storage with fsync, as
# the hosted store does. Within a round the two paths alternate which goes
# first. Wall time and peak memory (max RSS) come from GNU time; throughput
# is the corpus size over the wall time; the ratio is network / local
# throughput. The shared machine makes single runs noisy, so the summary
# compares each path's fastest round and also lists the ratio of every
# round. Every restore is compared with the corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$(realpath -m "${1:-/tmp/tavik-engine-bench}")"
rounds="${2:-3}"
build="${BUILD_DIR:-$root/build-bench}"
pin_client=()
pin_host=()
[[ -n "${CLIENT_CPUS:-}" ]] && pin_client=(taskset -c "$CLIENT_CPUS")
[[ -n "${HOST_CPUS:-}" ]] && pin_host=(taskset -c "$HOST_CPUS")

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVIK_MODULES="secrets;http;identity;p2p;transport;repo;host;engine" -DTAVIK_TESTS=OFF -DTAVIK_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_engine bench_snapshot >/dev/null
E="$build/internal/engine/bench_engine"
S="$build/internal/repo/bench_snapshot"

mkdir -p "$dir"
cd "$dir"
if [[ ! -e corpus.done ]]; then
  rm -rf corpus
  echo "corpus: generating in $dir/corpus"
  "$S" gen corpus
  touch corpus.done
fi
bytes=$(du -sb corpus | cut -f1)
echo "corpus: $(find corpus -type f | wc -l) files, $(du -sh corpus | cut -f1)"
export TAVIK_BENCH_PASSWORD=bench

hostpid=""
start_host() {
  rm -f "$dir/addr" "$dir/addr.pid"
  "${pin_host[@]}" /usr/bin/time -f "%e %U %S %M" -o "$dir/time.host" \
    "$E" host "$dir/buddy/Tavik" "$dir/addr" 2>"$dir/log.host" &
  hostpid=$!
  for _ in $(seq 100); do [[ -s "$dir/addr" ]] && break; sleep 0.1; done
  addr="$(cat "$dir/addr")"
}
stop_host() {
  [[ -n "$hostpid" ]] || return 0
  kill -TERM "$(cat "$dir/addr.pid")" 2>/dev/null || true
  wait "$hostpid" 2>/dev/null || true
  hostpid=""
}
trap stop_host EXIT

results="$dir/results.txt"
: >"$results"
# run ROUND STEP PATH CMD...: one measured command
run() {
  local round=$1 step=$2 path=$3
  shift 3
  sync
  if ! "${pin_client[@]}" /usr/bin/time -f "%e %U %S %M" -o "$dir/time.tmp" "$@" >"$dir/log.$step.$path" 2>&1; then
    echo "$path $step failed:"
    tail -20 "$dir/log.$step.$path"
    exit 1
  fi
  read -r wall user sys rss <"$dir/time.tmp"
  echo "$round $step $path $wall $rss" >>"$results"
  awk -v s="$step" -v p="$path" -v w="$wall" -v u="$user" -v y="$sys" -v m="$rss" -v b="$bytes" \
    'BEGIN { printf "  %-9s %-6s %7.2f s wall %7.2f s cpu %8.1f MB/s %5.0f MiB\n", s, p, w, u + y, b / w / 1e6, m / 1024 }'
}
local_cmd() {
  case $1 in
    first | unchanged) echo "$E" local-backup "$dir/local" corpus ;;
    restore) echo "$E" local-restore "$dir/local" corpus "$dir/restore/local" ;;
  esac
}
buddy_cmd() {
  case $1 in
    first | unchanged) echo "$E" backup "$addr" "$dir/data" corpus ;;
    restore) echo "$E" restore "$addr" "$dir/data" corpus "$dir/restore/buddy" ;;
  esac
}

for r in $(seq "$rounds"); do
  echo "round $r"
  rm -rf local data buddy restore
  mkdir -p restore/local restore/buddy
  start_host
  for step in first unchanged restore; do
    # shellcheck disable=SC2046  # the commands hold no spaces
    if ((r % 2)); then
      run "$r" "$step" local $(local_cmd "$step")
      run "$r" "$step" buddy $(buddy_cmd "$step")
    else
      run "$r" "$step" buddy $(buddy_cmd "$step")
      run "$r" "$step" local $(local_cmd "$step")
    fi
  done
  for p in local buddy; do
    if ! diff -rq corpus "restore/$p/corpus" >/dev/null; then
      echo "$p restore differs from the corpus"
      exit 1
    fi
  done
  stop_host
  read -r _ huser hsys hrss <"$dir/time.host"
  echo "$r host buddy 0 $hrss" >>"$results"
  awk -v u="$huser" -v y="$hsys" -v m="$hrss" -v q="$(tail -1 "$dir/log.host")" \
    'BEGIN { printf "  buddy process: %.2f s cpu, peak %.0f MiB; %s\n", u + y, m / 1024, q }'
done
echo "both restores equal the corpus in every round"
echo "stored: local $(du -sh local/store | cut -f1), buddy $(du -sh buddy/Tavik | cut -f1)"

echo "summary of $rounds rounds (fastest round per path; peak memory over all rounds):"
awk -v b="$bytes" '
  $2 == "host" { if ($5 > hostm) hostm = $5; next }
  {
    k = $2 " " $3
    if (!(k in w) || $4 < w[k]) w[k] = $4
    if ($5 > m[k]) m[k] = $5
    t[$1 " " k] = $4
    if ($1 > nr) nr = $1
  }
  END {
    n = split("first unchanged restore", s, " ")
    ok = 1
    for (i = 1; i <= n; i++) {
      l = s[i] " local"; d = s[i] " buddy"
      per = ""
      for (r = 1; r <= nr; r++) per = per sprintf(" %.2f", t[r " " l] / t[r " " d])
      ratio = w[l] / w[d]
      if (ratio < 0.75) ok = 0
      if (m[d] / 1024 >= 256) ok = 0
      printf "  %-9s local %6.2f s %7.1f MB/s %4.0f MiB | buddy %6.2f s %7.1f MB/s %4.0f MiB | ratio %.2f (rounds:%s)\n",
        s[i], w[l], b / w[l] / 1e6, m[l] / 1024, w[d], b / w[d] / 1e6, m[d] / 1024, ratio, per
    }
    printf "  buddy process peak %.0f MiB\n", hostm / 1024
    if (hostm / 1024 >= 256) ok = 0
    printf "goal (ratio >= 0.75, engine and buddy peak memory < 256 MiB): %s\n", ok ? "met" : "missed"
  }' "$results"
