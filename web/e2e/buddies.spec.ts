import { expect, test } from './fixtures';

test.beforeEach(async ({ page, signIn, backend }) => {
	backend.needDouble('the demo devices nearby, requests and buddies');
	await signIn();
	await page.goto('/buddies');
	await expect(page.getByTestId('device-code')).toBeVisible();
});

test('copy the device code; the firewall hint follows the platform', async ({ page, context, backend }) => {
	await context.grantPermissions(['clipboard-read', 'clipboard-write']);
	const code = await page.getByTestId('device-code').textContent();
	await page.getByRole('button', { name: 'Gerätecode kopieren' }).click();
	await expect(page.getByText('Kopiert')).toBeVisible();
	expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(code);
	await expect(page.getByText('Kopiert')).toBeHidden({ timeout: 3000 }); // after 2 s
	await expect(page.getByTestId('firewall')).toContainText('Windows-Firewall');
	await backend.patch({ platform: 'linux' });
	await page.reload();
	await expect(page.getByTestId('firewall')).toContainText('ufw');
});

test('a device nearby fills the form; adding it lists the new buddy', async ({ page, backend, backupFlag }) => {
	const form = page.getByRole('region', { name: 'Buddy hinzufügen' });
	await page.getByRole('button', { name: 'Laptop-Küche übernehmen' }).click();
	await expect(form.getByLabel('Name')).toHaveValue('Laptop-Küche');
	await expect(form.getByLabel('Name')).toBeFocused();
	await expect(form.getByLabel('Adresse (optional, Host:Port)')).toHaveValue('192.168.178.40:7421');
	await expect(form.getByLabel('Speicher in GiB')).toHaveValue(backupFlag ? '100' : '1');
	await form.getByRole('button', { name: 'Buddy hinzufügen' }).click();
	await expect(page.getByText('Laptop-Küche ist hinzugefügt.')).toBeVisible();
	await expect(form.getByLabel('Name')).toHaveValue('');
	const added = page.getByTestId('buddy').filter({ hasText: 'Laptop-Küche' });
	await expect(added).toContainText('Wartet auf Annahme');
	const b = (await backend.state()).buddies.find((x: { name: string }) => x.name === 'Laptop-Küche');
	expect(b).toMatchObject({ address: '192.168.178.40:7421', hostQuota: (backupFlag ? 100 : 1) * 2 ** 30 });
});

test('invalid input keeps the form and says what is wrong', async ({ page, guard }) => {
	guard.allow(422);
	await page.getByLabel('Name').fill('Ben');
	await page.getByRole('textbox', { name: 'Gerätecode' }).fill('nicht-gueltig');
	await page.getByRole('button', { name: 'Buddy hinzufügen' }).click();
	await expect(page.getByRole('alert')).toHaveText('Dieser Gerätecode ist ungültig.');
	await expect(page.getByLabel('Name')).toHaveValue('Ben');
});

test('accept a LAN pairing request with a quota, remove a buddy', async ({ page, backend }) => {
	page.on('dialog', (d) => d.accept());
	const req = page.getByTestId('pair-request');
	await expect(req).toContainText('Opas-PC möchte sich verbinden');
	await req.getByLabel('Speicher in GiB').fill('5');
	await req.getByRole('button', { name: 'Annehmen' }).click();
	await expect(page.getByTestId('pair-request')).toHaveCount(0);
	const opa = page.getByTestId('buddy').filter({ hasText: 'Opas-PC' });
	await expect(opa).toContainText('Erreichbar');
	expect((await backend.state()).buddies.find((x: { name: string }) => x.name === 'Opas-PC').hostQuota).toBe(5 * 2 ** 30);
	await page.getByTestId('buddy').filter({ hasText: 'Clara' }).getByRole('button', { name: 'Buddy entfernen' }).click();
	await expect(page.getByTestId('buddy').filter({ hasText: 'Clara' })).toHaveCount(0);
});

test('the view refreshes every 5 s', async ({ page, backend }) => {
	const st = await backend.state();
	await backend.patch({ buddies: st.buddies.map((b: { name: string }) => (b.name === 'Ben' ? { ...b, name: 'Benjamin' } : b)) });
	await expect(page.getByTestId('buddy').filter({ hasText: 'Benjamin' })).toBeVisible({ timeout: 7000 });
});
