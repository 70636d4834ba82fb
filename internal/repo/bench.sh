#!/usr/bin/env bash
# Benchmark of the snapshot library against restic and borg, side by side in
# one run, on the same disk and the same cores (a separate command, not CI):
#
#   internal/repo/bench.sh [-s SETS] [-t TOOLS] [-c CPUS] [-r N] [-b BIN] [-C DIR] [-B] [BENCH_DIR]
#     -s SETS   comma-separated, of: mixed (a ~2.3 GiB corpus of small and
#               medium files, duplicates, large files, a log and a table),
#               200k and 1m (trees of that many random files of 1-4 KiB);
#               default mixed,200k,1m
#     -t TOOLS  comma-separated, of: tavik, restic, borg (and base with -b);
#               default all of them
#     -c CPUS   the cores every tool is pinned to (taskset -c); default 0-7
#     -r N      run each set N times; ratios are then given as ranges
#     -b BIN    another build of bench_snapshot (say, one of main) run as the
#               tool "base" next to this one
#     -B        trees: only the first backup and the unchanged re-run (a
#               restore of a million files takes minutes per tool)
#     -C DIR    where the corpora go (default BENCH_DIR; a tmpfs such as
#               /dev/shm saves disk space: mixed 2.3 GiB, 1m 4.2 GiB)
#     BENCH_DIR where repositories and restores go, and the corpora unless -C
#               (default /tmp/tavik-bench; mixed needs ~10 GiB, 1m ~11 GiB:
#               the repositories of a tree are made, measured and removed one
#               tool after another)
#
# Steps: mixed: first backup, unchanged re-run, re-run after a change (300
# small files rewritten, 2 medium files changed, 1 MiB appended to the 200 MiB
# log), full restore, verification reading all data; each step is run by every
# tool in turn. Trees: first backup, unchanged re-run, full restore,
# verification. Verification is `restic check --read-data` and `borg check
# --verify-data`. Wall time, CPU time (user+sys) and peak memory (max RSS) come
# from GNU time; ratios are to restic in the same repetition. restic uses its
# defaults (repository v2, compression "auto"), borg `-e repokey --compression
# lz4`. Corpora are generated deterministically (bench_snapshot gen, gen-tree)
# and stay in the page cache for all tools alike. This library's restores are
# compared with the corpus. After this library's first backup of a set, the
# row "durable-write" times the least a durable first backup needs on this
# disk: as many bytes as its repository holds, written as 16 MiB files by 6
# writers, each file made durable with fdatasync.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
sets="mixed,200k,1m"
cpus="0-7"
repeat=1
baseline=""
corpora=""
only=""
backupsOnly=""
while getopts "s:t:c:r:b:C:B" o; do
  case $o in
    s) sets=$OPTARG ;;
    t) only=$OPTARG ;;
    c) cpus=$OPTARG ;;
    r) repeat=$OPTARG ;;
    b) baseline=$(realpath "$OPTARG") ;;
    C) corpora=$(realpath -m "$OPTARG") ;;
    B) backupsOnly=1 ;;
    *) sed -n '2,37p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
dir="$(realpath -m "${1:-/tmp/tavik-bench}")"
corpora="${corpora:-$dir}"
build="${BUILD_DIR:-$root/build-bench}"

# The tools compared with, from Debian's packages when missing.
missing=""
command -v restic >/dev/null || missing+=" restic"
command -v borg >/dev/null || missing+=" borgbackup"
command -v taskset >/dev/null || missing+=" util-linux"
[[ -x /usr/bin/time ]] || missing+=" time"
if [[ -n $missing ]]; then
  echo "installing$missing"
  apt-get install -y -q $missing >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_MODULES="base;repo" \
  -DTAVIK_TESTS=OFF -DTAVIK_BENCH=ON $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
cmake --build "$build" --target bench_snapshot -j4 >/dev/null
B="$build/internal/repo/bench_snapshot"
tools="tavik restic borg"
[[ -n "$baseline" ]] && tools="base tavik restic borg"
if [[ -n $only ]]; then
  for t in ${only//,/ }; do
    [[ " $tools " == *" $t "* ]] || { echo "unknown tool $t (base needs -b)"; exit 2; }
  done
  tools="${only//,/ }"
fi

mkdir -p "$dir" "$corpora"
cd "$dir"
export TAVIK_BENCH_PASSWORD=bench RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench
export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
results="$dir/results.txt"
: >"$results"
echo "pinned to cores $cpus; tools: $tools; sets: $sets; repetitions: $repeat"

# The driver of a tool ("tavik" this build, "base" the other one).
driver() { if [[ $1 == base ]]; then echo "$baseline"; else echo "$B"; fi; }

# Repository locations of TOOL for the set being run.
use_repos() {
  export RESTIC_REPOSITORY="$dir/repos/restic/repo" RESTIC_CACHE_DIR="$dir/repos/restic/cache"
  export BORG_BASE_DIR="$dir/repos/borg/base" BORG_REPO="$dir/repos/borg/repo"
}

init_tool() {
  local tool=$1
  rm -rf "$dir/repos/$tool"
  mkdir -p "$dir/repos/$tool"
  case $tool in
    tavik | base) "$(driver "$tool")" init "$dir/repos/$tool/store" "$dir/repos/$tool/repo.config" ;;
    restic) restic init -q ;;
    borg) mkdir -p "$BORG_BASE_DIR" && borg init -e repokey "$BORG_REPO" >/dev/null 2>&1 ;;
  esac
}

# run SET REP STEP TOOL CMD...: one measured command, pinned to the cores.
run() {
  local set=$1 rep=$2 step=$3 tool=$4
  shift 4
  sync
  local log="$dir/log.$set.$step.$tool"
  if ! /usr/bin/time -f "%e %U %S %M" -o "$dir/time.tmp" taskset -c "$cpus" "$@" >"$log" 2>&1; then
    echo "$tool $set $step failed:"
    tail -20 "$log"
    exit 1
  fi
  read -r wall user sys rss <"$dir/time.tmp"
  echo "$set $rep $step $tool $wall $user $sys $rss" >>"$results"
  awk -v s="$set/$step" -v t="$tool" -v w="$wall" -v u="$user" -v y="$sys" -v m="$rss" \
    'BEGIN { printf "  %-16s %-7s %8.2f s wall %8.2f s cpu (%5.1f cores) %7.0f MiB\n", s, t, w, u + y, (u + y) / (w > 0 ? w : 1), m / 1024 }'
  grep -E '^(open|phase|snapshot|restored|verified)' "$log" | sed 's/^/      /' || true
}

backup() { # SET REP STEP TOOL CORPUS SNAPNAME
  local set=$1 rep=$2 step=$3 tool=$4 corpus=$5 name=$6
  case $tool in
    tavik | base) run "$set" "$rep" "$step" "$tool" "$(driver "$tool")" backup "$dir/repos/$tool/repo.config" "$corpus" ;;
    restic) run "$set" "$rep" "$step" restic restic backup -q "$corpus" ;;
    borg) run "$set" "$rep" "$step" borg borg create --compression lz4 "::$name" "$corpus" ;;
  esac
}

restore() { # SET REP TOOL CORPUS SNAPNAME: restores, compares (this library), removes
  local set=$1 rep=$2 tool=$3 corpus=$4 name=$5 target="$dir/restore/$3"
  rm -rf "$target" && mkdir -p "$target"
  case $tool in
    tavik | base)
      run "$set" "$rep" restore "$tool" "$(driver "$tool")" restore "$dir/repos/$tool/repo.config" "$corpus" "$target/c"
      if ! diff -rq "$corpus" "$target/c" >/dev/null; then
        echo "$tool: the restore of $set differs from the corpus"
        exit 1
      fi
      ;;
    restic) run "$set" "$rep" restore restic restic restore -q latest --target "$target" ;;
    borg) run "$set" "$rep" restore borg bash -c "cd '$target' && exec borg extract ::$name" ;;
  esac
  rm -rf "$target"
}

verify() { # SET REP TOOL
  local set=$1 rep=$2 tool=$3
  case $tool in
    tavik | base) run "$set" "$rep" verify "$tool" "$(driver "$tool")" verify "$dir/repos/$tool/repo.config" ;;
    restic) run "$set" "$rep" verify restic restic check -q --read-data ;;
    borg) run "$set" "$rep" verify borg borg check --verify-data ;;
  esac
}

# durable_write SET REP: the least a durable first backup of the set needs on
# this disk, as the tool "durable-write" of the step "first": as many bytes as
# this library's repository holds, written as 16 MiB files (its pack size) by 6
# writers (its uploads to a local folder), each file made durable with
# fdatasync before the next. Run right after this library's first backup.
durable_write() {
  local set=$1 rep=$2 out="$dir/durable-write" files
  files=$((($(repo_size tavik) + (16 << 20) - 1) / (16 << 20)))
  rm -rf "$out" && mkdir -p "$out"
  run "$set" "$rep" first durable-write bash -c '
    for ((w = 0; w < 6; w++)); do
      (for ((i = w; i < $1; i += 6)); do
        dd if=/dev/zero of="$2/f$i" bs=1M count=16 conv=fdatasync status=none || exit 1
      done) &
    done
    for p in $(jobs -p); do wait "$p" || exit 1; done' - "$files" "$out"
  rm -rf "$out"
}

# need_space CORPUS_GIB WORK_GIB: stops unless the corpora's and the
# repositories' file systems have that much free (the sum when they are one).
need_space() {
  local a b
  a=$(df -P -k "$corpora" | awk 'NR == 2 { print $1, int($4 / 1048576) }')
  b=$(df -P -k "$dir" | awk 'NR == 2 { print $1, int($4 / 1048576) }')
  if [[ ${a% *} == "${b% *}" ]]; then
    if ((${a#* } < $1 + $2)); then echo "only ${a#* } GiB free in $dir, $(($1 + $2)) GiB needed"; exit 1; fi
  elif ((${a#* } < $1 || ${b#* } < $2)); then
    echo "free: ${a#* } GiB in $corpora ($1 needed), ${b#* } GiB in $dir ($2 needed)"
    exit 1
  fi
}

size_of() { du -sb "$1" | cut -f1; }
repo_size() { # TOOL: bytes of its repository
  case $1 in
    tavik | base) size_of "$dir/repos/$1/store" ;;
    restic) size_of "$RESTIC_REPOSITORY" ;;
    borg) size_of "$BORG_REPO" ;;
  esac
}

# The mixed corpus: every step by every tool in turn (the change between the
# runs needs all repositories at once).
run_mixed() {
  local rep=$1 corpus="$corpora/mixed"
  rm -rf "$corpus"  # a repetition starts from the unchanged corpus
  need_space 3 $((2 + 2 * $(wc -w <<<"$tools")))
  echo "mixed: generating the corpus"
  "$B" gen "$corpus"
  echo "mixed (repetition $rep): $(find "$corpus" -type f | wc -l) files, $(du -sh "$corpus" | cut -f1)"
  use_repos
  for t in $tools; do init_tool "$t"; done
  for t in $tools; do
    backup mixed "$rep" first "$t" "$corpus" s1
    if [[ $t == tavik ]]; then durable_write mixed "$rep"; fi
  done
  for t in $tools; do backup mixed "$rep" unchanged "$t" "$corpus" s2; done
  "$B" mutate "$corpus"
  for t in $tools; do backup mixed "$rep" changed "$t" "$corpus" s3; done
  for t in $tools; do restore mixed "$rep" "$t" "$corpus" s3; done
  for t in $tools; do verify mixed "$rep" "$t"; done
  for t in $tools; do echo "mixed $rep size $t $(repo_size "$t") 0 0 0" >>"$results"; done
  rm -rf "$dir/repos"
}

# A tree of small files: one tool after the other (the repositories of a
# million files don't fit side by side on most disks); the order turns with
# each repetition.
run_tree() {
  local set=$1 rep=$2 n corpus="$corpora/$1"
  case $set in 200k) n=200000 ;; 1m) n=1000000 ;; *) echo "unknown set $set"; exit 2 ;; esac
  need_space $([[ -d $corpus ]] && echo 0 || echo $((n / 240000 + 1))) $((n / 150000 + 1))
  if [[ ! -d $corpus ]]; then
    echo "$set: generating $n files"
    "$B" gen-tree "$corpus" "$n"
  fi
  echo "$set (repetition $rep): $n files, $(du -sh "$corpus" | cut -f1)"
  use_repos
  local order=($tools) k
  for ((k = 0; k < ${#order[@]}; k++)); do
    local t=${order[$(((k + rep - 1) % ${#order[@]}))]}
    init_tool "$t"
    backup "$set" "$rep" first "$t" "$corpus" s1
    if [[ $t == tavik ]]; then durable_write "$set" "$rep"; fi
    backup "$set" "$rep" unchanged "$t" "$corpus" s2
    if [[ -z $backupsOnly ]]; then
      restore "$set" "$rep" "$t" "$corpus" s2
      verify "$set" "$rep" "$t"
    fi
    echo "$set $rep size $t $(repo_size "$t") 0 0 0" >>"$results"
    rm -rf "$dir/repos/$t"
  done
}

for ((rep = 1; rep <= repeat; rep++)); do
  for set in ${sets//,/ }; do
    if [[ $set == mixed ]]; then run_mixed "$rep"; else run_tree "$set" "$rep"; fi
  done
done

# The table: per set and step the median of each tool, and the ratios to
# restic of the same repetition (min-max over the repetitions).
echo
echo "| set | step | tool | wall s | cpu s | cores busy | peak MiB | wall ÷ restic | cpu ÷ restic | peak ÷ restic |"
echo "|---|---|---|---|---|---|---|---|---|---|"
awk '
  function med(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function range(lo, hi, f) { return lo == hi ? sprintf(f, lo) : sprintf(f "–" f, lo, hi) }
  { set = $1; rep = $2; step = $3; tool = $4
    k = set SUBSEP step
    if (!(k in seen)) { seen[k] = 1; keys[++nk] = k }
    if (!((k, tool) in tseen)) { tseen[k, tool] = 1; tools[k, ++nt[k]] = tool }
    wall[k, tool, rep] = $5; cpu[k, tool, rep] = $6 + $7; rss[k, tool, rep] = $8
    if (rep > maxrep) maxrep = rep }
  END {
    for (i = 1; i <= nk; i++) {
      k = keys[i]; split(k, p, SUBSEP)
      for (j = 1; j <= nt[k]; j++) {
        t = tools[k, j]; n = 0; delete W; delete C; delete M
        wlo = clo = mlo = 1e18; whi = chi = mhi = 0
        for (r = 1; r <= maxrep; r++) {
          if (!((k, t, r) in wall)) continue
          n++; W[n] = wall[k, t, r]; C[n] = cpu[k, t, r]; M[n] = rss[k, t, r]
          if (((k, "restic", r) in wall) && wall[k, "restic", r] > 0) {
            x = wall[k, t, r] / wall[k, "restic", r]; if (x < wlo) wlo = x; if (x > whi) whi = x
            if (cpu[k, "restic", r] > 0) { x = cpu[k, t, r] / cpu[k, "restic", r]; if (x < clo) clo = x; if (x > chi) chi = x }
            if (rss[k, "restic", r] > 0) { x = rss[k, t, r] / rss[k, "restic", r]; if (x < mlo) mlo = x; if (x > mhi) mhi = x }
          }
        }
        if (p[2] == "size") {
          printf "| %s | size | %s | %.0f MiB | | | | %s | | |\n", p[1], t, med(W, n) / 1048576, whi ? range(wlo, whi, "%.3f") : ""
          continue
        }
        w = med(W, n); c = med(C, n); m = med(M, n)
        printf "| %s | %s | %s | %.2f | %.2f | %.1f | %.0f | %s | %s | %s |\n", p[1], p[2], t, w, c, c / (w > 0 ? w : 1), m / 1024,
          whi ? range(wlo, whi, "%.3f") : "", chi ? range(clo, chi, "%.3f") : "", mhi ? range(mlo, mhi, "%.2f") : ""
      }
    }
  }' "$results"
