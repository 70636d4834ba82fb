import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

// Output folder: build.sh sets TAVIK_UI_OUT for the variant it builds.
const out = process.env.TAVIK_UI_OUT || 'build';

// The framework's route announcer (a visually hidden live region) carries one
// fixed style attribute; the policy allows exactly that attribute by its hash.
function announcerStyleHash() {
	const kit = path.dirname(createRequire(import.meta.url).resolve('@sveltejs/kit/package.json'));
	const root = readFileSync(path.join(kit, 'src/core/sync/write_root.js'), 'utf8');
	const style = /id="svelte-announcer"[^>]*style="([^"]+)"/.exec(root)?.[1];
	if (!style) throw new Error('svelte.config.js: route announcer style not found');
	return `sha256-${createHash('sha256').update(style).digest('base64')}`;
}

/** @type {import('@sveltejs/kit').Config} */
export default {
	preprocess: vitePreprocess(),
	kit: {
		// A single-page application: the agent answers every extension-less path
		// with index.html, the client router takes it from there.
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
		paths: { relative: false },
		version: { name: process.env.TAVIK_UI_VERSION || 'dev' },
		// The shell's policy; the start-up script is allowed by its SHA-256 hash.
		csp: {
			mode: 'hash',
			directives: {
				'default-src': ['self'],
				'script-src': ['self'],
				'style-src': ['self', 'unsafe-hashes', /** @type {any} */ (announcerStyleHash())],
				'font-src': ['self'],
				'connect-src': ['self'],
				'img-src': ['self', 'data:'],
				'object-src': ['none'],
				'base-uri': ['none'],
				'form-action': ['self']
			}
		}
	}
};
