import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// Build-time feature flag: TAVIK_UI_BACKUP=1 shows the backup functions.
const backup = process.env.TAVIK_UI_BACKUP === '1';

export default defineConfig({
	plugins: [sveltekit()],
	define: { __TAVIK_BACKUP__: JSON.stringify(backup) },
	build: { reportCompressedSize: false, rolldownOptions: { checks: { pluginTimings: false } } },
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node'
	}
});
