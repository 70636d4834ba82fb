/**
 * Runs `task` again and again, `period()` milliseconds after the previous run
 * ended; the period is asked anew each time, so it can follow the data (every
 * second while a backup runs, else every minute). A null period pauses the task
 * and asks again a second later. `now()` runs the task at once (for live events
 * and after the user changed something) and restarts the wait with the period
 * that follows from the new data; it resolves when that run is over. Runs never
 * overlap: a `now()` during a run waits for it and runs once more.
 */
export function repeat(task: () => Promise<unknown>, period: () => number | null) {
	let timer: ReturnType<typeof setTimeout> | undefined;
	let running: Promise<void> | null = null;
	let again: Promise<void> | null = null;
	let stopped = false;

	const schedule = () => {
		if (stopped) return;
		clearTimeout(timer);
		const p = period();
		timer = setTimeout(p === null ? schedule : run, p ?? 1000);
	};

	function run(): Promise<void> {
		if (stopped) return Promise.resolve();
		if (running) return (again ??= running.then(() => {
			again = null;
			return run();
		}));
		clearTimeout(timer);
		running = (async () => {
			try {
				await task();
			} catch {
				// the task shows its own errors; the next run tries again
			}
		})().finally(() => {
			running = null;
			if (!again) schedule();
		});
		return running;
	}

	schedule();
	return {
		now: () => run(),
		stop: () => {
			stopped = true;
			clearTimeout(timer);
		}
	};
}
