#!/usr/bin/env bash
# Backups to a buddy over the LAN transport on loopback, next to the same
# library steps on the local disk, side by side in one run:
#   internal/engine/bench.sh [BENCH_DIR]      (default /tmp/tavik-engine-bench; needs ~8 GiB)
# Steps, each on both paths: first backup, unchanged re-run, full restore of
# the snapshot library benchmark's corpus (bench_snapshot gen, ~1.9 GiB). The
# buddy runs in its own process (a hosted store served by the LAN transport);
# the local path writes to a filesystem storage with fsync, as the hosted
# store does. Wall time and peak memory (max RSS) come from GNU time;
# throughput is the corpus size over the wall time; the ratio is network /
# local throughput. The restores are compared with the corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$(realpath -m "${1:-/tmp/tavik-engine-bench}")"
build="${BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVIK_MODULES="secrets;http;identity;p2p;transport;repo;host;engine" -DTAVIK_TESTS=OFF -DTAVIK_BENCH=ON >/dev/null
cmake --build "$build" --target bench_engine bench_snapshot >/dev/null
E="$build/internal/engine/bench_engine"
S="$build/internal/repo/bench_snapshot"

rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
echo "corpus: generating in $dir/corpus"
"$S" gen corpus
bytes=$(du -sb corpus | cut -f1)
echo "corpus: $(find corpus -type f | wc -l) files, $(du -sh corpus | cut -f1)"
export TAVIK_BENCH_PASSWORD=bench

# The buddy, in its own process, measured over the whole run.
/usr/bin/time -f "%e %U %S %M" -o "$dir/time.host" "$E" host "$dir/buddy/Tavik" "$dir/addr" &
hostpid=$!
for _ in $(seq 100); do [[ -s "$dir/addr" ]] && break; sleep 0.1; done
addr="$(cat "$dir/addr")"
stop_host() { kill -TERM "$(cat "$dir/addr.pid")" 2>/dev/null || true; wait "$hostpid" 2>/dev/null || true; }
trap stop_host EXIT

results="$dir/results.txt"
: >"$results"
# run STEP PATH CMD...: one measured command
run() {
  local step=$1 path=$2
  shift 2
  sync
  if ! /usr/bin/time -f "%e %U %S %M" -o "$dir/time.tmp" "$@" >"$dir/log.$step.$path" 2>&1; then
    echo "$path $step failed:"
    tail -20 "$dir/log.$step.$path"
    exit 1
  fi
  read -r wall user sys rss <"$dir/time.tmp"
  echo "$step $path $wall $rss" >>"$results"
  awk -v s="$step" -v p="$path" -v w="$wall" -v u="$user" -v y="$sys" -v m="$rss" -v b="$bytes" \
    'BEGIN { printf "  %-9s %-7s %7.2f s wall %7.2f s cpu %8.1f MB/s %6.0f MiB\n", s, p, w, u + y, b / w / 1e6, m / 1024 }'
}

echo "first backup"
run first local "$E" local-backup "$dir/local" corpus
run first buddy "$E" backup "$addr" "$dir/data" corpus
echo "unchanged re-run"
run unchanged local "$E" local-backup "$dir/local" corpus
run unchanged buddy "$E" backup "$addr" "$dir/data" corpus
echo "full restore"
mkdir -p restore/local restore/buddy
run restore local "$E" local-restore "$dir/local" corpus "$dir/restore/local"
run restore buddy "$E" restore "$addr" "$dir/data" corpus "$dir/restore/buddy"
for p in local buddy; do
  if ! diff -rq corpus "restore/$p/corpus" >/dev/null; then
    echo "$p restore differs from the corpus"
    exit 1
  fi
done
echo "  both restores equal the corpus"

stop_host
trap - EXIT
read -r hwall huser hsys hrss <"$dir/time.host"
awk -v u="$huser" -v y="$hsys" -v m="$hrss" 'BEGIN { printf "buddy process: %.2f s cpu, peak %.0f MiB\n", u + y, m / 1024 }'
echo "network / local throughput:"
awk '{ w[$1" "$2] = $3 } END {
  n = split("first unchanged restore", s, " ");
  for (i = 1; i <= n; i++) printf "  %-9s %.2f\n", s[i], w[s[i]" local"] / w[s[i]" buddy"];
}' "$results"
echo "stored: local $(du -sh local/store | cut -f1), buddy $(du -sh buddy/Tavik | cut -f1)"
