#!/usr/bin/env bash
# The NAT laboratory's full matrix: every pair of router kinds plus one cell
# through a js-libp2p relay, printed as a table (needs root; builds what it
# runs in build/). Arguments go to transport_natlab, e.g. --cell symmetric upnp.
#
#   sudo bash tools/natlab.sh [--no-js] [--cell A B]... [--js-cell A B]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j4 --target transport_natlab transport_natlab_peer tavik-relay tavik-coordinator >/dev/null
if command -v npm >/dev/null 2>&1 && [[ ! -d internal/p2p/interop/node_modules ]]; then
  (cd internal/p2p/interop && npm ci --no-audit --no-fund >/dev/null 2>&1) || true
fi
dir=$(mktemp -d /tmp/natlab.XXXXXX)
echo "lab files (logs, router rules with counters): $dir" >&2
exec build/internal/transport/transport_natlab "$dir" "$@"
