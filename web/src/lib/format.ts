import { t, type Params } from './i18n';

const units = ['B', 'KB', 'MB', 'GB', 'TB'];
const oneDecimal = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });
const whole = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });

/** A byte count in steps of 1024 with at most one decimal (none for bytes), German style. */
export function formatBytes(bytes: number): string {
	if (!Number.isFinite(bytes)) return t('common.unknown');
	const sign = bytes < 0 ? '-' : '';
	let value = Math.abs(bytes);
	let unit = 0;
	while (unit < units.length - 1 && value >= 1024) {
		value /= 1024;
		unit++;
	}
	if (unit === 0) return `${sign}${whole.format(value)} B`;
	// 1023.96 KB rounds to 1024 KB: show it as 1 MB instead.
	if (Math.round(value * 10) / 10 >= 1024 && unit < units.length - 1) {
		value /= 1024;
		unit++;
	}
	return `${sign}${oneDecimal.format(value)} ${units[unit]}`;
}

/** Event parameters ready for a message: byte counts (keys ending in "Bytes") formatted. */
export function formatParams(params: Record<string, string> | null | undefined): Params {
	const out: Params = {};
	for (const [k, v] of Object.entries(params ?? {})) {
		out[k] = k.endsWith('Bytes') && /^\d+$/.test(v) ? formatBytes(Number(v)) : v;
	}
	return out;
}

const clock = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit' });
const medium = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

function sameDay(a: Date, b: Date): boolean {
	return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** "Heute, 14:05", "Gestern, 09:30", or a medium date with a short time; "nie" for none. */
export function formatTime(value: string | Date | null | undefined, now: Date = new Date()): string {
	if (value === null || value === undefined || value === '') return t('common.never');
	const d = value instanceof Date ? value : new Date(value);
	if (Number.isNaN(d.getTime())) return t('common.unknown');
	if (sameDay(d, now)) return t('time.today', { time: clock.format(d) });
	const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
	if (sameDay(d, yesterday)) return t('time.yesterday', { time: clock.format(d) });
	return medium.format(d);
}

/** A remaining time in whole seconds, minutes, or hours and minutes. */
export function formatDuration(seconds: number): string {
	const s = Math.max(0, Math.ceil(seconds));
	if (s < 60) return t('progress.seconds', { n: s });
	if (s < 3600) return t('progress.minutes', { n: Math.ceil(s / 60) });
	const h = Math.floor(s / 3600);
	return t('progress.hours', { h, m: Math.floor((s % 3600) / 60) });
}

/** Used share of a quota in percent and the look of its bar (warning above 85 %, over above 100 %). */
export function usage(used: number, quota: number): { percent: number; look: 'ok' | 'warn' | 'over' } {
	if (!(quota > 0)) return { percent: 0, look: used > 0 ? 'over' : 'ok' };
	const percent = (used / quota) * 100;
	return { percent, look: percent > 100 ? 'over' : percent > 85 ? 'warn' : 'ok' };
}

/**
 * Transfer rate over a sliding window of progress samples, and the time left from it.
 * The first samples of a run fall back to the average since the start.
 */
export class RateMeter {
	private samples: { at: number; bytes: number }[] = [];
	constructor(private windowMs = 10_000) {}

	add(at: number, bytes: number): void {
		const last = this.samples.at(-1);
		if (last && bytes < last.bytes) this.samples = []; // a new source or run started over
		this.samples.push({ at, bytes });
		while (this.samples.length > 2 && at - this.samples[0].at > this.windowMs) this.samples.shift();
	}

	/** Bytes per second, or null while unknown. */
	rate(startedAt?: number): number | null {
		const first = this.samples[0];
		const last = this.samples.at(-1);
		if (first && last && last.at - first.at >= 500) return (last.bytes - first.bytes) / ((last.at - first.at) / 1000);
		if (last && startedAt !== undefined && last.at - startedAt >= 1000) return last.bytes / ((last.at - startedAt) / 1000);
		return null;
	}

	/** Seconds until `total` at the current rate, or null when the rate is unknown or zero. */
	secondsLeft(total: number, startedAt?: number): number | null {
		const r = this.rate(startedAt);
		const last = this.samples.at(-1);
		if (r === null || !(r > 0) || !last) return null;
		return Math.max(0, (total - last.bytes) / r);
	}

	reset(): void {
		this.samples = [];
	}
}
