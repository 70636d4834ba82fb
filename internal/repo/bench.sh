#!/usr/bin/env bash
# Benchmark of the snapshot library against restic and borg on the same corpus
# and disk, side by side in one run:
#   internal/repo/bench.sh [BENCH_DIR]        (default /tmp/tavik-bench; needs ~12 GiB)
# Steps, each run by the three tools in turn: first backup, unchanged re-run,
# re-run after about 1% of the files changed, full restore; then the size of
# each repository. Wall time, CPU time (user+sys) and peak memory (max RSS)
# come from GNU time; ratios are to restic. restic uses its defaults (repository
# v2, compression "auto"), borg `-e repokey --compression lz4` (its default).
# The corpus is generated deterministically (bench_snapshot gen) and kept in
# page cache for all tools alike.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$(realpath -m "${1:-/tmp/tavik-bench}")"
build="${BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_MODULES="base;repo" \
  -DTAVIK_TESTS=OFF -DTAVIK_BENCH=ON >/dev/null
cmake --build "$build" --target bench_snapshot >/dev/null
B="$build/internal/repo/bench_snapshot"

rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
echo "corpus: generating in $dir/corpus"
"$B" gen corpus
echo "corpus: $(find corpus -type f | wc -l) files, $(du -sh corpus | cut -f1)"

export TAVIK_BENCH_PASSWORD=bench
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$dir/restic/repo" RESTIC_CACHE_DIR="$dir/restic/cache"
export BORG_PASSPHRASE=bench BORG_BASE_DIR="$dir/borg/base" BORG_REPO="$dir/borg/repo"
export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes

mkdir -p ours restic borg/base
"$B" init ours/store ours/repo.config
restic init -q
borg init -e repokey "$BORG_REPO" >/dev/null 2>&1

results="$dir/results.txt"
: >"$results"
# run STEP TOOL CMD...: one measured command
run() {
  local step=$1 tool=$2
  shift 2
  sync
  if ! /usr/bin/time -f "%e %U %S %M" -o "$dir/time.tmp" "$@" >"$dir/log.$step.$tool" 2>&1; then
    echo "$tool $step failed:"
    tail -20 "$dir/log.$step.$tool"
    exit 1
  fi
  read -r wall user sys rss <"$dir/time.tmp"
  echo "$step $tool $wall $user $sys $rss" >>"$results"
  awk -v s="$step" -v t="$tool" -v w="$wall" -v u="$user" -v y="$sys" -v m="$rss" \
    'BEGIN { printf "  %-9s %-7s %7.2f s wall %7.2f s cpu %7.0f MiB\n", s, t, w, u + y, m / 1024 }' 
}

backup_all() {
  local step=$1 n=$2
  run "$step" tavik "$B" backup ours/repo.config corpus
  run "$step" restic restic backup -q corpus
  run "$step" borg borg create --compression lz4 "::snap$n" corpus
}

echo "first backup"; backup_all first 1
echo "unchanged re-run"; backup_all unchanged 2
"$B" mutate corpus
echo "re-run after ~1% changed"; backup_all changed 3

echo "full restore"
rm -rf restore && mkdir -p restore/tavik restore/restic restore/borg
run restore tavik "$B" restore ours/repo.config corpus "$dir/restore/tavik/corpus"
run restore restic restic restore -q latest --target "$dir/restore/restic"
run restore borg bash -c "cd '$dir/restore/borg' && borg extract ::snap3"
if ! diff -rq corpus restore/tavik/corpus >/dev/null; then
  echo "tavik restore differs from the corpus"
  exit 1
fi
echo "  tavik restore equals the corpus"

size_of() { du -sb "$1" | cut -f1; }
echo "size tavik $(size_of ours/store)" >>"$results"
echo "size restic $(size_of restic/repo)" >>"$results"
echo "size borg $(size_of borg/repo)" >>"$results"

echo
echo "| step | tool | wall s | cpu s | peak MiB | wall / restic | cpu / restic |"
echo "|---|---|---|---|---|---|---|"
for step in first unchanged changed restore; do
  rwall=$(awk -v s=$step '$1==s && $2=="restic" {print $3}' "$results")
  rcpu=$(awk -v s=$step '$1==s && $2=="restic" {print $4+$5}' "$results")
  for tool in tavik restic borg; do
    awk -v s=$step -v t=$tool -v rw="$rwall" -v rc="$rcpu" '$1==s && $2==t {
      cpu=$4+$5; printf "| %s | %s | %.2f | %.2f | %.0f | %.2f | %.2f |\n", s, t, $3, cpu, $6/1024, $3/rw, cpu/rc }' "$results"
  done
done
rsize=$(awk '$1=="size" && $2=="restic" {print $3}' "$results")
for tool in tavik restic borg; do
  awk -v t=$tool -v r="$rsize" '$1=="size" && $2==t { printf "| size | %s | %.0f MiB | | | %.2f | |\n", t, $3/1048576, $3/r }' "$results"
done
