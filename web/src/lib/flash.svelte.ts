/** A short confirmation ("Gespeichert") that disappears by itself. */
export class Flash {
	text = $state('');
	private timer: ReturnType<typeof setTimeout> | undefined;

	constructor(private ms = 2500) {}

	show(text: string): void {
		this.text = text;
		clearTimeout(this.timer);
		this.timer = setTimeout(() => (this.text = ''), this.ms);
	}

	clear(): void {
		clearTimeout(this.timer);
		this.text = '';
	}
}
