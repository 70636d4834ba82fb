import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { repeat } from './poll';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('repeat', () => {
	it('follows the period after each run and pauses on null', async () => {
		let period: number | null = 1000;
		const task = vi.fn(async () => {});
		const r = repeat(task, () => period);
		await vi.advanceTimersByTimeAsync(999);
		expect(task).toHaveBeenCalledTimes(0);
		await vi.advanceTimersByTimeAsync(1);
		expect(task).toHaveBeenCalledTimes(1);
		period = null;
		await vi.advanceTimersByTimeAsync(5000);
		expect(task).toHaveBeenCalledTimes(2); // the wait that was running still ends in a run
		period = 60_000;
		await vi.advanceTimersByTimeAsync(1000); // the paused task notices the new period
		await vi.advanceTimersByTimeAsync(59_999);
		expect(task).toHaveBeenCalledTimes(2);
		await vi.advanceTimersByTimeAsync(1);
		expect(task).toHaveBeenCalledTimes(3);
		r.stop();
		await vi.advanceTimersByTimeAsync(120_000);
		expect(task).toHaveBeenCalledTimes(3);
	});

	it('never overlaps runs; now() during a run runs once more afterwards', async () => {
		let active = 0;
		let most = 0;
		const task = vi.fn(async () => {
			active++;
			most = Math.max(most, active);
			await new Promise((r) => setTimeout(r, 100));
			active--;
		});
		const r = repeat(task, () => 10_000);
		r.now();
		r.now();
		r.now();
		await vi.advanceTimersByTimeAsync(250);
		expect(task).toHaveBeenCalledTimes(2);
		expect(most).toBe(1);
		r.stop();
	});

	it('keeps going after a failing run', async () => {
		const task = vi.fn(async () => {
			throw new Error('down');
		});
		const r = repeat(task, () => 100);
		await vi.advanceTimersByTimeAsync(350);
		expect(task).toHaveBeenCalledTimes(3);
		r.stop();
	});
});
