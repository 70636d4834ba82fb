import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import type { Page } from '@playwright/test';
import { expect, routes, test } from './fixtures';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

type Violation = { id: string; impact: string; help: string; nodes: { target: string[] }[] };

/** Serious and critical accessibility violations of the page as it is now. */
async function violations(page: Page): Promise<string[]> {
	if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
	const found = await page.evaluate(async () => {
		const axe = (window as unknown as { axe: { run: (c: unknown, o: unknown) => Promise<{ violations: Violation[] }> } }).axe;
		const r = await axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } });
		return r.violations;
	});
	return found
		.filter((v) => v.impact === 'serious' || v.impact === 'critical')
		.map((v) => `${v.impact} ${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

const settle = async (page: Page) => {
	await expect(page.locator('main').getByText('Wird geladen').filter({ visible: true })).toHaveCount(0);
};

test.describe('accessibility @both', () => {
	test('the sign-in view, in every mode', async ({ page }) => {
		await page.goto('/login');
		expect(await violations(page)).toEqual([]);
		await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
		expect(await violations(page)).toEqual([]);
	});

	for (const route of [...routes, '/no-such-view']) {
		test(`the view ${route}`, async ({ page, signIn, guard }) => {
			guard.allow(501);
			await signIn();
			await page.goto(route);
			await settle(page);
			// open what is folded away, so it is checked too
			for (const d of await page.locator('details').all()) await d.evaluate((el) => ((el as HTMLDetailsElement).open = true));
			await settle(page);
			expect(await violations(page)).toEqual([]);
		});
	}

	test('the built-in folder browser', async ({ page, signIn, guard, backend }) => {
		backend.needDouble('a demo offer and the folder tree');
		guard.allow(501);
		await signIn();
		await page.goto('/');
		await page.getByTestId('offer').getByRole('button', { name: 'Auswählen …' }).click();
		await expect(page.getByRole('dialog')).toBeVisible();
		await page.getByRole('dialog').getByRole('button', { name: 'anna' }).click();
		expect(await violations(page)).toEqual([]);
	});
});

test.describe('phone-sized window @both', () => {
	test.use({ viewport: { width: 360, height: 740 } });
	for (const route of ['/', '/buddies', '/history', '/settings']) {
		test(`${route} fits without sideways scrolling`, async ({ page, signIn }) => {
			await signIn();
			await page.goto(route);
			await settle(page);
			const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
			expect(overflow).toBeLessThanOrEqual(0);
			await expect(page.getByRole('button', { name: 'Abmelden' })).toBeVisible();
			expect(await violations(page)).toEqual([]);
		});
	}
});

test('sign in with the keyboard alone', async ({ page, backend }) => {
	const a = backend.account();
	await page.goto('/login');
	await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();
	await page.keyboard.press('Tab');
	await expect(page.getByRole('link', { name: 'Zum Inhalt springen' })).toBeFocused();
	await page.keyboard.press('Tab');
	await expect(page.getByLabel('E-Mail-Adresse')).toBeFocused();
	await page.keyboard.type(a.email);
	await page.keyboard.press('Tab');
	await page.keyboard.type(a.password);
	await page.keyboard.press('Enter');
	await expect(page.getByTestId('health')).toBeVisible();
});
