import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api, ApiError, errorMessage, knownErrorCodes, onSignedOut, parseRetryAfter, request, setCsrfToken } from './api';
import { lookup } from './i18n';

type Call = { url: string; init: RequestInit };
let calls: Call[];
let answer: () => Response | Promise<Response>;

function json(status: number, body: unknown, headers: Record<string, string> = {}) {
	return new Response(body === undefined ? null : JSON.stringify(body), {
		status,
		statusText: `status ${status}`,
		headers: { 'Content-Type': 'application/json', ...headers }
	});
}

beforeEach(() => {
	calls = [];
	answer = () => json(200, {});
	vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
		calls.push({ url, init });
		return answer();
	});
	setCsrfToken(undefined);
});
afterEach(() => vi.unstubAllGlobals());

const header = (c: Call, name: string) => (c.init.headers as Record<string, string>)[name];

describe('request', () => {
	it('sends JSON and the CSRF token as the API requires', async () => {
		setCsrfToken('tok');
		await request('POST', '/passphrase', { body: { passphrase: 'x' } });
		await request('GET', '/status');
		await request('DELETE', '/buddies/a');
		const [post, get, del] = calls;
		expect(post.url).toBe('/api/v1/passphrase');
		expect(header(post, 'Accept')).toBe('application/json');
		expect(header(post, 'Content-Type')).toBe('application/json');
		expect(post.init.body).toBe('{"passphrase":"x"}');
		expect(header(post, 'X-CSRF-Token')).toBe('tok');
		expect(header(get, 'X-CSRF-Token')).toBeUndefined();
		expect(header(del, 'X-CSRF-Token')).toBe('tok');
		expect(header(del, 'Content-Type')).toBeUndefined();
		expect(post.init.credentials).toBe('same-origin');
	});

	it('sends no CSRF header while signed out', async () => {
		await request('POST', '/auth/login', { body: {} });
		expect(header(calls[0], 'X-CSRF-Token')).toBeUndefined();
	});

	it.each([202, 204])('gives no result for %i', async (status) => {
		answer = () => new Response(null, { status });
		await expect(request('POST', '/runs/backup')).resolves.toBeUndefined();
	});

	it('builds the query and skips absent values', async () => {
		answer = () => json(200, { events: [] });
		await api.events(50);
		await api.events(50, 17);
		expect(calls.map((c) => c.url)).toEqual(['/api/v1/events?limit=50', '/api/v1/events?limit=50&before=17']);
	});

	it('encodes path segments', async () => {
		answer = () => new Response(null, { status: 204 });
		await api.removeShareMember('a/b', 'c d');
		expect(calls[0].url).toBe('/api/v1/shares/a%2Fb/members/c%20d');
	});

	it.each([
		['code and message of the body', json(409, { error: { code: 'busy', message: 'running' } }), 409, 'busy', 'running'],
		['generic for a body without code', json(500, { oops: 1 }), 500, 'generic', 'status 500'],
		['generic for a body that is not JSON', new Response('<html>', { status: 502, statusText: 'Bad Gateway' }), 502, 'generic', 'Bad Gateway']
	])('fails with %s', async (_, res, status, code, message) => {
		answer = () => res;
		const err = await request('GET', '/x').catch((e) => e);
		expect(err).toBeInstanceOf(ApiError);
		expect(err).toMatchObject({ status, code, message, retryAfter: undefined });
	});

	it('reads Retry-After', async () => {
		answer = () => json(429, { error: { code: 'too_many_attempts', message: 'm' } }, { 'Retry-After': '42' });
		const err = (await request('POST', '/auth/login', { body: {} }).catch((e) => e)) as ApiError;
		expect(err.retryAfter).toBe(42);
	});

	it('gives status 0 and code network when nothing could be sent', async () => {
		answer = () => Promise.reject(new TypeError('Failed to fetch'));
		const err = await request('GET', '/status').catch((e) => e);
		expect(err).toMatchObject({ status: 0, code: 'network' });
	});

	it('signs out on 401 unauthenticated only', async () => {
		const signedOut = vi.fn();
		onSignedOut(signedOut);
		setCsrfToken('tok');
		answer = () => json(401, { error: { code: 'wrong_login', message: 'wrong' } });
		await request('POST', '/auth/login', { body: {} }).catch(() => {});
		expect(signedOut).not.toHaveBeenCalled();
		answer = () => json(401, { error: { code: 'unauthenticated', message: 'login required' } });
		await request('GET', '/status').catch(() => {});
		expect(signedOut).toHaveBeenCalledOnce();
		answer = () => new Response(null, { status: 204 });
		await request('POST', '/auth/logout');
		expect(header(calls.at(-1)!, 'X-CSRF-Token')).toBeUndefined();
	});
});

describe('list answers are unwrapped', () => {
	it.each([
		['buddies', () => api.buddies(), { buddies: [1] }],
		['nearby', () => api.nearby(), { devices: [1] }],
		['pair requests', () => api.pairRequests(), { requests: [1] }],
		['sources', () => api.sources(), { sources: [1] }],
		['runs', () => api.runs(15), { runs: [1] }],
		['snapshots', () => api.snapshots('b'), { snapshots: [1] }],
		['browse', () => api.browse('s', 'b', ''), { entries: [1] }],
		['share folders', () => api.shareFolders('s'), { folders: [1] }],
		['events', () => api.events(), { events: [1] }]
	])('%s', async (_, call, body) => {
		answer = () => json(200, body);
		await expect(call()).resolves.toEqual([1]);
	});

	it('passphrase suggestion', async () => {
		answer = () => json(200, { passphrase: 'a b c' });
		await expect(api.passphraseSuggestion()).resolves.toBe('a b c');
	});
});

describe('parseRetryAfter', () => {
	it.each([
		[null, undefined],
		['', undefined],
		['7', 7],
		['soon', undefined],
		['Thu, 01 Jan 2026 00:00:30 GMT', 30]
	])('%s → %s', (v, want) => {
		expect(parseRetryAfter(v, Date.parse('2026-01-01T00:00:00Z'))).toBe(want);
	});
});

describe('errorMessage', () => {
	const e = (code: string, message = 'english text', retryAfter?: number) => new ApiError(400, code, message, retryAfter);
	it.each([
		['too_many_attempts with Retry-After', e('too_many_attempts', 'm', 17), 'Zu viele Versuche. Bitte warte 17 Sekunden.'],
		['too_many_attempts without Retry-After', e('too_many_attempts'), 'Zu viele Versuche. Bitte warte 60 Sekunden.'],
		['passphrase_too_short', e('passphrase_too_short'), 'Die Passphrase braucht mindestens 12 Zeichen.'],
		['a listed code with detail', e('invalid_path', 'folder must be an absolute path: x'), 'Der Ordner ist ungültig: folder must be an absolute path: x'],
		['a listed code', e('busy'), 'Gerade läuft schon eine Sicherung oder Wiederherstellung.'],
		['an unknown code', e('teapot'), 'Das hat nicht geklappt. Bitte versuche es noch einmal.'],
		['a code of the API outside the list', e('csrf'), 'Das hat nicht geklappt. Bitte versuche es noch einmal.'],
		['no API error at all', new Error('boom'), 'Das hat nicht geklappt. Bitte versuche es noch einmal.']
	])('%s', (_, err, want) => {
		expect(errorMessage(err)).toBe(want);
	});

	it('never shows the English message of a code without a detail placeholder', () => {
		for (const code of knownErrorCodes) {
			const text = lookup(`errors.${code}`)!;
			if (!text.includes('{detail}')) expect(errorMessage(e(code, 'ENGLISH'))).not.toContain('ENGLISH');
		}
	});
});
