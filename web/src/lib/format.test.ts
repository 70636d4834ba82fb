import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration, formatParams, formatTime, RateMeter, usage } from './format';

describe('formatBytes', () => {
	it.each([
		[0, '0 B'],
		[1023, '1.023 B'],
		[1024, '1 KB'],
		[1536, '1,5 KB'],
		[1024 * 1024 - 1, '1 MB'],
		[10.25 * 1024 ** 2, '10,3 MB'],
		[1024 ** 3, '1 GB'],
		[100 * 1024 ** 3, '100 GB'],
		[1.5 * 1024 ** 4, '1,5 TB'],
		[2048 * 1024 ** 4, '2.048 TB'],
		[-2048, '-2 KB']
	])('%d → %s', (n, want) => {
		expect(formatBytes(n)).toBe(want);
	});
});

describe('formatParams', () => {
	it('formats all-digit values of keys ending in Bytes and nothing else', () => {
		expect(
			formatParams({ newBytes: '1536', totalBytes: 'n/a', files: '1536', buddy: 'Anna', quotaBytes: '-5' })
		).toEqual({ newBytes: '1,5 KB', totalBytes: 'n/a', files: '1536', buddy: 'Anna', quotaBytes: '-5' });
		expect(formatParams(undefined)).toEqual({});
	});
});

describe('formatTime', () => {
	const now = new Date(2026, 2, 10, 15, 0); // 10 March, local time
	it.each([
		['today', new Date(2026, 2, 10, 0, 5), 'Heute, 00:05'],
		['yesterday', new Date(2026, 2, 9, 23, 59), 'Gestern, 23:59'],
		['earlier', new Date(2026, 2, 8, 9, 30), '08.03.2026, 09:30'],
		['absent', null, 'nie']
	])('%s', (_, value, want) => {
		expect(formatTime(value, now)).toBe(want);
	});

	it('reads RFC 3339 texts', () => {
		const d = new Date(2026, 2, 10, 7, 45);
		expect(formatTime(d.toISOString(), now)).toBe('Heute, 07:45');
	});

	it('yesterday across a month boundary', () => {
		expect(formatTime(new Date(2026, 1, 28, 12, 0), new Date(2026, 2, 1, 8, 0))).toBe('Gestern, 12:00');
	});
});

describe('formatDuration', () => {
	it.each([
		[0, '0 s'],
		[58.2, '59 s'],
		[59.2, '1 min'],
		[61, '2 min'],
		[3600, '1 h 0 min'],
		[3 * 3600 + 25 * 60, '3 h 25 min']
	])('%d s → %s', (s, want) => expect(formatDuration(s)).toBe(want));
});

describe('usage looks', () => {
	it.each([
		[85, 100, 'ok'],
		[85.1, 100, 'warn'],
		[100, 100, 'warn'],
		[100.1, 100, 'over'],
		[0, 0, 'ok'],
		[1, 0, 'over']
	])('%d of %d → %s', (used, quota, look) => expect(usage(used, quota).look).toBe(look));
});

describe('RateMeter', () => {
	it('measures over its window and predicts the time left', () => {
		const m = new RateMeter(10_000);
		expect(m.rate()).toBeNull();
		m.add(0, 0);
		m.add(1000, 1_000_000);
		m.add(2000, 2_000_000);
		expect(m.rate()).toBe(1_000_000);
		expect(m.secondsLeft(10_000_000)).toBe(8);
		// samples older than the window drop out: the rate follows the slowdown
		m.add(12_000, 3_000_000);
		m.add(22_000, 4_000_000);
		expect(m.rate()).toBe(100_000);
	});

	it('falls back to the average since the start', () => {
		const m = new RateMeter();
		m.add(5000, 500);
		expect(m.rate(0)).toBe(100);
		expect(m.rate()).toBeNull();
	});

	it('starts over when the counter goes back', () => {
		const m = new RateMeter();
		m.add(0, 0);
		m.add(1000, 5000);
		m.add(2000, 10);
		expect(m.rate()).toBeNull();
		expect(m.secondsLeft(100)).toBeNull();
	});
});
