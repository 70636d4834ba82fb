// What a user clicks through, against the real system only: two agents and
// a coordinator on loopback (real/stack.mjs). Runs in one worker; each test
// leaves the agents as a user would (buddies stay paired).
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import type { Browser, Page } from '@playwright/test';
import { expect, Guard, stack, test, type Stack } from '../fixtures';
// @ts-expect-error: plain JavaScript module
import { mailLinks, seedSession } from './stack.mjs';

test.skip(!stack, 'needs the real system (playwright.real.config.ts)');

type AgentInfo = Stack['agents'][number];
const GiB = 2 ** 30;

/** Direct API calls to one agent with a session of its own (test setup and checks). */
class AgentAPI {
	private cookie = '';
	private csrf = '';
	constructor(readonly agent: AgentInfo) {}
	private async session() {
		if (this.csrf) return;
		this.cookie = `tavik_session=${seedSession(this.agent.dataDir)}`;
		const s = await (await fetch(`${this.agent.url}/api/v1/auth/session`, { headers: { cookie: this.cookie } })).json();
		this.csrf = s.csrfToken;
	}
	async call(method: string, route: string, body?: unknown) {
		await this.session();
		const res = await fetch(`${this.agent.url}/api/v1${route}`, {
			method,
			headers: { cookie: this.cookie, 'x-csrf-token': this.csrf, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
			body: body === undefined ? undefined : JSON.stringify(body)
		});
		const text = await res.text();
		if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
		return text ? JSON.parse(text) : undefined;
	}
	device(): Promise<{ id: string; name: string; code: string }> {
		return this.call('GET', '/device');
	}
	async buddies(): Promise<{ id: string; name: string; hostQuota: number; state: string }[]> {
		return (await this.call('GET', '/buddies')).buddies;
	}
}

/** A browser tab signed in to `agent` in a context of its own, watched like the test's page. */
async function openAgent(browser: Browser, agent: AgentInfo, guard: Guard): Promise<Page> {
	const context = await browser.newContext({ baseURL: agent.url });
	await context.addCookies([{ name: 'tavik_session', value: seedSession(agent.dataDir), url: agent.url, httpOnly: true, sameSite: 'Strict' }]);
	const page = await context.newPage();
	guard.watch(page);
	return page;
}

/** Pairs A and B by adding each other (what the pairing test does through the views), unless done. */
async function ensurePaired(a: AgentAPI, b: AgentAPI) {
	const [da, db] = [await a.device(), await b.device()];
	if (!(await a.buddies()).some((x) => x.id === db.id))
		await a.call('POST', '/buddies', { name: 'Ben', code: db.code, address: b.agent.peerAddress, quotaGiB: 2 });
	if (!(await b.buddies()).some((x) => x.id === da.id))
		await b.call('POST', '/buddies', { name: 'Anna', code: da.code, address: a.agent.peerAddress, quotaGiB: 2 });
	await expect.poll(async () => (await a.buddies()).find((x) => x.id === db.id)?.state, { timeout: 30_000 }).toBe('online');
}

test('sign up, confirm from the mailed link, sign in, sign out', async ({ page, backend, guard }) => {
	backend.needAccounts();
	guard.allow(403); // signing in before confirming
	const email = `neu-${randomBytes(3).toString('hex')}@example.org`;
	const password = 'lang-genug-und-gut';
	// on the second agent: the first one is linked to the suite's account already,
	// and a device belongs to one account
	const B = stack!.agents[1];
	await page.goto(`${B.url}/`);
	await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
	await page.getByLabel('E-Mail-Adresse').fill(email);
	await page.getByLabel('Passwort', { exact: true }).fill(password);
	await page.getByLabel('Passwort wiederholen').fill(password);
	await page.getByRole('button', { name: 'Konto erstellen' }).click();
	await expect(page.getByRole('status')).toContainText(`Nachricht an ${email}`);

	await page.getByLabel('Passwort', { exact: true }).fill(password);
	await page.getByRole('button', { name: 'Anmelden' }).click();
	await expect(page.getByRole('alert')).toContainText('noch nicht bestätigt');

	// the coordinator's confirmation page, opened from the mail as a user does
	const link = (mailLinks(stack!.coordinator.outbox, email) as string[]).find((l) => l.includes('/confirm?token='));
	expect(link, 'confirmation mail in the outbox').toBeTruthy();
	const mail = await page.context().newPage();
	await mail.goto(link!);
	await mail.getByRole('button', { name: 'E-Mail-Adresse bestätigen' }).click();
	await expect(mail.getByRole('heading', { name: 'Konto bestätigt' })).toBeVisible();
	await mail.close();

	await page.getByRole('button', { name: 'Anmelden' }).click();
	await expect(page).toHaveURL(/\/$/);
	await expect(page.getByTestId('health')).toBeVisible();
	await page.getByRole('button', { name: 'Abmelden' }).click();
	await expect(page).toHaveURL(/\/login$/);
	expect((await page.request.get(`${B.url}/api/v1/status`)).status()).toBe(401);
});

test('browser-approved sign-in through the coordinator\'s approval page', async ({ page, backend, signIn }) => {
	backend.needAccounts();
	await signIn();
	await page.goto('/settings');
	const popup = page.waitForEvent('popup');
	await page.getByRole('button', { name: 'Im Browser anmelden' }).click();
	const win = await popup;
	await win.waitForURL(/\/login\//);
	expect(new URL(win.url()).origin).toBe(stack!.coordinator.url);
	expect(await win.evaluate(() => window.opener)).toBeNull();
	const { email, password } = backend.account();
	await win.getByLabel('E-Mail-Adresse').fill(email);
	await win.getByLabel('Passwort').fill(password);
	const code = win.getByLabel('Code, den das Gerät anzeigt');
	if (await code.count()) await code.fill((await page.getByTestId('login-code').textContent())!);
	await win.getByRole('button', { name: 'Anmelden und Gerät verbinden' }).click();
	await expect(win.getByRole('heading', { name: 'Gerät verbunden' })).toBeVisible();
	await expect(page.getByText('Angemeldet.', { exact: true })).toBeVisible({ timeout: 15_000 }); // the 2 s poll
	await expect(page.getByTestId('account-state')).toHaveText(`Angemeldet als ${email}`);
});

test('pair two agents on loopback by their device codes, then change the quota', async ({ page, browser, signIn, guard }) => {
	const [A, B] = stack!.agents;
	const apiA = new AgentAPI(A);
	const dB = await new AgentAPI(B).device();
	test.skip((await apiA.buddies()).some((x) => x.id === dB.id), 'the agents are paired already');
	await signIn();
	const other = await openAgent(browser, B, guard);

	// each side adds the other with the code and address its buddies view shows
	const add = async (p: Page, name: string, code: string, address: string) => {
		await p.goto('/buddies');
		await p.getByLabel('Name', { exact: true }).fill(name);
		await p.getByRole('textbox', { name: 'Gerätecode' }).fill(code);
		await p.getByLabel('Adresse (optional, Host:Port)').fill(address);
		await p.getByRole('button', { name: 'Buddy hinzufügen' }).click();
		await expect(p.getByText(`${name} ist hinzugefügt.`)).toBeVisible();
	};
	await page.goto('/buddies');
	await other.goto('/buddies');
	const codeA = (await page.getByTestId('device-code').textContent())!;
	const codeB = (await other.getByTestId('device-code').textContent())!;
	await add(page, 'Ben', codeB, B.peerAddress);
	await add(other, 'Anna', codeA, A.peerAddress);

	const ben = page.getByTestId('buddy').filter({ hasText: 'Ben' });
	await expect(ben).toContainText('Erreichbar', { timeout: 30_000 }); // pinged over TLS on loopback
	await expect(other.getByTestId('buddy').filter({ hasText: 'Anna' })).toContainText('Erreichbar', { timeout: 30_000 });

	await ben.getByLabel('Speicher für diesen Buddy').fill('3');
	await ben.getByRole('button', { name: 'Ändern' }).click();
	await expect.poll(async () => (await apiA.buddies()).find((x) => x.id === dB.id)?.hostQuota).toBe(3 * GiB);
	await page.goto('/');
	await expect(page.getByRole('region', { name: 'Buddys' })).toContainText('Ben');
	await other.context().close();
});

test.describe('@backup with the backup functions', () => {
	test('set the passphrase, back up now with the progress card moving, restore a file', async ({ page, signIn }) => {
		test.setTimeout(120_000);
		const [A, B] = stack!.agents;
		const apiA = new AgentAPI(A);
		await ensurePaired(apiA, new AgentAPI(B));
		// 48 MiB sent at 4 MiB/s: the agent reads it at once and uploads it in
		// packs over about 12 s, so the card shows the transfer growing
		const source = path.join(A.dataDir, '..', 'dokumente');
		mkdirSync(path.join(source, 'berichte'), { recursive: true });
		const report = randomBytes(2 ** 20);
		writeFileSync(path.join(source, 'berichte', 'jahresbericht.pdf'), report);
		for (let i = 0; i < 47; i++) writeFileSync(path.join(source, `aufnahme-${i}.bin`), randomBytes(2 ** 20));
		await apiA.call('PUT', '/sources', { sources: [{ path: source, excludes: [] }] });
		await apiA.call('PUT', '/schedule', { time: '02:00', bandwidthKBps: 4096 });

		await signIn();
		await page.goto('/');
		await expect(page.getByTestId('health')).toBeVisible();
		await page.getByRole('button', { name: 'Vorschlag übernehmen' }).click();
		await page.getByRole('button', { name: 'Passphrase festlegen' }).click();
		await expect(page.getByRole('heading', { name: 'Sicherungs-Passphrase festlegen' })).toBeHidden();

		await page.getByRole('button', { name: 'Jetzt sichern' }).click();
		const card = page.getByRole('region', { name: 'Sicherung läuft' });
		await expect(card).toBeVisible();
		const bar = card.getByRole('progressbar');
		await expect(card).toContainText('48 Dateien');
		await expect(card).toContainText('Sicherung zu Ben');
		// reading is done within a second; then the bar says the data is on its way and the transfer grows
		await expect(bar).toHaveAttribute('aria-valuetext', 'Alles gelesen, die Daten werden zum Buddy übertragen …');
		// what the card says was transferred, sampled until it closes: at least two different amounts
		const seen = new Set<string>();
		const end = Date.now() + 60_000;
		while ((await card.count()) && Date.now() < end) {
			const text = await card.getByTestId('uploaded').textContent({ timeout: 1000 }).catch(() => null);
			if (text && !text.startsWith('0 B')) seen.add(text);
			await page.waitForTimeout(250);
		}
		expect(seen.size, `transferred amounts shown: ${[...seen].join(', ')}`).toBeGreaterThanOrEqual(2);
		await expect(card).toBeHidden({ timeout: 60_000 });
		await page.goto('/backup');
		await expect(page.getByTestId('run').first()).toContainText('Erfolgreich');

		// restore the report into a new folder and compare it byte for byte
		const target = path.join(A.dataDir, '..', 'zurueck');
		mkdirSync(target, { recursive: true });
		await page.getByRole('link', { name: 'Wiederherstellen' }).click();
		await expect(page.getByRole('combobox', { name: 'Sicherungsstände' })).not.toHaveValue('');
		await page.getByRole('button', { name: 'berichte' }).click();
		await page.getByRole('radio', { name: /jahresbericht\.pdf/ }).check();
		await page.getByRole('textbox', { name: 'Wiederherstellen nach' }).fill(target);
		await page.getByRole('button', { name: 'Wiederherstellen', exact: true }).click();
		await expect(page.getByRole('status')).toContainText('wiederhergestellt');
		const back = path.join(target, 'jahresbericht.pdf');
		await expect.poll(() => existsSync(back)).toBe(true);
		expect(readFileSync(back).equals(report)).toBe(true);
	});
});

test('create a group and see its member accept it; a share event refreshes an open overview', async ({ page, browser, signIn, guard, backend }) => {
	backend.needShares();
	const [A, B] = stack!.agents;
	await ensurePaired(new AgentAPI(A), new AgentAPI(B));
	const name = `Rezepte ${randomBytes(2).toString('hex')}`;
	const folderA = path.join(A.dataDir, '..', `gruppe-a-${name.slice(-4)}`);
	const folderB = path.join(B.dataDir, '..', `gruppe-b-${name.slice(-4)}`);
	mkdirSync(folderA, { recursive: true });
	mkdirSync(folderB, { recursive: true });
	writeFileSync(path.join(folderA, 'apfelkuchen.txt'), 'Mehl, Zucker, Äpfel\n');

	await signIn();
	await page.goto('/');
	await page.getByRole('button', { name: 'Gruppe erstellen' }).click();
	const form = page.locator('form.create');
	await form.getByLabel('Name der Gruppe').fill(name);
	await form.getByRole('textbox', { name: 'Ordner' }).fill(folderA);
	await form.getByLabel('Ben').check();
	await form.getByRole('button', { name: 'Gruppe erstellen' }).click();
	await expect(page.getByText(`Die Gruppe „${name}“ ist erstellt.`)).toBeVisible();
	await expect(page.getByTestId('group').filter({ hasText: name })).toContainText('Mitglieder: Ben');

	// B: one tab stays open on the overview, the other accepts the offer
	const watching = await openAgent(browser, B, guard);
	await watching.goto('/');
	const groupsBefore = await watching.getByTestId('group').count();
	const accepting = await watching.context().newPage();
	guard.watch(accepting);
	await accepting.goto('/');
	const offer = accepting.getByTestId('offer').filter({ hasText: name });
	await expect(offer).toBeVisible({ timeout: 15_000 });
	await offer.getByRole('textbox').fill(folderB);
	await offer.getByLabel('Höchstgröße in GiB').fill('2');
	await offer.getByRole('button', { name: 'Beitreten' }).click();
	await expect(accepting.getByTestId('group').filter({ hasText: name })).toContainText('Besitzer: Anna');
	// the share_joined event reaches the other tab, far below its 60 s poll
	await expect(watching.getByTestId('group')).toHaveCount(groupsBefore + 1, { timeout: 5_000 });
	await watching.context().close();
});
