// Global setup of playwright.real.config.ts: starts the real system
// (real/stack.mjs), creates and confirms one account when the agent's account
// sign-in is built, and hands the description to the workers through a file
// named by TAVIK_E2E_STACK. The returned function stops everything.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
// @ts-expect-error: plain JavaScript module
import { startStack, mailLinks } from './stack.mjs';
import type { Stack } from '../fixtures';

/** Signs up through the agent and confirms the address with the mailed link, as a user does. */
export async function createAccount(s: Stack, email: string, password: string) {
	const res = await fetch(`${s.agents[0].url}/api/v1/auth/signup`, {
		method: 'POST',
		headers: { 'content-type': 'application/json' },
		body: JSON.stringify({ email, password })
	});
	if (res.status !== 202) throw new Error(`sign-up: ${res.status} ${await res.text()}`);
	const link = (mailLinks(s.coordinator.outbox, email) as string[]).find((l) => l.includes('/confirm?token='));
	if (!link) throw new Error(`no confirmation mail to ${email} in ${s.coordinator.outbox}`);
	const token = new URL(link).searchParams.get('token')!;
	const ok = await fetch(new URL('/confirm', link), { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ token }) });
	if (!ok.ok) throw new Error(`confirm: ${ok.status}`);
}

export default async function globalSetup() {
	const s = await startStack();
	const desc: Stack = { ...s, close: undefined };
	if (s.accounts) {
		desc.account = { email: 'anna@example.org', password: 'korrekt-pferd-42' };
		await createAccount(desc, desc.account.email, desc.account.password);
	}
	const file = path.join(s.root, 'stack.json');
	writeFileSync(file, JSON.stringify(desc, null, 2));
	process.env.TAVIK_E2E_STACK = file;
	console.log(`real system: agents ${s.agents.map((a: { url: string }) => a.url).join(', ')}, coordinator ${s.coordinator.url}; account sign-in ${s.accounts ? 'built' : 'not built (sessions are written into the database)'}, shared folders ${s.shares ? 'built' : 'not built'}`);
	return () => s.close();
}
