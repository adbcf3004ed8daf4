// The developer tab in browser mode: the own-arkd setting, its connection test through the
// backend double, and the Ark wallet's network switch against the engine double.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO_ROOT, handlerFinished, openWithStorage, shownToasts, useBrowserSession, watchHandlers } from './lib/harness.mjs';

const ENGINE_DOUBLE = readFileSync(join(REPO_ROOT, 'tests/doubles/ark-engine/engine.mjs'), 'utf8');
const CONFIRM = 'Switch the Bark wallet to Bitcoin mainnet? Real funds will be at stake — make sure your Bark seed phrase is backed up (Profile → Backup).';

let double;
let page;
let app;
let routed = false;

useBrowserSession((s) => ({ double, page, app } = s));

async function openDev(storage = {}) {
  if (!routed) {
    routed = true;
    await page.route('**/app/vendor/ark-engine.js', (route) => route.fulfill({ contentType: 'text/javascript', body: ENGINE_DOUBLE }));
  }
  await openWithStorage(page, app, { qv_advanced: 'true', qv_hasLaunched: 'true', ...storage });
  await page.waitForFunction(() => window.Bark);
  await page.evaluate(() => switchTab('dev'));
  await page.waitForFunction(() => document.getElementById('bark-network-text').textContent !== '');
}

const text = (id) => page.$eval(`#${id}`, (el) => el.textContent);
const tone = (id) => page.$eval(`#${id}`, (el) => el.getAttribute('data-tone'));
const switchOn = (id) => page.$eval(`#${id}`, (el) => el.getAttribute('aria-checked') === 'true');
const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem('qv_' + k)), key);
const toasts = () => page.$$eval('#toasts .toast', (els) => els.map((e) => [e.querySelector('.toast-title').textContent, e.querySelector('.toast-sub')?.textContent ?? '']));
const arkadeBodies = async () => (await double.requests()).filter((r) => r.path === '/api/arkade/balance').map((r) => JSON.parse(r.body));

describe('own arkd node', () => {
  test('first start: off, the default URL in the field and the hosted service in the strip', async () => {
    await openDev();
    assert.equal(await switchOn('arkd-toggle'), false);
    assert.equal(await page.isVisible('#arkd-url-row'), false);
    assert.equal(await page.$eval('#arkd-url-input', (el) => el.value), 'http://localhost:7070');
    assert.equal(await text('arkd-status'), '🌐Using arkade.computer (hosted)');
    assert.ok(await page.$eval('#arkd-status', (el) => el.classList.contains('info')));
  });

  test('the switch shows the row and the node; an empty URL saves nothing; a URL is saved and survives a reload', async () => {
    await openDev();
    await page.click('#arkd-toggle');
    assert.equal(await switchOn('arkd-toggle'), true);
    assert.equal(await stored('arkdEnabled'), true);
    assert.equal(await page.isVisible('#arkd-url-row'), true);
    assert.equal(await text('arkd-status-text'), 'Connected to: http://localhost:7070');
    assert.ok(await page.$eval('#arkd-status', (el) => el.classList.contains('good')));

    await page.fill('#arkd-url-input', '   ');
    await page.click('#arkd-url-row >> text=Save');
    assert.deepEqual(await toasts(), []);
    assert.equal(await stored('arkdUrl'), null);

    await page.fill('#arkd-url-input', ' http://10.0.0.5:7070 ');
    await page.click('#arkd-url-row >> text=Save');
    assert.deepEqual(await toasts(), [['arkd URL saved', 'http://10.0.0.5:7070']]);
    assert.equal(await text('arkd-status-text'), 'Connected to: http://10.0.0.5:7070');

    // Off and on again, and after a restart, the URL is still there.
    await page.click('#arkd-toggle');
    assert.equal(await text('arkd-status-text'), 'Using arkade.computer (hosted)');
    await page.goto(app);
    await page.waitForFunction(() => window.state && state.tab === 'wallet');
    await page.evaluate(() => switchTab('dev'));
    assert.equal(await page.$eval('#arkd-url-input', (el) => el.value), 'http://10.0.0.5:7070');
    assert.equal(await switchOn('arkd-toggle'), false);
  });

  test('connection test: the body follows the switch, and each answer gives its line', async () => {
    await openDev({ qv_arkdUrl: JSON.stringify('http://10.0.0.9:7070') });
    const run = async () => {
      await page.click('text=Test connection');
      await page.waitForFunction(() => document.getElementById('arkd-test-result').textContent !== 'Testing…');
      return [await text('arkd-test-result'), await tone('arkd-test-result')];
    };
    await double.clearRequests();
    assert.deepEqual(await run(), ['✕ Node unreachable', 'bad']);
    await double.control({ arkade: { offline: false } });
    assert.deepEqual(await run(), ['✓ Node responded', 'good']);
    await page.click('#arkd-toggle');
    await run();
    assert.deepEqual(await arkadeBodies(), [{}, {}, { arkdUrl: 'http://10.0.0.9:7070' }]);

    const answers = [
      [{ override: { method: 'POST', path: '/api/arkade/balance', body: {}, times: 1 } }, ['✓ Node responded', 'good']],
      // The status is not looked at: a JSON error answer without `offline` counts as an answer.
      [{ override: { method: 'POST', path: '/api/arkade/balance', status: 502, body: { error: 'bad gateway' }, times: 1 } }, ['✓ Node responded', 'good']],
      [{ override: { method: 'POST', path: '/api/arkade/balance', status: 200, body: { offline: true }, times: 1 } }, ['✕ Node unreachable', 'bad']],
    ];
    for (const [control, expected] of answers) {
      await double.control(control);
      assert.deepEqual(await run(), expected, JSON.stringify(control));
    }
    await double.control({ mode: 'nonjson' });
    const [line, lineTone] = await run();
    assert.match(line, /^✕ .+/);
    assert.equal(lineTone, 'bad');
  });
});

describe('network switch', () => {
  test('declining the main network changes nothing; accepting reopens the wallet on its own database with the same seed', async () => {
    await openDev();
    assert.equal(await text('bark-network-text'), 'Signet — get free test coins at faucet.mutinynet.com');
    assert.equal(await text('bark-network-icon'), '🧪');
    await page.evaluate(() => Bark.newAddress());
    const seed = await stored('barkMnemonic');
    await page.waitForFunction(() => state.walletAddress.startsWith('tark1'));

    // The switch's handler is waited for to its end: whatever a declined switch would
    // change, it has changed by then.
    await watchHandlers(page, ['toggleBarkNetwork']);
    const messages = [];
    page.once('dialog', (d) => { messages.push(d.message()); d.dismiss(); });
    await page.click('#bark-mainnet-toggle');
    await handlerFinished(page, 'toggleBarkNetwork');
    assert.deepEqual(messages, [CONFIRM]);
    assert.equal(await stored('barkNetwork'), null);
    assert.equal(await switchOn('bark-mainnet-toggle'), false);
    assert.equal(await text('bark-network-icon'), '🧪');
    assert.deepEqual(await shownToasts(page), []);

    await page.evaluate(() => { window.__arkEngine.script.fail.newAddress = 'Network mismatch'; });
    page.once('dialog', (d) => { messages.push(d.message()); d.accept(); });
    await page.click('#bark-mainnet-toggle');
    await page.waitForFunction(() => document.getElementById('bark-network-icon').textContent === '₿');
    assert.equal(await stored('barkNetwork'), 'bitcoin');
    assert.equal(await switchOn('bark-mainnet-toggle'), true);
    const host = await page.evaluate(() => new URL(Bark.NETWORKS.bitcoin.serverAddress).hostname);
    assert.equal(await text('bark-network-text'), `Mainnet — real bitcoin via ${host}. Back up your Bark seed first.`);
    assert.ok(await page.$eval('#bark-network-strip', (el) => el.classList.contains('warn')));
    assert.deepEqual((await toasts()).at(-1), ['Bark network switched', 'Bitcoin mainnet']);
    // The wallet tab reloads on the other network's database, with the same seed; while the
    // main network's wallet cannot give an address, the signet one is not offered.
    await page.waitForFunction(() => document.getElementById('bark-network-chip').textContent === 'Bitcoin · mainnet');
    await page.waitForFunction(() => /^(Connected|Bark offline)/.test(document.getElementById('bark-status-text').textContent));
    assert.equal(await text('wallet-address'), 'lnbc1-' + (await page.evaluate(() => state.identity.npub)).slice(0, 12) + ' (device wallet)');
    const opened = await page.evaluate(() => window.__arkEngine.calls.filter((c) => c.op === 'create').map((c) => [c.args.dbName, c.args.mnemonic]));
    assert.deepEqual(opened, [['bark-signet', seed], ['bark-bitcoin', seed]]);

    // Back to signet asks nothing.
    await page.click('#bark-mainnet-toggle');
    await page.waitForFunction(() => document.getElementById('bark-network-icon').textContent === '🧪');
    assert.equal(messages.length, 2);
    assert.equal(await stored('barkNetwork'), 'signet');
    assert.deepEqual((await toasts()).at(-1), ['Bark network switched', 'Signet (test)']);
  });

  test('a stored main network shows the switch on when the tab loads', async () => {
    await openDev({ qv_barkNetwork: JSON.stringify('bitcoin') });
    assert.equal(await switchOn('bark-mainnet-toggle'), true);
    assert.equal(await text('bark-network-icon'), '₿');
  });
});
