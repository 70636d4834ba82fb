// The live event feed: the newest events, kept current by the server-sent event
// stream of /api/v1/events. Started by the root layout once signed in.
import { api, API_BASE } from './api';
import { loadSession, markSignedOut } from './session.svelte';
import type { TavikEvent } from './types';

export const FEED_SIZE = 50;

export const feed = $state<{ events: TavikEvent[]; live: boolean; loaded: boolean }>({
	events: [],
	live: false,
	loaded: false
});

type Listener = (e: TavikEvent) => void;
const listeners = new Set<Listener>();

/** Calls `fn` for every event that arrives live; returns the unsubscribe function. */
export function onLiveEvent(fn: Listener): () => void {
	listeners.add(fn);
	return () => listeners.delete(fn);
}

/** Merges events into a list: newest first by ID, one copy per ID, at most FEED_SIZE. */
export function mergeEvents(list: TavikEvent[], incoming: TavikEvent[]): TavikEvent[] {
	const byId = new Map<number, TavikEvent>();
	for (const e of list) byId.set(e.id, e);
	for (const e of incoming) byId.set(e.id, e);
	return [...byId.values()].sort((a, b) => b.id - a.id).slice(0, FEED_SIZE);
}

let source: EventSource | null = null;
let reopen: ReturnType<typeof setTimeout> | undefined;
let generation = 0;

async function reload(gen: number) {
	try {
		const events = await api.events(FEED_SIZE);
		if (gen !== generation) return;
		feed.events = mergeEvents(feed.events, events);
		feed.loaded = true;
	} catch {
		// a signed-out answer is handled by the client; anything else waits for the next open
	}
}

function open(gen: number) {
	if (gen !== generation) return;
	const es = new EventSource(API_BASE + '/events');
	source = es;
	es.onopen = () => {
		const wasLive = feed.live;
		feed.live = true;
		if (!wasLive) void reload(gen);
	};
	es.addEventListener('event', (m) => {
		let e: TavikEvent;
		try {
			e = JSON.parse((m as MessageEvent<string>).data) as TavikEvent;
		} catch {
			return;
		}
		if (typeof e?.id !== 'number') return;
		feed.events = mergeEvents(feed.events, [{ ...e, params: e.params ?? {} }]);
		for (const fn of listeners) fn(e);
	});
	es.addEventListener('session_ended', () => {
		stopFeed();
		markSignedOut();
	});
	es.onerror = () => {
		feed.live = false;
		// The browser reconnects by itself after the announced delay, unless the
		// server refused the stream (not 200): then ask whether the session is
		// still there and open a new source a little later.
		if (es.readyState === EventSource.CLOSED && gen === generation) {
			source = null;
			void loadSession();
			reopen = setTimeout(() => open(gen), 5000);
		}
	};
}

export async function startFeed(): Promise<void> {
	stopFeed();
	const gen = generation;
	await reload(gen);
	open(gen);
}

export function stopFeed(): void {
	generation++;
	clearTimeout(reopen);
	source?.close();
	source = null;
	feed.live = false;
}

/** Drops the events of a signed-out user. */
export function clearFeed(): void {
	stopFeed();
	feed.events = [];
	feed.loaded = false;
}
