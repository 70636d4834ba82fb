// @ts-check
// A CONTRACT DOUBLE of the agent's local API, for the interface's browser tests
// only. It is not the agent: it keeps everything in memory, simulates backups,
// pairings and shared folders with timers, and serves the built interface the
// way the agent does. It follows the API contract closely where the interface
// depends on it (routes, bodies, status codes, error codes, the session cookie,
// the CSRF header, the Host and cross-origin guards, the security headers, the
// event stream and its frames, the throttle of failed sign-ins, strict decoding
// of request bodies), so that the same browser tests can later run against the
// real agent by setting TAVIK_E2E_BASE_URL.
//
// Test control lives outside /api under /__double/ (reset, seed, events,
// ending sessions, the coordinator's outbox and approval page).
//
//   node e2e/double/server.mjs [--build DIR] [--port N] [--seed demo]

import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshState, demoSeed } from './state.mjs';
import { serveFiles } from '../files.mjs';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;


class HttpError extends Error {
	/** @param {number} status @param {string} code @param {string} message @param {Record<string,string>} [headers] */
	constructor(status, code, message, headers) {
		super(message);
		this.status = status;
		this.code = code;
		this.headers = headers;
	}
}
const fail = (/** @type {number} */ s, /** @type {string} */ c, /** @type {string} */ m, h) => {
	throw new HttpError(s, c, m, h);
};
const badBody = () => fail(400, 'bad_request', 'invalid JSON body');

const sha = (/** @type {string} */ s) => createHash('sha256').update(s).digest('hex');
const token = () => randomBytes(32).toString('base64url');
const nowIso = () => new Date().toISOString();
const isAbs = (/** @type {string} */ p) => p.startsWith('/') || /^[A-Za-z]:\\/.test(p);
const cleanPath = (/** @type {string} */ p) => {
	const c = path.posix.normalize(p.trim());
	return c.length > 1 ? c.replace(/\/+$/, '') : c;
};
const validEmail = (/** @type {string} */ e) => {
	const v = e.trim().toLowerCase();
	const at = v.indexOf('@');
	return at > 0 && at < v.length - 1 && v.length <= 254 && !/[\s]/.test(v) ? v : '';
};

/** quotaGiB → bytes, or 422 invalid_quota. */
function quotaBytes(/** @type {unknown} */ gib) {
	if (typeof gib !== 'number' || !(gib > 0) || gib > 1048576) fail(422, 'invalid_quota', 'quota must be between 0 and 1 PiB');
	return Math.trunc(/** @type {number} */ (gib) * GiB);
}

/**
 * Starts the double on 127.0.0.1.
 * @param {{ buildDir?: string, port?: number, heartbeatMs?: number, seed?: string }} [opts]
 */
export async function startDouble(opts = {}) {
	const buildDir = opts.buildDir ? path.resolve(opts.buildDir) : undefined;
	const heartbeatMs = opts.heartbeatMs ?? 25_000;
	let st = freshState();
	if (opts.seed === 'demo') demoSeed(st);
	/** @type {Set<{ res: import('node:http').ServerResponse, hash: string }>} */
	const streams = new Set();
	/** @type {Set<ReturnType<typeof setTimeout>>} */
	const timers = new Set();
	let hosts = new Set();
	let origin = '';

	const later = (/** @type {number} */ ms, /** @type {() => void} */ fn) => {
		const t = setTimeout(() => {
			timers.delete(t);
			fn();
		}, ms);
		timers.add(t);
	};

	function record(severity, category, message, params = {}) {
		const e = { id: st.nextEventId++, time: nowIso(), severity, category, message, params };
		st.events.push(e);
		for (const s of streams) s.res.write(`id: ${e.id}\nevent: event\ndata: ${JSON.stringify(e)}\n\n`);
		return e;
	}

	// ---- sessions -------------------------------------------------------
	function sessionOf(req) {
		const cookie = req.headers.cookie ?? '';
		for (const part of cookie.split(';')) {
			const i = part.indexOf('=');
			if (i < 0 || part.slice(0, i).trim() !== 'tavik_session') continue;
			const v = part.slice(i + 1).trim();
			if (!v || v.length > 128) return null;
			const hash = sha(v);
			const s = st.sessions.get(hash);
			return s && s.expiresAt > Date.now() ? { hash, ...s } : null;
		}
		return null;
	}

	function startSession(res) {
		const t = token();
		const csrf = token();
		const createdAt = Date.now();
		const expiresAt = createdAt + st.sessionTTL * 1000;
		st.sessions.set(sha(t), { csrf, createdAt, expiresAt });
		res.setHeader('Set-Cookie', `tavik_session=${t}; Path=/; Max-Age=${st.sessionTTL}; HttpOnly; SameSite=Strict`);
		return { authenticated: true, csrfToken: csrf, expiresAt: new Date(expiresAt).toISOString(), platform: st.platform };
	}

	// Failed sign-in throttle: 5 failures within 60 s lock further attempts.
	function throttleAllow() {
		const now = Date.now();
		const f = st.failures;
		if (f.length && f.length < 5) while (f.length && now - f[0] >= 60_000) f.shift();
		else if (f.length >= 5 && now - f[f.length - 1] >= 60_000) f.length = 0;
		if (f.length < 5) return;
		const wait = Math.ceil((f[f.length - 1] + 60_000 - now) / 1000);
		fail(429, 'too_many_attempts', 'too many failed attempts', { 'Retry-After': String(wait) });
	}

	function coordinatorReady() {
		if (!st.coordinator.configured) fail(409, 'no_coordinator', 'no coordinator configured');
		if (!st.coordinator.reachable) fail(502, 'coordinator_unreachable', 'coordinator not reachable');
	}
	const linked = () => st.coordinator.configured && !!st.linkedEmail;
	function requireLinked() {
		if (!st.coordinator.configured) fail(409, 'no_coordinator', 'no coordinator configured');
		if (!st.linkedEmail) fail(409, 'not_linked', 'device is not linked to an account yet');
	}

	// ---- health and status -----------------------------------------------
	function health() {
		const H = 3600_000;
		const now = Date.now();
		const red = [];
		const yellow = [];
		const list = st.buddies.filter((b) => b.status === 'active' || b.status === 'paused');
		if (!st.kitConfirmed) red.push('recovery_kit_not_confirmed');
		if (!list.length) red.push('no_buddy');
		const age = (t) => (t ? now - Date.parse(t) : Infinity);
		const last = list.map((b) => b.lastBackup).filter(Boolean).sort().at(-1) ?? null;
		const fresh = list.find((b) => age(b.lastBackup) < 26 * H && age(b.lastVerify) < 192 * H && !b.verifyFailed);
		if (list.length) {
			if (age(last) >= 72 * H) red.push('no_recent_backup');
			else if (age(last) >= 26 * H) yellow.push('backup_aging');
			else if (!fresh && !list.some((b) => b.verifyFailed)) yellow.push('verification_stale');
		}
		if (list.some((b) => b.verifyFailed)) red.push('verification_failed');
		if (list.some((b) => age(b.lastSeen) > 48 * H)) yellow.push('buddy_offline');
		if (list.some((b) => b.remoteQuota > 0 && (b.remoteUsed / b.remoteQuota) * 100 > 90)) yellow.push('quota_high');
		const level = red.length ? 'red' : yellow.length ? 'yellow' : 'green';
		return {
			level,
			reasons: [...red, ...yellow],
			lastBackup: last,
			...(level === 'green' && fresh ? { verifiedBy: fresh.name } : {})
		};
	}

	function nextBackup() {
		const active = st.buddies.some((b) => b.status === 'active' || b.status === 'paused');
		if (!active || !st.sources.length) return null;
		const [h, m] = st.schedule.time.split(':').map(Number);
		const d = new Date();
		d.setHours(h, m, 0, 0);
		if (d.getTime() < Date.now()) d.setDate(d.getDate() + 1);
		return d.toISOString();
	}

	function status() {
		return {
			health: health(),
			nextBackup: nextBackup(),
			version: 'v0.9.0',
			busy: st.busy,
			progress: st.progress,
			setup: {
				passphraseSet: !!st.passphrase,
				recoveryKitConfirmed: st.kitConfirmed,
				sources: st.sources.length,
				buddies: st.buddies.filter((b) => b.status === 'active' || b.status === 'paused').length,
				pairRequests: st.pairRequests.length
			}
		};
	}

	// ---- simulated work ----------------------------------------------------
	function backupNow() {
		if (st.busy) fail(409, 'busy', 'a backup or restore is already running');
		if (!st.passphrase) fail(409, 'no_passphrase', 'no backup passphrase set');
		const targets = st.buddies.filter((b) => b.status === 'active');
		if (!targets.length || !st.sources.length) {
			record('warning', 'backup', targets.length ? 'backup_skipped_no_sources' : 'backup_skipped_no_buddy');
			return;
		}
		st.busy = true;
		const buddy = targets[0];
		const total = st.backupBytes;
		const steps = st.backupSteps;
		const runId = st.runs.length + 1;
		const started = nowIso();
		st.runs.push({ id: runId, kind: 'backup', buddyId: buddy.id, startedAt: started, finishedAt: null, status: 'running', bytesNew: 0, bytesTotal: 0 });
		record('info', 'backup', 'backup_started', { buddy: buddy.name });
		let step = 0;
		const tick = () => {
			if (!st.busy) return;
			step++;
			const done = Math.min(total, Math.round((total * step) / steps));
			const src = st.sources[Math.min(st.sources.length - 1, Math.floor(((step - 1) / steps) * st.sources.length))];
			st.progress = {
				phase: 'backup', buddy: buddy.name, started,
				source: st.sources.indexOf(src) + 1, sources: st.sources.length, sourcePath: src.path,
				estimated: step > 1, totalBytes: step > 1 ? total : 0, totalFiles: step > 1 ? 1200 : 0,
				doneBytes: done, doneFiles: Math.round((1200 * step) / steps), uploaded: Math.round(done * 0.6),
				currentFile: `${src.path}/datei-${step}.bin`, readErrors: 0
			};
			if (step < steps) return later(st.backupStepMs, tick);
			const run = st.runs.find((r) => r.id === runId);
			Object.assign(run, { status: 'success', finishedAt: nowIso(), bytesNew: Math.round(total * 0.6), bytesTotal: total });
			buddy.lastBackup = buddy.lastVerify = nowIso();
			buddy.remoteUsed += Math.round(total * 0.6);
			const snaps = st.snapshots[buddy.id] ?? (st.snapshots[buddy.id] = []);
			for (const s of st.sources)
				snaps.push({ id: randomBytes(8).toString('hex'), source: s.path, startTime: started, endTime: nowIso(), totalBytes: total, files: 1200, dirs: 40, incomplete: false });
			st.busy = false;
			st.progress = null;
			record('info', 'backup', 'backup_finished', { buddy: buddy.name, newBytes: String(Math.round(total * 0.6)), totalBytes: String(total) });
		};
		later(st.backupStepMs, tick);
	}

	function syncShares() {
		if (st.syncing) fail(409, 'share_busy', 'shared folders are being synchronized');
		st.syncing = true;
		later(st.syncMs, () => {
			st.syncing = false;
			for (const s of st.shares) s.lastSyncAt = nowIso();
		});
	}

	const findBuddy = (id) => st.buddies.find((b) => b.id === id) ?? fail(404, 'not_found', 'not found');
	const findShare = (id) => st.shares.find((s) => s.id === id) ?? fail(404, 'not_found', 'not found');
	const ownerOnly = (s) => s.owner || fail(403, 'not_share_owner', 'only the owner of a shared folder manages its members');

	function shareView(s) {
		return {
			id: s.id, name: s.name, path: s.path, quotaBytes: s.quotaBytes, usedBytes: s.usedBytes, files: s.files,
			members: s.members.map((id) => st.buddies.find((b) => b.id === id)).filter(Boolean).map((b) => ({ id: b.id, name: b.name })),
			invited: s.owner ? [...s.invited] : [], owner: s.owner,
			ownerName: s.owner ? '' : (st.buddies.find((b) => b.id === s.ownerId)?.name ?? ''),
			excludes: [...s.excludes], lastSyncAt: s.lastSyncAt, lastError: s.lastError, syncing: st.syncing
		};
	}

	function buddyView(b) {
		const { verifyFailed, ...v } = b;
		return v;
	}

	function checkSharePath(p) {
		const c = cleanPath(p);
		if (!isAbs(c) || c === '/') fail(422, 'invalid_path', 'invalid folder for a shared folder');
		const within = (a, b) => a === b || a.startsWith(b + '/');
		for (const s of st.shares)
			if (within(c, s.path) || within(s.path, c)) fail(409, 'share_overlap', 'folder overlaps with another shared folder or with Tavik\'s own data');
		return c;
	}

	// ---- the routes -------------------------------------------------------
	/** @typedef {{ req: any, res: any, params: Record<string,string>, query: URLSearchParams, body: any, session: any }} Ctx */
	/** @type {[string, RegExp, { auth?: boolean, json?: boolean }, (c: Ctx) => any][]} */
	const routes = [];
	const route = (method, pattern, guards, fn) => {
		const re = new RegExp('^' + pattern.replace(/\{(\w+)\}/g, '(?<$1>[^/]+)') + '$');
		routes.push([method, re, guards, fn]);
	};
	const A = { auth: true };
	const AJ = { auth: true, json: true };
	const J = { json: true };

	/** Decodes a body with exactly these members allowed. */
	function body(c, keys) {
		const b = c.body;
		if (b === undefined || b === null || typeof b !== 'object' || Array.isArray(b)) badBody();
		for (const k of Object.keys(b)) if (!keys.includes(k)) badBody();
		return b;
	}
	const str = (v, max = 1 << 20) => (typeof v === 'string' && Buffer.byteLength(v) <= max ? v : badBody());

	route('GET', '/api/v1/health', {}, () => [200, { ok: true, version: 'v0.9.0' }]);

	route('GET', '/api/v1/auth/session', {}, ({ req }) => {
		const s = sessionOf(req);
		return [200, s ? { authenticated: true, csrfToken: s.csrf, expiresAt: new Date(s.expiresAt).toISOString(), platform: st.platform } : { authenticated: false, platform: st.platform }];
	});

	route('POST', '/api/v1/auth/login', J, (c) => {
		throttleAllow();
		const b = body(c, ['email', 'password']);
		const email = str(b.email, 254);
		const password = str(b.password, 200);
		if (!email || !password) badBody();
		coordinatorReady();
		const acct = st.accounts.get(email.trim());
		if (!acct || acct.password !== password) {
			st.failures.push(Date.now());
			record('warning', 'security', 'login_failed');
			fail(401, 'wrong_login', 'e-mail address or password is wrong');
		}
		if (!acct.confirmed) fail(403, 'email_not_confirmed', 'e-mail address is not confirmed yet');
		st.failures.length = 0;
		st.linkedEmail = email.trim();
		record('info', 'security', 'ui_login', { email: st.linkedEmail });
		return [200, startSession(c.res)];
	});

	route('POST', '/api/v1/auth/signup', J, (c) => {
		const b = body(c, ['email', 'password']);
		const email = str(b.email, 254);
		const password = str(b.password, 200);
		if (!email || !password) badBody();
		coordinatorReady();
		if (!validEmail(email)) fail(422, 'invalid_email', 'invalid e-mail address');
		if ([...password].length < 10) fail(422, 'weak_password', 'password is too weak');
		const addr = email.trim();
		if (!st.accounts.has(addr)) {
			const t = token();
			st.accounts.set(addr, { password, confirmed: false, confirmToken: t });
			st.outbox.push({ to: addr, subject: 'Tavik: E-Mail-Adresse bestätigen', link: `${origin}/__double/confirm?token=${t}` });
		}
		return [202];
	});

	route('POST', '/api/v1/auth/forgot', J, (c) => {
		const b = body(c, ['email', 'password']);
		if (!str(b.email, 254)) badBody();
		coordinatorReady();
		return [202];
	});

	route('POST', '/api/v1/auth/account-login', J, () => {
		coordinatorReady();
		const open = [...st.logins.values()].filter((l) => l.status === 'pending' && l.expiresAt > Date.now());
		if (open.length >= 5) fail(429, 'too_many_attempts', 'too many open logins');
		const id = token();
		const code = `${randomBytes(2).toString('hex').toUpperCase()}-${randomBytes(2).toString('hex').toUpperCase()}`;
		const expiresAt = Date.now() + 10 * 60_000;
		st.logins.set(id, { status: 'pending', code, expiresAt, email: '' });
		return [201, { loginId: id, code, url: `${origin}/__double/approve?login=${encodeURIComponent(id)}`, expiresAt: new Date(expiresAt).toISOString(), needsCode: true }];
	});

	route('POST', '/api/v1/auth/account-login/poll', J, (c) => {
		const b = body(c, ['loginId']);
		const id = str(b.loginId, 100);
		if (!id) badBody();
		const l = st.logins.get(id);
		if (!l || l.expiresAt <= Date.now()) fail(404, 'login_expired', 'unknown or expired login');
		if (l.status === 'pending') return [200, { status: 'pending' }];
		st.logins.delete(id);
		if (l.status !== 'approved') return [200, { status: l.status }];
		st.linkedEmail = l.email;
		record('info', 'security', 'ui_login', { email: l.email });
		return [200, { status: 'approved', session: startSession(c.res) }];
	});

	route('POST', '/api/v1/auth/unlock', J, (c) => {
		throttleAllow();
		const b = body(c, ['passphrase']);
		const p = str(b.passphrase, 1024);
		if (!st.coordinator.configured) fail(409, 'no_coordinator', 'no coordinator configured');
		if (!st.linkedEmail) fail(409, 'not_linked', 'device is not linked to an account yet');
		if (st.coordinator.reachable) fail(409, 'account_login_required', 'log in with your account');
		if (!st.passphrase || p !== st.passphrase) {
			st.failures.push(Date.now());
			record('warning', 'security', 'login_failed');
			fail(401, 'invalid_credentials', 'wrong passphrase');
		}
		st.failures.length = 0;
		record('info', 'security', 'ui_unlocked_offline');
		return [200, startSession(c.res)];
	});

	route('POST', '/api/v1/auth/logout', A, ({ res, session }) => {
		st.sessions.delete(session.hash);
		res.setHeader('Set-Cookie', 'tavik_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict');
		return [204];
	});

	route('GET', '/api/v1/account', A, () => [200, {
		configured: st.coordinator.configured, reachable: st.coordinator.configured && st.coordinator.reachable,
		linked: linked(), email: st.linkedEmail, coordinatorUrl: st.coordinator.configured ? `${origin}/__double/coordinator` : ''
	}]);

	route('GET', '/api/v1/status', A, () => [200, status()]);

	route('GET', '/api/v1/events', A, (c) => {
		const accept = c.req.headers.accept ?? '';
		if (accept.includes('text/event-stream')) return stream(c);
		const num = (name) => {
			const v = c.query.get(name) ?? '';
			if (v === '') return 0;
			if (!/^\d+$/.test(v)) fail(400, 'bad_request', `invalid '${name}'`);
			return Number(v);
		};
		const before = num('before');
		let limit = num('limit');
		if (limit < 1 || limit > 500) limit = 100;
		const list = st.events.filter((e) => !before || e.id < before).slice(-limit).reverse();
		return [200, { events: list }];
	});

	function stream({ req, res, session }) {
		res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', 'X-Accel-Buffering': 'no' });
		res.write('retry: 5000\n\n');
		const entry = { res, hash: session.hash };
		streams.add(entry);
		const beat = setInterval(() => {
			const s = st.sessions.get(session.hash);
			if (!s || s.expiresAt <= Date.now()) {
				res.write('event: session_ended\ndata: {}\n\n');
				end();
			} else res.write(': heartbeat\n\n');
		}, heartbeatMs);
		const end = () => {
			clearInterval(beat);
			streams.delete(entry);
			res.end();
		};
		req.on('close', end);
		return null;
	}

	route('GET', '/api/v1/fs/dirs', A, ({ query }) => {
		const p = (query.get('path') ?? '').trim();
		if (!p) return [200, { path: '', parent: '', dirs: st.fsRoots, shortcuts: st.fsShortcuts, truncated: false }];
		if (!isAbs(p)) fail(422, 'invalid_path', 'path must be absolute');
		const c = cleanPath(p);
		if (st.fsUnreadable.includes(c)) fail(403, 'not_readable', 'folder not readable');
		const kids = st.fsTree[c];
		if (!kids) fail(404, 'not_found', 'folder not found');
		const dirs = kids.map((n) => ({ name: n, path: c === '/' ? `/${n}` : `${c}/${n}` })).sort((a, b) => (a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1));
		return [200, { path: c, parent: c === '/' ? '' : path.posix.dirname(c), dirs, shortcuts: [], truncated: !!st.fsTruncated[c] }];
	});

	route('POST', '/api/v1/fs/pick', AJ, (c) => {
		const b = body(c, ['title', 'initial']);
		const title = typeof b.title === 'string' ? b.title : badBody();
		const initial = typeof b.initial === 'string' ? b.initial : badBody();
		if (Buffer.byteLength(title) > 200 || Buffer.byteLength(initial) > 1024 || (initial && !isAbs(initial)))
			fail(422, 'invalid_path', 'invalid title or initial folder');
		st.picks.push({ title, initial });
		const mode = st.pick;
		if (mode === 'unavailable') fail(501, 'picker_unavailable', 'native folder dialog not available');
		if (mode === 'busy') fail(409, 'picker_busy', 'a folder dialog is already open');
		if (mode === 'cancel') return [200, { path: '', canceled: true }];
		return [200, { path: mode, canceled: false }];
	});

	route('GET', '/api/v1/device', A, () => [200, st.device]);

	route('GET', '/api/v1/buddies', A, () => [200, { buddies: st.buddies.filter((b) => b.status !== 'removed').map(buddyView) }]);

	route('POST', '/api/v1/buddies', AJ, (c) => {
		const b = body(c, ['name', 'code', 'address', 'quotaGiB']);
		const quota = quotaBytes(b.quotaGiB);
		const name = typeof b.name === 'string' ? b.name.trim() : badBody();
		const code = typeof b.code === 'string' ? b.code.trim().toUpperCase() : badBody();
		const address = typeof b.address === 'string' ? b.address.trim() : badBody();
		if (!name || name.length > 100) fail(422, 'invalid_name', 'invalid name');
		if (!/^[A-Z2-7]{4}(-[A-Z2-7]{1,4}){5,}$/.test(code)) fail(422, 'invalid_code', 'invalid device code');
		if (code === st.device.code) fail(422, 'own_device', 'this is the code of this device');
		if (address && !/^[^\s:]+:\d{1,5}$|^\[[0-9a-fA-F:]+\]:\d{1,5}$/.test(address)) fail(422, 'invalid_address', 'invalid address');
		if (st.buddies.some((x) => x.code === code && x.status !== 'removed')) fail(409, 'buddy_exists', 'duplicate');
		const id = randomBytes(8).toString('hex');
		st.buddies.push({ id, name, address, code, status: 'pending', online: false, state: 'waiting', lastSeen: null, pairedAt: nowIso(),
			hostQuota: quota, hostUsed: 0, remoteQuota: 0, remoteUsed: 0, remoteDiskFull: false, lastBackup: null, lastVerify: null, verifyFailed: false });
		record('info', 'buddy', 'buddy_added', { buddy: name });
		return [201, { id }];
	});

	route('DELETE', '/api/v1/buddies/{id}', A, ({ params }) => {
		const b = findBuddy(params.id);
		st.buddies = st.buddies.filter((x) => x !== b);
		record('info', 'buddy', 'buddy_removed', { buddy: b.name });
		return [204];
	});

	route('PUT', '/api/v1/buddies/{id}/quota', AJ, (c) => {
		const q = quotaBytes(body(c, ['quotaGiB']).quotaGiB);
		const b = findBuddy(c.params.id);
		const old = b.hostQuota;
		b.hostQuota = q;
		record('info', 'buddy', 'buddy_quota_changed', { buddy: b.name, quotaBytes: String(q), oldBytes: String(old) });
		return [204];
	});

	route('GET', '/api/v1/nearby', A, () => [200, { devices: st.nearby }]);
	route('GET', '/api/v1/pair-requests', A, () => [200, { requests: st.pairRequests }]);

	route('POST', '/api/v1/pair-requests/{id}/accept', AJ, (c) => {
		const q = quotaBytes(body(c, ['quotaGiB']).quotaGiB);
		const r = st.pairRequests.find((x) => x.id === c.params.id) ?? fail(404, 'not_found', 'not found');
		st.pairRequests = st.pairRequests.filter((x) => x !== r);
		st.buddies.push({ id: r.id, name: r.name, address: r.address, code: r.code, status: 'active', online: true, state: 'online', lastSeen: nowIso(), pairedAt: nowIso(),
			hostQuota: q, hostUsed: 0, remoteQuota: 0, remoteUsed: 0, remoteDiskFull: false, lastBackup: null, lastVerify: null, verifyFailed: false });
		record('info', 'buddy', 'buddy_added', { buddy: r.name });
		return [201, { id: r.id }];
	});

	route('POST', '/api/v1/pair-requests/{id}/decline', A, ({ params }) => {
		const r = st.pairRequests.find((x) => x.id === params.id) ?? fail(404, 'not_found', 'not found');
		st.pairRequests = st.pairRequests.filter((x) => x !== r);
		record('info', 'buddy', 'pair_request_declined', { buddy: r.name });
		return [204];
	});

	route('GET', '/api/v1/sources', A, () => [200, { sources: st.sources }]);
	route('PUT', '/api/v1/sources', AJ, (c) => {
		const b = body(c, ['sources']);
		if (!Array.isArray(b.sources)) badBody();
		if (b.sources.length > 100) fail(422, 'too_many_sources', 'at most 100 folders');
		const seen = new Set();
		const next = [];
		for (const s of b.sources) {
			if (!s || typeof s !== 'object' || Object.keys(s).some((k) => !['path', 'excludes'].includes(k))) badBody();
			const p = str(s.path).trim();
			if (!p || !isAbs(p)) fail(422, 'invalid_path', `folder must be an absolute path: ${s.path}`);
			const c2 = cleanPath(p);
			if (seen.has(c2.toLowerCase())) fail(422, 'duplicate_path', `folder listed twice: ${c2}`);
			seen.add(c2.toLowerCase());
			const ex = Array.isArray(s.excludes) ? s.excludes.map((e) => str(e).trim()).filter(Boolean) : s.excludes == null ? [] : badBody();
			next.push({ path: c2, excludes: ex });
		}
		st.sources = next.sort((x, y) => (x.path < y.path ? -1 : 1));
		return [200, { sources: st.sources }];
	});

	route('GET', '/api/v1/schedule', A, () => [200, st.schedule]);
	route('PUT', '/api/v1/schedule', AJ, (c) => {
		let b;
		try {
			b = body(c, ['time', 'bandwidthKBps']);
		} catch {
			fail(422, 'invalid_time', 'time must be HH:MM');
		}
		if (typeof b.time !== 'string' || !/^([01]\d|2[0-3]):[0-5]\d$/.test(b.time)) fail(422, 'invalid_time', 'time must be HH:MM');
		if (!Number.isInteger(b.bandwidthKBps) || b.bandwidthKBps < 0 || b.bandwidthKBps > 10485760)
			fail(422, 'invalid_bandwidth', 'bandwidth must be between 0 and 10 GiB/s');
		st.schedule = { time: b.time, bandwidthKBps: b.bandwidthKBps };
		return [200, st.schedule];
	});

	const hostingView = () => ({ location: st.hosting.location, restartRequired: false, disk: st.hosting.disk });
	route('GET', '/api/v1/settings/hosting', A, () => [200, hostingView()]);
	route('PUT', '/api/v1/settings/hosting', AJ, (c) => {
		const b = body(c, ['location', 'restartRequired', 'disk']);
		const loc = cleanPath(str(b.location));
		if (!isAbs(loc)) fail(422, 'invalid_path', 'location must be an absolute path');
		if (st.buddies.some((x) => x.hostUsed > 0)) fail(409, 'hosting_in_use', 'hosting location already holds data of buddies');
		st.hosting.location = loc;
		record('info', 'buddy', 'hosting_location_changed', { location: loc });
		return [200, hostingView()];
	});

	route('POST', '/api/v1/passphrase', AJ, (c) => {
		const p = str(body(c, ['passphrase']).passphrase);
		if (st.passphrase) fail(409, 'passphrase_set', 'passphrase already set');
		if ([...p].length < 12 || Buffer.byteLength(p) > 1024) fail(422, 'passphrase_too_short', 'passphrase must have at least 12 characters');
		st.passphrase = p;
		record('info', 'security', 'passphrase_set');
		return [204];
	});

	const words = ['Ahorn', 'Birke', 'Dachs', 'Eule', 'Fichte', 'Gams', 'Hase', 'Igel', 'Kiefer', 'Luchs', 'Marder', 'Otter', 'Reh', 'Specht', 'Ulme', 'Wiesel'];
	const pick = (n) => Array.from({ length: n }, () => words[randomBytes(1)[0] % words.length]);
	route('GET', '/api/v1/passphrase/suggestion', A, ({ res }) => {
		res.setHeader('Cache-Control', 'no-store');
		return [200, { passphrase: pick(6).join('-').toLowerCase() }];
	});

	route('POST', '/api/v1/recovery-kit', A, ({ session }) => {
		if (Date.now() - session.createdAt > 900_000) fail(403, 'reauth_required', 'log in again to see the recovery kit');
		return [200, { passphrase: st.passphrase, deviceName: st.device.name, deviceId: st.device.id, deviceCode: st.device.code,
			buddies: st.buddies.filter((b) => b.status === 'active').map((b) => ({ name: b.name, address: b.address, code: b.code })), createdAt: nowIso() }];
	});
	route('POST', '/api/v1/recovery-kit/confirm', A, () => {
		if (!st.passphrase) fail(409, 'no_passphrase', 'set a passphrase first');
		st.kitConfirmed = true;
		record('info', 'security', 'recovery_kit_confirmed');
		return [204];
	});

	route('POST', '/api/v1/runs/backup', A, () => (backupNow(), [202]));
	route('GET', '/api/v1/runs', A, ({ query }) => {
		let limit = Number.parseInt(query.get('limit') ?? '', 10);
		if (!(limit >= 1 && limit <= 200)) limit = 20;
		return [200, { runs: st.runs.slice(-limit).reverse() }];
	});

	route('GET', '/api/v1/snapshots', A, ({ query }) => {
		const b = findBuddy(query.get('buddy') ?? '');
		return [200, { snapshots: st.snapshots[b.id] ?? [] }];
	});
	route('GET', '/api/v1/snapshots/{id}/browse', A, ({ params, query }) => {
		const b = findBuddy(query.get('buddy') ?? '');
		if (!(st.snapshots[b.id] ?? []).some((s) => s.id === params.id)) fail(404, 'not_found', 'not found');
		const p = (query.get('path') ?? '').replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');
		if (p.split('/').includes('..')) fail(500, 'operation_failed', `invalid path "${p}"`);
		const list = st.snapshotTree[p] ?? fail(404, 'not_found', 'not found');
		return [200, { entries: list }];
	});
	route('POST', '/api/v1/restore', AJ, (c) => {
		const b = body(c, ['buddyId', 'snapshotId', 'path', 'target', 'overwrite']);
		const target = cleanPath(str(b.target));
		if (!isAbs(target)) fail(422, 'invalid_path', 'target must be an absolute path');
		if (st.busy) fail(409, 'busy', 'a backup or restore is already running');
		const buddy = findBuddy(str(b.buddyId));
		const snap = (st.snapshots[buddy.id] ?? []).find((s) => s.id === b.snapshotId) ?? fail(404, 'not_found', 'not found');
		const rel = str(b.path).replace(/^\/+|\/+$/g, '');
		const name = rel ? rel.split('/').at(-1) : snap.source.split('/').at(-1);
		const files = rel && !st.snapshotTree[rel] ? 1 : 12;
		const out = `${target}/${name}`;
		record('info', 'restore', 'restore_finished', { buddy: buddy.name, target: out, files: String(files) });
		return [200, { target: out, files, bytes: files * 4096 }];
	});

	// internet invitations and pairings
	route('POST', '/api/v1/invites', AJ, (c) => {
		const b = body(c, ['email', 'quotaGiB']);
		const email = str(b.email, 254);
		const q = quotaBytes(b.quotaGiB);
		requireLinked();
		coordinatorReady();
		const v = validEmail(email) || fail(422, 'invalid_email', 'invalid e-mail address');
		const expiresAt = new Date(Date.now() + 7 * 86400_000).toISOString();
		st.invites.outgoing.push({ id: randomUUID(), email: v, quotaBytes: q, expiresAt });
		record('info', 'buddy', 'invite_created');
		return [201, { email: v, expiresAt }];
	});
	route('GET', '/api/v1/invites', A, () => {
		if (!linked()) return [200, { available: false, incoming: [], outgoing: [] }];
		coordinatorReady();
		return [200, { available: true, incoming: st.invites.incoming, outgoing: st.invites.outgoing }];
	});
	const inviteId = (id) => (/^[0-9a-f-]{36}$/.test(id) ? id : fail(400, 'bad_request', 'invalid request'));
	route('POST', '/api/v1/invites/{id}/accept', AJ, (c) => {
		const id = inviteId(c.params.id);
		const q = quotaBytes(body(c, ['quotaGiB']).quotaGiB);
		requireLinked();
		const inv = st.invites.incoming.find((x) => x.id === id) ?? fail(404, 'invalid_invite', 'invite not found');
		st.invites.incoming = st.invites.incoming.filter((x) => x !== inv);
		const p = { id: randomUUID(), role: 'invitee', status: 'pending', peerName: inv.fromDevice, peerCode: inv.peerCode ?? st.peerCode, myQuotaBytes: q, peerQuotaBytes: inv.quotaBytes,
			words: pick(4), myConfirmed: false, peerConfirmed: false, problem: '' };
		st.pairings.push(p);
		return [201, p];
	});
	route('POST', '/api/v1/invites/{id}/decline', A, ({ params }) => {
		const id = inviteId(params.id);
		requireLinked();
		st.invites.incoming = st.invites.incoming.filter((x) => x.id !== id);
		st.invites.outgoing = st.invites.outgoing.filter((x) => x.id !== id);
		return [204];
	});
	route('GET', '/api/v1/internet-pairings', A, () => {
		if (!linked()) return [200, { available: false, pairings: [] }];
		coordinatorReady();
		return [200, { available: true, pairings: st.pairings }];
	});
	route('POST', '/api/v1/internet-pairings/{id}/{action}', A, ({ params }) => {
		if (params.action !== 'confirm' && params.action !== 'decline') fail(404, 'not_found', 'unknown action');
		requireLinked();
		const p = st.pairings.find((x) => x.id === params.id) ?? fail(404, 'not_found', 'unknown pairing');
		if (params.action === 'decline') {
			p.status = 'declined';
			return [204];
		}
		if (p.problem || !p.words.length) fail(409, 'safety_code_pending', 'safety code not complete yet');
		p.myConfirmed = true;
		if (p.peerConfirmed) {
			p.status = 'active';
			if (!st.buddies.some((b) => b.code === p.peerCode))
				st.buddies.push({ id: randomBytes(8).toString('hex'), name: p.peerName, address: '', code: p.peerCode, status: 'active', online: true, state: 'online', lastSeen: nowIso(), pairedAt: nowIso(),
					hostQuota: p.myQuotaBytes, hostUsed: 0, remoteQuota: p.peerQuotaBytes, remoteUsed: 0, remoteDiskFull: false, lastBackup: null, lastVerify: null, verifyFailed: false });
			record('info', 'buddy', 'buddy_added', { buddy: p.peerName });
		}
		return [204];
	});

	// shared folders
	route('GET', '/api/v1/shares', A, () => [200, { shares: st.shares.map(shareView), offers: st.offers.filter((o) => !st.dismissed.includes(o.shareId)) }]);
	route('POST', '/api/v1/shares', AJ, (c) => {
		const b = body(c, ['name', 'path', 'buddyId', 'buddyIds', 'emails', 'quotaGiB']);
		const name = str(b.name, 200).trim();
		const p = str(b.path, 1024);
		const ids = b.buddyIds === undefined ? [] : Array.isArray(b.buddyIds) ? b.buddyIds.map((x) => str(x)) : badBody();
		if (ids.length > 100) badBody();
		if (b.buddyId) ids.push(str(b.buddyId));
		const emails = b.emails === undefined ? [] : Array.isArray(b.emails) ? b.emails.map((x) => str(x)) : badBody();
		const q = quotaBytes(b.quotaGiB);
		if (!name || Buffer.byteLength(name) > 60 || /[\r\n\t]/.test(name)) fail(422, 'invalid_share_name', 'invalid name for a shared folder');
		if (emails.length > 20) fail(422, 'too_many_emails', 'too many e-mail addresses');
		const clean = [...new Set(emails.map((e) => validEmail(e) || fail(422, 'invalid_email', 'invalid e-mail address')))];
		if (clean.length) requireLinked();
		const members = [...new Set(ids)].map((id) => findBuddy(id));
		const dir = checkSharePath(p);
		const id = randomBytes(16).toString('hex');
		const failedEmails = clean.filter((e) => st.failingEmails.includes(e));
		st.shares.push({ id, name, path: dir, quotaBytes: q, usedBytes: 0, files: 0, members: members.map((m) => m.id), invited: clean.filter((e) => !failedEmails.includes(e)),
			owner: true, ownerId: '', excludes: [], lastSyncAt: null, lastError: '', subFolders: [] });
		for (const m of members) record('info', 'share', 'share_created', { name, buddy: m.name });
		for (const e of clean) if (!failedEmails.includes(e)) record('info', 'share', 'group_invited', { name, email: e });
		if (!members.length) record('info', 'share', 'group_created', { name });
		return [201, { id, failedEmails }];
	});
	route('POST', '/api/v1/shares/accept', AJ, (c) => {
		const b = body(c, ['buddyId', 'shareId', 'path', 'quotaGiB']);
		const p = str(b.path, 1024);
		const q = quotaBytes(b.quotaGiB);
		const buddy = findBuddy(str(b.buddyId));
		const offer = st.offers.find((o) => o.shareId === b.shareId && o.buddyId === buddy.id) ?? fail(404, 'no_such_offer', 'the buddy does not offer this shared folder');
		const dir = checkSharePath(p);
		st.offers = st.offers.filter((o) => o !== offer);
		st.shares.push({ id: offer.shareId, name: offer.name, path: dir, quotaBytes: q, usedBytes: 0, files: 0, members: [buddy.id], invited: [],
			owner: false, ownerId: buddy.id, excludes: [], lastSyncAt: null, lastError: '', subFolders: offer.subFolders ?? [] });
		record('info', 'share', 'share_joined', { name: offer.name, buddy: buddy.name });
		return [201, { id: offer.shareId }];
	});
	route('POST', '/api/v1/shares/sync', A, () => (syncShares(), [202]));
	route('PUT', '/api/v1/shares/{id}/quota', AJ, (c) => {
		const q = quotaBytes(body(c, ['quotaGiB']).quotaGiB);
		findShare(c.params.id).quotaBytes = q;
		return [204];
	});
	route('DELETE', '/api/v1/shares/{id}', A, ({ params }) => {
		const s = findShare(params.id);
		st.shares = st.shares.filter((x) => x !== s);
		if (!s.owner) st.dismissed.push(s.id);
		record('info', 'share', 'share_removed', { name: s.name });
		return [204];
	});
	route('POST', '/api/v1/shares/offers/{id}/decline', A, ({ params }) => {
		if (!/^[0-9a-f]{32}$/.test(params.id)) fail(404, 'no_such_offer', 'the buddy does not offer this shared folder');
		st.dismissed.push(params.id);
		return [204];
	});
	route('POST', '/api/v1/shares/{id}/members', AJ, (c) => {
		const id = str(body(c, ['buddyId']).buddyId);
		if (!id) badBody();
		const s = findShare(c.params.id);
		ownerOnly(s);
		const b = findBuddy(id);
		if (!s.members.includes(b.id)) {
			s.members.push(b.id);
			record('info', 'share', 'share_member_added', { name: s.name, buddy: b.name });
		}
		return [204];
	});
	route('DELETE', '/api/v1/shares/{id}/members/{buddy}', A, ({ params }) => {
		const s = findShare(params.id);
		ownerOnly(s);
		if (!s.members.includes(params.buddy)) fail(404, 'not_found', 'not found');
		s.members = s.members.filter((m) => m !== params.buddy);
		record('info', 'share', 'share_member_removed', { name: s.name, buddy: st.buddies.find((b) => b.id === params.buddy)?.name ?? params.buddy });
		return [204];
	});
	route('POST', '/api/v1/shares/{id}/invites', AJ, (c) => {
		const email = str(body(c, ['email']).email, 254);
		const s = findShare(c.params.id);
		ownerOnly(s);
		const v = validEmail(email) || fail(422, 'invalid_email', 'invalid e-mail address');
		requireLinked();
		if (!s.invited.includes(v)) {
			s.invited.push(v);
			record('info', 'share', 'group_invited', { name: s.name, email: v });
		}
		return [204];
	});
	route('POST', '/api/v1/shares/{id}/invites/withdraw', AJ, (c) => {
		const email = str(body(c, ['email']).email, 254);
		const s = findShare(c.params.id);
		ownerOnly(s);
		const v = validEmail(email);
		if (!s.invited.includes(v)) fail(404, 'not_found', 'not found');
		s.invited = s.invited.filter((e) => e !== v);
		return [204];
	});
	route('GET', '/api/v1/shares/{id}/folders', A, ({ params }) => {
		const s = findShare(params.id);
		return [200, { folders: s.subFolders.map((f) => ({ ...f, excluded: s.excludes.includes(f.path) })) }];
	});
	route('PUT', '/api/v1/shares/{id}/excludes', AJ, (c) => {
		const b = body(c, ['paths']);
		if (!Array.isArray(b.paths)) badBody();
		const s = findShare(c.params.id);
		if (b.paths.length > 500) fail(422, 'invalid_sub_folder', 'invalid sub-folder');
		const list = [];
		for (const raw of b.paths) {
			const p = str(raw).trim().replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');
			if (!p || p.split('/').some((x) => x === '..' || x === '.' || x === '')) fail(422, 'invalid_sub_folder', 'invalid sub-folder');
			if (!list.includes(p)) list.push(p);
		}
		s.excludes = list.sort();
		return [204];
	});

	// ---- test control ------------------------------------------------------
	async function control(req, res, url) {
		const send = (status, value, type = 'application/json') => {
			res.writeHead(status, { 'Content-Type': type });
			res.end(type === 'application/json' ? JSON.stringify(value ?? null) : value);
		};
		const b = req.method === 'POST' ? await readBody(req).then((t) => (t && req.headers['content-type']?.includes('json') ? JSON.parse(t) : t)) : undefined;
		switch (`${req.method} ${url.pathname}`) {
			case 'POST /__double/reset': {
				for (const t of timers) clearTimeout(t);
				timers.clear();
				for (const s of streams) s.res.end();
				streams.clear();
				st = freshState();
				if (b?.seed === 'demo') demoSeed(st);
				if (b?.patch) Object.assign(st, b.patch);
				for (const a of b?.accounts ?? []) st.accounts.set(a.email, { password: a.password, confirmed: a.confirmed ?? true });
				return send(200, { ok: true });
			}
			case 'POST /__double/patch':
				for (const [k, v] of Object.entries(b ?? {})) st[k] = v && typeof v === 'object' && !Array.isArray(v) && st[k] && typeof st[k] === 'object' && !Array.isArray(st[k]) ? { ...st[k], ...v } : v;
				return send(200, { ok: true });
			case 'POST /__double/event':
				return send(200, record(b.severity ?? 'info', b.category, b.message, b.params ?? {}));
			case 'POST /__double/drop-streams':
				for (const s of streams) s.res.destroy();
				streams.clear();
				return send(200, { ok: true });
			case 'POST /__double/end-sessions':
				st.sessions.clear();
				return send(200, { ok: true });
			case 'POST /__double/age-sessions':
				for (const s of st.sessions.values()) s.createdAt -= (b?.minutes ?? 16) * 60_000;
				return send(200, { ok: true });
			case 'GET /__double/state':
				return send(200, { ...st, accounts: [...st.accounts.keys()], sessions: st.sessions.size, logins: [...st.logins.values()], streams: streams.size });
			case 'GET /__double/outbox':
				return send(200, st.outbox);
			case 'GET /__double/confirm': {
				const t = url.searchParams.get('token');
				const entry = [...st.accounts.values()].find((a) => a.confirmToken === t);
				if (entry) entry.confirmed = true;
				return send(entry ? 200 : 404, `<!doctype html><html lang="de"><title>Tavik</title><p>${entry ? 'Adresse bestätigt.' : 'Unbekannter Link.'}</p></html>`, 'text/html; charset=utf-8');
			}
			case 'GET /__double/approve': {
				const id = url.searchParams.get('login') ?? '';
				const l = st.logins.get(id);
				const esc = (s) => s.replace(/[&<>"]/g, (ch) => `&#${ch.charCodeAt(0)};`);
				return send(l ? 200 : 404, `<!doctype html><html lang="de"><title>Anmeldung bestätigen</title><main><h1>Gerät anmelden</h1>
<p>Code: <strong>${l ? esc(l.code) : ''}</strong></p>
<form method="post" action="/__double/approve"><input type="hidden" name="login" value="${esc(id)}">
<label>E-Mail <input name="email" value="${esc(st.approveAs)}"></label>
<button name="decision" value="approved">Bestätigen</button> <button name="decision" value="denied">Ablehnen</button></form></main></html>`, 'text/html; charset=utf-8');
			}
			case 'POST /__double/approve': {
				const form = new URLSearchParams(typeof b === 'string' ? b : '');
				const l = st.logins.get(form.get('login') ?? '');
				if (l) {
					l.status = form.get('decision') === 'approved' ? 'approved' : 'denied';
					l.email = form.get('email') ?? '';
				}
				return send(200, `<!doctype html><html lang="de"><title>Tavik</title><p>${l?.status === 'approved' ? 'Bestätigt. Du kannst dieses Fenster schließen.' : 'Abgelehnt.'}</p></html>`, 'text/html; charset=utf-8');
			}
		}
		return send(404, { error: 'no such control' });
	}

	// ---- the server ----------------------------------------------------------
	const ui = serveFiles(buildDir);

	async function api(req, res, url) {
		const method = req.method === 'HEAD' ? 'GET' : req.method;
		for (const [m, re, guards, fn] of routes) {
			if (m !== method) continue;
			const match = re.exec(url.pathname);
			if (!match) continue;
			const c = { req, res, params: match.groups ?? {}, query: url.searchParams, body: undefined, session: null };
			if (guards.auth) {
				c.session = sessionOf(req) ?? fail(401, 'unauthenticated', 'login required');
				if (!['GET', 'HEAD', 'OPTIONS'].includes(req.method) && req.headers['x-csrf-token'] !== c.session.csrf)
					fail(403, 'csrf', 'missing or invalid CSRF token');
			}
			if (guards.json) {
				const ct = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
				if (ct !== 'application/json') fail(415, 'unsupported_media_type', 'expected application/json');
				const text = await readBody(req, 65536);
				if (text === null) badBody();
				try {
					c.body = text ? JSON.parse(text) : undefined;
				} catch {
					badBody();
				}
			}
			const out = await fn(c);
			if (out === null) return; // streaming
			const [status, value] = out;
			if (value === undefined) {
				res.writeHead(status);
				return res.end();
			}
			res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
			return res.end(JSON.stringify(value) + '\n');
		}
		fail(404, 'not_found', 'unknown API endpoint');
	}

	const server = createServer(async (req, res) => {
		const url = new URL(req.url ?? '/', 'http://x');
		const isApi = url.pathname.startsWith('/api/');
		res.setHeader('X-Content-Type-Options', 'nosniff');
		res.setHeader('Referrer-Policy', 'no-referrer');
		res.setHeader('X-Frame-Options', 'DENY');
		res.setHeader('Cross-Origin-Opener-Policy', 'same-origin');
		res.setHeader('Cross-Origin-Resource-Policy', 'same-origin');
		res.setHeader('Content-Security-Policy', isApi ? "default-src 'none'; frame-ancestors 'none'" : "frame-ancestors 'none'; base-uri 'none'; object-src 'none'; form-action 'self'");
		if (isApi) res.setHeader('Cache-Control', 'no-store');
		try {
			if (!hosts.has((req.headers.host ?? '').toLowerCase())) fail(421, 'invalid_host', 'invalid Host header');
			if (!['GET', 'HEAD', 'OPTIONS'].includes(req.method ?? '')) {
				const site = req.headers['sec-fetch-site'];
				const origin = req.headers.origin;
				const ok = site !== undefined ? site === 'same-origin' || site === 'none' : !origin || new URL(origin).host === req.headers.host;
				if (!ok) fail(403, 'cross_origin', 'cross-origin request rejected');
			}
			if (url.pathname.startsWith('/__double/')) return await control(req, res, url);
			if (isApi) return await api(req, res, url);
			return await ui(req, res, url);
		} catch (e) {
			if (res.headersSent) return res.end();
			if (e instanceof HttpError) {
				res.writeHead(e.status, { 'Content-Type': 'application/json; charset=utf-8', ...(e.headers ?? {}) });
				return res.end(JSON.stringify({ error: { code: e.code, message: e.message } }) + '\n');
			}
			console.error('double:', e);
			res.writeHead(500, { 'Content-Type': 'application/json; charset=utf-8' });
			res.end(JSON.stringify({ error: { code: 'internal', message: 'internal error' } }) + '\n');
		}
	});

	await new Promise((resolve) => server.listen(opts.port ?? 0, '127.0.0.1', () => resolve(undefined)));
	const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
	hosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`]);
	origin = `http://127.0.0.1:${port}`;
	return {
		url: origin,
		close: () =>
			new Promise((resolve) => {
				for (const t of timers) clearTimeout(t);
				for (const s of streams) s.res.end();
				server.closeAllConnections();
				server.close(() => resolve(undefined));
			})
	};
}

/** @returns {Promise<string|null>} the body text, or null when it is longer than `limit` bytes */
function readBody(req, limit = 1 << 20) {
	return new Promise((resolve, reject) => {
		const chunks = [];
		let size = 0;
		let over = false;
		req.on('data', (c) => {
			size += c.length;
			if (size > limit) over = true;
			else chunks.push(c);
		});
		req.on('end', () => resolve(over ? null : Buffer.concat(chunks).toString('utf8')));
		req.on('error', reject);
	});
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
	const arg = (name, def) => {
		const i = process.argv.indexOf(name);
		return i > 0 ? process.argv[i + 1] : def;
	};
	const d = await startDouble({ buildDir: arg('--build', 'build'), port: Number(arg('--port', '7420')), seed: arg('--seed', 'demo') });
	console.log(`contract double of the agent API on ${d.url} (not the agent)`);
}
