#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it in the foreground with its
# data in ./data under the checkout (Ctrl+C stops it).
#   tools/run.sh             web interface on http://127.0.0.1:7420
# Settings come from data/config.yaml (optional) and TAVIK_* variables, e.g.
#   TAVIK_LISTEN=127.0.0.1:8420 TAVIK_LOG_LEVEL=debug tools/run.sh
# Runs as an ordinary user too; only missing packages need root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Installs missing packages (asks for sudo only when something is missing).
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavik
mkdir -p data
export TAVIK_DATA_DIR="$root/data"
exec build/cmd/tavik/tavik --config "$root/data/config.yaml" run
