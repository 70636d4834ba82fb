import { de, type Dictionary } from './i18n/de';

export type Params = Record<string, string | number | null | undefined>;

/** The entry at a dotted key, or undefined when the key names no text. */
export function lookup(key: string, dict: Dictionary = de): string | undefined {
	let node: string | Dictionary | undefined = dict;
	for (const part of key.split('.')) {
		if (node === undefined || typeof node === 'string' || !Object.hasOwn(node, part)) return undefined;
		node = node[part];
	}
	return typeof node === 'string' ? node : undefined;
}

/** Replaces {name} placeholders; one without a value stays as written. */
export function fill(text: string, params?: Params): string {
	if (!params) return text;
	return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
		const v = Object.hasOwn(params, name) ? params[name] : undefined;
		return v === undefined || v === null ? whole : String(v);
	});
}

/** The German text of a key with its placeholders filled; a missing key shows the key. */
export function t(key: string, params?: Params): string {
	const text = lookup(key);
	return text === undefined ? key : fill(text, params);
}
