#!/usr/bin/env bash
# Formats every C++ source of the project with clang-format (.clang-format).
#   tools/format.sh          rewrite the files in place
#   tools/format.sh check    list unformatted files and fail if there are any
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
fmt="${CLANG_FORMAT:-clang-format}"
mapfile -t files < <(git ls-files -co --exclude-standard -- 'internal/*.cpp' 'internal/*.h' 'cmd/*.cpp' 'cmd/*.h' | while read -r f; do [[ -f "$f" ]] && echo "$f"; done)
if [[ "${1:-}" == "check" ]]; then
  bad=()
  for f in "${files[@]}"; do
    if ! "$fmt" --style=file "$f" | cmp -s - "$f"; then bad+=("$f"); fi
  done
  if ((${#bad[@]})); then
    echo "not formatted (run tools/format.sh):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  exit 0
fi
"$fmt" --style=file -i "${files[@]}"
