#!/usr/bin/env bash
# Builds both variants of the web interface and runs its tests: type check,
# unit tests (Vitest) and browser tests (Playwright on Debian's Chromium,
# against the contract double of the agent API, or against a running agent
# when TAVIK_E2E_BASE_URL is set). With TAVIK_BIN_DIR naming a CMake build
# folder (tools/test.sh sets it) the browser tests run once more against the
# real system: a tavik-coordinator and two agents from that build on loopback.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
bash build.sh --backup --out build-backup
bash build.sh
npx svelte-kit sync
npx svelte-check --tsconfig ./tsconfig.json --fail-on-warnings
npx vitest run --reporter=dot
npx playwright test
if [[ -n "${TAVIK_BIN_DIR:-}" ]]; then
  npx playwright test -c playwright.real.config.ts
fi
