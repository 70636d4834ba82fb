// Fixtures of the browser tests. Each worker starts its own contract double of
// the agent API (double/server.mjs) serving the build under test, unless
// TAVIK_E2E_STACK names the description of the real system that the global
// setup of playwright.real.config.ts started (real/stack.mjs), or
// TAVIK_E2E_BASE_URL names a running agent. Every test fails on console
// errors, uncaught page errors, failed requests and HTTP errors it did not
// declare.
import { test as base, expect, type APIRequestContext, type Page } from '@playwright/test';
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
// @ts-expect-error: plain JavaScript module
import { startDouble } from './double/server.mjs';
// @ts-expect-error: plain JavaScript module
import { seedSession } from './real/stack.mjs';

export type Options = { buildDir: string; backupFlag: boolean };

const here = path.dirname(fileURLToPath(import.meta.url));
const agentURL = process.env.TAVIK_E2E_BASE_URL;

/** The real system of real/stack.mjs, as the global setup describes it. */
export type Stack = {
	coordinator: { url: string; outbox: string; log: string };
	agents: { name: string; url: string; dataDir: string; peerAddress: string; log: string }[];
	backupURL: string;
	/** false while the agent's account sign-in is not built */
	accounts: boolean;
	/** false while the agent has no shared-folder routes */
	shares: boolean;
	/** a confirmed account of the coordinator, when accounts are built */
	account?: { email: string; password: string };
};
export const stack: Stack | undefined = process.env.TAVIK_E2E_STACK ? JSON.parse(readFileSync(process.env.TAVIK_E2E_STACK, 'utf8')) : undefined;
export const noShares = 'shared folders (the /api/v1/shares routes) are not on main yet';
export const noAccounts = 'the agent\'s account sign-in (sign-up, password sign-in, unlock) is not on main yet';

/** Test control of the backend: the double's /__double/ routes, absent on a real agent. */
export class Backend {
	constructor(
		private request: APIRequestContext,
		readonly url: string,
		readonly isDouble: boolean,
		readonly stack?: Stack
	) {}

	/** Skips the running test on the real system while it has no shared folders. */
	needShares(): void {
		test.skip(!!this.stack && !this.stack.shares, noShares);
	}

	/** Skips the running test on the real system while its account sign-in is missing. */
	needAccounts(): void {
		test.skip(!!this.stack && !this.stack.accounts, noAccounts);
	}

	/** Skips the running test where only the contract double can set the scene. */
	needDouble(what: string): void {
		test.skip(!this.isDouble, `needs the contract double's test control (${what}); not available on a real agent yet`);
	}

	private async control(route: string, data?: unknown, method: 'GET' | 'POST' = 'POST') {
		this.needDouble(route);
		const res =
			method === 'GET'
				? await this.request.get(`${this.url}/__double/${route}`)
				: await this.request.post(`${this.url}/__double/${route}`, { data: data ?? {} });
		expect(res.ok(), `double control ${route}`).toBeTruthy();
		return res.json();
	}

	reset(opts: { seed?: 'demo'; patch?: Record<string, unknown>; accounts?: { email: string; password: string; confirmed?: boolean }[] } = {}) {
		return this.control('reset', opts);
	}
	patch(p: Record<string, unknown>) {
		return this.control('patch', p);
	}
	event(e: { severity?: string; category: string; message: string; params?: Record<string, string> }) {
		return this.control('event', e);
	}
	/** Ends every open event stream, as a restart of the agent would. */
	dropStreams() {
		return this.control('drop-streams');
	}
	ageSessions(minutes: number) {
		return this.control('age-sessions', { minutes });
	}
	state(): Promise<Record<string, any>> {
		return this.control('state', undefined, 'GET');
	}
	outbox(): Promise<{ to: string; subject: string; link: string }[]> {
		return this.control('outbox', undefined, 'GET');
	}

	/** An account that can sign in: seeded in the double, or given by TAVIK_E2E_EMAIL/PASSWORD. */
	account(): { email: string; password: string } {
		if (this.isDouble) return { email: 'anna@example.org', password: 'korrekt-pferd' };
		if (this.stack) {
			this.needAccounts();
			return this.stack.account!;
		}
		const email = process.env.TAVIK_E2E_EMAIL;
		const password = process.env.TAVIK_E2E_PASSWORD;
		test.skip(!email || !password, 'set TAVIK_E2E_EMAIL and TAVIK_E2E_PASSWORD for a confirmed account');
		return { email: email!, password: password! };
	}
}

/**
 * What a test allows besides success: HTTP statuses it provokes on purpose.
 * Answers of work the backend does not have yet are tolerated by name and
 * listed in the test's annotations: routes in `missing`, and answers whose
 * error says "not part of this build yet" (the agent's seam for unbuilt parts).
 */
export class Guard {
	allowed = new Set<number>();
	/** The test cuts requests off on purpose. */
	failuresExpected = false;
	problems: string[] = [];
	missing: { method: string; path: RegExp; status: number; reason: string }[] = [];
	/** HTTP errors and their console lines, judged at the end once the bodies are read. */
	private answers: { key: string; line: string; retry?: () => Promise<string> }[] = [];
	private consoleLines: { key: string; line: string }[] = [];
	private unbuilt = new Map<string, string>();
	private reading: Promise<unknown>[] = [];
	allow(...statuses: number[]) {
		for (const s of statuses) this.allowed.add(s);
	}
	private note(reason: string) {
		if (!test.info().annotations.some((a) => a.description === reason)) test.info().annotations.push({ type: 'missing', description: reason });
	}
	private isMissing(method: string | undefined, url: string, status: number): boolean {
		const path = new URL(url, 'http://x').pathname;
		const hit = this.missing.find((m) => (!method || m.method === method) && m.status === status && m.path.test(path));
		if (hit) this.note(hit.reason);
		return !!hit;
	}
	watch(page: Page) {
		page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
		page.on('console', (m) => {
			if (m.type() !== 'error') return;
			const status = /status of (\d{3})/.exec(m.text());
			if (status && this.isMissing(undefined, m.location().url, Number(status[1]))) return;
			if (status && this.allowed.has(Number(status[1]))) return;
			if (this.failuresExpected && /net::ERR_(FAILED|INCOMPLETE_CHUNKED_ENCODING)/.test(m.text())) return;
			if (status) this.consoleLines.push({ key: `${status[1]} ${m.location().url}`, line: `console error: ${m.text()}` });
			else this.problems.push(`console error: ${m.text()}`);
		});
		page.on('requestfailed', (r) => {
			const failure = r.failure()?.errorText ?? '';
			if (this.failuresExpected) return;
			// reads that were under way when the test navigated (page.goto, reload)
			if (failure.includes('ERR_ABORTED') && r.method() === 'GET') return;
			this.problems.push(`request failed: ${r.method()} ${r.url()} ${failure}`);
		});
		page.on('response', (r) => {
			if (r.status() < 400 || this.allowed.has(r.status()) || this.isMissing(r.request().method(), r.url(), r.status())) return;
			const key = `${r.status()} ${r.url()}`;
			const check = (b: { error?: { message?: string } }) => {
				const m = b?.error?.message ?? '';
				if (m.includes('not part of this build yet')) this.unbuilt.set(key, m);
				return m;
			};
			// a read whose page moved on has no body any more: asked again at the end
			const retry = r.request().method() === 'GET' ? async () => check(await (await page.request.get(r.url())).json().catch(() => ({}))) : undefined;
			this.answers.push({ key, line: `HTTP ${r.status()}: ${r.request().method()} ${r.url()}`, retry });
			this.reading.push(r.json().then(check).catch(() => {}));
		});
	}
	/** Everything that went wrong and was not announced. */
	async verdict(): Promise<string[]> {
		await Promise.all(this.reading);
		for (const a of this.answers) if (!this.unbuilt.has(a.key) && a.retry) await a.retry().catch(() => '');
		const open = (e: { key: string }) => {
			const m = this.unbuilt.get(e.key);
			if (m) this.note(`${m} (${e.key.split(' ')[1].replace(/^https?:\/\/[^/]+/, '')})`);
			return !m;
		};
		return [...this.problems, ...this.answers.filter(open).map((e) => e.line), ...this.consoleLines.filter(open).map((e) => e.line)];
	}
}

type Fixtures = { backend: Backend; guard: Guard; signIn: () => Promise<void> };
type Workers = { server: { url: string; isDouble: boolean } };

export const test = base.extend<Fixtures & Options, Workers & Options>({
	buildDir: ['build', { option: true, scope: 'worker' }],
	backupFlag: [false, { option: true, scope: 'worker' }],
	server: [
		async ({ buildDir, backupFlag }, use) => {
			if (stack) return use({ url: backupFlag ? stack.backupURL : stack.agents[0].url, isDouble: false });
			if (agentURL) return use({ url: agentURL.replace(/\/$/, ''), isDouble: false });
			const d = await startDouble({ buildDir: path.join(here, '..', buildDir), heartbeatMs: 500 });
			await use({ url: d.url, isDouble: true });
			await d.close();
		},
		{ scope: 'worker' }
	],
	baseURL: async ({ server }, use) => use(server.url),
	backend: async ({ request, server }, use) => {
		const b = new Backend(request, server.url, server.isDouble, stack);
		if (b.isDouble) await b.reset({ seed: 'demo' });
		await use(b);
	},
	guard: [
		async ({ page }, use) => {
			const g = new Guard();
			if (stack && !stack.shares) g.missing.push({ method: 'GET', path: /^\/api\/v1\/shares$/, status: 404, reason: noShares });
			g.watch(page);
			await use(g);
			expect(await g.verdict(), 'console errors, failed requests or unexpected HTTP errors').toEqual([]);
		},
		{ auto: true }
	],
	signIn: async ({ page, backend }, use) => {
		await use(async () => {
			if (backend.stack && !backend.stack.accounts) {
				// no account sign-in to go through yet: a session as sign-in stores it
				const value = seedSession(backend.stack.agents[0].dataDir);
				await page.context().addCookies([{ name: 'tavik_session', value, url: backend.url, httpOnly: true, sameSite: 'Strict' }]);
				return;
			}
			const a = backend.account();
			let res = await page.request.post('/api/v1/auth/login', { data: a });
			// a shared agent may still be locked by the throttle test: wait it out once
			if (res.status() === 429 && !backend.isDouble) {
				const wait = Math.min(65, Number(res.headers()['retry-after'] ?? 60));
				await new Promise((r) => setTimeout(r, wait * 1000));
				res = await page.request.post('/api/v1/auth/login', { data: a });
			}
			expect(res.status(), 'sign-in').toBe(200);
		});
	}
});

export { expect };

/** API paths the browser requested, in order (for checks of what a view calls). */
export function recordApi(page: Page): string[] {
	const seen: string[] = [];
	page.on('request', (r) => {
		const u = new URL(r.url());
		if (u.pathname.startsWith('/api/')) seen.push(`${r.method()} ${u.pathname}`);
	});
	return seen;
}

export const routes = ['/', '/backup', '/buddies', '/history', '/restore', '/settings'];
