// Browser-mode end-to-end tests of the frame's faults: a lost identity record, a removal
// the keyring refuses, and run modes that must survive the deep link. The desktop bridge
// is stood in for by an in-page host whose keyring lives in memory.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openWithStorage, useBrowserSession } from './lib/harness.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
const KNOWN = { nsec: cases.nsec, npub: cases.npub };
const ENTRY = 'app.quenvik.desktop/identity-private';

let double;
let browser;
let sessionPage;
let page;
let app;

useBrowserSession((s) => { ({ double, browser, app } = s); sessionPage = s.page; page = s.page; });

// Each desktop-mode test gets a page of its own, so its host never reaches later tests.
afterEach(async () => {
  if (page !== sessionPage) await page.close();
  page = sessionPage;
});

// A desktop host with an in-memory keyring. `fail` maps a command to the text it rejects
// with; both can be changed later through window.__host.
async function withDesktopHost({ keychain = {}, fail = {} } = {}) {
  page = await browser.newPage();
  await page.addInitScript(({ keychain, fail }) => {
    const entries = new Map(Object.entries(keychain));
    const host = {
      fail: { ...fail },
      calls: [],
      invoke: async (cmd, args) => {
        host.calls.push(cmd === 'keychain_set' || cmd === 'keychain_create' ? `${cmd} ${args.key}` : cmd);
        if (host.fail[cmd]) throw host.fail[cmd];
        const name = `${args.service}/${args.key}`;
        if (cmd === 'keychain_get') {
          if (!entries.has(name)) throw `No entry in the credential store for service "${args.service}" and key "${args.key}"`;
          return entries.get(name);
        }
        if (cmd === 'keychain_set') { entries.set(name, args.value); return null; }
        if (cmd === 'keychain_create') {
          if (entries.has(name)) throw `An entry already exists in the credential store for service "${args.service}" and key "${args.key}"; it was kept and nothing was written`;
          entries.set(name, args.value);
          return null;
        }
        if (cmd === 'keychain_delete') {
          if (!entries.delete(name)) throw `No entry in the credential store for service "${args.service}" and key "${args.key}"`;
          return null;
        }
        if (cmd === 'phoenixd_status') return { running: false, mode: 'starting', message: 'phoenixd is starting', version: null, http: 'http://127.0.0.1:9740' };
        throw `Unknown command: ${cmd}`;
      },
      listen: async () => () => {},
      emit: async () => {},
      currentWindow: () => ({ label: 'main', setTitle: async () => {}, startDragging: async () => {} }),
      entry: (name) => entries.get(name),
    };
    window.__host = host;
    window.qvHost = host;
  }, { keychain, fail });
}

const started = () => page.waitForFunction(() => window.state && state.tab === 'wallet', null, { timeout: 15000 });

describe('the identity record is lost while the keyring keeps the key', () => {
  test('start-up rebuilds the same identity from the keyring and writes nothing over it', async () => {
    const priv = JSON.stringify({ nsec: KNOWN.nsec });
    await withDesktopHost({ keychain: { [ENTRY]: priv } });
    try {
      await openWithStorage(page, app, { qv_hasLaunched: 'true' });
      await page.waitForFunction(() => state.identity && state.identity.npub, null, { timeout: 15000 });
      const result = await page.evaluate(() => ({
        identity: state.identity, stored: JSON.parse(localStorage.getItem('qv_identity')),
        calls: window.__host.calls, entry: window.__host.entry('app.quenvik.desktop/identity-private'),
      }));
      assert.equal(result.identity.npub, KNOWN.npub);
      assert.equal(result.identity.nsec, KNOWN.nsec);
      assert.equal(result.stored.npub, KNOWN.npub);
      assert.equal(result.stored.nsec, undefined, 'storage holds the public part only');
      // The wallet tab's first load makes the Ark wallet's own seed; the identity's entry
      // is never written.
      assert.equal(result.calls.includes('keychain_set identity-private'), false, result.calls.join());
      assert.equal(result.calls.includes('keychain_create identity-private'), false, result.calls.join());
      assert.equal(result.entry, priv);
    } finally {
      await page.evaluate(() => localStorage.clear());
    }
  });

  test('a keyring that does not answer: the new identity is kept in memory and the page says it is not saved', async () => {
    await withDesktopHost({ fail: { keychain_get: 'The keyring did not answer: is it locked?', keychain_set: 'The keyring did not answer: is it locked?', keychain_create: 'The keyring did not answer: is it locked?' } });
    await openWithStorage(page, app, {});
    await page.waitForSelector('#keyring-notice', { state: 'visible', timeout: 15000 });
    assert.match(await page.textContent('#keyring-notice-text'), /not saved yet: The keyring did not answer: is it locked\?/);
    const inMemory = await page.evaluate(() => state.identity.npub);
    assert.match(inMemory, /^npub1/);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_identity')), null);

    // The keyring opens; "Try again" saves the same identity.
    await page.evaluate(() => { window.__host.fail = {}; });
    await page.click('#keyring-notice button');
    await page.waitForSelector('#keyring-notice', { state: 'hidden' });
    const saved = await page.evaluate(() => ({ npub: JSON.parse(localStorage.getItem('qv_identity')).npub, nsec: JSON.parse(window.__host.entry('app.quenvik.desktop/identity-private')).nsec, current: state.identity.nsec }));
    assert.equal(saved.npub, inMemory);
    assert.equal(saved.nsec, saved.current);
  });
});

describe('removing the identity', () => {
  test('a removal the keyring refuses is reported and the identity stays', async () => {
    await withDesktopHost({ keychain: { [ENTRY]: JSON.stringify({ nsec: KNOWN.nsec }) }, fail: { keychain_delete: 'The keyring did not answer: is it locked?' } });
    await openWithStorage(page, app, { qv_identity: JSON.stringify({ npub: KNOWN.npub }), qv_hasLaunched: 'true' });
    await page.waitForFunction(() => state.identity && state.identity.nsec, null, { timeout: 15000 });
    await page.evaluate(() => switchTab('profile'));
    page.once('dialog', (d) => d.accept());
    await page.click('#profile-has-identity .btn-danger');
    await page.waitForFunction(() => document.querySelector('#toasts .toast:last-child .toast-title')?.textContent === 'Identity not deleted');
    assert.equal(await page.textContent('#toasts .toast:last-child .toast-sub'), 'The keyring did not remove the key: The keyring did not answer: is it locked?');
    assert.equal(await page.evaluate(() => state.identity.npub), KNOWN.npub);
    assert.equal(await page.isVisible('#profile-has-identity'), true);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qv_identity')).npub), KNOWN.npub);

    // Once the keyring answers, the removal goes through and says so.
    await page.evaluate(() => { window.__host.fail = {}; });
    page.once('dialog', (d) => d.accept());
    await page.click('#profile-has-identity .btn-danger');
    await page.waitForFunction(() => document.querySelector('#toasts .toast:last-child .toast-title')?.textContent === 'Identity deleted');
    assert.equal(await page.evaluate(() => window.__host.entry('app.quenvik.desktop/identity-private')), undefined);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_identity')), null);
  });
});

describe('run modes survive the deep link', () => {
  test('an embedded page keeps its mode and its address parameter after the deep link is read', async () => {
    await page.route('**/identity.js', (route) => route.abort('failed'));
    await double.control({ override: { method: 'POST', path: '/api/identity/generate', status: 503, body: { detail: { message: 'down' } } } });
    try {
      await openWithStorage(page, app + '?embed=1&tab=profile', { qv_identity: JSON.stringify({ nsec: KNOWN.nsec, npub: KNOWN.npub }) }, { waitForWallet: false });
      await page.waitForFunction(() => state.tab === 'profile' && state.deepLink === null);
      const seen = await page.evaluate(() => ({ search: location.search, embedded: isEmbedded(), root: [...document.documentElement.classList].sort() }));
      assert.deepEqual(seen, { search: '?embed=1', embedded: true, root: ['embed', 'web'] });
      // The gate never shows in an embedded page, whatever later code asks.
      await page.evaluate(() => { state.identity = null; return firstLaunchSetup(); });
      assert.equal(await page.isVisible('#login-gate'), false);
    } finally {
      await page.unroute('**/identity.js');
    }
  });

  test('the standalone wallet window ignores a deep link and Escape never closes its panel', async () => {
    await openWithStorage(page, app + '?qvwallet=1&tab=ai&q=hello', {}, { waitForWallet: false });
    await page.waitForSelector('#qv-wallet-overlay.open');
    assert.equal(await page.evaluate(() => location.search), '?qvwallet=1&tab=ai&q=hello');
    assert.equal(await page.evaluate(() => document.getElementById('chat-input').value), '');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('qv-wallet-overlay').classList.contains('open')), true);
    assert.equal(await page.evaluate(() => pageKind()), 'wallet');
  });
});
