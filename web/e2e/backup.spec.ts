import { expect, recordApi, test } from './fixtures';

// The build with the backup functions on (project "backup").
test.describe('@backup', () => {
	test.beforeEach(async ({ page, signIn, backend }) => {
		backend.needDouble('the demo buddies and sources');
		await signIn();
		await page.goto('/');
		await expect(page.getByTestId('health')).toBeVisible();
	});

	test('set the passphrase from the suggestion', async ({ page, backend }) => {
		const suggestion = (await page.getByTestId('suggestion').textContent())!;
		await page.getByLabel('Passphrase', { exact: true }).fill('zu-kurz');
		await page.getByLabel('Passphrase wiederholen').fill('zu-kurz');
		await page.getByRole('button', { name: 'Passphrase festlegen' }).click();
		await expect(page.getByRole('alert')).toHaveText('Die Passphrase braucht mindestens 12 Zeichen.');
		await page.getByRole('button', { name: 'Vorschlag übernehmen' }).click();
		await page.getByRole('button', { name: 'Passphrase festlegen' }).click();
		await expect(page.getByRole('heading', { name: 'Sicherungs-Passphrase festlegen' })).toBeHidden();
		expect((await backend.state()).passphrase).toBe(suggestion);
		await expect(page.getByRole('link', { name: 'Wiederherstellungsset sichern und bestätigen' })).toBeVisible();
	});

	test('back up now: the progress card moves, with rate and time left', async ({ page, backend }) => {
		await backend.patch({ passphrase: 'eine-lange-passphrase', backupStepMs: 700, backupSteps: 10 });
		await page.getByRole('button', { name: 'Jetzt sichern' }).click();
		const card = page.getByRole('region', { name: 'Sicherung läuft' });
		await expect(card).toBeVisible();
		const bar = card.getByRole('progressbar');
		await expect(bar).toHaveAttribute('aria-valuenow', /\d+/);
		const first = Number(await bar.getAttribute('aria-valuenow'));
		await expect(card.getByTestId('rate')).toHaveText(/^\d+(,\d)? (KB|MB)\/s$/);
		await expect(card.getByTestId('time-left')).toHaveText(/^noch etwa \d+ s$/);
		await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow'))).toBeGreaterThan(first);
		await expect(card).toContainText('Sicherung zu Ben');
		await expect(card).toContainText('/home/anna/Dokumente');
		await expect(card).toBeHidden({ timeout: 12_000 });
		await page.goto('/backup');
		await expect(page.getByTestId('run').first()).toContainText('Erfolgreich');
		await page.goto('/history');
		await expect(page.getByTestId('event').first()).toContainText('Sicherung zu Ben abgeschlossen: 144 MB neu, 240 MB insgesamt.');
	});

	test('backup sources are saved on change; schedule and bandwidth', async ({ page, backend, guard }) => {
		guard.allow(422, 501);
		await page.goto('/backup');
		await expect(page.getByTestId('source')).toHaveCount(1);
		await page.getByRole('button', { name: 'Ordner hinzufügen' }).click();
		const row = page.getByTestId('source').nth(1);
		await row.getByRole('textbox', { name: 'Ordner' }).fill('relativ');
		await row.getByRole('textbox', { name: 'Ordner' }).press('Tab');
		await row.getByLabel(/Ausnahmen/).fill('*.iso, , cache ');
		await row.getByLabel(/Ausnahmen/).press('Tab');
		await expect(page.getByRole('alert')).toHaveText('Der Ordner ist ungültig: folder must be an absolute path: relativ');
		await row.getByRole('textbox', { name: 'Ordner' }).fill('/home/anna/Bilder/');
		await row.getByLabel(/Ausnahmen/).fill('*.iso, , cache');
		await row.getByLabel(/Ausnahmen/).press('Tab');
		await expect(page.getByText('Gespeichert').first()).toBeVisible();
		expect((await backend.state()).sources).toEqual([
			{ path: '/home/anna/Bilder', excludes: ['*.iso', 'cache'] },
			{ path: '/home/anna/Dokumente', excludes: ['*.tmp'] }
		]);
		await page.getByLabel('Tägliche Uhrzeit').fill('23:15');
		await page.getByLabel(/Bandbreite/).fill('2048');
		await page.getByRole('button', { name: 'Speichern' }).last().click();
		await expect.poll(async () => (await backend.state()).schedule).toEqual({ time: '23:15', bandwidthKBps: 2048 });
	});

	test('restore a file from the newest snapshot', async ({ page, backend }) => {
		const st = await backend.state();
		const ben = st.buddies[0].id;
		await backend.patch({
			passphrase: 'eine-lange-passphrase',
			buddies: [st.buddies[0]],
			snapshots: {
				[ben]: [
					{ id: 'old1', source: '/home/anna/Dokumente', startTime: '2026-01-01T10:00:00Z', endTime: '2026-01-01T10:05:00Z', totalBytes: 1, files: 1, dirs: 1, incomplete: false },
					{ id: 'new2', source: '/home/anna/Dokumente', startTime: '2026-02-01T10:00:00Z', endTime: '2026-02-01T10:05:00Z', totalBytes: 1, files: 1, dirs: 1, incomplete: false }
				]
			}
		});
		await page.getByRole('link', { name: 'Wiederherstellen' }).click();
		await expect(page.getByLabel('Buddy wählen')).toHaveValue(ben); // the only buddy is chosen by itself
		await expect(page.getByRole('combobox', { name: 'Sicherungsstände' })).toHaveValue('new2');
		await page.getByRole('button', { name: 'Berichte' }).click();
		await page.getByRole('radio', { name: /jahresbericht\.pdf/ }).check();
		await expect(page.getByRole('textbox', { name: 'Wiederherstellen nach' })).toHaveValue('/home/anna');
		await page.getByRole('button', { name: 'Wiederherstellen', exact: true }).click();
		await expect(page.getByRole('status')).toHaveText('1 Dateien nach /home/anna/jahresbericht.pdf wiederhergestellt.');
	});

	test('without a passphrase the restore view says so and reads no snapshots', async ({ page }) => {
		const calls = recordApi(page);
		await page.getByRole('link', { name: 'Wiederherstellen' }).click();
		await expect(page.getByTestId('no-passphrase')).toBeVisible();
		expect(calls.filter((c) => c.includes('/snapshots'))).toEqual([]);
	});

	test('the recovery kit asks for a fresh sign-in, then shows and confirms', async ({ page, backend, guard }) => {
		guard.allow(403);
		await backend.patch({ passphrase: 'eine-lange-passphrase' });
		await backend.ageSessions(16);
		await page.goto('/settings');
		await page.getByRole('button', { name: 'Wiederherstellungsset anzeigen' }).click();
		await expect(page.getByText('Für das Wiederherstellungsset ist eine frische Anmeldung nötig.')).toBeVisible();
		const popup = page.waitForEvent('popup');
		await page.getByRole('region', { name: 'Wiederherstellungsset' }).getByRole('button', { name: 'Im Browser anmelden' }).click();
		await (await popup).getByRole('button', { name: 'Bestätigen' }).click();
		const kit = page.getByTestId('kit');
		await expect(kit).toContainText('eine-lange-passphrase');
		await expect(kit).toContainText('Arbeitszimmer-PC');
		await page.getByRole('button', { name: 'Ich habe das Set sicher aufbewahrt' }).click();
		await expect(page.getByText('Das Wiederherstellungsset ist bestätigt.')).toBeVisible();
		expect((await backend.state()).kitConfirmed).toBe(true);
	});

	test('the proposed storage is 100 GiB with the flag', async ({ page, backend }) => {
		await page.getByRole('region', { name: 'Buddys' }).getByPlaceholder('E-Mail-Adresse').fill('fritz@example.org');
		await expect(page.getByRole('region', { name: 'Buddys' }).getByLabel('Speicher in GiB').last()).toHaveValue('100');
		await page.getByRole('button', { name: 'Einladen' }).click();
		await expect(page.getByText('Einladung an fritz@example.org verschickt.')).toBeVisible();
		expect((await backend.state()).invites.outgoing.at(-1).quotaBytes).toBe(100 * 2 ** 30);
	});
});
