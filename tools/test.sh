#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds everything and runs all
# tests: the programs in the normal build (warnings are errors; then the
# module arrows of docs/ARCHITECTURE.md are checked against it), the web
# interface's suites, every test in the AddressSanitizer/UndefinedBehavior-
# Sanitizer build, and short fuzzer runs.
#   tools/test.sh            all of it
#   tools/test.sh quick      the normal build with all its tests (no sanitizers)
#   tools/test.sh tsan       the tests under ThreadSanitizer (build-tsan), failing on any report
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
jobs="$(nproc)"
export CTEST_OUTPUT_ON_FAILURE=1

# js test helpers (the js-libp2p interoperability test skips without them).
if command -v npm >/dev/null 2>&1; then
  (cd internal/p2p/interop && npm ci --no-audit --no-fund >/dev/null 2>&1) ||
    echo "npm ci in internal/p2p/interop failed: the js-libp2p interoperability test will skip"
fi

echo "== format"
bash tools/format.sh check

if [[ "${1:-}" == "tsan" ]]; then
  echo "== build (ThreadSanitizer)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DTAVIK_TSAN=ON -DTAVIK_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
  cmake --build build-tsan -j "$jobs"
  echo "== tests under ThreadSanitizer"
  # Any report (a race, a lock misuse, a signal-unsafe call) ends the test
  # with exit code 66 and fails it.
  TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -j "$jobs" --timeout 1200 -LE no-sanitize
  exit 0
fi

if [[ "${1:-}" == "quick" ]]; then
  echo "== build (RelWithDebInfo, warnings are errors)"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_WERROR=ON >/dev/null
  cmake --build build -j "$jobs"
  echo "== module arrows of docs/ARCHITECTURE.md"
  python3 tools/check_architecture.py build
  echo "== tests"
  ctest --test-dir build -j "$jobs" --timeout 600
  exit 0
fi

# The whole run compiles the tests once, in the sanitizer build: every test
# runs there. The normal build (build-programs) compiles only the programs, as
# a unity build (the same code in fewer, larger translation units: half the
# compile time), for the browser tests against the real system; the quick run
# above compiles every file on its own and so still catches a missing include.
phase() { echo "== $* (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
phase "build of the programs (RelWithDebInfo, warnings are errors)"
cmake -S . -B build-programs -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_WERROR=ON \
  -DTAVIK_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build build-programs -j "$jobs" --target tavik tavik-coordinator tavik-relay
phase "module arrows of docs/ARCHITECTURE.md"
python3 tools/check_architecture.py build-programs

phase "web interface (both builds, unit and browser tests, also against the agents of build-programs/)"
TAVIK_BIN_DIR=build-programs bash web/test.sh

phase "build (ASan+UBSan, warnings are errors)"
# A unity build too, without optimisation and with line tables only: less
# than half the compile time of an optimised build with full debug
# information, and stack traces still name file and line.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DTAVIK_SANITIZE=ON -DTAVIK_WERROR=ON -DTAVIK_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DTAVIK_WEB_DIST="$root/web/build" >/dev/null
cmake --build build-asan -j "$jobs"
phase "tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --timeout 900 -LE no-sanitize

phase "fuzzers (short runs)"
# clang 16 with libstdc++ 12: <expected> needs the C++20 concepts level that
# clang 16 implements but does not yet announce.
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L" \
  -DTAVIK_FUZZ=ON -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF -DTAVIK_WEB_DIST="$root/web/build" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers
bash tools/fuzz.sh build-fuzz "${TAVIK_FUZZ_SECONDS:-10}"
phase "done"
