declare global {
	// Compile-time constant set by vite.config.ts from TAVIK_UI_BACKUP.
	const __TAVIK_BACKUP__: boolean;
	namespace App {}
}

export {};
