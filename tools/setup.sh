#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent; run as root.
#   tools/setup.sh          build, test and runtime packages
#   tools/setup.sh bench    additionally the reference programs of the benchmarks
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$here"/packages/build.txt "$here"/packages/module-*.txt)
if [[ "${1:-}" == "bench" ]]; then lists+=("$here/packages/bench.txt"); fi
mapfile -t pkgs < <(cat "${lists[@]}" 2>/dev/null | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js and npm for the web interface (web/): Debian's packages, only where
# no node is installed at all (a newer Node.js from elsewhere is kept).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if ((${#missing[@]} == 0)); then exit 0; fi
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
