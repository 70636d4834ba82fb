import { describe, expect, it } from 'vitest';
import { FEED_SIZE, mergeEvents } from './events.svelte';
import type { TavikEvent } from './types';

const ev = (id: number, message = 'agent_started'): TavikEvent => ({
	id,
	time: '2026-01-01T00:00:00Z',
	severity: 'info',
	category: 'agent',
	message,
	params: {}
});

describe('mergeEvents', () => {
	it('keeps the newest first, one copy per ID, at most 50', () => {
		const old = Array.from({ length: FEED_SIZE }, (_, i) => ev(i + 1));
		const merged = mergeEvents(old, [ev(51), ev(50, 'agent_stopped')]);
		expect(merged).toHaveLength(FEED_SIZE);
		expect(merged[0].id).toBe(51);
		expect(merged[1]).toMatchObject({ id: 50, message: 'agent_stopped' });
		expect(merged.at(-1)!.id).toBe(2);
	});

	it('puts a reloaded page and live events in ID order', () => {
		expect(mergeEvents([ev(9), ev(7)], [ev(8), ev(10)]).map((e) => e.id)).toEqual([10, 9, 8, 7]);
	});
});
