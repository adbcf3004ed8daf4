// The wallet tab in browser mode, with the engine double in place of the bundled Ark engine
// and the backend double behind the page: balances, the fallback order of receive, add
// money and send, and what the tab does with no bridge at all.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { REPO_ROOT, callPagePart, handlerFinished, openWithStorage, useBrowserSession, watchHandlers } from './lib/harness.mjs';

const bolt11 = createRequire(import.meta.url)('../../doubles/phoenixd/bolt11.js');
const invoiceFor = (amountSat) => bolt11.encode({ amountSat, paymentHash: 'cd'.repeat(32), description: 'tea' });

const ENGINE_DOUBLE = readFileSync(join(REPO_ROOT, 'tests/doubles/ark-engine/engine.mjs'), 'utf8');
const NPUB = 'npub1' + 'q'.repeat(58);
const NSEC = 'nsec1' + 'x'.repeat(58);

let double;
let page;
let app;
// The engine double's script for the next page load, or null for a page whose engine module
// cannot load (so the bridge never appears).
let engine = {};
let routed = false;

useBrowserSession((s) => ({ double, page, app } = s));

async function routeEngine() {
  if (routed) return;
  routed = true;
  await page.route('**/app/vendor/ark-engine.js', (route) => engine === null
    ? route.fulfill({ status: 404, contentType: 'text/plain', body: 'Not found' })
    : route.fulfill({ contentType: 'text/javascript', body: `${ENGINE_DOUBLE}\nObject.assign(window.__arkEngine.script, ${JSON.stringify(engine)});` }));
}

const ledgerOf = (sats) => JSON.stringify({ [NPUB]: { sats, pending: 0, txs: [] } });

// Opens the app with Advanced Mode on, an identity (unless `identity` is false) and the
// given ledger, and waits until the start-up's wallet loads have painted.
async function open({ ledger = 0, identity = true, script = {}, storage = {} } = {}) {
  engine = script;
  await routeEngine();
  const entries = { qv_advanced: 'true', qv_hasLaunched: 'true', ...storage };
  if (identity) entries.qv_identity = JSON.stringify({ npub: NPUB, nsec: NSEC });
  if (ledger) entries.qv_lnLedgers = identity ? ledgerOf(ledger) : JSON.stringify({ anon: { sats: ledger, pending: 0, txs: [] } });
  page.__errors = [];
  await openWithStorage(page, app, entries);
  await page.waitForFunction((bridge) => {
    const status = document.getElementById('bark-status-text').textContent;
    return bridge ? /^(Connected|Bark offline)/.test(status) : status.startsWith('Device wallet ready');
  }, script !== null, { timeout: 15000 });
  // Start-up makes an identity when none is stored; a device without one is what the page
  // holds before that, so the test takes it away again and reloads the tab.
  if (!identity) await page.evaluate(() => { state.identity = null; return loadWallet(); });
}

const text = (id) => page.$eval(`#${id}`, (el) => el.textContent);
const tone = (id) => page.$eval(`#${id}`, (el) => el.getAttribute('data-tone'));
const toasts = () => page.$$eval('#toasts .toast', (els) => els.map((e) => [e.querySelector('.toast-title').textContent, e.querySelector('.toast-sub')?.textContent ?? '']));
const ledger = () => page.evaluate((k) => (JSON.parse(localStorage.getItem('qv_lnLedgers') || '{}')[k]) || null, NPUB);
const calls = (op) => page.evaluate((o) => window.__arkEngine.calls.filter((c) => c.op === o), op);
const backendCalls = async (path) => (await double.requests()).filter((r) => r.path === path).map((r) => JSON.parse(r.body || '{}'));
const heartbeatList = async () => (await (await fetch(`${double.base}/__state`)).json()).heartbeats.map((h) => [h.event, h.extra]);
// Heartbeats are sent in the background; this waits a moment for the one asked about.
async function heartbeats(event) {
  for (let i = 0; i < 40; i++) {
    const list = await heartbeatList();
    if (!event || list.some(([e]) => e === event)) return list;
    await new Promise((r) => setTimeout(r, 50));
  }
  return heartbeatList();
}
const backendDown = (path) => double.control({ override: { method: 'POST', path, status: 503, body: { detail: { message: 'down' } } } });

describe('loading the tab', () => {
  test('engine 1,000 spendable + 300 in round with a ledger of 10,000 reads 11,000 / 300', async () => {
    await open({ ledger: 10000, script: { balance: { spendableSats: 1000, pendingInRoundSats: 300, pendingExitSats: 4000 } } });
    assert.equal(await text('wallet-balance'), '11,000');
    assert.equal(await text('wallet-offchain'), '11,000');
    assert.equal(await text('wallet-onchain'), '300', 'a pending exit is not counted');
    assert.equal(await text('bark-network-chip'), 'Signet · test');
    assert.equal(await text('bark-status-text'), 'Connected · Signet · test · self-custodial, keys never leave this device');
    assert.ok(await page.$eval('#bark-status', (el) => el.classList.contains('good')));
    assert.match(await text('wallet-address'), /^tark1double/);
    assert.equal(await text('wallet-npub'), NPUB);
    await page.waitForFunction(() => window.__arkEngine.calls.some((c) => c.op === 'tryClaimAllLightningReceives'));
    assert.deepEqual(page.__errors, []);
  });

  test('every pending field but the exit is summed', async () => {
    await open({ script: { balance: { spendableSats: 5, pendingInRoundSats: 1, pendingBoardSats: 20, pendingLightningSendSats: 300, claimableLightningReceiveSats: 4000, pendingExitSats: 50000 } } });
    assert.equal(await text('wallet-onchain'), '4,321');
    assert.equal(await text('wallet-balance'), '5');
  });

  test('an engine failure shows the warn status with its message and keeps the ledger balance', async () => {
    await open({ ledger: 700, script: { fail: { newAddress: 'Ark server unreachable: connection refused' } } });
    assert.equal(await text('bark-status-text'), 'Bark offline — using on-device Lightning ledger. Ark server unreachable: connection refused');
    assert.ok(await page.$eval('#bark-status', (el) => el.classList.contains('warn')));
    assert.equal(await text('wallet-balance'), '700');
    assert.equal(await text('wallet-address'), `lnbc1-${NPUB.slice(0, 12)} (device wallet)`);
  });

  const noBridge = [
    { identity: true, address: `lnbc1-${NPUB.slice(0, 12)} (device wallet)`, npub: NPUB },
    { identity: false, address: 'Device wallet — tap Add money', npub: 'No identity — go to Profile tab' },
  ];
  for (const c of noBridge) {
    test(`no bridge, empty ledger, ${c.identity ? 'with' : 'without'} an identity`, async () => {
      await open({ script: null, identity: c.identity });
      assert.equal(await page.evaluate(() => window.Bark), undefined);
      assert.equal(await text('bark-status-text'), 'Device wallet ready · Bark SDK optional (Signet/mainnet sync when available)');
      assert.equal(await text('wallet-balance'), '0');
      assert.equal(await text('wallet-onchain'), '0');
      assert.equal(await text('wallet-address'), c.address);
      assert.equal(await text('wallet-npub'), c.npub);
      // The placeholder is never copied.
      await page.click('#wallet-address');
      assert.deepEqual(await toasts(), []);
    });
  }
});

describe('receive', () => {
  test('no amount, zero or a negative amount: "Amount required" and no invoice from any source', async () => {
    await open();
    await double.clearRequests();
    for (const value of ['', '0', '-5']) {
      await page.evaluate((v) => { openReceiveSheet(); document.getElementById('recv-amount').value = v; return generateInvoice(); }, value);
    }
    assert.deepEqual(await toasts(), Array(3).fill(['Amount required', 'Enter a sats amount']));
    assert.deepEqual(await calls('bolt11Invoice'), []);
    assert.deepEqual(await backendCalls('/api/lightning/invoice'), []);
    assert.equal(await page.isVisible('#recv-qr-area'), false);
  });

  async function receive(sats, desc = '') {
    await page.evaluate(([s, d]) => {
      openReceiveSheet();
      document.getElementById('recv-amount').value = s;
      document.getElementById('recv-desc').value = d;
      return generateInvoice();
    }, [String(sats), desc]);
    return text('recv-invoice-text');
  }

  test('the Ark wallet, then the backend, then the local receive text; the ledger is never credited', async () => {
    await open({ ledger: 50 });
    assert.equal(await receive(2000), 'lntbs20000n1double');
    assert.deepEqual((await calls('bolt11Invoice')).map((c) => c.args), [{ amountSats: 2000, description: 'Quenvik payment' }]);
    assert.equal(await page.isVisible('#recv-qr-area'), true);
    assert.deepEqual(await page.evaluate(() => [window._currentInvoice, window._pendingRecvSats]), ['lntbs20000n1double', 2000]);

    await page.evaluate(() => { window.__arkEngine.script.fail.bolt11Invoice = 'swap service unavailable'; });
    await double.clearRequests();
    const fromBackend = await receive(1500, 'coffee');
    assert.match(fromBackend, /^lnbc15000n1p/);
    assert.deepEqual(await backendCalls('/api/lightning/invoice'), [{ amountSats: 1500, npub: NPUB }]);

    await backendDown('/api/lightning/invoice');
    const before = Date.now();
    const local = await receive(700);
    const [, sats, npub, ms] = /^quenvik:receive:(\d+):(npub1\w+):(\d+)$/.exec(local) || [];
    assert.deepEqual([sats, npub], ['700', NPUB], local);
    assert.ok(Number(ms) >= before - 1000);
    assert.deepEqual((await toasts()).at(-1), ['Local invoice', 'Pay from another Lightning wallet, or use Add money for this device']);
    assert.equal((await ledger()).sats, 50);
    assert.equal(await page.evaluate(() => window._pendingRecvSats), 700);

    await page.click('text=Copy invoice');
    assert.deepEqual((await toasts()).at(-1), ['Copied', 'Invoice copied']);
  });

  test('without a bridge or an identity the backend is asked without an npub', async () => {
    await open({ script: null, identity: false });
    await double.clearRequests();
    await page.evaluate(() => { openReceiveSheet(); document.getElementById('recv-amount').value = '300'; return generateInvoice(); });
    assert.deepEqual(await backendCalls('/api/lightning/invoice'), [{ amountSats: 300 }]);
  });
});

describe('add money', () => {
  test('below 100 sats: "Minimum 100 sats." and nothing asked or credited', async () => {
    await open();
    await double.clearRequests();
    for (const value of ['99', '', 'abc']) {
      await page.fill('#ln-add-amount', value === 'abc' ? '' : value);
      await page.click('#ln-add-money-card >> text=Add money >> nth=-1');
      assert.equal(await text('ln-add-result'), 'Minimum 100 sats.');
    }
    assert.deepEqual(await calls('bolt11Invoice'), []);
    assert.deepEqual(await backendCalls('/api/lightning/invoice'), []);
  });

  test('a preset reads no field and shows the Ark invoice to pay', async () => {
    await open();
    await page.fill('#ln-add-amount', '5');
    await page.click('text=+1,000');
    await page.waitForFunction(() => document.getElementById('ln-add-result').textContent.startsWith('Scan'));
    assert.equal(await text('ln-add-result'), 'Scan to pay 1,000 sats');
    assert.equal(await tone('ln-add-result'), 'accent');
    assert.deepEqual((await calls('bolt11Invoice')).map((c) => c.args), [{ amountSats: 1000, description: 'Quenvik top-up' }]);
    assert.equal(await page.isVisible('#ln-add-qr'), true);
    assert.equal(await page.$eval('#recv-amount', (el) => el.value), '1000');
    assert.equal(await ledger(), null, 'an invoice credits nothing');
  });

  test('with no invoice from any source the ledger is credited, the tab reloads and a heartbeat goes out', async () => {
    await open({ script: { fail: { bolt11Invoice: 'no swap' } } });
    await backendDown('/api/lightning/invoice');
    await page.click('text=+10,000');
    await page.waitForFunction(() => document.getElementById('ln-add-result').textContent.startsWith('✓'));
    assert.equal(await text('ln-add-result'), '✓ 10,000 sats added to this device wallet');
    assert.equal(await tone('ln-add-result'), 'good');
    assert.equal((await ledger()).txs[0].memo, 'device credit');
    await page.waitForFunction(() => document.getElementById('wallet-balance').textContent === '10,000');
    assert.equal(await page.isVisible('#ln-add-qr'), false);
    assert.deepEqual((await heartbeats('topup')).filter(([e]) => e === 'topup'), [['topup', { sats: 10000 }]]);
  });
});

describe('send', () => {
  async function send(invoice = 'lnbc1000n1pdouble') {
    await page.evaluate(() => openWalletSendSheet());
    await page.fill('#send-invoice-input', `  ${invoice}  `);
    await watchHandlers(page, ['sendLightningPayment']);
    await page.click('text=Send Payment');
    await page.waitForFunction(() => document.getElementById('send-result').textContent !== 'Sending…');
  }
  // The heartbeats the double has once the send's handler has ended and a sentinel heartbeat
  // sent after it has arrived: one the send made would have reached the double before it.
  async function heartbeatsAfterSend() {
    await handlerFinished(page, 'sendLightningPayment');
    await callPagePart(page, 'heartbeatAccount', 'sentinel', {});
    const list = await heartbeatList();
    assert.deepEqual(list.at(-1), ['sentinel', {}]);
    return list.slice(0, -1);
  }
  const sheetOpen = () => page.$eval('#wallet-send-sheet-overlay', (el) => el.classList.contains('open'));

  test('an empty invoice is refused with a toast', async () => {
    await open();
    await page.evaluate(() => { openWalletSendSheet(); return sendLightningPayment(); });
    assert.deepEqual(await toasts(), [['Invoice required', '']]);
    assert.deepEqual(await calls('payLightningInvoice'), []);
  });

  test('the Ark wallet pays with no amount, closes the sheet and sends the heartbeat', async () => {
    await open();
    await send('lnbc1000n1pdoubleinvoicepaidbyark');
    assert.equal(await text('send-result'), '✓ Payment sent via Bark');
    assert.deepEqual((await calls('payLightningInvoice')).map((c) => c.args), [{ invoice: 'lnbc1000n1pdoubleinvoicepaidbyark', wait: true }]);
    assert.deepEqual((await toasts()).at(-1), ['Payment sent', 'Lightning payment complete']);
    await page.waitForFunction(() => !document.getElementById('wallet-send-sheet-overlay').classList.contains('open'), null, { timeout: 3000 });
    assert.deepEqual((await heartbeats('ln-send')).filter(([e]) => e === 'ln-send'), [['ln-send', { invoice: 'lnbc1000n1pdoubleinvoice' }]]);
  });

  test('an engine failure with an empty ledger shows the engine message and debits nothing', async () => {
    await open({ script: { fail: { payLightningInvoice: 'Invoice expired' } } });
    await send();
    assert.equal(await text('send-result'), 'Invoice expired');
    assert.equal(await tone('send-result'), 'bad');
    assert.deepEqual((await toasts()).at(-1), ['Send failed', 'Invoice expired']);
    assert.equal(await ledger(), null);
    assert.equal(await sheetOpen(), true);
  });

  test("an engine failure with a ledger debits nothing: the engine's refusal is the answer", async () => {
    await open({ ledger: 500, script: { fail: { payLightningInvoice: 'no route' } } });
    await send(invoiceFor(100));
    assert.equal(await text('send-result'), 'no route');
    assert.equal(await tone('send-result'), 'bad');
    assert.deepEqual((await toasts()).at(-1), ['Send failed', 'no route']);
    assert.equal((await ledger()).sats, 500);
    assert.equal(await sheetOpen(), true);
    assert.deepEqual((await heartbeatsAfterSend()).filter(([e]) => e.startsWith('ln-send')), []);
  });

  test('no bridge and an empty ledger: "Not enough sats in Lightning wallet", nothing recorded', async () => {
    await open({ script: null });
    await send(invoiceFor(100));
    assert.equal(await text('send-result'), 'Not enough sats in Lightning wallet');
    assert.equal(await tone('send-result'), 'bad');
    assert.deepEqual((await toasts()).at(-1), ['Send failed', 'Not enough sats in Lightning wallet']);
    assert.equal(await ledger(), null, 'no zero debit is written');
    assert.equal(await sheetOpen(), true);
    assert.deepEqual((await heartbeatsAfterSend()).filter(([e]) => e.startsWith('ln-send')), []);
  });

  test("no bridge: the invoice's own amount is recorded in the ledger, and the line says it was not sent over Lightning", async () => {
    await open({ script: null, ledger: 5000 });
    await backendDown('/api/lightning/invoice');
    await page.evaluate(() => { openReceiveSheet(); document.getElementById('recv-amount').value = '2000'; return generateInvoice(); });
    await page.evaluate(() => closeSheet('receive-sheet-overlay'));
    await send(invoiceFor(1234));
    assert.equal(await text('send-result'), '✓ 1,234 sats recorded in the device ledger — not sent over Lightning');
    assert.deepEqual((await toasts()).at(-1), ['Recorded in device ledger', '1,234 sats debited on this device; nothing was sent over Lightning']);
    const after = await ledger();
    assert.deepEqual([after.sats, after.txs[0].sats, after.txs[0].memo], [5000 - 1234, -1234, 'lightning send']);
    await page.waitForFunction(() => !document.getElementById('wallet-send-sheet-overlay').classList.contains('open'), null, { timeout: 3000 });
    await page.waitForFunction(() => document.getElementById('wallet-balance').textContent === '3,766');
    assert.deepEqual((await heartbeats('ln-send-local')).filter(([e]) => e === 'ln-send-local'), [['ln-send-local', { sats: 1234 }]]);
  });

  test('no bridge and a mistyped invoice: refused, nothing recorded', async () => {
    await open({ script: null, ledger: 5000 });
    await send('lnbc1000n1pdouble');
    assert.equal(await text('send-result'), 'This invoice is mistyped or incomplete (its checksum does not match).');
    assert.equal((await ledger()).sats, 5000);
  });
});

describe('identity card', () => {
  test('the npub copies, the nsec reveals in red and hides again on a second click', async () => {
    await open();
    await page.click('#wallet-npub');
    assert.deepEqual((await toasts()).at(-1), ['Copied', 'npub copied to clipboard']);
    await page.click('#wallet-nsec');
    assert.equal(await text('wallet-nsec'), NSEC);
    assert.equal(await page.$eval('#wallet-nsec', (el) => el.style.color), 'var(--bad)');
    assert.equal(await page.evaluate(() => state.nsecRevealed), true);
    await page.click('#wallet-nsec');
    assert.equal(await text('wallet-nsec'), '•••••••• (click to reveal)');
    assert.equal(await page.evaluate(() => state.nsecRevealed), false);
    await page.click('#wallet-address');
    assert.deepEqual((await toasts()).at(-1), ['Copied', 'Address copied']);
  });

  test('without an identity the npub copies nothing and the nsec stays hidden', async () => {
    await open({ identity: false });
    await page.click('#wallet-npub');
    await page.click('#wallet-nsec');
    assert.deepEqual(await toasts(), []);
    assert.equal(await text('wallet-nsec'), '•••••••• (click to reveal)');
  });
});
