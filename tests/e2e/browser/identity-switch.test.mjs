// Browser mode: the sheet "Attach a different nsec" with the Ark engine double, the sign-in
// SDK double and the backend double: what it lists, and a switch that archives the old seed,
// or changes nothing when the key is bad, the warning is not confirmed or a step fails.
import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openWithStorage, REPO_ROOT, useBrowserSession } from './lib/harness.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
const OLD = { nsec: cases.nsec, npub: cases.npub };
const ENGINE_DOUBLE = readFileSync(`${REPO_ROOT}/tests/doubles/ark-engine/engine.mjs`, 'utf8');
const SDK_DOUBLE = readFileSync(`${REPO_ROOT}/tests/doubles/clerk/clerk-double.js`, 'utf8');
const OLD_SEED = 'old seed words kept by the ark wallet';
const STAMP = 1765700000000;
const DEMO_CUSTOMER = 'Customer:demo0000000000000001';

let double;
let page;
let app;
let other;  // a second identity to switch to

useBrowserSession((s) => ({ double, page, app } = s));

beforeEach(async () => {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
});

const OLD_STORAGE = {
  identity: OLD,
  hasLaunched: true,
  barkMnemonic: OLD_SEED,
  barkCreated_signet: true,
  barkCreated_bitcoin: true,
  // An archive from an earlier switch made at the same millisecond: it must stay as it is.
  [`barkMnemonicArchive_${STAMP}`]: 'an earlier archived seed',
};

// Opens the Profile with storage entries (names without "qv_"), the engine double scripted
// with `engine` (or no engine at all), and optionally a signed-in account.
async function openProfile({ storage = OLD_STORAGE, engine = {}, user = null } = {}) {
  if (!other) {
    await openWithStorage(page, app, { qv_hasLaunched: 'true' });
    other = await page.evaluate(() => NostrID.generate());
  }
  if (engine) {
    await page.route('**/app/vendor/ark-engine.js', (route) => route.fulfill({
      contentType: 'text/javascript',
      body: `${ENGINE_DOUBLE}\nObject.assign(window.__arkEngine.script, ${JSON.stringify(engine)});`,
    }));
  } else {
    await page.route('**/app/vendor/ark-engine.js', (route) => route.abort('failed'));
  }
  if (user) {
    await double.control({ config: { clerkPublishableKey: 'pk_test_double' } });
    await page.route('**/vendor/clerk/clerk.browser.js', (route) => route.fulfill({ contentType: 'text/javascript', body: SDK_DOUBLE }));
  }
  await page.addInitScript((script) => { window.__clerkScript = script; }, user && { user, token: 'user-token', backend: double.base });
  const entries = Object.fromEntries(Object.entries(storage).map(([k, v]) => [`qv_${k}`, JSON.stringify(v)]));
  await openWithStorage(page, app, entries);
  await page.evaluate(() => switchTab('profile'));
  if (user) await page.waitForFunction(() => window.clerk && window.clerk.loaded);
}

async function openSheet() {
  await page.click('text=Attach different nsec');
  await page.waitForSelector('#switch-nsec-sheet-overlay.open');
  await page.waitForFunction(() => !['Loading…'].includes(document.getElementById('switch-balances').textContent)
    && document.getElementById('switch-history').textContent !== 'Loading…', null, { timeout: 15000 });
}

const rows = (id) => page.$$eval(`#${id} > *`, (nodes) => nodes.map((n) => n.innerText.replace(/\s+/g, ' ').trim()));
const storageSnapshot = () => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).sort().map((k) => [k, localStorage.getItem(k)])));
const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem('qv_' + k)), key);
const toastTitles = () => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.querySelector('.toast-title').textContent, t.querySelector('.toast-sub')?.textContent ?? '']));

async function waitForToast(title) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#toasts .toast-title')].some((n) => n.textContent === t), title, { timeout: 10000 });
}

async function typeAndConfirm(nsec) {
  await page.check('#switch-confirm-check');
  await page.fill('#switch-nsec-input', nsec);
  await page.click('#switch-continue-btn');
}

describe('what the sheet lists', () => {
  test('Ark balance with pending, the ramp account and the last five movements', async () => {
    const history = [
      { subsystemKind: 'lightning_receive', status: 'successful', effectiveBalanceSats: 1200, createdAt: '2026-12-01T14:05:00Z' },
      { subsystemName: 'arkoor', status: 'successful', effectiveBalanceSats: -300, intendedBalanceSats: -250 },
      { status: 'pending', intendedBalanceSats: -40 },
      {}, {}, { subsystemKind: 'sixth, not shown' },
    ];
    await openProfile({
      storage: {
        ...OLD_STORAGE, gridCustomerId: DEMO_CUSTOMER, gridEmail: 'demo@example.com',
        // The device ledger is kept per npub: only the current identity's sats count.
        lnLedgers: { [OLD.npub]: { sats: 21000, pending: 0, txs: [] }, anon: { sats: 5, pending: 0, txs: [] } },
      },
      engine: { balance: { spendableSats: 1500000, pendingInRoundSats: 200, pendingBoardSats: 300, pendingLightningSendSats: 4, claimableLightningReceiveSats: 6, pendingExitSats: 99999 }, history },
    });
    await openSheet();
    assert.equal(await page.textContent('#switch-current-npub'), OLD.npub);
    assert.deepEqual(await rows('switch-balances'), [
      '⚡ Bitcoin (Bark · Signet · test) spendable + pending 1,500,510 sats',
      '💵 USDB (Grid) demo@example.com 1.75 USDB',
      '◈ Device ledger Lightning sats kept on this device 21,000 sats',
    ]);
    const listed = await rows('switch-history');
    assert.equal(listed.length, 5);
    assert.match(listed[0], /^⬇ lightning_receive Dec \d+, .*\d\d:\d\d.* · successful 1,200 sats$/);
    assert.equal(listed[1], '⬆ arkoor · successful -300 sats');
    assert.equal(listed[2], '⬆ movement · pending -40 sats');
    assert.equal(listed[3], '⬇ movement · 0 sats');
    assert.equal(await page.$eval('#switch-history .switch-row-out .switch-row-amount', (n) => getComputedStyle(n).color !== getComputedStyle(document.querySelector('#switch-history .switch-row-in .switch-row-amount')).color), true);
    assert.equal(await page.isDisabled('#switch-continue-btn'), true, 'disabled until the warning is confirmed');
    await page.check('#switch-confirm-check');
    assert.equal(await page.isDisabled('#switch-continue-btn'), false);
  });

  test('failing reads give their unavailable rows; a failing ramp leaves its row out', async () => {
    await double.control({ override: { method: 'GET', path: '/api/account/refresh', status: 503, body: { detail: { message: 'down' } } } });
    await openProfile({ storage: { ...OLD_STORAGE, gridCustomerId: DEMO_CUSTOMER }, engine: { fail: { balance: 'engine down', history: 'engine down' } } });
    await openSheet();
    assert.deepEqual(await rows('switch-balances'), ['⚡ Bark balance unavailable']);
    assert.deepEqual(await rows('switch-history'), ['History unavailable']);
  });

  test('without an Ark wallet object or ramp account: nothing found, no activity', async () => {
    await openProfile({ storage: { identity: OLD, hasLaunched: true }, engine: null });
    await openSheet();
    assert.deepEqual(await rows('switch-balances'), ['No balances found']);
    assert.deepEqual(await rows('switch-history'), ['No activity yet']);
  });
});

describe('the switch', () => {
  test('from an account conflict: archives the seed under a new key, clears the flags, adopts and links the new identity', async () => {
    await openProfile({ storage: {} });
    await openProfile({ user: { id: 'user_basic', email: 'ana@example.com', publicMetadata: { npub: other.npub } } });
    await page.waitForSelector('#clerk-section .clerk-conflict');
    await page.click('text=Use account identity — import its nsec');
    await page.waitForSelector('#switch-nsec-sheet-overlay.open');
    await page.waitForFunction(() => document.getElementById('switch-balances').textContent !== 'Loading…', null, { timeout: 15000 });
    await page.evaluate((t) => { Date.now = () => t; }, STAMP);
    await typeAndConfirm(`  ${other.nsec}\n`);
    await waitForToast('Identity replaced');

    assert.deepEqual((await toastTitles()).pop(), ['Identity replaced', 'New nsec active · old Bark seed archived locally']);
    assert.equal(await page.evaluate(() => state.identity.npub), other.npub);
    assert.equal((await stored('identity')).npub, other.npub);
    assert.equal(await stored(`barkMnemonicArchive_${STAMP}`), 'an earlier archived seed');
    assert.equal(await stored(`barkMnemonicArchive_${STAMP + 1}`), OLD_SEED);
    assert.deepEqual(JSON.parse(await stored(`nostrIdentityArchive_${STAMP}`)), OLD, 'the old identity is archived too');
    // The old wallet was closed with the switch; the wallet tab's reload may already have
    // opened a new one, which has a seed of its own.
    assert.notEqual(await stored('barkMnemonic'), OLD_SEED);
    assert.equal(await stored('barkCreated_bitcoin'), null, 'the old seed\'s created flags are gone');
    assert.notEqual(await page.evaluate(() => Bark.mnemonic()), OLD_SEED, 'the bridge no longer holds the old seed');
    assert.equal(await page.inputValue('#switch-nsec-input'), '');
    assert.equal(await page.isVisible('#switch-nsec-sheet-overlay.open'), false);

    const links = (await double.requests()).filter((r) => r.path === '/api/clerk/link-npub');
    assert.deepEqual(links.map((r) => JSON.parse(r.body).npub), [other.npub]);
    await page.waitForSelector('#clerk-section .clerk-linked');
    assert.equal(await page.evaluate(() => state.clerkNpubConflict), null);

    // A second switch archives the newly made seed under another key.
    await page.evaluate(() => Bark.setNetwork('bitcoin').then(() => Bark.newAddress()));
    const newSeed = await stored('barkMnemonic');
    assert.ok(newSeed && newSeed !== OLD_SEED);
    await page.click('text=Attach different nsec');
    await typeAndConfirm(OLD.nsec);
    await page.waitForFunction((n) => state.identity.npub === n, OLD.npub);
    assert.equal(await stored(`barkMnemonicArchive_${STAMP + 2}`), newSeed);
    assert.equal(await stored(`barkMnemonicArchive_${STAMP + 1}`), OLD_SEED);
    assert.deepEqual(JSON.parse(await stored(`nostrIdentityArchive_${STAMP + 1}`)), other);
    assert.deepEqual(JSON.parse(await stored(`nostrIdentityArchive_${STAMP}`)), OLD);
  });

  test('the Profile lists every archived identity and seed; each reveals and copies only after a confirmation', async () => {
    await openProfile();
    await openSheet();
    await page.evaluate((t) => { Date.now = () => t + 10; }, STAMP);
    await typeAndConfirm(other.nsec);
    await waitForToast('Identity replaced');
    await page.waitForFunction(() => document.querySelectorAll('#profile-archives-list .archive-row').length === 3);
    const listed = await page.$$eval('#profile-archives-list .archive-row', (rs) => rs.map((r) => [r.dataset.archive, r.querySelector('.archive-row-title').textContent]));
    assert.deepEqual(listed, [
      [`nostrIdentityArchive_${STAMP + 10}`, 'Nostr identity (nsec)'],
      [`barkMnemonicArchive_${STAMP + 10}`, 'Bark wallet seed'],
      [`barkMnemonicArchive_${STAMP}`, 'Bark wallet seed'],
    ]);
    const row = (name) => `#profile-archives-list .archive-row[data-archive="${name}"]`;
    const value = (name) => page.textContent(`${row(name)} .archive-row-value`);
    const dialogs = [];
    const answer = (accept) => (d) => { dialogs.push(d.message()); accept ? d.accept() : d.dismiss(); };

    let handler = answer(false);
    page.on('dialog', handler);
    await page.click(`${row(`nostrIdentityArchive_${STAMP + 10}`)} >> text=Reveal`);
    assert.equal(await value(`nostrIdentityArchive_${STAMP + 10}`), '•••••••• · reveal for 10s');
    page.off('dialog', handler);

    handler = answer(true);
    page.on('dialog', handler);
    await page.click(`${row(`nostrIdentityArchive_${STAMP + 10}`)} >> text=Reveal`);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('nsec1'), `${row(`nostrIdentityArchive_${STAMP + 10}`)} .archive-row-value`);
    assert.equal(await value(`nostrIdentityArchive_${STAMP + 10}`), `${OLD.nsec}  (${OLD.npub})`);

    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (t) => { window.__copied.push(t); };
      // A key read after the click is handed over as a clipboard item whose text follows.
      navigator.clipboard.write = async (items) => {
        for (const item of items) window.__copied.push(await (await item.getType('text/plain')).text());
      };
    });
    await page.click(`${row(`barkMnemonicArchive_${STAMP + 10}`)} >> text=Copy`);
    await waitForToast('Copied');
    assert.deepEqual(await page.evaluate(() => window.__copied), [OLD_SEED]);
    page.off('dialog', handler);
    assert.equal(dialogs.length, 3, 'every reveal and copy asked first');
  });

  const unchanged = [
    { name: 'an npub instead of an nsec', nsec: cases.cases.find((c) => c.name === 'npub').input, toast: ['Invalid nsec', 'Must start with nsec1'] },
    { name: 'a broken checksum', nsec: OLD.nsec.slice(0, -1) + (OLD.nsec.endsWith('p') ? 'q' : 'p'), toast: ['Switch failed', 'Invalid bech32 checksum'] },
    { name: 'the nsec already in use', nsec: OLD.nsec, toast: ['Same identity', 'This nsec is the identity already in use; nothing was changed'] },
    { name: 'the archive refused', failKey: /^qv_barkMnemonicArchive_/, toast: ['Switch failed', /^The old Bark seed could not be archived: /] },
    { name: 'the new identity refused', failKey: /^qv_identity$/, toast: ['Switch failed', "The identity could not be written to this page's storage"], restored: true },
  ];
  for (const c of unchanged) {
    test(`${c.name} changes nothing`, async () => {
      await openProfile();
      await openSheet();
      const before = await storageSnapshot();
      if (c.failKey) {
        await page.evaluate((source) => {
          const pattern = new RegExp(source);
          const setItem = Storage.prototype.setItem;
          Storage.prototype.setItem = function (key, value) {
            if (pattern.test(key)) throw new DOMException('quota exceeded', 'QuotaExceededError');
            return setItem.call(this, key, value);
          };
        }, c.failKey.source);
      }
      await typeAndConfirm(c.nsec || other.nsec);
      await waitForToast(c.toast[0]);
      const [title, sub] = (await toastTitles()).pop();
      assert.equal(title, c.toast[0]);
      c.toast[1] instanceof RegExp ? assert.match(sub, c.toast[1]) : assert.equal(sub, c.toast[1]);
      assert.ok(!sub.includes((c.nsec || other.nsec).slice(5, 20)), 'the key is never shown back');
      assert.equal(await page.evaluate(() => state.identity.npub), OLD.npub);
      const after = await storageSnapshot();
      // The old identity is archived before anything else and stays archived: a failure
      // later in the switch removes nothing.
      const identityArchives = Object.keys(after).filter((k) => k.startsWith('qv_nostrIdentityArchive_'));
      assert.equal(identityArchives.length, c.failKey ? 1 : 0);
      for (const key of identityArchives) {
        assert.deepEqual(JSON.parse(JSON.parse(after[key])), OLD);
        delete after[key];
      }
      if (c.restored) {
        // The seed and flags were put back; only the extra archive of the same seed remains.
        const archive = `qv_barkMnemonicArchive_${STAMP}`;
        const extra = Object.keys(after).filter((k) => !(k in before));
        assert.equal(extra.length, 1);
        assert.equal(JSON.parse(after[extra[0]]), OLD_SEED);
        delete after[extra[0]];
        assert.equal(after[archive], before[archive]);
      }
      assert.deepEqual(after, before);
      assert.equal(await page.inputValue('#switch-nsec-input'), '', 'the typed key left the field');
      assert.equal(await page.isVisible('#switch-nsec-sheet-overlay.open'), true, 'the sheet stays open');
    });
  }

  test('without the warning confirmed nothing happens; cancelling clears the field', async () => {
    await openProfile();
    await openSheet();
    const before = await storageSnapshot();
    await page.fill('#switch-nsec-input', other.nsec);
    assert.equal(await page.isDisabled('#switch-continue-btn'), true);
    await page.evaluate(() => confirmSwitchNsec());
    await waitForToast('Confirm first');
    assert.deepEqual(await storageSnapshot(), before);
    assert.equal(await page.evaluate(() => state.identity.npub), OLD.npub);
    await page.click('#switch-nsec-sheet-overlay >> text=Cancel');
    assert.equal(await page.isVisible('#switch-nsec-sheet-overlay.open'), false);
    assert.equal(await page.inputValue('#switch-nsec-input'), '');
    // A click beside the sheet closes it too, and the typed key goes with it.
    await page.click('text=Attach different nsec');
    await page.fill('#switch-nsec-input', other.nsec);
    await page.mouse.click(20, 20);
    await page.waitForFunction(() => !document.getElementById('switch-nsec-sheet-overlay').classList.contains('open'));
    await page.waitForFunction(() => document.getElementById('switch-nsec-input').value === '');
  });

  test('without an identity the sheet does not open', async () => {
    await openProfile({ storage: { hasLaunched: true }, engine: {} });
    await page.evaluate(() => { state.identity = null; openSwitchNsecSheet(); });
    await waitForToast('No identity');
    assert.equal(await page.isVisible('#switch-nsec-sheet-overlay.open'), false);
  });
});
