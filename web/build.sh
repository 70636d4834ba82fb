#!/usr/bin/env bash
# Builds the web interface into a folder of static files.
#   bash web/build.sh                    the shipped interface into web/build
#   bash web/build.sh --backup           with the backup functions shown
#   bash web/build.sh --out DIR          into DIR (relative to web/) instead of build
# Installs the npm packages from the lock file first when they are missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
backup=0
out=build
while (($#)); do
  case "$1" in
    --backup) backup=1 ;;
    --out) out="$2"; shift ;;
    *) echo "usage: build.sh [--backup] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [[ ! -d node_modules/@sveltejs/kit ]]; then npm ci --no-audit --no-fund >/dev/null; fi
stamp="$(node -p 'require("./package.json").version')"
if rev="$(git -C "$here" rev-parse --short HEAD 2>/dev/null)"; then stamp="$stamp-$rev"; fi
TAVIK_UI_BACKUP="$backup" TAVIK_UI_OUT="$out" TAVIK_UI_VERSION="$stamp" npx vite build --logLevel warn
echo "web: built $out (backup functions: $([[ $backup == 1 ]] && echo on || echo off))"
