import { expect, routes, test } from './fixtures';

test.describe('sign-in routing', () => {
	for (const route of [...routes, '/no-such-view']) {
		test(`a signed-out user opening ${route} lands on the sign-in view`, async ({ page }) => {
			await page.goto(route);
			await expect(page).toHaveURL(/\/login$/);
			await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();
		});
	}

	test('a signed-in user opening /login lands on the overview', async ({ page, signIn }) => {
		await signIn();
		await page.goto('/login');
		await expect(page).toHaveURL(/\/$/);
		await expect(page.getByTestId('health')).toBeVisible();
	});
});

test('sign up, confirm from the outbox link, sign in, sign out', async ({ page, backend, guard }) => {
	await backend.reset();
	guard.allow(403);
	const email = 'neu@example.org';
	await page.goto('/');
	await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
	await page.getByLabel('E-Mail-Adresse').fill(email);
	await page.getByLabel('Passwort', { exact: true }).fill('kurz');
	await page.getByLabel('Passwort wiederholen').fill('kurz');
	await page.getByRole('button', { name: 'Konto erstellen' }).click();
	await expect(page.getByRole('alert')).toHaveText('Das Passwort braucht mindestens 10 Zeichen.');
	await page.getByLabel('Passwort', { exact: true }).fill('lang-genug-1');
	await page.getByLabel('Passwort wiederholen').fill('lang-genug-2');
	await page.getByRole('button', { name: 'Konto erstellen' }).click();
	await expect(page.getByRole('alert')).toHaveText('Die beiden Passwörter stimmen nicht überein.');
	expect((await backend.state()).accounts).toEqual([]); // both checked in the page
	await page.getByLabel('Passwort wiederholen').fill('lang-genug-1');
	await page.getByRole('button', { name: 'Konto erstellen' }).click();
	await expect(page.getByRole('status')).toContainText(`Nachricht an ${email}`);
	await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();

	// signing in before confirming the address is refused with a clear text
	await page.getByLabel('Passwort', { exact: true }).fill('lang-genug-1');
	await page.getByRole('button', { name: 'Anmelden' }).click();
	await expect(page.getByRole('alert')).toContainText('noch nicht bestätigt');

	const [mail] = await backend.outbox();
	expect(mail.to).toBe(email);
	const confirm = await page.request.get(mail.link);
	expect(confirm.ok()).toBeTruthy();

	await page.getByRole('button', { name: 'Anmelden' }).click();
	await expect(page).toHaveURL(/\/$/);
	await expect(page.getByTestId('health')).toBeVisible();

	await page.getByRole('button', { name: 'Abmelden' }).click();
	await expect(page).toHaveURL(/\/login$/);
	const status = await page.request.get('/api/v1/status');
	expect(status.status()).toBe(401);
});

test('forgot password returns to sign-in naming the address', async ({ page, backend }) => {
	backend.needAccounts();
	await page.goto('/login');
	await page.getByRole('button', { name: 'Passwort vergessen?' }).click();
	await page.getByLabel('E-Mail-Adresse').fill('anna@example.org');
	await page.getByRole('button', { name: 'Link zum Zurücksetzen senden' }).click();
	await expect(page.getByRole('status')).toContainText('anna@example.org');
	await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();
});

// @throttle: on a shared real agent this locks every password sign-in for a
// minute, so playwright.real.config.ts runs it after everything else.
test('after five wrong passwords a 429 shows the wait from Retry-After @throttle', async ({ page, backend, guard }) => {
	guard.allow(401, 429);
	backend.needAccounts();
	// an address without an account: the coordinator's own lock of a known address stays out of it
	const email = backend.isDouble ? backend.account().email : 'niemand@example.org';
	await page.goto('/login');
	await page.getByLabel('E-Mail-Adresse').fill(email);
	const password = page.getByLabel('Passwort', { exact: true });
	const submit = page.getByRole('button', { name: 'Anmelden' });
	for (let i = 0; i < 5; i++) {
		await password.fill(`falsch-${i}`);
		const answer = page.waitForResponse('**/api/v1/auth/login');
		await submit.click();
		expect((await answer).status()).toBe(401);
		await expect(page.getByRole('alert')).toHaveText('E-Mail-Adresse oder Passwort ist falsch.');
	}
	const answer = page.waitForResponse('**/api/v1/auth/login');
	await submit.click();
	const res = await answer;
	expect(res.status()).toBe(429);
	const wait = Number(res.headers()['retry-after']);
	expect(wait).toBeGreaterThan(50);
	await expect(page.getByRole('alert')).toHaveText(`Zu viele Versuche. Bitte warte ${wait} Sekunden.`);
});

test('the session ending on the event stream shows sign-in without a reload', async ({ page, context, signIn }) => {
	test.setTimeout(90_000); // a real agent looks at the session at its next heartbeat (25 s)
	await signIn();
	await page.goto('/history');
	await expect(page.getByTestId('live')).toBeVisible();
	await page.evaluate(() => ((window as unknown as { marker: number }).marker = 42));
	// signing out in another tab ends the session this tab's stream belongs to
	const other = await context.newPage();
	await other.goto('/');
	await other.getByRole('button', { name: 'Abmelden' }).click();
	await expect(other).toHaveURL(/\/login$/);
	await expect(page).toHaveURL(/\/login$/, { timeout: 35_000 });
	await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();
	expect(await page.evaluate(() => (window as unknown as { marker?: number }).marker)).toBe(42);
});

test.describe('browser-approved sign-in on the settings view', () => {
	for (const decision of ['Bestätigen', 'Ablehnen'] as const) {
		test(`the poll ends when the login is ${decision === 'Bestätigen' ? 'approved' : 'denied'}`, async ({ page, backend, signIn }) => {
			backend.needDouble('the coordinator approval page');
			await signIn();
			await page.goto('/settings');
			const popup = page.waitForEvent('popup');
			await page.getByRole('button', { name: 'Im Browser anmelden' }).click();
			const win = await popup;
			await win.waitForURL(/\/__double\/approve/);
			const code = await page.getByTestId('login-code').textContent();
			await expect(win.getByText(code!)).toBeVisible(); // the same code on both sides
			expect(await win.evaluate(() => window.opener)).toBeNull();
			await win.getByRole('button', { name: decision }).click();
			if (decision === 'Bestätigen') {
				await expect(page.getByText('Angemeldet.', { exact: true })).toBeVisible();
				await expect(page.getByTestId('account-state')).toHaveText('Angemeldet als anna@example.org');
			} else {
				await expect(page.getByRole('alert')).toHaveText('Die Anmeldung wurde abgelehnt oder ist abgelaufen.');
			}
		});
	}

	test('an unreachable coordinator offers the unlock with the passphrase', async ({ page, backend, signIn, guard }) => {
		backend.needDouble('an unreachable coordinator');
		guard.allow(401);
		await signIn();
		await backend.patch({ coordinator: { reachable: false }, passphrase: 'richtig-lange-passphrase' });
		await page.goto('/settings');
		await expect(page.getByText('Der Anmeldedienst ist gerade nicht erreichbar.')).toBeVisible();
		await page.getByLabel('Sicherungs-Passphrase').fill('falsch-falsch-falsch');
		await page.getByRole('button', { name: 'Entsperren' }).click();
		await expect(page.getByRole('alert')).toHaveText('Die Passphrase ist falsch.');
		await page.getByLabel('Sicherungs-Passphrase').fill('richtig-lange-passphrase');
		await page.getByRole('button', { name: 'Entsperren' }).click();
		await expect(page.getByText('Entsperrt.')).toBeVisible();
	});

	test('without a coordinator the account shows a notice', async ({ page, backend, signIn }) => {
		await signIn();
		await backend.patch({ coordinator: { configured: false } });
		await page.goto('/settings');
		await expect(page.getByTestId('no-coordinator')).toHaveText('Für dieses Gerät ist kein Anmeldedienst eingerichtet.');
	});
});

test('a failed session load shows the error with a retry button', async ({ page, guard }) => {
	guard.failuresExpected = true;
	await page.route('**/api/v1/auth/session', (r) => r.abort());
	await page.goto('/');
	await expect(page.getByRole('alert')).toContainText('Die Verbindung zum Tavik-Dienst ist fehlgeschlagen.');
	await expect(page.getByRole('alert')).toContainText('Der Tavik-Dienst ist nicht erreichbar.');
	await page.unroute('**/api/v1/auth/session');
	await page.getByRole('button', { name: 'Erneut versuchen' }).click();
	await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();
});
