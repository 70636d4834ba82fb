import { defineConfig } from '@playwright/test';
import { availableParallelism } from 'node:os';
import type { Options } from './e2e/fixtures';
import { browserUse } from './e2e/chromium';

// TAVIK_E2E_BASE_URL runs the suite against a running agent instead of the
// contract double; tests that need the double's test controls skip there.
const agent = !!process.env.TAVIK_E2E_BASE_URL;
const figures = process.env.TAVIK_E2E_FIGURES === '1';

export default defineConfig<Options>({
	testDir: 'e2e',
	testMatch: '**/*.spec.ts',
	testIgnore: 'real/**',
	fullyParallel: true,
	forbidOnly: !!process.env.CI,
	workers: agent || figures ? 1 : Number(process.env.TAVIK_E2E_WORKERS ?? Math.min(4, Math.max(2, availableParallelism() - 1))),
	retries: 0,
	timeout: agent ? 120_000 : 30_000,
	expect: { timeout: 7_000 },
	reporter: [['list']],
	outputDir: 'test-results',
	use: browserUse,
	projects: figures
		? [{ name: 'figures', grep: /@figures/, use: { buildDir: 'build' } }]
		: [
				// the shipped interface: backup functions off
				{ name: 'shipped', grepInvert: /@backup|@figures/, use: { buildDir: 'build', backupFlag: false } },
				// the build option that shows the backup functions
				{ name: 'backup', grep: /@backup|@both/, use: { buildDir: 'build-backup', backupFlag: true } }
			]
});
