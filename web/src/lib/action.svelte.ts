/** The state of one user action: running, and the error of its last run. */
export class Action {
	busy = $state(false);
	error = $state<unknown>(null);

	/** Runs `fn`; true when it succeeded, false when it failed (the error is kept). */
	async run(fn: () => Promise<unknown>): Promise<boolean> {
		this.busy = true;
		this.error = null;
		try {
			await fn();
			return true;
		} catch (e) {
			this.error = e;
			return false;
		} finally {
			this.busy = false;
		}
	}
}
