// Client of the agent's local API under /api/v1 on the page's own origin.
import { t } from './i18n';
import type {
	AccountView,
	BuddyView,
	CreateShareRequest,
	DeviceInfo,
	DirListing,
	EmailInviteView,
	Entry,
	HostingBody,
	InternetPairingView,
	InternetPairingsView,
	LoginPollView,
	LoginStartView,
	NearbyDevice,
	OpenInvitesView,
	PairRequestView,
	PickResponse,
	RecoveryKit,
	RestoreResult,
	Run,
	Schedule,
	SessionInfo,
	SharesView,
	Snapshot,
	Source,
	StatusResponse,
	SubFolderView,
	TavikEvent
} from './types';

export const API_BASE = '/api/v1';

/** A failed call: HTTP status (0 when nothing could be sent), error code, message, Retry-After seconds. */
export class ApiError extends Error {
	constructor(
		readonly status: number,
		readonly code: string,
		message: string,
		readonly retryAfter?: number
	) {
		super(message);
		this.name = 'ApiError';
	}
}

let csrfToken: string | undefined;
let signedOut: () => void = () => {};

/** The CSRF token of the last session answer, sent on every request other than GET. */
export function setCsrfToken(token: string | undefined): void {
	csrfToken = token || undefined;
}

export function currentCsrfToken(): string | undefined {
	return csrfToken;
}

/** Called when the API answers 401 `unauthenticated`: the session is gone. */
export function onSignedOut(handler: () => void): void {
	signedOut = handler;
}

/** Seconds of a Retry-After header (a number or an HTTP date), or undefined. */
export function parseRetryAfter(value: string | null, now: number = Date.now()): number | undefined {
	if (value === null || value.trim() === '') return undefined;
	const v = value.trim();
	if (/^\d+$/.test(v)) return Number(v);
	const at = Date.parse(v);
	if (Number.isNaN(at)) return undefined;
	return Math.max(0, Math.ceil((at - now) / 1000));
}

type Query = Record<string, string | number | boolean | undefined>;

export interface RequestOptions {
	body?: unknown;
	query?: Query;
	signal?: AbortSignal;
}

async function failure(res: Response): Promise<ApiError> {
	let code = 'generic';
	let message = res.statusText;
	try {
		const body = (await res.json()) as { error?: { code?: unknown; message?: unknown } };
		if (body && typeof body.error === 'object' && body.error) {
			if (typeof body.error.code === 'string' && body.error.code) code = body.error.code;
			if (typeof body.error.message === 'string' && body.error.message) message = body.error.message;
		}
	} catch {
		// not a JSON error body: keep the generic code and the status text
	}
	return new ApiError(res.status, code, message, parseRetryAfter(res.headers.get('Retry-After')));
}

/** One API call. 202 and 204 give undefined; other successes the parsed JSON body. */
export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
	let url = API_BASE + path;
	if (opts.query) {
		const q = new URLSearchParams();
		for (const [k, v] of Object.entries(opts.query)) if (v !== undefined) q.set(k, String(v));
		const s = q.toString();
		if (s) url += '?' + s;
	}
	const headers: Record<string, string> = { Accept: 'application/json' };
	let body: string | undefined;
	if (opts.body !== undefined) {
		headers['Content-Type'] = 'application/json';
		body = JSON.stringify(opts.body);
	}
	if (method !== 'GET' && method !== 'HEAD' && csrfToken) headers['X-CSRF-Token'] = csrfToken;

	let res: Response;
	try {
		res = await fetch(url, { method, headers, body, credentials: 'same-origin', signal: opts.signal });
	} catch (e) {
		if (e instanceof DOMException && e.name === 'AbortError') throw e;
		throw new ApiError(0, 'network', e instanceof Error ? e.message : String(e));
	}
	if (!res.ok) {
		const err = await failure(res);
		if (err.status === 401 && err.code === 'unauthenticated') {
			csrfToken = undefined;
			signedOut();
		}
		throw err;
	}
	// Read the body even where it is not used, so the connection is reused
	// and the request is not reported as cut off.
	const text = await res.text();
	if (res.status === 204 || res.status === 202 || !text) return undefined as T;
	return JSON.parse(text) as T;
}

const get = <T>(path: string, query?: Query) => request<T>('GET', path, { query });
const post = <T>(path: string, body?: unknown) => request<T>('POST', path, { body });
const put = <T>(path: string, body: unknown) => request<T>('PUT', path, { body });
const del = <T>(path: string) => request<T>('DELETE', path);
const seg = encodeURIComponent;

/** Error codes whose text is errors.<code>; every other code shows errors.generic. */
export const knownErrorCodes: readonly string[] = [
	'network',
	'invalid_credentials',
	'busy',
	'passphrase_set',
	'invalid_code',
	'own_device',
	'invalid_address',
	'invalid_name',
	'invalid_quota',
	'invalid_email',
	'too_many_emails',
	'wrong_login',
	'email_not_confirmed',
	'other_account',
	'weak_password',
	'too_many_logins',
	'invalid_share_name',
	'share_overlap',
	'no_such_offer',
	'share_busy',
	'share_exists',
	'not_share_owner',
	'invalid_sub_folder',
	'buddy_exists',
	'not_found',
	'no_passphrase',
	'wrong_passphrase',
	'buddy_unreachable',
	'invalid_path',
	'duplicate_path',
	'invalid_time',
	'invalid_bandwidth',
	'hosting_in_use',
	'no_coordinator',
	'coordinator_unreachable',
	'login_expired',
	'not_linked',
	'account_login_required',
	'reauth_required',
	'invalid_invite',
	'own_invite',
	'already_paired',
	'too_many_invites',
	'safety_code_pending',
	'not_readable',
	'operation_failed'
];

/** Minimum length of the backup passphrase, as the agent enforces it. */
export const PASSPHRASE_MIN = 12;

/** The German text of a failure; the API's own message only as the `detail` parameter. */
export function errorMessage(err: unknown): string {
	if (!(err instanceof ApiError)) return t('errors.generic');
	if (err.code === 'too_many_attempts') return t('errors.too_many_attempts', { seconds: err.retryAfter ?? 60 });
	if (err.code === 'passphrase_too_short') return t('errors.passphrase_too_short', { min: PASSPHRASE_MIN });
	if (knownErrorCodes.includes(err.code)) return t(`errors.${err.code}`, { detail: err.message });
	return t('errors.generic');
}

export function isCode(err: unknown, code: string): boolean {
	return err instanceof ApiError && err.code === code;
}

// The operations, one per route of the API; list answers are unwrapped.
export const api = {
	health: () => get<{ ok: boolean; version: string }>('/health'),

	session: () => get<SessionInfo>('/auth/session'),
	accountLogin: () => post<LoginStartView>('/auth/account-login', {}),
	pollLogin: (loginId: string) => post<LoginPollView>('/auth/account-login/poll', { loginId }),
	unlock: (passphrase: string) => post<SessionInfo>('/auth/unlock', { passphrase }),
	login: (email: string, password: string) => post<SessionInfo>('/auth/login', { email, password }),
	signUp: (email: string, password: string) => post<void>('/auth/signup', { email, password }),
	forgot: (email: string) => post<void>('/auth/forgot', { email, password: '' }),
	logout: () => post<void>('/auth/logout'),
	account: (refresh = false) => get<AccountView>('/account', refresh ? { refresh: 'true' } : undefined),

	status: () => get<StatusResponse>('/status'),
	events: async (limit = 50, before?: number) =>
		(await get<{ events: TavikEvent[] }>('/events', { limit, before })).events,

	listDirs: (path = '') => get<DirListing>('/fs/dirs', path ? { path } : undefined),
	pickFolder: (title: string, initial: string) => post<PickResponse>('/fs/pick', { title, initial }),

	device: () => get<DeviceInfo>('/device'),
	buddies: async () => (await get<{ buddies: BuddyView[] }>('/buddies')).buddies,
	addBuddy: (b: { name: string; code: string; address: string; quotaGiB: number }) =>
		post<{ id: string }>('/buddies', b),
	removeBuddy: (id: string) => del<void>(`/buddies/${seg(id)}`),
	setBuddyQuota: (id: string, quotaGiB: number) => put<void>(`/buddies/${seg(id)}/quota`, { quotaGiB }),
	nearby: async () => (await get<{ devices: NearbyDevice[] }>('/nearby')).devices,
	pairRequests: async () => (await get<{ requests: PairRequestView[] }>('/pair-requests')).requests,
	acceptPairRequest: (id: string, quotaGiB: number) =>
		post<{ id: string }>(`/pair-requests/${seg(id)}/accept`, { quotaGiB }),
	declinePairRequest: (id: string) => post<void>(`/pair-requests/${seg(id)}/decline`),

	sources: async () => (await get<{ sources: Source[] }>('/sources')).sources,
	putSources: async (sources: Source[]) => (await put<{ sources: Source[] }>('/sources', { sources })).sources,
	schedule: () => get<Schedule>('/schedule'),
	putSchedule: (s: Schedule) => put<Schedule>('/schedule', s),
	hosting: () => get<HostingBody>('/settings/hosting'),
	putHosting: (location: string) =>
		put<HostingBody>('/settings/hosting', { location, restartRequired: false, disk: null }),
	setPassphrase: (passphrase: string) => post<void>('/passphrase', { passphrase }),
	passphraseSuggestion: async () => (await get<{ passphrase: string }>('/passphrase/suggestion')).passphrase,
	recoveryKit: () => post<RecoveryKit>('/recovery-kit'),
	confirmKit: () => post<void>('/recovery-kit/confirm'),
	backupNow: () => post<void>('/runs/backup'),
	runs: async (limit = 20) => (await get<{ runs: Run[] }>('/runs', { limit })).runs,
	snapshots: async (buddy: string) => (await get<{ snapshots: Snapshot[] }>('/snapshots', { buddy })).snapshots,
	browse: async (snapshot: string, buddy: string, path: string) =>
		(await get<{ entries: Entry[] }>(`/snapshots/${seg(snapshot)}/browse`, { buddy, path })).entries,
	restore: (r: { buddyId: string; snapshotId: string; path: string; target: string; overwrite: boolean }) =>
		post<RestoreResult>('/restore', r),

	createInvite: (email: string, quotaGiB: number) => post<EmailInviteView>('/invites', { email, quotaGiB }),
	openInvites: () => get<OpenInvitesView>('/invites'),
	acceptInvite: (id: string, quotaGiB: number) =>
		post<InternetPairingView>(`/invites/${seg(id)}/accept`, { quotaGiB }),
	declineInvite: (id: string) => post<void>(`/invites/${seg(id)}/decline`),
	internetPairings: () => get<InternetPairingsView>('/internet-pairings'),
	pairingAction: (id: string, action: 'confirm' | 'decline') =>
		post<void>(`/internet-pairings/${seg(id)}/${action}`),

	shares: () => get<SharesView>('/shares'),
	createShare: (r: CreateShareRequest) => post<{ id: string; failedEmails: string[] }>('/shares', r),
	acceptShare: (r: { buddyId: string; shareId: string; path: string; quotaGiB: number }) =>
		post<{ id: string }>('/shares/accept', r),
	syncShares: () => post<void>('/shares/sync'),
	setShareQuota: (id: string, quotaGiB: number) => put<void>(`/shares/${seg(id)}/quota`, { quotaGiB }),
	removeShare: (id: string) => del<void>(`/shares/${seg(id)}`),
	declineShareOffer: (id: string) => post<void>(`/shares/offers/${seg(id)}/decline`),
	addShareMember: (id: string, buddyId: string) => post<void>(`/shares/${seg(id)}/members`, { buddyId }),
	removeShareMember: (id: string, buddy: string) => del<void>(`/shares/${seg(id)}/members/${seg(buddy)}`),
	inviteToGroup: (id: string, email: string) => post<void>(`/shares/${seg(id)}/invites`, { email }),
	withdrawGroupInvite: (id: string, email: string) => post<void>(`/shares/${seg(id)}/invites/withdraw`, { email }),
	shareFolders: async (id: string) =>
		(await get<{ folders: SubFolderView[] }>(`/shares/${seg(id)}/folders`)).folders,
	setShareExcludes: (id: string, paths: string[]) => put<void>(`/shares/${seg(id)}/excludes`, { paths })
};

export type Api = typeof api;
