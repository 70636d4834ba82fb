import { expect, recordApi, routes, test } from './fixtures';

// The shipped build: backup functions off.
const backupCalls = /^(GET|POST|PUT|DELETE) \/api\/v1\/(runs|snapshots|restore|sources|passphrase|recovery-kit)/;

test('with the backup flag off no route or control calls the backup, snapshot or restore endpoints', async ({ page, signIn, guard }) => {
	guard.allow(501);
	page.on('dialog', (d) => d.dismiss());
	const calls = recordApi(page);
	await signIn();
	for (const route of routes) {
		await page.goto(route);
		await expect(page.locator('main').getByText('Wird geladen').filter({ visible: true })).toHaveCount(0);
		// press every enabled button of the view that stays on this page
		const buttons = page.locator('main button:enabled');
		const n = await buttons.count();
		for (let i = 0; i < n; i++) {
			const b = buttons.nth(i);
			if (!(await b.isVisible())) continue;
			const name = (await b.textContent()) ?? '';
			if (/Abmelden|entfernen|Verlassen|Ablehnen|Annehmen|Beitreten|Im Browser/i.test(name)) continue;
			await b.click({ timeout: 5000 }).catch(() => {});
			await page.keyboard.press('Escape');
		}
	}
	// every view loads its data through the API: the walk reached them all
	expect(calls.length).toBeGreaterThan(routes.length);
	expect(calls.filter((c) => backupCalls.test(c))).toEqual([]);
	await expect(page.getByRole('navigation').getByRole('link')).toHaveText(['Übersicht', 'Verlauf', 'Einstellungen']);
});

test('the backup and restore routes show a notice instead', async ({ page, signIn }) => {
	await signIn();
	for (const route of ['/backup', '/restore']) {
		await page.goto(route);
		await expect(page.getByText('Die Sicherungsfunktionen sind in dieser Ausgabe nicht enthalten.')).toBeVisible();
	}
	await page.goto('/');
	await expect(page.getByText('Jetzt sichern')).toHaveCount(0);
	await expect(page.getByText('Speicherort für Buddys')).toHaveCount(0);
	await expect(page.getByText('Sicherungs-Passphrase festlegen')).toHaveCount(0);
	await expect(page.getByRole('heading', { name: 'Gruppen' })).toBeVisible();
	await expect(page.getByRole('heading', { name: 'Buddys', exact: true })).toBeVisible();
});
