import { describe, expect, it } from 'vitest';
import { knownErrorCodes } from './api';
import { fill, lookup, t } from './i18n';
import { de } from './i18n/de';

describe('t', () => {
	it('fills placeholders and keeps those without a value', () => {
		expect(fill('{a} und {b} und {a}', { a: 1 })).toBe('1 und {b} und 1');
		expect(fill('{a}', { a: null })).toBe('{a}');
		expect(fill('{a}', { a: 0 })).toBe('0');
	});

	it('shows a missing key as the key itself', () => {
		expect(t('events.remote_change', { what: 'x' })).toBe('events.remote_change');
		expect(t('events')).toBe('events'); // a section is no text
		expect(t('events.reasons.quota.more')).toBe('events.reasons.quota.more');
		expect(t('constructor')).toBe('constructor');
	});
});

// The event catalogue: message key → the parameters the agent sends with it.
const reason = ['error', 'reason'];
const catalogue: Record<string, string[]> = {
	agent_started: [],
	agent_stopped: [],
	account_linked: ['email'],
	ui_login: ['email'],
	ui_unlocked_offline: [],
	login_failed: [],
	passphrase_set: [],
	recovery_kit_confirmed: [],
	buddy_added: ['buddy'],
	buddy_removed: ['buddy'],
	buddy_quota_changed: ['buddy', 'quotaBytes', 'oldBytes'],
	host_disk_full: ['buddy', 'location'],
	hosting_location_changed: ['location'],
	buddy_online: ['buddy'],
	buddy_offline: ['buddy'],
	remote_quota_decreased: ['buddy', 'quotaBytes', 'oldBytes', 'usedBytes'],
	remote_quota_increased: ['buddy', 'quotaBytes', 'oldBytes', 'usedBytes'],
	buddy_disk_full: ['buddy'],
	buddy_address_changed: ['buddy', 'address'],
	pair_request_received: ['buddy'],
	pair_request_declined: ['buddy'],
	invite_created: [],
	backup_skipped_no_passphrase: [],
	backup_skipped_no_sources: [],
	backup_skipped_no_buddy: [],
	backup_started: ['buddy'],
	backup_failed: ['buddy', ...reason],
	backup_incomplete: ['reason', 'buddy', 'count', 'error'],
	backup_finished: ['buddy', 'newBytes', 'totalBytes'],
	verify_failed: ['buddy', ...reason],
	verify_ok: ['buddy', 'files', 'challenges'],
	restore_failed: ['buddy', 'target', ...reason],
	restore_finished: ['buddy', 'target', 'files'],
	share_created: ['name', 'buddy'],
	group_created: ['name'],
	group_invited: ['name', 'email'],
	share_member_added: ['name', 'buddy'],
	share_joined: ['name', 'buddy'],
	share_removed: ['name'],
	share_member_removed: ['name', 'buddy'],
	share_full: ['name', 'files'],
	share_synced: ['name', 'files', 'newBytes', 'trashed', 'conflicts'],
	share_conflicts: ['name', 'files'],
	share_no_longer_member: ['name'],
	share_folder_missing: ['name']
};

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);

describe('dictionary', () => {
	it('has every section', () => {
		const sections = ['app', 'nav', 'common', 'setup', 'login', 'signin', 'dashboard', 'home', 'shares', 'progress',
			'health', 'buddies', 'space', 'backup', 'restore', 'settings', 'events', 'time', 'errors', 'history'];
		for (const s of sections) expect(de, s).toHaveProperty(s);
	});

	it('words every event of the catalogue with only the parameters it carries', () => {
		for (const [message, params] of Object.entries(catalogue)) {
			const text = lookup(`events.${message}`);
			expect(text, message).toBeTypeOf('string');
			for (const p of placeholders(text!)) expect(params, `${message} uses {${p}}`).toContain(p);
		}
	});

	it.each([
		['events.reasons', ['quota', 'host_disk_full', 'passphrase', 'unreachable', 'folder', 'unreadable']],
		['health.reasons', ['recovery_kit_not_confirmed', 'no_buddy', 'no_recent_backup', 'verification_failed',
			'backup_aging', 'buddy_offline', 'quota_high', 'verification_stale']],
		['health', ['green', 'yellow', 'red']],
		['shares.errors', ['share_folder_missing', 'share_member_unreachable', 'share_full', 'share_failed', 'share_no_longer_member']],
		['backup.kind', ['backup', 'verify', 'restore', 'prune']],
		['backup.status', ['running', 'success', 'failed', 'cancelled']],
		['time', ['today', 'yesterday']],
		['errors', [...knownErrorCodes, 'too_many_attempts', 'passphrase_too_short', 'generic']]
	])('has every key of %s', (section, keys) => {
		for (const k of keys) expect(lookup(`${section}.${k}`), `${section}.${k}`).toBeTypeOf('string');
	});

	it('lists the 46 error codes of the API', () => {
		expect(new Set(knownErrorCodes).size).toBe(46);
	});

	it('carries the parameters the interface fills in', () => {
		expect(placeholders(lookup('errors.too_many_attempts')!)).toEqual(['seconds']);
		expect(placeholders(lookup('errors.passphrase_too_short')!)).toEqual(['min']);
		expect(placeholders(lookup('time.today')!)).toEqual(['time']);
		expect(placeholders(lookup('time.yesterday')!)).toEqual(['time']);
		for (const code of knownErrorCodes)
			for (const p of placeholders(lookup(`errors.${code}`)!)) expect(p, code).toBe('detail');
	});
});
