#!/usr/bin/env bash
# Sets up the machine, builds the agent and a local coordinator service and
# runs both in the foreground with their data in ./data under the checkout
# (Ctrl+C stops both).
#   tools/run.sh             web interface on http://127.0.0.1:7420,
#                            coordinator on http://127.0.0.1:8440 (development
#                            mode: mails go to data/coordinator/outbox, their
#                            links are logged)
# Settings come from data/config.yaml (optional) and TAVIK_* variables, e.g.
#   TAVIK_LISTEN=127.0.0.1:8420 TAVIK_LOG_LEVEL=debug tools/run.sh
# TAVIK_COORDINATOR_URL set (even empty) keeps the local coordinator off and
# points the agent there instead.
# Runs as an ordinary user too; only missing packages need root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Installs missing packages (asks for sudo only when something is missing).
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavik tavik-coordinator
mkdir -p data
export TAVIK_DATA_DIR="$root/data"
if [[ -z "${TAVIK_COORDINATOR_URL+set}" ]]; then
  coord_listen="${TAVIK_COORDINATOR_LISTEN:-127.0.0.1:8440}"
  mkdir -p data/coordinator
  build/cmd/tavik-coordinator/tavik-coordinator --listen "$coord_listen" --data "$root/data/coordinator" serve &
  coord_pid=$!
  trap 'kill "$coord_pid" 2>/dev/null; wait "$coord_pid" 2>/dev/null' EXIT
  export TAVIK_COORDINATOR_URL="http://$coord_listen"
  echo "coordinator: $TAVIK_COORDINATOR_URL (mails in data/coordinator/outbox)" >&2
  build/cmd/tavik/tavik --config "$root/data/config.yaml" run
else
  exec build/cmd/tavik/tavik --config "$root/data/config.yaml" run
fi
