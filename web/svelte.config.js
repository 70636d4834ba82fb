import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// Output folder: build.sh sets TAVIK_UI_OUT for the variant it builds.
const out = process.env.TAVIK_UI_OUT || 'build';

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
				'style-src': ['self'],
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
