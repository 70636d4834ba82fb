import { defineConfig } from '@playwright/test';
import type { Options } from './e2e/fixtures';
import { browserUse } from './e2e/chromium';

// The browser tests against the real system: a tavik-coordinator and two
// agents built by CMake (TAVIK_BIN_DIR, e.g. build), started on free loopback
// ports with temporary data by the global setup. One worker: the tests share
// the agents. TAVIK_E2E_FIGURES=1 measures the figures against the real agent.
const figures = process.env.TAVIK_E2E_FIGURES === '1';

export default defineConfig<Options>({
	testDir: 'e2e',
	testMatch: '**/*.spec.ts',
	globalSetup: './e2e/real/setup.ts',
	forbidOnly: !!process.env.CI,
	workers: 1,
	retries: 0,
	timeout: 60_000,
	expect: { timeout: 10_000 },
	reporter: [['list']],
	outputDir: 'test-results/real',
	use: browserUse,
	projects: figures
		? [{ name: 'real-figures', grep: /@figures/, use: { buildDir: 'build', backupFlag: false } }]
		: [
				// the layout checks stay with the double's richer demo data
				{ name: 'real-shipped', grepInvert: /@backup|@figures|@throttle|phone-sized/, use: { buildDir: 'build', backupFlag: false } },
				{ name: 'real-backup', grep: /@backup|@both/, grepInvert: /phone-sized/, use: { buildDir: 'build-backup', backupFlag: true } },
				// locks the agent's password sign-in for a minute: last
				{ name: 'real-throttle', grep: /@throttle/, dependencies: ['real-shipped', 'real-backup'], use: { buildDir: 'build', backupFlag: false } }
			]
});
