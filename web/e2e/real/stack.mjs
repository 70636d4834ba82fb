// @ts-check
// The real system on loopback for the browser tests: one tavik-coordinator
// and two agents (the one the browser uses and a second device to pair
// with), each with a temporary data folder, its own machine key and free
// ports, built by CMake (TAVIK_BIN_DIR names the build folder, e.g. build/).
//
// The agent embeds the shipped interface. For the build with the backup
// functions, a small front serves web/build-backup's files and hands every
// /api/ request to the same agent unchanged (Host rewritten to the agent's),
// so those tests still talk to the real API.
//
//   node e2e/real/stack.mjs            starts it, prints its description, runs until Ctrl+C

import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, openSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { createServer as netServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveFiles } from '../files.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.join(here, '..', '..');

/** A free TCP port on 127.0.0.1 (closed again; the child binds it a moment later). */
function freePort() {
	return new Promise((resolve, reject) => {
		const s = netServer();
		s.once('error', reject);
		s.listen(0, '127.0.0.1', () => {
			const a = /** @type {import('node:net').AddressInfo} */ (s.address());
			s.close(() => resolve(a.port));
		});
	});
}

/** The two programs of a CMake build folder. */
export function binaries(dir = process.env.TAVIK_BIN_DIR) {
	if (!dir) throw new Error('TAVIK_BIN_DIR is not set: name the CMake build folder (e.g. build)');
	const b = path.resolve(webRoot, '..', dir);
	const agent = path.join(b, 'cmd', 'tavik', 'tavik');
	const coordinator = path.join(b, 'cmd', 'tavik-coordinator', 'tavik-coordinator');
	for (const p of [agent, coordinator]) if (!existsSync(p)) throw new Error(`${p} missing: build the targets tavik and tavik-coordinator`);
	return { agent, coordinator };
}

/** Environment of a child: the parent's without any TAVIK_ variable, plus `extra`. */
function childEnv(extra) {
	/** @type {Record<string, string>} */
	const env = {};
	for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('TAVIK_') && v !== undefined) env[k] = v;
	return { ...env, ...extra };
}

async function waitHTTP(url, child, logFile, what) {
	const end = Date.now() + 30_000;
	for (;;) {
		if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}:\n${readFileSync(logFile, 'utf8')}`);
		try {
			const res = await fetch(url);
			if (res.ok) return;
		} catch {
			// not listening yet
		}
		if (Date.now() > end) throw new Error(`${what} did not answer ${url} within 30 s:\n${readFileSync(logFile, 'utf8')}`);
		await new Promise((r) => setTimeout(r, 100));
	}
}

const hasSetpriv = (() => {
	try {
		execFileSync('setpriv', ['--version'], { stdio: 'ignore' });
		return true;
	} catch {
		return false;
	}
})();

/** Starts a program whose output goes to `logFile`. */
function start(cmd, args, env, logFile) {
	const out = openSync(logFile, 'a');
	// setpriv: the child gets SIGTERM when this process dies without closing the stack
	const child = hasSetpriv
		? spawn('setpriv', ['--pdeathsig', 'TERM', '--', cmd, ...args], { env, stdio: ['ignore', out, out] })
		: spawn(cmd, args, { env, stdio: ['ignore', out, out] });
	closeSync(out);
	return child;
}

/**
 * One agent: config file, machine key and data in `dir`.
 * @param {{ bin: string, dir: string, coordinatorURL: string, name: string }} o
 */
async function startAgent(o) {
	const api = await freePort();
	const peer = await freePort();
	mkdirSync(o.dir, { recursive: true });
	const cfg = path.join(o.dir, 'config.yaml');
	writeFileSync(
		cfg,
		[
			`dataDir: ${o.dir}`,
			'server:',
			`  listen: 127.0.0.1:${api}`,
			'peer:',
			`  listen: 127.0.0.1:${peer}`,
			'  p2pPort: 0',
			'log:',
			'  level: debug',
			'coordinator:',
			`  url: ${o.coordinatorURL}`,
			''
		].join('\n')
	);
	const log = path.join(o.dir, 'agent.out');
	const child = start(o.bin, ['--config', cfg, 'run'], childEnv({ TAVIK_MACHINE_KEY_FILE: path.join(o.dir, 'machine.key') }), log);
	const url = `http://127.0.0.1:${api}`;
	await waitHTTP(`${url}/api/v1/health`, child, log, `agent ${o.name}`);
	return { name: o.name, url, dataDir: o.dir, peerAddress: `127.0.0.1:${peer}`, log, child };
}

/** The front that serves another build's files and hands /api/ to the agent. */
async function startFront(buildDir, agentURL) {
	const agent = new URL(agentURL);
	const port = await freePort();
	const files = serveFiles(buildDir);
	const server = createServer((req, res) => {
		if (!req.url?.startsWith('/api/')) {
			// the agent's headers for its interface files
			res.setHeader('X-Content-Type-Options', 'nosniff');
			res.setHeader('Referrer-Policy', 'no-referrer');
			res.setHeader('X-Frame-Options', 'DENY');
			res.setHeader('Cross-Origin-Opener-Policy', 'same-origin');
			res.setHeader('Cross-Origin-Resource-Policy', 'same-origin');
			res.setHeader('Content-Security-Policy', "frame-ancestors 'none'; base-uri 'none'; object-src 'none'; form-action 'self'");
			return void files(req, res);
		}
		const up = httpRequest(
			{ host: agent.hostname, port: agent.port, method: req.method, path: req.url, headers: { ...req.headers, host: agent.host } },
			(answer) => {
				res.writeHead(answer.statusCode ?? 502, answer.headers);
				answer.pipe(res);
			}
		);
		up.on('error', () => res.destroy());
		req.pipe(up);
		res.on('close', () => up.destroy());
	});
	await new Promise((r) => server.listen(port, '127.0.0.1', () => r(undefined)));
	return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(() => r(undefined))) };
}

/**
 * Starts coordinator, agents A and B, and the front of the backup build.
 * @param {{ keep?: boolean }} [opts]
 */
export async function startStack(opts = {}) {
	const bin = binaries();
	const root = mkdtempSync(path.join(tmpdir(), 'tavik-e2e-'));
	const coordPort = await freePort();
	const coordDir = path.join(root, 'coordinator');
	mkdirSync(coordDir);
	const coordLog = path.join(root, 'coordinator.out');
	// A cheap password hash keeps sign-up and sign-in fast; everything else is the default.
	writeFileSync(path.join(coordDir, 'config.yaml'), `listen: 127.0.0.1:${coordPort}\ndataDir: ${coordDir}\nsecurity:\n  scryptLogN: 10\nlog:\n  level: info\n`);
	const coord = start(bin.coordinator, ['--config', path.join(coordDir, 'config.yaml'), 'serve'], childEnv({}), coordLog);
	const coordinatorURL = `http://127.0.0.1:${coordPort}`;
	const children = [coord];
	/** @type {{ close: () => Promise<unknown> } | undefined} */
	let front;
	const close = async () => {
		await front?.close();
		await Promise.all(
			children.map(
				(c) =>
					new Promise((r) => {
						if (c.exitCode !== null || c.signalCode !== null) return r(undefined);
						c.once('exit', () => r(undefined));
						c.kill('SIGTERM');
						setTimeout(() => c.kill('SIGKILL'), 15_000).unref();
					})
			)
		);
		if (!opts.keep && !process.env.TAVIK_E2E_KEEP) rmSync(root, { recursive: true, force: true });
	};
	try {
		await waitHTTP(coordinatorURL + '/', coord, coordLog, 'tavik-coordinator');
		const agents = [];
		for (const name of ['a', 'b']) {
			const a = await startAgent({ bin: bin.agent, dir: path.join(root, name), coordinatorURL, name });
			children.push(a.child);
			agents.push(a);
		}
		front = await startFront(path.join(webRoot, 'build-backup'), agents[0].url);
		const accounts = await accountsBuilt(agents[0].url);
		// without a session the shared-folder routes answer 401 once they exist
		const shares = (await fetch(`${agents[0].url}/api/v1/shares`)).status !== 404;
		return {
			root,
			coordinator: { url: coordinatorURL, dir: coordDir, outbox: path.join(coordDir, 'outbox'), log: coordLog },
			agents: agents.map(({ child, ...a }) => a),
			backupURL: front.url,
			accounts,
			shares,
			close
		};
	} catch (e) {
		await close();
		throw e;
	}
}

/** Whether the agent's account sign-in is built: sign-up of an invalid address answers a refusal, not "not built". */
async function accountsBuilt(agentURL) {
	const res = await fetch(`${agentURL}/api/v1/auth/signup`, {
		method: 'POST',
		headers: { 'content-type': 'application/json' },
		body: JSON.stringify({ email: 'no-at-sign', password: 'lang-genug-123' })
	});
	const body = await res.json().catch(() => ({}));
	return !/not part of this build/.test(body?.error?.message ?? '');
}

/**
 * Signs a browser in without the account operations: a session row as the
 * agent writes it at sign-in (token hash, CSRF token, expiry), through the
 * sqlite3 shell into the running agent's database. The cookie value to set.
 * @param {string} dataDir
 */
export function seedSession(dataDir) {
	const tokenValue = randomBytes(32).toString('base64url');
	const csrf = randomBytes(32).toString('base64url');
	const hash = createHash('sha256').update(tokenValue).digest('hex');
	const now = Date.now();
	const sql = `INSERT INTO session (token_hash, csrf_token, created_at, expires_at) VALUES (X'${hash}', '${csrf}', ${now}, ${now + 86_400_000});`;
	execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(dataDir, 'agent.db'), sql]);
	return tokenValue;
}

/** The links of the coordinator's mails to `to`, newest last. */
export function mailLinks(outbox, to) {
	if (!existsSync(outbox)) return [];
	return readdirSync(outbox)
		.sort()
		.map((f) => readFileSync(path.join(outbox, f), 'utf8'))
		.filter((m) => new RegExp(`^To: .*${to.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`, 'mi').test(m))
		.flatMap((m) => [...m.replace(/=\r?\n/g, '').matchAll(/https?:\/\/[^\s"<>]+/g)].map((x) => x[0]));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
	const s = await startStack({ keep: true });
	console.log(JSON.stringify({ ...s, close: undefined }, null, 2));
	for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => s.close().then(() => process.exit(0)));
}
