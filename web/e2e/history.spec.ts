import { expect, test } from './fixtures';

test.beforeEach(async ({ page, signIn }) => {
	await signIn();
	await page.goto('/history');
	await expect(page.getByTestId('live')).toBeVisible();
});

test('events show translated, with reasons and formatted byte counts', async ({ page, backend }) => {
	backend.needDouble('the demo events');
	const events = page.getByTestId('event');
	await expect(events.first()).toContainText('Anmeldung als anna@example.org.');
	await expect(events.nth(1)).toContainText('Clara ist nicht mehr erreichbar.');
	const failed = events.filter({ hasText: 'Die Sicherung zu Clara ist fehlgeschlagen.' });
	await expect(failed).toContainText('Der Buddy war nicht erreichbar.');
	await expect(failed.getByRole('img')).toHaveAccessibleName('Fehler');
	await expect(events.filter({ hasText: 'Sicherung zu Ben abgeschlossen' })).toContainText('50 MB neu, 4 GB insgesamt');
});

test('a live event arrives first in the list; an unknown key shows as the key', async ({ page, backend }) => {
	await backend.event({ severity: 'warning', category: 'buddy', message: 'remote_quota_decreased',
		params: { buddy: 'Ben', quotaBytes: '1073741824', oldBytes: '10737418240', usedBytes: '536870912' } });
	await expect(page.getByTestId('event').first()).toHaveText(/Ben gibt dir jetzt nur noch 1 GB statt 10 GB \(belegt: 512 MB\)/);
	await backend.event({ category: 'remote', message: 'remote_change', params: { what: 'set_quota' } });
	await expect(page.getByTestId('event').first()).toContainText('events.remote_change');
	await backend.event({ severity: 'warning', category: 'backup', message: 'backup_incomplete',
		params: { buddy: 'Ben', count: '2', reason: 'unreadable', error: 'C:\\a\nC:\\b' } });
	await expect(page.getByTestId('event').first()).toContainText('Einige Dateien oder Ordner waren nicht lesbar.');
});

test('keeps the newest 50 events', async ({ page, backend }) => {
	for (let i = 0; i < 50; i++) await backend.event({ category: 'buddy', message: 'buddy_online', params: { buddy: `B${i}` } });
	await expect(page.getByTestId('event').first()).toContainText('B49 ist wieder erreichbar.');
	await expect(page.getByTestId('event')).toHaveCount(50);
	await expect(page.getByTestId('event').last()).toContainText('B0 ist');
});

test('an interrupted stream shows a notice until it is live again', async ({ page, backend, guard }) => {
	backend.needDouble('cutting the stream');
	guard.allow(503);
	guard.failuresExpected = true; // the stream is cut off
	// reconnects are refused until the route is lifted
	await page.route('**/api/v1/events', (r) =>
		r.request().headers().accept?.includes('text/event-stream') ? r.fulfill({ status: 503 }) : r.fallback()
	);
	await backend.dropStreams();
	await expect(page.getByTestId('interrupted')).toBeVisible();
	await expect(page.getByTestId('live')).toBeHidden();
	await page.unroute('**/api/v1/events');
	await expect(page.getByTestId('live')).toBeVisible({ timeout: 12_000 });
	await expect(page.getByTestId('interrupted')).toBeHidden();
});
