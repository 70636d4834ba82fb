import { expect, test } from './fixtures';

// Failures are provoked by answering the browser's request in the test, so
// these run the same against the double and a real agent.
test.describe('error texts', () => {
	test.beforeEach(async ({ page, signIn }) => {
		await signIn();
		await page.goto('/buddies');
		await expect(page.getByTestId('device-code')).toBeVisible();
		await page.getByLabel('Name').fill('Ben');
		await page.getByRole('textbox', { name: 'Gerätecode' }).fill('AAAA-BBBB-CCCC-DDDD-EEEE-FFFF');
	});

	const cases = [
		{ name: 'an unknown code shows the generic message', status: 500, code: 'teapot', want: 'Das hat nicht geklappt. Bitte versuche es noch einmal.' },
		{ name: 'a known code shows its text', status: 409, code: 'buddy_exists', want: 'Diesen Buddy gibt es schon.' },
		{ name: 'a body without code shows the generic message', status: 502, code: '', want: 'Das hat nicht geklappt. Bitte versuche es noch einmal.' }
	];
	for (const c of cases) {
		test(c.name, async ({ page, guard }) => {
			guard.allow(c.status);
			await page.route('**/api/v1/buddies', (route) =>
				route.request().method() === 'POST'
					? route.fulfill({ status: c.status, json: c.code ? { error: { code: c.code, message: 'english text' } } : {} })
					: route.fallback()
			);
			await page.getByRole('button', { name: 'Buddy hinzufügen' }).click();
			await expect(page.getByRole('alert')).toHaveText(c.want);
			await expect(page.getByRole('alert')).not.toContainText('english text');
		});
	}

	test('a request that cannot be sent says the service is unreachable', async ({ page, guard }) => {
		guard.failuresExpected = true;
		await page.route('**/api/v1/buddies', (route) => (route.request().method() === 'POST' ? route.abort() : route.fallback()));
		await page.getByRole('button', { name: 'Buddy hinzufügen' }).click();
		await expect(page.getByRole('alert')).toHaveText('Der Tavik-Dienst ist nicht erreichbar. Läuft er noch?');
	});
});
