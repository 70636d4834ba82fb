// Bodies of the agent's local API as the interface reads and sends them.
// Times are RFC 3339 texts in UTC; byte figures are numbers.

export type Platform = 'windows' | 'linux' | string;

export interface SessionInfo {
	authenticated: boolean;
	csrfToken?: string;
	expiresAt?: string;
	platform: Platform;
}

export interface LoginStartView {
	loginId: string;
	code: string;
	url: string;
	expiresAt: string;
	needsCode: boolean;
}

export interface LoginPollView {
	status: string;
	session?: SessionInfo;
}

export interface AccountView {
	configured: boolean;
	reachable: boolean;
	linked: boolean;
	email: string;
	coordinatorUrl: string;
}

export type Level = 'green' | 'yellow' | 'red';

export interface Health {
	level: Level;
	reasons: string[];
	lastBackup: string | null;
	verifiedBy?: string;
}

export interface ProgressView {
	phase: 'backup' | 'verify' | string;
	buddy: string;
	started: string;
	source: number;
	sources: number;
	sourcePath: string;
	estimated: boolean;
	totalBytes: number;
	totalFiles: number;
	doneBytes: number;
	doneFiles: number;
	uploaded: number;
	currentFile: string;
	readErrors: number;
}

export interface SetupState {
	passphraseSet: boolean;
	recoveryKitConfirmed: boolean;
	sources: number;
	buddies: number;
	pairRequests: number;
}

export interface StatusResponse {
	health: Health;
	nextBackup: string | null;
	version: string;
	busy: boolean;
	progress: ProgressView | null;
	setup: SetupState;
}

export type Severity = 'info' | 'warning' | 'error';

export interface TavikEvent {
	id: number;
	time: string;
	severity: Severity;
	category: string;
	message: string;
	params: Record<string, string>;
}

export interface DeviceInfo {
	id: string;
	name: string;
	code: string;
	addresses: string[];
}

export interface BuddyView {
	id: string;
	name: string;
	address: string;
	code: string;
	status: string;
	online: boolean;
	state: 'online' | 'waiting' | 'offline' | string;
	lastSeen: string | null;
	pairedAt: string | null;
	hostQuota: number;
	hostUsed: number;
	remoteQuota: number;
	remoteUsed: number;
	remoteDiskFull: boolean;
	lastBackup: string | null;
	lastVerify: string | null;
}

export interface NearbyDevice {
	id: string;
	name: string;
	code: string;
	address: string;
	lastSeen: string;
}

export interface PairRequestView {
	id: string;
	name: string;
	code: string;
	address: string;
	receivedAt: string;
}

export interface Source {
	path: string;
	excludes: string[];
}

export interface Schedule {
	time: string;
	bandwidthKBps: number;
}

export interface DiskView {
	freeBytes: number;
	totalBytes: number;
	usableBytes: number;
	promisedBytes: number;
}

export interface HostingBody {
	location: string;
	restartRequired: boolean;
	disk: DiskView | null;
}

export interface RecoveryKit {
	passphrase: string;
	deviceName: string;
	deviceId: string;
	deviceCode: string;
	buddies: { name: string; address: string; code: string }[];
	createdAt: string;
}

export interface Run {
	id: number;
	kind: string;
	buddyId: string;
	startedAt: string;
	finishedAt: string | null;
	status: string;
	bytesNew: number;
	bytesTotal: number;
	error?: string;
}

export interface Snapshot {
	id: string;
	source: string;
	startTime: string;
	endTime: string;
	totalBytes: number;
	files: number;
	dirs: number;
	incomplete: boolean;
}

export interface Entry {
	name: string;
	dir: boolean;
	size: number;
	modTime: string;
}

export interface RestoreResult {
	target: string;
	files: number;
	bytes: number;
}

export interface EmailInviteView {
	email: string;
	expiresAt: string;
}

export interface IncomingInviteView {
	id: string;
	fromDevice: string;
	fromEmail: string;
	quotaBytes: number;
	expiresAt: string;
}

export interface OutgoingInviteView {
	id: string;
	email: string;
	quotaBytes: number;
	expiresAt: string;
}

export interface OpenInvitesView {
	available: boolean;
	incoming: IncomingInviteView[];
	outgoing: OutgoingInviteView[];
}

export interface InternetPairingView {
	id: string;
	role: 'inviter' | 'invitee' | string;
	status: string;
	peerName: string;
	peerCode: string;
	myQuotaBytes: number;
	peerQuotaBytes: number;
	words: string[];
	myConfirmed: boolean;
	peerConfirmed: boolean;
	problem: string;
}

export interface InternetPairingsView {
	available: boolean;
	pairings: InternetPairingView[];
}

export interface ShareMemberView {
	id: string;
	name: string;
}

export interface ShareView {
	id: string;
	name: string;
	path: string;
	quotaBytes: number;
	usedBytes: number;
	files: number;
	members: ShareMemberView[];
	invited: string[];
	owner: boolean;
	ownerName: string;
	excludes: string[];
	lastSyncAt: string | null;
	lastError: string;
	syncing: boolean;
}

export interface ShareOfferView {
	shareId: string;
	name: string;
	buddyId: string;
	buddyName: string;
}

export interface SharesView {
	shares: ShareView[];
	offers: ShareOfferView[];
}

export interface CreateShareRequest {
	name: string;
	path: string;
	buddyId?: string;
	buddyIds: string[];
	emails: string[];
	quotaGiB: number;
}

export interface SubFolderView {
	path: string;
	files: number;
	bytes: number;
	excluded: boolean;
}

export interface DirEntry {
	name: string;
	path: string;
}

export interface DirListing {
	path: string;
	parent: string;
	dirs: DirEntry[];
	shortcuts: DirEntry[];
	truncated: boolean;
}

export interface PickResponse {
	path: string;
	canceled: boolean;
}
