import { expect, test } from './fixtures';

test.beforeEach(async ({ page, signIn, backend }) => {
	backend.needDouble('the demo buddies, groups and offers');
	await signIn();
	await page.goto('/');
	await expect(page.getByTestId('health')).toBeVisible();
});

test('health at a glance with its reasons', async ({ page }) => {
	const health = page.getByTestId('health');
	await expect(health).toHaveClass(/red/);
	await expect(health).toContainText('Nicht geschützt');
	await expect(health.getByRole('listitem')).toHaveText([
		'Das Wiederherstellungsset ist noch nicht bestätigt.',
		'Ein Buddy war länger nicht erreichbar.',
		'Der Speicher bei einem Buddy ist fast voll.'
	]);
});

test('usage bars warn above 85 % and show the over-limit look above 100 %', async ({ page }) => {
	const bar = (group: string) => page.getByTestId('group').filter({ hasText: group }).getByRole('meter');
	await expect(bar('Familienfotos')).toHaveClass(/warn/); // 44 of 50 GB
	await expect(bar('Familienfotos')).toHaveAttribute('aria-valuetext', '44 GB von 50 GB');
	await expect(bar('Vereinskasse')).toHaveClass(/over/); // 1.2 of 1 GB
	await expect(page.getByTestId('group').filter({ hasText: 'Vereinskasse' }).getByTestId('group-error')).toHaveText(
		'Die Höchstgröße ist erreicht; einige Dateien fehlen.'
	);
	await expect(page.getByTestId('buddy').filter({ hasText: 'Clara' }).getByRole('meter').first()).toHaveClass(/ok/);
});

test('a new event of category share refreshes the group list', async ({ page, backend }) => {
	const state = await backend.state();
	await backend.patch({
		shares: [
			...state.shares,
			{ id: 'dd'.repeat(16), name: 'Wanderkarten', path: '/home/anna/Karten', quotaBytes: 2 ** 30, usedBytes: 0, files: 0, members: [], invited: [],
				owner: false, ownerId: 'a1b2c3d4e5f60718', excludes: [], lastSyncAt: null, lastError: '', subFolders: [] }
		]
	});
	await expect(page.getByTestId('group')).toHaveCount(2);
	// An event reaches only a page whose event stream is open (the layout opens it after its first load).
	await expect.poll(async () => (await backend.state()).streams).toBeGreaterThan(0);
	await backend.event({ category: 'share', message: 'share_joined', params: { name: 'Wanderkarten', buddy: 'Ben' } });
	await expect(page.getByTestId('group')).toHaveCount(3, { timeout: 3000 }); // far below the 60 s poll
	await expect(page.getByRole('heading', { name: 'Wanderkarten' })).toBeVisible();
});

test('create a group: built-in folder browser when the native dialog is unavailable', async ({ page, backend, guard }) => {
	guard.allow(501);
	await page.getByRole('button', { name: 'Gruppe erstellen' }).click();
	const form = page.locator('form.create');
	await form.getByLabel('Name der Gruppe').fill('Musik');
	await form.getByRole('button', { name: 'Auswählen …' }).click();
	const dialog = page.getByRole('dialog', { name: 'Ordner' });
	await expect(dialog).toBeVisible();
	await expect(dialog.getByText('Benutzerordner')).toBeVisible();
	await dialog.getByRole('button', { name: 'anna' }).click();
	await dialog.getByRole('button', { name: 'Musik' }).click();
	await expect(dialog.locator('.current')).toHaveText('/home/anna/Musik');
	await dialog.getByRole('button', { name: 'Diesen Ordner wählen' }).click();
	await expect(form.getByRole('textbox', { name: 'Ordner' })).toHaveValue('/home/anna/Musik');
	await form.getByLabel('Ben').check();
	await form.getByLabel(/E-Mail/).fill('dora@example.org, fritz@example.org');
	await backend.patch({ failingEmails: ['fritz@example.org'] });
	await form.getByRole('button', { name: 'Gruppe erstellen' }).click();
	await expect(page.getByText('Die Gruppe „Musik“ ist erstellt.')).toBeVisible();
	await expect(page.getByText('Diese Einladungen ließen sich nicht verschicken: fritz@example.org')).toBeVisible();
	const group = page.getByTestId('group').filter({ hasText: 'Musik' });
	await expect(group).toContainText('/home/anna/Musik');
	await expect(group).toContainText('Mitglieder: Ben');
	await expect(group.getByRole('meter')).toHaveAttribute('aria-valuetext', '0 B von 50 GB');
	const created = (await backend.state()).shares.find((s: { name: string }) => s.name === 'Musik');
	expect(created).toMatchObject({ path: '/home/anna/Musik', quotaBytes: 50 * 2 ** 30, invited: ['dora@example.org'] });
	expect((await backend.state()).picks).toEqual([{ title: 'Ordner', initial: '' }]);
});

test.describe('folder picker', () => {
	test('takes the path from the native dialog', async ({ page, backend }) => {
		await backend.patch({ pick: '/home/anna/Dokumente' });
		const offer = page.getByTestId('offer');
		await offer.getByRole('button', { name: 'Auswählen …' }).click();
		await expect(offer.getByRole('textbox')).toHaveValue('/home/anna/Dokumente');
		await expect(page.getByRole('dialog')).toBeHidden();
	});

	test('ignores a dialog that is already open', async ({ page, backend, guard }) => {
		guard.allow(409);
		await backend.patch({ pick: 'busy' });
		const offer = page.getByTestId('offer');
		await offer.getByRole('button', { name: 'Auswählen …' }).click();
		await expect(offer.getByRole('button', { name: 'Auswählen …' })).toBeEnabled();
		await expect(offer.getByRole('alert')).toHaveCount(0);
		await expect(page.getByRole('dialog')).toBeHidden();
	});

	test('an unreadable start folder falls back to the drive list', async ({ page, guard }) => {
		guard.allow(403, 501);
		const offer = page.getByTestId('offer');
		await offer.getByRole('textbox').fill('/root');
		await offer.getByRole('button', { name: 'Auswählen …' }).click();
		const dialog = page.getByRole('dialog');
		await expect(dialog.getByRole('status')).toHaveText('Der Ordner ließ sich nicht öffnen; hier sind die Laufwerke.');
		await expect(dialog.getByRole('button', { name: '/', exact: true })).toBeVisible();
		await expect(dialog.getByRole('button', { name: 'Diesen Ordner wählen' })).toBeDisabled();
		await dialog.getByRole('button', { name: 'Abbrechen' }).click();
		await expect(offer.getByRole('textbox')).toHaveValue('/root');
	});
});

test('accept an offered group into a folder', async ({ page, backend, guard }) => {
	guard.allow(501);
	const offer = page.getByTestId('offer');
	await offer.getByRole('textbox').fill('/srv/tavik');
	await offer.getByLabel('Höchstgröße in GiB').fill('20');
	await offer.getByRole('button', { name: 'Beitreten' }).click();
	await expect(page.getByTestId('offer')).toHaveCount(0);
	await expect(page.getByTestId('group').filter({ hasText: 'Rezepte' })).toContainText('Besitzer: Ben');
	expect((await backend.state()).shares.find((s: { name: string }) => s.name === 'Rezepte')).toMatchObject({ path: '/srv/tavik', quotaBytes: 20 * 2 ** 30 });
});

test('manage a group: members, e-mail invitations, sub-folders, size, removal', async ({ page, backend }) => {
	page.on('dialog', (d) => d.accept());
	const group = page.getByTestId('group').filter({ hasText: 'Familienfotos' });
	await group.getByText('Verwalten').click();
	await group.getByLabel('Buddy aufnehmen').selectOption({ label: 'Clara' });
	await group.getByRole('button', { name: 'Hinzufügen' }).click();
	await expect(group).toContainText('Mitglieder: Ben, Clara');
	await group.getByRole('button', { name: 'Ben entfernen' }).click();
	await expect(group).toContainText('Mitglieder: Clara');
	await group.getByRole('button', { name: 'Zurückziehen' }).click();
	await expect(group).not.toContainText('dora@example.org');
	await group.getByPlaceholder('E-Mail-Adresse').fill('emil@example.org');
	await group.getByRole('button', { name: 'Per E-Mail einladen' }).click();
	await expect(group).toContainText('Eingeladen: emil@example.org');
	// sub-folders: "Alt" is excluded, "Urlaub" included; swap them
	await expect(group.getByLabel('Alt')).not.toBeChecked();
	await group.getByLabel('Alt').check();
	await group.getByLabel('Urlaub').uncheck();
	await group.getByRole('button', { name: 'Speichern' }).click();
	await expect(group.getByRole('status').filter({ hasText: 'Gespeichert' })).toBeVisible();
	await group.getByLabel('Höchstgröße').fill('75');
	await group.getByRole('button', { name: 'Ändern' }).click();
	await expect(group.getByRole('meter')).toHaveAttribute('aria-valuetext', '44 GB von 75 GB');
	const s = (await backend.state()).shares.find((x: { name: string }) => x.name === 'Familienfotos');
	expect(s).toMatchObject({ excludes: ['Urlaub'], invited: ['emil@example.org'] });
	await group.getByRole('button', { name: 'Gruppe entfernen' }).click();
	await expect(page.getByTestId('group').filter({ hasText: 'Familienfotos' })).toHaveCount(0);
});

test('synchronise now shows the run and refreshes quickly while it lasts', async ({ page }) => {
	await page.getByRole('button', { name: 'Jetzt abgleichen' }).click();
	await expect(page.getByText('Der Abgleich läuft.')).toBeVisible();
	await expect(page.getByTestId('group').first().getByText('Wird abgeglichen …')).toBeVisible();
	// every 2 s while syncing: the end of the 3 s run shows without an event
	await expect(page.getByTestId('group').first()).toContainText('Zuletzt abgeglichen: Heute', { timeout: 6000 });
});

test.describe('internet pairing', () => {
	test('accept an invitation, compare the words and confirm', async ({ page, backend }) => {
		await page.getByRole('button', { name: 'Annehmen' }).click();
		const pairing = page.getByTestId('pairing');
		await expect(pairing).toContainText('Verbindung mit Dora-Laptop');
		const words = pairing.getByRole('listitem');
		await expect(words).toHaveCount(4);
		await pairing.getByRole('button', { name: 'Wörter stimmen überein' }).click();
		await expect(pairing).toContainText('Du hast bestätigt.');
		const [p] = (await backend.state()).pairings;
		expect(p).toMatchObject({ myConfirmed: true, myQuotaBytes: 2 ** 30 });
	});

	test('words that do not match decline the pairing and remove the buddy', async ({ page, backend }) => {
		const st = await backend.state();
		const peerCode = st.buddies[1].code;
		await backend.patch({
			invites: { incoming: [], outgoing: [] },
			pairings: [{ id: '11111111-2222-4333-8444-555555555555', role: 'inviter', status: 'pending', peerName: 'Clara', peerCode, myQuotaBytes: 2 ** 30,
				peerQuotaBytes: 2 ** 30, words: ['Ahorn', 'Dachs', 'Eule', 'Reh'], myConfirmed: false, peerConfirmed: true, problem: '' }]
		});
		await page.reload();
		await page.getByRole('button', { name: 'Wörter stimmen nicht überein' }).click();
		await expect(page.getByTestId('pairing')).toHaveCount(0);
		await expect(page.getByTestId('buddy').filter({ hasText: 'Clara' })).toHaveCount(0);
		expect((await backend.state()).pairings[0].status).toBe('declined');
	});
});

test('invite a buddy by e-mail with the proposed storage', async ({ page, backend, backupFlag }) => {
	await page.getByPlaceholder('E-Mail-Adresse').first().fill('fritz@example.org');
	await expect(page.getByLabel('Speicher in GiB')).toHaveCount(backupFlag ? 2 : 0); // hidden without the flag
	await page.getByRole('button', { name: 'Einladen' }).click();
	await expect(page.getByText('Einladung an fritz@example.org verschickt.')).toBeVisible();
	await expect(page.getByText('fritz@example.org, 1 GB')).toBeVisible();
	const out = (await backend.state()).invites.outgoing;
	expect(out.at(-1)).toMatchObject({ email: 'fritz@example.org', quotaBytes: 2 ** 30 });
});

test('change the storage granted to a buddy', async ({ page, backend }) => {
	const ben = page.getByTestId('buddy').filter({ hasText: 'Ben' });
	await ben.getByLabel('Speicher für diesen Buddy').fill('150');
	await ben.getByRole('button', { name: 'Ändern' }).click();
	await expect(ben.getByRole('status')).toHaveText('Gespeichert');
	await expect(ben.getByRole('meter').first()).toHaveAttribute('aria-valuetext', '88 GB von 150 GB');
	expect((await backend.state()).buddies[0].hostQuota).toBe(150 * 2 ** 30);
});

test('the daily synchronisation time', async ({ page, backend, backupFlag }) => {
	test.skip(backupFlag, 'with the backup functions the schedule lives on /backup');
	await page.locator('input[type=time]').fill('21:30');
	await page.getByRole('button', { name: 'Speichern' }).click();
	await expect(page.getByText('Gespeichert')).toBeVisible();
	expect((await backend.state()).schedule).toEqual({ time: '21:30', bandwidthKBps: 0 });
});
