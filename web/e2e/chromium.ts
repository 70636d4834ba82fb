import { execFileSync } from 'node:child_process';

// Debian's Chromium (or the one named by TAVIK_CHROMIUM); Playwright never
// downloads a browser here.
export function chromiumPath(): string {
	if (process.env.TAVIK_CHROMIUM) return process.env.TAVIK_CHROMIUM;
	for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
		try {
			return execFileSync('which', [name], { encoding: 'utf8' }).trim();
		} catch {
			// try the next name
		}
	}
	throw new Error('no Chromium on PATH: install Debian\'s chromium or set TAVIK_CHROMIUM');
}

/** Browser settings of every project. */
export const browserUse = {
	browserName: 'chromium' as const,
	locale: 'de-DE',
	timezoneId: 'Europe/Berlin',
	launchOptions: {
		executablePath: chromiumPath(),
		args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic']
	}
};
