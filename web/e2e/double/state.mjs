// @ts-check
// State of the contract double (server.mjs): a fresh device, and a demo seed
// with buddies, groups and offers for trying the interface by hand.

import { createHash } from 'node:crypto';

const GiB = 1024 ** 3;
const hoursAgo = (h) => new Date(Date.now() - h * 3600_000).toISOString();
/** A device code for a seed: 55 base32 letters in groups of 4, like the agent's. */
const code = (seed) => {
	const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
	const bytes = [...createHash('sha256').update(String(seed)).digest(), ...createHash('sha256').update(`${seed}+`).digest()];
	const letters = bytes.slice(0, 55).map((b) => abc[b % 32]).join('');
	return letters.match(/.{1,4}/g).join('-');
};

export function freshState() {
	return {
		platform: 'windows',
		sessionTTL: 2592000,
		/** @type {Map<string, { password: string, confirmed: boolean, confirmToken?: string }>} */
		accounts: new Map(),
		/** @type {Map<string, { csrf: string, createdAt: number, expiresAt: number }>} */
		sessions: new Map(),
		/** @type {number[]} */
		failures: [],
		coordinator: { configured: true, reachable: true },
		linkedEmail: '',
		approveAs: '',
		/** @type {Map<string, { status: string, code: string, expiresAt: number, email: string }>} */
		logins: new Map(),
		/** @type {{ to: string, subject: string, link: string }[]} */
		outbox: [],
		passphrase: '',
		kitConfirmed: false,
		device: {
			id: '3f2a9c0d81b7e654',
			name: 'Arbeitszimmer-PC',
			code: code(1),
			addresses: ['192.168.178.23:7421', '[fd00::23]:7421']
		},
		peerCode: code(5),
		/** @type {any[]} */
		buddies: [],
		/** @type {any[]} */
		nearby: [],
		/** @type {any[]} */
		pairRequests: [],
		/** @type {{ path: string, excludes: string[] }[]} */
		sources: [],
		schedule: { time: '02:00', bandwidthKBps: 0 },
		hosting: {
			location: '/var/lib/tavik',
			disk: { freeBytes: 412 * GiB, totalBytes: 931 * GiB, usableBytes: 400 * GiB, promisedBytes: 101 * GiB }
		},
		/** @type {any[]} */
		runs: [],
		/** @type {Record<string, any[]>} */
		snapshots: {},
		/** @type {Record<string, any[]>} entries of every folder inside a snapshot, by relative path */
		snapshotTree: {
			'': [
				{ name: 'Berichte', dir: true, size: 0, modTime: hoursAgo(30) },
				{ name: 'Fotos', dir: true, size: 0, modTime: hoursAgo(50) },
				{ name: 'notizen.txt', dir: false, size: 2310, modTime: hoursAgo(3) }
			],
			Berichte: [
				{ name: '2024', dir: true, size: 0, modTime: hoursAgo(300) },
				{ name: 'jahresbericht.pdf', dir: false, size: 1_843_200, modTime: hoursAgo(40) }
			],
			'Berichte/2024': [{ name: 'q4.xlsx', dir: false, size: 88_000, modTime: hoursAgo(400) }],
			Fotos: [{ name: 'urlaub.jpg', dir: false, size: 3_400_000, modTime: hoursAgo(500) }]
		},
		backupBytes: 240 * 1024 * 1024,
		backupSteps: 12,
		backupStepMs: 400,
		busy: false,
		/** @type {any} */
		progress: null,
		/** @type {any[]} */
		events: [],
		nextEventId: 1,
		invites: { /** @type {any[]} */ incoming: [], /** @type {any[]} */ outgoing: [] },
		/** @type {any[]} */
		pairings: [],
		/** @type {any[]} */
		shares: [],
		/** @type {any[]} */
		offers: [],
		/** @type {string[]} */
		dismissed: [],
		/** @type {string[]} e-mail addresses whose group invite fails */
		failingEmails: [],
		syncing: false,
		syncMs: 3000,
		fsRoots: [{ name: '/', path: '/' }],
		fsShortcuts: [{ name: 'anna', path: '/home/anna' }],
		/** @type {Record<string, string[]>} */
		fsTree: {
			'/': ['home', 'mnt', 'root', 'srv'],
			'/home': ['anna'],
			'/home/anna': ['Bilder', 'Dokumente', 'Musik'],
			'/home/anna/Bilder': [],
			'/home/anna/Dokumente': ['Steuer'],
			'/home/anna/Dokumente/Steuer': [],
			'/home/anna/Musik': [],
			'/mnt': ['usb'],
			'/mnt/usb': [],
			'/srv': ['tavik'],
			'/srv/tavik': []
		},
		/** @type {string[]} */
		fsUnreadable: ['/root'],
		/** @type {Record<string, boolean>} */
		fsTruncated: {},
		/** @type {'unavailable' | 'busy' | 'cancel' | string} what the native dialog answers */
		pick: 'unavailable',
		/** @type {{ title: string, initial: string }[]} */
		picks: []
	};
}

/** A buddy record as the double keeps it (the API view plus a verification flag). */
export function buddy(id, name, extra = {}) {
	return {
		id,
		name,
		address: '',
		code: code(id.length + name.length),
		status: 'active',
		online: true,
		state: 'online',
		lastSeen: hoursAgo(1),
		pairedAt: hoursAgo(24 * 40),
		hostQuota: 100 * GiB,
		hostUsed: 12 * GiB,
		remoteQuota: 100 * GiB,
		remoteUsed: 20 * GiB,
		remoteDiskFull: false,
		lastBackup: null,
		lastVerify: null,
		verifyFailed: false,
		...extra
	};
}

export function demoSeed(st) {
	st.accounts.set('anna@example.org', { password: 'korrekt-pferd', confirmed: true });
	st.linkedEmail = 'anna@example.org';
	st.approveAs = 'anna@example.org';
	st.buddies = [
		buddy('a1b2c3d4e5f60718', 'Ben', { lastBackup: hoursAgo(5), lastVerify: hoursAgo(5), hostUsed: 88 * GiB }),
		buddy('0f1e2d3c4b5a6978', 'Clara', { state: 'offline', online: false, lastSeen: hoursAgo(60), remoteUsed: 99 * GiB })
	];
	st.nearby = [{ id: '99aa88bb77cc66dd', name: 'Laptop-Küche', code: code(9), address: '192.168.178.40:7421', lastSeen: hoursAgo(0.01) }];
	st.pairRequests = [{ id: '1234abcd5678ef90', name: 'Opas-PC', code: code(3), address: '192.168.178.51:7421', receivedAt: hoursAgo(0.2) }];
	st.shares = [
		{
			id: 'aa'.repeat(16), name: 'Familienfotos', path: '/home/anna/Bilder', quotaBytes: 50 * GiB, usedBytes: 44 * GiB, files: 8123,
			members: [st.buddies[0].id], invited: ['dora@example.org'], owner: true, ownerId: '', excludes: ['Alt'], lastSyncAt: hoursAgo(20), lastError: '',
			subFolders: [{ path: 'Alt', files: 300, bytes: 2 * GiB }, { path: 'Urlaub', files: 900, bytes: 6 * GiB }]
		},
		{
			id: 'bb'.repeat(16), name: 'Vereinskasse', path: '/home/anna/Dokumente/Steuer', quotaBytes: 1 * GiB, usedBytes: 1.2 * GiB, files: 41,
			members: [st.buddies[1].id], invited: [], owner: false, ownerId: st.buddies[1].id, excludes: [], lastSyncAt: hoursAgo(30), lastError: 'share_full', subFolders: []
		}
	];
	st.offers = [{ shareId: 'cc'.repeat(16), name: 'Rezepte', buddyId: st.buddies[0].id, buddyName: 'Ben', subFolders: [] }];
	st.invites.incoming = [{ id: '6f1c2d3e-4b5a-4978-8899-aabbccddeeff', fromDevice: 'Dora-Laptop', fromEmail: 'dora@example.org', quotaBytes: 5 * GiB, expiresAt: hoursAgo(-100) }];
	st.invites.outgoing = [{ id: '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d', email: 'emil@example.org', quotaBytes: 1 * GiB, expiresAt: hoursAgo(-150) }];
	st.sources = [{ path: '/home/anna/Dokumente', excludes: ['*.tmp'] }];
	const ev = (h, severity, category, message, params = {}) => st.events.push({ id: st.nextEventId++, time: hoursAgo(h), severity, category, message, params });
	ev(30, 'info', 'agent', 'agent_started');
	ev(26, 'error', 'backup', 'backup_failed', { buddy: 'Clara', error: 'store blob: buddy not reachable', reason: 'unreachable' });
	ev(5, 'info', 'backup', 'backup_finished', { buddy: 'Ben', newBytes: '52428800', totalBytes: '4294967296' });
	ev(4, 'warning', 'share', 'share_full', { name: 'Vereinskasse', files: '3' });
	ev(1, 'info', 'buddy', 'buddy_offline', { buddy: 'Clara' });
}
