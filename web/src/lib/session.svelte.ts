import { api, onSignedOut, setCsrfToken } from './api';
import type { SessionInfo } from './types';

/** The session answer (null until loaded) and the state of loading it. */
export const session = $state<{ info: SessionInfo | null; error: unknown; loading: boolean }>({
	info: null,
	error: null,
	loading: false
});

export function setSession(info: SessionInfo): void {
	setCsrfToken(info.authenticated ? info.csrfToken : undefined);
	session.info = info;
	session.error = null;
}

/** Forgets the session: the layout then shows the sign-in view. */
export function markSignedOut(): void {
	setCsrfToken(undefined);
	session.info = { authenticated: false, platform: session.info?.platform ?? 'windows' };
}

export async function loadSession(): Promise<void> {
	session.loading = true;
	try {
		setSession(await api.session());
	} catch (e) {
		session.error = e;
	} finally {
		session.loading = false;
	}
}

export async function signOut(): Promise<void> {
	try {
		await api.logout();
	} finally {
		markSignedOut();
	}
}

export const signedIn = () => session.info?.authenticated === true;

onSignedOut(markSignedOut);

// Ask for the session as soon as the application's code runs, while the
// framework still loads the first view.
if (typeof window !== 'undefined') void loadSession();
