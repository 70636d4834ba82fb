/**
 * Runs `task` again and again, `period()` milliseconds after the previous run
 * ended; the period is asked anew each time, so it can follow the data (every
 * second while a backup runs, else every minute). A null period pauses the task
 * and asks again a second later. `now()` runs the task at once (for live events)
 * and restarts the wait; runs never overlap.
 */
export function repeat(task: () => Promise<unknown>, period: () => number | null) {
	let timer: ReturnType<typeof setTimeout> | undefined;
	let running = false;
	let again = false;
	let stopped = false;

	const schedule = () => {
		if (stopped) return;
		clearTimeout(timer);
		const p = period();
		timer = setTimeout(p === null ? schedule : run, p ?? 1000);
	};

	async function run() {
		if (stopped) return;
		if (running) {
			again = true;
			return;
		}
		running = true;
		clearTimeout(timer);
		try {
			await task();
		} catch {
			// the task shows its own errors; the next run tries again
		} finally {
			running = false;
		}
		if (again) {
			again = false;
			void run();
		} else schedule();
	}

	schedule();
	return {
		now: () => void run(),
		stop: () => {
			stopped = true;
			clearTimeout(timer);
		}
	};
}
