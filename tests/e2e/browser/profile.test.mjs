// Browser mode: first start, the sign-in gate, deep links, the Profile's identity card,
// the downloaded backup and the settings, against the backend double.
import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { callPagePart, openApp, openWithStorage, useBrowserSession } from './lib/harness.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
const KNOWN = { nsec: cases.nsec, npub: cases.npub };
const MASK = '••••••••';

let double;
let page;
let app;

useBrowserSession((s) => ({ double, page, app } = s));

beforeEach(async () => {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
});

const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem('qv_' + k)), key);
const lastToast = () => page.evaluate(() => {
  const t = [...document.querySelectorAll('#toasts .toast')].pop();
  return t ? [t.querySelector('.toast-title').textContent, t.querySelector('.toast-sub')?.textContent ?? ''] : null;
});
const backendState = async () => (await fetch(`${double.base}/__state`)).json();

// The key module cannot load and the backend refuses to make identities.
async function breakKeyCode() {
  await page.route('**/identity.js', (route) => route.abort('failed'));
  await double.control({ override: { method: 'POST', path: '/api/identity/generate', status: 503, body: { detail: { message: 'down' } } } });
}

describe('first start', () => {
  test('makes and stores an identity, announces it, and shows no gate', async () => {
    await openWithStorage(page, app, {});
    await page.waitForFunction(() => state.identity && state.identity.nsec);
    const identity = await stored('identity');
    assert.match(identity.nsec, /^nsec1/);
    assert.match(identity.npub, /^npub1/);
    assert.equal(await stored('hasLaunched'), true);
    assert.equal(await page.isVisible('#login-gate'), false);
    // Exactly one announcement: a sentinel heartbeat sent once start-up is over comes after
    // any second one the start-up could have sent.
    await page.waitForFunction(() => state.tab === 'wallet');
    await callPagePart(page, 'heartbeatAccount', 'sentinel');
    let events = [];
    for (let i = 0; i < 100 && !events.some(([event]) => event === 'sentinel'); i++) {
      events = (await backendState()).heartbeats.map((h) => [h.event, h.npub]);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(events, [['identity-created', identity.npub], ['sentinel', identity.npub]]);
  });

  test('the gate shows on "choose" when key code and backend both fail, but not when embedded', async () => {
    await breakKeyCode();
    await double.clearRequests();
    await openWithStorage(page, app + '?embed=1', {});
    // Start-up has finished (the wallet tab is shown); an embedded page makes no identity,
    // so it never asks the backend for one and never shows the gate.
    assert.equal(await page.evaluate(() => pageKind()), 'embed');
    assert.equal(await page.isVisible('#login-gate'), false);
    assert.equal((await double.requests()).some((r) => r.path === '/api/identity/generate'), false);

    await openWithStorage(page, app, {});
    await page.waitForSelector('#gate-choose', { state: 'visible', timeout: 10000 });
    assert.equal(await page.isVisible('#gate-created'), false);
    assert.equal(await stored('identity'), null);
    assert.equal(await stored('hasLaunched'), null);
  });
});

describe('login gate', () => {
  test('create → checkbox → enter stores the identity; entering stays disabled until ticked', async () => {
    await breakKeyCode();
    await openWithStorage(page, app, {});
    await page.waitForSelector('#gate-choose', { state: 'visible', timeout: 10000 });
    await double.control({ clearOverrides: true });  // the backend recovers; the module stays missing

    await page.click('text=Create my identity');
    await page.waitForSelector('#gate-created', { state: 'visible', timeout: 10000 });
    const npub = await page.textContent('#gate-npub');
    assert.match(npub, /^npub1/);
    assert.match(await page.textContent('#gate-nsec'), /^nsec1/);
    assert.equal(await page.isDisabled('#gate-enter-btn'), true);
    await page.check('#gate-saved-check');
    assert.equal(await page.isDisabled('#gate-enter-btn'), false);
    await page.uncheck('#gate-saved-check');
    assert.equal(await page.isDisabled('#gate-enter-btn'), true);
    await page.check('#gate-saved-check');
    await page.click('#gate-enter-btn');

    await page.waitForSelector('#login-gate', { state: 'hidden' });
    assert.equal((await stored('identity')).npub, npub);
    assert.deepEqual(await lastToast(), ['Welcome to Quenvik', 'Your npub is ready']);
  });

  test('import: an npub is refused, a bad nsec keeps the gate, a valid one with spaces enters', async () => {
    await openWithStorage(page, app, {});
    await page.evaluate(() => { state.identity = null; showLoginGate(); });
    await page.click('text=I have an nsec — import it');

    await page.fill('#gate-nsec-input', KNOWN.npub);
    await page.click('text=Import & enter');
    assert.deepEqual(await lastToast(), ['Invalid nsec', 'Must start with nsec1']);

    const broken = KNOWN.nsec.slice(0, -1) + (KNOWN.nsec.endsWith('q') ? 'p' : 'q');
    await page.fill('#gate-nsec-input', broken);
    await page.click('text=Import & enter');
    await page.waitForFunction(() => document.querySelector('#toasts .toast:last-child .toast-title').textContent === 'Import failed');
    assert.deepEqual(await lastToast(), ['Import failed', 'Invalid bech32 checksum']);
    assert.equal(await page.isVisible('#gate-import'), true);

    await page.fill('#gate-nsec-input', `  ${KNOWN.nsec} `);
    await page.click('text=Import & enter');
    await page.waitForSelector('#login-gate', { state: 'hidden' });
    assert.equal((await stored('identity')).npub, KNOWN.npub);
    assert.deepEqual(await lastToast(), ['Identity imported', 'Welcome back']);
  });
});

describe('deep links', () => {
  test('tab=ai fills the chat input with the first 2000 characters of q and focuses it', async () => {
    await openWithStorage(page, app + `?tab=ai&q=${'a'.repeat(2990)}bbbbbbbbbb`, {}, { waitForWallet: false });
    await page.waitForFunction(() => document.getElementById('chat-input').value !== '');
    const result = await page.evaluate(() => ({
      value: document.getElementById('chat-input').value,
      focused: document.activeElement && document.activeElement.id,
      search: location.search,
      tab: document.querySelector('.tab-content.active').id,
    }));
    assert.equal(result.value, 'a'.repeat(2000));
    assert.equal(result.focused, 'chat-input');
    assert.equal(result.search, '');
    assert.equal(result.tab, 'tab-ai');
  });

  test('tab=settings is ignored and the start lands on the wallet', async () => {
    await openWithStorage(page, app + '?tab=settings&action=send', {});
    // Start-up applies a deep link right after it switches to the wallet tab.
    await page.waitForFunction(() => state.identity && state.deepLink === null);
    assert.equal(await page.evaluate(() => document.querySelector('.tab-content.active').id), 'tab-wallet');
    assert.equal(await page.evaluate(() => state.deepLink), null);
  });
});

describe('Profile', () => {
  test('remove, then import from the Profile; the whole record is kept in browser storage', async () => {
    await openWithStorage(page, app, {});
    await page.waitForFunction(() => state.identity && state.identity.nsec);
    await page.evaluate(() => switchTab('profile'));
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#profile-has-identity >> text=Remove');
    await page.waitForSelector('#profile-no-identity', { state: 'visible' });
    assert.equal(await stored('identity'), null);
    assert.equal(await stored('hasLaunched'), true);

    await page.fill('#import-nsec-input', KNOWN.npub);
    await page.click('#profile-no-identity >> text="Import"');
    assert.deepEqual(await lastToast(), ['Invalid nsec', 'Must start with nsec1']);

    await page.fill('#import-nsec-input', `\t${KNOWN.nsec}  `);
    await page.click('#profile-no-identity >> text="Import"');
    await page.waitForSelector('#profile-has-identity', { state: 'visible' });
    assert.equal(await page.textContent('#profile-npub'), KNOWN.npub);
    const record = await stored('identity');
    assert.equal(record.nsec, KNOWN.nsec);
    assert.match(record.privkeyHex, /^[0-9a-f]{64}$/);

    await page.click('#profile-nsec-display');
    assert.equal(await page.textContent('#profile-nsec-display'), KNOWN.nsec);
  });

  test('"Backup nsec" downloads a dated quenvik-backup file with the eight lines', async () => {
    await openWithStorage(page, app, { qv_identity: JSON.stringify({ nsec: KNOWN.nsec, npub: KNOWN.npub }) });
    await page.evaluate(() => switchTab('profile'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#profile-has-identity >> text=Backup nsec')]);
    assert.match(download.suggestedFilename(), /^quenvik-backup-\d{4}-\d{2}-\d{2}-\d{6}\.txt$/);
    const text = readFileSync(await download.path(), 'utf8');
    assert.equal(text.split('\n').length, 8);
    assert.equal(text.split('\n')[2], `nsec: ${KNOWN.nsec}`);
    assert.equal(text, await page.evaluate(() => backupText()));
    assert.deepEqual(await lastToast(), ['Backup downloaded', 'Store this file safely and offline']);
  });

  test('settings are kept in storage; the fields show the mask and saving the mask keeps the keys', async () => {
    await openWithStorage(page, app, {});
    await page.evaluate(() => switchTab('profile'));
    await page.fill('#profile-cerebras-key', 'csk-browser-1');
    await page.fill('#profile-openrouter-key', 'sk-or-browser-2');
    await page.fill('#api-base-input', double.base);
    await page.click('text=Save Settings');
    await page.waitForFunction(() => document.querySelector('#toasts .toast:last-child .toast-title')?.textContent === 'Settings saved');
    assert.equal(await stored('cerebrasKey'), 'csk-browser-1');
    assert.equal(await stored('openrouterKey'), 'sk-or-browser-2');
    assert.equal(await stored('apiBase'), double.base);

    await openApp(page, app);
    await page.evaluate(() => switchTab('profile'));
    await page.waitForFunction((mask) => document.getElementById('profile-openrouter-key').value === mask, MASK);
    assert.equal(await page.inputValue('#profile-cerebras-key'), MASK);
    assert.equal(await page.inputValue('#api-base-input'), double.base);
    await page.fill('#api-base-input', '');
    await page.click('text=Save company key');
    assert.equal(await stored('cerebrasKey'), 'csk-browser-1');
    assert.equal(await stored('openrouterKey'), 'sk-or-browser-2');
    assert.equal(await stored('apiBase'), double.base);
  });
});
