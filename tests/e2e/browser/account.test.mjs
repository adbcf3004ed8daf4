// Browser mode: the account section with the sign-in SDK double against the backend double:
// linking the device's npub, a conflict and its ways out, and the administrator role.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openWithStorage, REPO_ROOT, useBrowserSession } from './lib/harness.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
const SDK_DOUBLE = readFileSync(`${REPO_ROOT}/tests/doubles/clerk/clerk-double.js`, 'utf8');
const OTHER_NPUB = 'npub1' + 'q'.repeat(58);

let double;
let page;
let app;

useBrowserSession((s) => ({ double, page, app } = s));

const section = () => page.textContent('#clerk-section');
const linkRequests = async () => (await double.requests()).filter((r) => r.path === '/api/clerk/link-npub');
const backendState = async () => (await fetch(`${double.base}/__state`)).json();

async function waitForToast(title) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#toasts .toast-title')].some((n) => n.textContent === t), title, { timeout: 10000 });
}

// Opens the Profile with the SDK double signed in as `user` (or signed out).
async function openSignedIn(user, { identity = true } = {}) {
  await double.control({ config: { clerkPublishableKey: 'pk_test_double' } });
  await page.route('**/vendor/clerk/clerk.browser.js', (route) => route.fulfill({ contentType: 'text/javascript', body: SDK_DOUBLE }));
  await page.addInitScript((script) => { window.__clerkScript = script; }, { user, token: 'user-token', backend: double.base });
  const storage = { qv_hasLaunched: 'true' };
  if (identity) storage.qv_identity = JSON.stringify({ nsec: cases.nsec, npub: cases.npub });
  await openWithStorage(page, app, storage);
  await page.evaluate(() => switchTab('profile'));
  await page.waitForFunction(() => window.clerk && window.clerk.loaded);
}

beforeEach(async () => {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
});

test('an account without npub gets the device npub, sent with the session token', async () => {
  await openSignedIn({ id: 'user_basic', email: 'ana@example.com', publicMetadata: {} });
  await waitForToast('Identity linked');
  const [request] = await linkRequests();
  assert.equal(request.headers.authorization, 'Bearer user-token');
  assert.deepEqual(JSON.parse(request.body), { npub: cases.npub });
  assert.equal((await backendState()).links.user_basic, cases.npub);
  await page.waitForFunction(() => document.getElementById('clerk-section').textContent.includes('🔗'));
  assert.match(await section(), /Signed in · ana@example\.com/);
  assert.match(await section(), new RegExp(`🔗 npub linked to account: ${cases.npub.slice(0, 18)}…`));
});

test('a different account npub is a conflict: nothing is sent until the user confirms', async () => {
  await openSignedIn({ id: 'user_basic', email: 'ana@example.com', publicMetadata: { npub: OTHER_NPUB } });
  await page.waitForSelector('#clerk-section .clerk-conflict');
  assert.match(await section(), new RegExp(`linked to a different npub \\(${OTHER_NPUB.slice(0, 14)}…\\) than this device \\(${cases.npub.slice(0, 14)}…\\)`));
  assert.equal(await page.evaluate(() => state.clerkNpubConflict), OTHER_NPUB);
  assert.deepEqual(await linkRequests(), []);

  const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }));
  await page.click("text=Attach this device's npub instead");
  assert.match(await asked, /^Replace the npub on your account with this device's npub\?\n\nAccount: npub1q+\nThis device: npub1zutz/);

  // The same button, accepted, is the sentinel for the declined click: its request goes the
  // same way as one the declined click would have sent, and sets out later. It carries a
  // session token of its own, so once it has arrived the double holds nothing else.
  await double.control({ tokens: { 'token-after-declining': { userId: 'user_basic', role: 'member' } } });
  await page.evaluate(() => { window.__clerkScript.token = 'token-after-declining'; });
  page.once('dialog', (d) => d.accept());
  await page.click("text=Attach this device's npub instead");
  const accepted = (r) => r.headers.authorization === 'Bearer token-after-declining';
  for (let i = 0; i < 200 && !(await linkRequests()).some(accepted); i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual((await linkRequests()).map((r) => [r.headers.authorization, JSON.parse(r.body).npub]),
    [['Bearer token-after-declining', cases.npub]], 'declining sent nothing');
  await waitForToast('Account updated');
  assert.equal(await page.evaluate(() => state.clerkNpubConflict), null);
  assert.equal(await page.$('#clerk-section .clerk-conflict'), null);
});

test('the administrator controls need admin to be exactly true', async () => {
  for (const [admin, shown] of [['true', false], [true, true]]) {
    await openSignedIn({ id: 'user_admin', email: 'root@example.com', publicMetadata: { admin, npub: cases.npub } });
    assert.equal(await page.evaluate(() => isAdmin()), shown, JSON.stringify(admin));
    assert.equal(await page.isVisible('#sandbox-toggle'), shown, JSON.stringify(admin));
  }
});

test('signing out redraws the signed-out section; without a key sign-in warns', async () => {
  await openSignedIn({ id: 'user_basic', email: 'ana@example.com', publicMetadata: { npub: cases.npub } });
  await page.click('#clerk-section >> text=Sign out');
  await page.waitForSelector('#clerk-section >> text=Sign in · Email OTP');
  assert.equal(await page.evaluate(() => isAdmin()), false);

  await double.control({ config: { clerkPublishableKey: null } });
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.addInitScript(() => { window.__clerkScript = null; });
  await openWithStorage(page, app, { qv_hasLaunched: 'true' });
  await page.evaluate(() => switchTab('profile'));
  await page.click('#clerk-section >> text=Sign in · Email OTP');
  await waitForToast('Auth not configured');
});
