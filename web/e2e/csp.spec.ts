import { createHash } from 'node:crypto';
import { expect, test } from './fixtures';

test.describe('shell and policy @both', () => {
	test('the only inline script is the start-up script, allowed by its hash', async ({ request }) => {
		const res = await request.get('/some/route');
		expect(res.headers()['cache-control']).toBe('no-cache');
		const html = await res.text();
		expect(html).toMatch(/<html lang="de">/);
		expect(html).toContain('<meta name="robots" content="noindex" />');
		const scripts = [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
		expect(scripts).toHaveLength(1);
		const csp = /http-equiv="content-security-policy" content="([^"]+)"/.exec(html)![1];
		const hash = createHash('sha256').update(scripts[0]).digest('base64');
		expect(csp).toContain(`script-src 'self' 'sha256-${hash}'`);
		for (const d of ["object-src 'none'", "base-uri 'none'", "form-action 'self'", "connect-src 'self'", "font-src 'self'", "img-src 'self' data:"])
			expect(csp).toContain(d);
		expect(csp).not.toContain('unsafe-inline');
		expect(csp).not.toContain('unsafe-eval');
	});

	test('the policy holds while the interface runs: an injected inline script is refused', async ({ page, signIn, guard }) => {
		await signIn();
		await page.goto('/');
		await expect(page.getByTestId('health')).toBeVisible();
		const violations = page.evaluate(
			() => new Promise<string>((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true }))
		);
		await page.evaluate(() => {
			const s = document.createElement('script');
			s.textContent = 'window.injected = true';
			document.body.append(s);
		});
		expect(await violations).toMatch(/^script-src/);
		expect(await page.evaluate(() => 'injected' in window)).toBe(false);
		guard.problems = guard.problems.filter((p) => !p.includes('Content Security Policy')); // provoked on purpose
	});

	test('hashed files are served immutable; nothing is fetched from elsewhere', async ({ page, request, signIn }) => {
		const foreign: string[] = [];
		page.on('request', (r) => {
			if (!r.url().startsWith(new URL(page.url() || 'http://x').origin) && !r.url().startsWith('data:')) foreign.push(r.url());
		});
		await signIn();
		await page.goto('/');
		await expect(page.getByTestId('health')).toBeVisible();
		const html = await (await request.get('/')).text();
		const asset = /href="(\/_app\/immutable\/[^"]+\.js)"/.exec(html)![1];
		const res = await request.get(asset);
		expect(res.headers()['cache-control']).toBe('public, max-age=31536000, immutable');
		expect((await request.get('/_app/version.json')).ok()).toBeTruthy();
		expect(await (await request.get('/robots.txt')).text()).toContain('Allow: /');
		expect(foreign.filter((u) => !u.startsWith('http://127.0.0.1') && !u.startsWith('http://localhost'))).toEqual([]);
	});
});
