// Figures of the interface, measured in the browser run (npm run figures):
// the compressed size of the build, and the time to interactive of the
// overview from a cold load on loopback. Reports; asserts nothing about speed.
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';
import { expect, test } from './fixtures';
// @ts-expect-error: plain JavaScript module
import { seedSession } from './real/stack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const figures: Record<string, unknown> = {};

function files(dir: string): string[] {
	return readdirSync(dir).flatMap((n) => {
		const p = path.join(dir, n);
		return statSync(p).isDirectory() ? files(p) : [p];
	});
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('@figures size of the built interface', async ({ buildDir }) => {
	const dir = path.join(here, '..', buildDir);
	let raw = 0;
	let gz = 0;
	let br = 0;
	const list = files(dir);
	for (const f of list) {
		const data = readFileSync(f);
		raw += data.length;
		gz += gzipSync(data, { level: 9 }).length;
		br += brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
	}
	figures.size = { files: list.length, rawBytes: raw, gzipBytes: gz, brotliBytes: br };
	console.log(`build ${buildDir}: ${list.length} files, ${raw} B raw, ${gz} B gzip -9, ${br} B brotli -11`);
	expect(gz).toBeGreaterThan(0);
});

test('@figures time to interactive of the overview, cold load on loopback', async ({ browser, baseURL, backend }) => {
	const runs = Number(process.env.TAVIK_FIGURES_RUNS ?? 9);
	const tti: number[] = [];
	const dcl: number[] = [];
	for (let i = 0; i < runs; i++) {
		const context = await browser.newContext({ baseURL }); // empty cache, no connections
		if (backend.stack && !backend.stack.accounts) {
			// the real agent without its account sign-in: a session as sign-in stores it
			await context.addCookies([{ name: 'tavik_session', value: seedSession(backend.stack.agents[0].dataDir), url: baseURL!, httpOnly: true, sameSite: 'Strict' }]);
		} else {
			const login = await context.request.post('/api/v1/auth/login', { data: backend.account() });
			expect(login.ok()).toBeTruthy();
		}
		const page = await context.newPage();
		await page.goto('/');
		await page.waitForFunction(() => performance.getEntriesByName('tavik:overview-ready').length > 0);
		const t = await page.evaluate(() => ({
			ready: performance.getEntriesByName('tavik:overview-ready')[0].startTime,
			dcl: (performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming).domContentLoadedEventEnd
		}));
		await expect(page.getByTestId('health')).toBeVisible();
		tti.push(t.ready);
		dcl.push(t.dcl);
		await context.close();
	}
	figures.overview = { backend: backend.isDouble ? 'contract double' : 'real agent', runs, ttiMedianMs: Math.round(median(tti)), ttiMinMs: Math.round(Math.min(...tti)), ttiMaxMs: Math.round(Math.max(...tti)), domContentLoadedMedianMs: Math.round(median(dcl)) };
	console.log(`overview cold load (${backend.isDouble ? 'contract double' : 'real agent'}): time to interactive median ${median(tti).toFixed(0)} ms (min ${Math.min(...tti).toFixed(0)}, max ${Math.max(...tti).toFixed(0)}), DOMContentLoaded median ${median(dcl).toFixed(0)} ms over ${runs} runs`);
	mkdirSync(path.join(here, '..', 'test-results'), { recursive: true });
	writeFileSync(path.join(here, '..', 'test-results', 'figures.json'), JSON.stringify(figures, null, 2) + '\n');
});
