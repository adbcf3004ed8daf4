// Browser-mode end-to-end tests of the node wallet panel and the device ledger against the
// backend double: the demo flows a visitor of the website goes through.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openWithStorage, shownToasts, useBrowserSession } from './lib/harness.mjs';

const NPUB = 'npub1' + 'q'.repeat(58);
const NOTE = 'Website is demo. phoenixd runs on your Mac in the Quenvik desktop app.';

let double;
let browser;
let page;
let app;

useBrowserSession((s) => ({ double, browser, page, app } = s));


const text = (sel) => page.$eval(sel, (el) => el.textContent);
const isOpen = () => page.evaluate(() => document.getElementById('qv-wallet-overlay').classList.contains('open'));
// Every toast the page showed, also those already gone.
const toasts = () => shownToasts(page);
const tone = (sel) => page.$eval(sel, (el) => el.getAttribute('data-tone'));
const ledger = (key = NPUB) => page.evaluate((k) => (JSON.parse(localStorage.getItem('qv_lnLedgers') || '{}')[k]) || null, key);
const activity = () => page.$$eval('#qvw-activity .qvw-tx', (rows) => rows.map((r) => [r.querySelector('.qvw-tx-memo').textContent, r.querySelector('.qvw-tx-amount').textContent]));

// Every page starts with this device identity, as the first start leaves it, so the
// ledger in use is the identity's own.
const IDENTITY = { qv_identity: JSON.stringify({ npub: NPUB, nsec: 'nsec1test' }), qv_hasLaunched: 'true' };
const openAs = (url, storage) => openWithStorage(page, url, { ...IDENTITY, ...storage });

async function openPanel(storage = {}) {
  await openAs(app, storage);
  await page.click('#titlebar-ln');
  await page.waitForFunction((note) => document.getElementById('qvw-status').textContent === note, NOTE);
}

describe('opening and closing', () => {
  test('the title-bar button opens the panel in demo mode with the backend note', async () => {
    await openPanel();
    assert.equal(await isOpen(), true);
    assert.equal(await text('#qvw-mode-chip'), 'Demo');
    assert.equal(await page.$eval('#qvw-mode-chip', (el) => el.className), 'chip chip-yellow');
    assert.equal(await text('#qvw-balance'), '0');
    assert.equal(await page.isVisible('#qvw-test-sats'), true);
    assert.equal(await text('#qvw-activity'), 'No payments yet');
    assert.equal(await page.isVisible('#qvw-lnaddress'), false);
    assert.deepEqual((await double.requests()).filter((r) => r.path === '/api/phoenixd').map((r) => r.method), ['GET']);
    assert.deepEqual(page.__errors || [], []);
  });

  test('a failing backend leaves the panel usable with the download hint', async () => {
    await double.control({ override: { method: 'GET', path: '/api/phoenixd', status: 503, body: { error: 'down' } } });
    await openAs(app, {});
    await page.evaluate(() => openQvWallet());
    await page.waitForFunction(() => document.getElementById('qvw-status').textContent.startsWith('Website is demo. Download'));
    assert.equal(await text('#qvw-status'), 'Website is demo. Download qV Desktop to run your own phoenixd.');
    assert.equal(await text('#qvw-mode-chip'), 'Demo');
  });

  test('every entry point opens it and every close control closes it', async () => {
    await openAs(app, {});
    const closers = [
      ['close button', () => page.click('.qvw-close')],
      ['Escape', () => page.keyboard.press('Escape')],
      ['overlay click', () => page.mouse.click(8, 300)],
    ];
    const openers = [
      ['title-bar logo', () => page.click('.brand-btn')],
      ['title-bar wallet button', () => page.click('#titlebar-ln')],
      ['wallet hero card', () => page.click('#qvw-tab-hero .qvw-hero-title')],
    ];
    for (const [[openName, open], [closeName, close]] of openers.map((o, i) => [o, closers[i]])) {
      await open();
      await page.waitForSelector('#qv-wallet-overlay.open .qvw-dialog');
      await page.waitForFunction(() => getComputedStyle(document.getElementById('qv-wallet-overlay')).opacity === '1');
      await close();
      assert.equal(await isOpen(), false, `${openName} then ${closeName}`);
    }
    // A click inside the dialog does not close it.
    await page.click('#titlebar-ln');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('qv-wallet-overlay')).opacity === '1');
    await page.click('.qvw-balance-block .stat-label');
    assert.equal(await isOpen(), true);
    await page.click('.qvw-close');

    // The sidebar's Lightning button lands on the wallet tab with the panel open.
    await page.evaluate(() => switchTab('profile'));
    await page.click('.nav-lightning');
    assert.equal(await isOpen(), true);
    assert.equal(await page.evaluate(() => document.querySelector('.tab-content.active').id), 'tab-wallet');
  });
});

describe('demo receive and send', () => {
  test('an invoice credits the ledger at once, draws its QR code and shows in the activity', async () => {
    await openPanel();
    await page.fill('#qvw-recv-amount', '12.7');
    await page.click('#qv-wallet-overlay >> text=Invoice');
    await page.waitForFunction(() => document.getElementById('qvw-recv-result').textContent.startsWith('Invoice for'));
    assert.equal(await text('#qvw-recv-result'), 'Invoice for 12 sats');
    assert.equal(await tone('#qvw-recv-result'), 'accent');

    const invoice = await page.evaluate(() => window._currentInvoice);
    assert.match(invoice, new RegExp(`^quenvik:receive:12:${NPUB}:\\d{13}$`));
    assert.equal(await page.evaluate(() => window._pendingRecvSats), 12);
    assert.equal(await page.isVisible('#qvw-recv-qr canvas'), true);
    assert.equal((await ledger()).sats, 12);
    await page.waitForFunction(() => document.getElementById('qvw-balance').textContent === '12');
    assert.equal(await text('#titlebar-credits'), '12 sats');
    assert.deepEqual(await activity(), [['qv-wallet receive (demo)', '+12 sats']]);
    assert.match(await page.$eval('#qvw-activity .qvw-tx-time', (el) => el.textContent), /\d/);
  });

  test('the invoice carries the identity npub when there is one', async () => {
    await openPanel({ qv_identity: JSON.stringify({ npub: NPUB, nsec: 'nsec1test' }) });
    await page.fill('#qvw-recv-amount', '1500');
    await page.click('#qv-wallet-overlay >> text=Invoice');
    await page.waitForFunction(() => document.getElementById('qvw-recv-result').textContent === 'Invoice for 1,500 sats');
    assert.match(await page.evaluate(() => window._currentInvoice), new RegExp(`^quenvik:receive:1500:${NPUB}:\\d+$`));
    assert.equal((await ledger(NPUB)).sats, 1500);
    assert.equal(await ledger('anon'), null);
  });

  test('amounts below one sat are refused and nothing is credited', async () => {
    await openPanel();
    for (const value of ['', '0', '0.4', '-5']) {
      await page.fill('#qvw-recv-amount', value);
      await page.click('#qv-wallet-overlay >> text=Invoice');
      assert.equal(await text('#qvw-recv-result'), 'Enter a sats amount.', `amount "${value}"`);
    }
    assert.equal(await ledger(), null);
    assert.equal(await page.isVisible('#qvw-recv-qr'), false);
  });

  test('a demo send debits the last requested amount and says so', async () => {
    await openPanel();
    await page.click('#qvw-test-sats');
    await page.waitForFunction(() => document.getElementById('qvw-balance').textContent === '10,000');
    await page.fill('#qvw-recv-amount', '300');
    await page.click('#qv-wallet-overlay >> text=Invoice');
    await page.waitForFunction(() => document.getElementById('qvw-balance').textContent === '10,300');

    await page.click('.qvw-actions >> text=Send');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'qvw-send-invoice');
    await page.click('#qv-wallet-overlay >> text=Pay');
    assert.equal(await text('#qvw-send-result'), 'Paste an invoice first.');

    await page.fill('#qvw-send-invoice', '  lnbc3u1p43lv4kpp5xvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvessp5ra6pehkp2uv2a39nxhxw0rcdqnejlgw5d7y5fmsp8rn4zyp0yl9sdq8v3jk6mcxqypcgqh3zxqpgtcm90975egqp7jtvzm9cg6au2mepv8wvssm3m63uc35rlp8ndm9mh74fu2k53luda9qsj46t6ys3m7nza5p6xw6t9v9c9sycqknh9k7  ');
    await page.click('#qv-wallet-overlay >> text=Pay');
    await page.waitForFunction(() => document.getElementById('qvw-balance').textContent === '10,000');
    assert.equal(await text('#qvw-send-result'), '✓ Paid from device demo ledger');
    assert.equal(await tone('#qvw-send-result'), 'good');
    assert.deepEqual((await toasts()).at(-1), ['Demo send', 'Website is demo. Live sends run in the Desktop app.']);
    assert.deepEqual(await activity(), [
      ['qv-wallet send', '-300 sats'],
      ['qv-wallet receive (demo)', '+300 sats'],
      ['test sats', '+10,000 sats'],
    ]);
    assert.equal(await text('#titlebar-credits'), '10,000 sats');
  });

  test('with nothing requested a send takes 100 sats; less pays what is there; an empty ledger fails', async () => {
    const cases = [
      { start: 1000, line: '✓ Paid from device demo ledger', expectBalance: '900', expectRow: ['qv-wallet send', '-100 sats'] },
      { start: 40, line: '✓ Paid 40 of 100 sats from device demo ledger (all it held)', expectBalance: '0', expectRow: ['qv-wallet send', '-40 sats'] },
      { start: 0, line: 'Not enough sats in Lightning wallet', expectBalance: '0', expectRow: undefined },
    ];
    for (const c of cases) {
      const storage = c.start ? { qv_lnLedgers: JSON.stringify({ [NPUB]: { sats: c.start, pending: 0, txs: [] } }) } : {};
      await openPanel(storage);
      await page.fill('#qvw-send-invoice', 'lnbc1p43lv4kpp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygssp527yrl9mvfz8jmf8u4sjl9x4yp09gyzkr4eedrca07s0yk63rxfjqdq8v3jk6mcxqypcgqhrgvzwgtgwpmrahj3dslqzzra03mfm4fqpr7vc48ewaqakppmmjfty2azchy8m2zq7nxtvsl4n3upsk2kr9d3spwxuquzqerufp0drgq2zgtgf');
      await page.click('#qv-wallet-overlay >> text=Pay');
      await page.waitForFunction(() => !['', 'Sending…'].includes(document.getElementById('qvw-send-result').textContent));
      assert.equal(await text('#qvw-send-result'), c.line, `start ${c.start}`);
      if (c.expectRow) await page.waitForFunction(() => document.querySelector('#qvw-activity .qvw-tx-memo')?.textContent === 'qv-wallet send');
      assert.equal(await text('#qvw-balance'), c.expectBalance, `start ${c.start}`);
      assert.deepEqual((await activity())[0], c.expectRow, `start ${c.start}`);
    }
  });

  test('the activity list shows the newest twelve entries', async () => {
    const txs = Array.from({ length: 20 }, (_, i) => ({ t: 1_700_000_000_000 + i, sats: i % 2 ? -(i + 1) : i + 1, memo: i === 19 ? '' : `entry ${i}`, dir: i % 2 ? 'out' : 'in' })).reverse();
    txs.push({ sats: 5, memo: 'no time', dir: 'in' });
    await openPanel({ qv_lnLedgers: JSON.stringify({ [NPUB]: { sats: 1234567, pending: 0, txs } }) });
    const rows = await activity();
    assert.equal(rows.length, 12);
    assert.deepEqual(rows[0], ['sent', '-20 sats'], 'an entry without memo is named by its sign');
    assert.deepEqual(rows[1], ['entry 18', '+19 sats']);
    assert.equal(await text('#qvw-balance'), '1,234,567');
    const colours = await page.$$eval('#qvw-activity .qvw-tx-amount', (els) => els.slice(0, 2).map((e) => getComputedStyle(e).color));
    assert.notEqual(colours[0], colours[1], 'debits and credits are coloured apart');
  });
});

describe('test sats and QR codes', () => {
  test('test sats credit 10,000 sats to the current identity', async () => {
    await openPanel();
    await page.click('#qvw-test-sats');
    await page.waitForFunction(() => document.getElementById('qvw-balance').textContent === '10,000');
    assert.deepEqual(await activity(), [['test sats', '+10,000 sats']]);
    assert.deepEqual((await toasts()).at(-1), ['Test sats', '']);
    assert.equal(await text('#titlebar-credits'), '10,000 sats');
  });

  test('a QR code is drawn 180 px square in the fixed colours, with a text fallback', async () => {
    await openAs(app, {});
    const drawn = await page.evaluate(() => {
      const box = document.createElement('div');
      box.style.display = 'none';
      document.body.appendChild(box);
      renderQr(box, 'lnbc10n1pexample');
      const canvas = box.querySelector('canvas');
      const px = (x, y) => Array.from(canvas.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3));
      // The finder pattern fills the top-left corner; the module at row 7, column 7 is
      // the light separator around it.
      const qr = window.qrcode(0, 'M'); qr.addData('lnbc10n1pexample'); qr.make();
      const size = 180 / qr.getModuleCount();
      return { shown: box.style.display !== 'none', w: canvas.width, h: canvas.height, dark: px(1, 1), light: px(Math.floor(size * 7.5), Math.floor(size * 7.5)) };
    });
    assert.equal(drawn.shown, true);
    assert.deepEqual([drawn.w, drawn.h], [180, 180]);
    assert.deepEqual(drawn.dark, [0x12, 0x08, 0x0b]);
    assert.deepEqual(drawn.light, [255, 255, 255]);

    const fallbacks = await page.evaluate(() => {
      const box = document.createElement('div');
      document.body.appendChild(box);
      renderQr(box, 'x'.repeat(5000));
      const tooLong = [box.querySelector('canvas') === null, box.querySelector('pre')?.textContent.length];
      const saved = window.qrcode;
      window.qrcode = undefined;
      renderQr(box, '<b>not html</b>');
      window.qrcode = saved;
      const pre = box.querySelector('pre');
      return { tooLong, text: pre.textContent, bold: box.querySelector('b') !== null, font: getComputedStyle(pre).fontSize, count: box.children.length };
    });
    assert.deepEqual(fallbacks.tooLong, [true, 5000]);
    assert.equal(fallbacks.text, '<b>not html</b>');
    assert.equal(fallbacks.bold, false);
    assert.equal(fallbacks.font, '11px');
    assert.equal(fallbacks.count, 1, 'the element is emptied first');
  });
});

describe('standalone window and pop-out', () => {
  test('pop out opens the panel alone in its own window, without embed and without a close control', async () => {
    await openAs(app + '?embed=1&x=2', {});
    const [popup] = await Promise.all([
      browser.context.waitForEvent('page'),
      page.click('#qvw-tab-hero .qvw-hero-pop'),
    ]);
    assert.equal(await isOpen(), false, 'the hero pop-out button does not open the panel here');
    await popup.waitForSelector('#qv-wallet-overlay.open');
    const url = new URL(popup.url());
    assert.equal(url.searchParams.get('qvwallet'), '1');
    assert.equal(url.searchParams.has('embed'), false);
    assert.equal(url.searchParams.get('x'), '2');
    assert.equal(await popup.evaluate(() => window.name), 'qvWallet');
    assert.equal(await popup.isVisible('.qvw-close'), false);
    assert.equal(await popup.isVisible('.tab-area'), false);
    await popup.keyboard.press('Escape');
    await popup.evaluate(() => closeQvWallet());
    assert.equal(await popup.evaluate(() => document.getElementById('qv-wallet-overlay').classList.contains('open')), true);
    await popup.close();
  });
});

describe('desktop-mode panel logic with a scripted bridge', () => {
  // The real program is exercised in the desktop suite; here the bridge answers are
  // scripted to reach the answers a live node rarely gives.
  async function openScripted(script) {
    await page.addInitScript((answers) => {
      window.__calls = [];
      window.qvHost = {
        invoke: (cmd, args) => {
          window.__calls.push([cmd, args]);
          const key = cmd === 'phoenixd_request' ? `${args.method} ${args.path}` : cmd;
          // A list of answers is used up in order, one per call.
          const a = Array.isArray(answers[key]) ? answers[key].shift() : answers[key];
          if (!a) return Promise.reject(`no answer for ${key}`);
          const settle = () => (a.reject !== undefined ? Promise.reject(a.reject) : Promise.resolve(a.value));
          return a.delayMs ? new Promise((r) => setTimeout(r, a.delayMs)).then(settle) : settle();
        },
        listen: async () => () => {},
        currentWindow: () => ({ label: 'main', setTitle() {}, startDragging: async () => {} }),
      };
    }, script);
    await openAs(app, { qv_lnLedgers: JSON.stringify({ [NPUB]: { sats: 777, pending: 0, txs: [] } }) });
    await page.evaluate(() => { openQvWallet(); return refreshQvWallet(); });
  }
  const live = { value: { running: true, mode: 'live', message: '', version: null, http: 'http://127.0.0.1:9740' } };

  test('refresh reads status, balance and address, and falls back quietly', async () => {
    const cases = [
      { name: 'all answers', script: { phoenixd_status: live, 'GET /getbalance': { value: { balanceSat: 4321, feeCreditSat: 0 } }, 'GET /getlnaddress': { value: { raw: '₿alice@example.com' } } },
        chip: 'Live · phoenixd', status: 'phoenixd is running on this computer. This wallet is yours.', balance: '4,321', address: '₿alice@example.com', testSats: false },
      { name: 'balance fails, address object', script: { phoenixd_status: live, 'GET /getbalance': { reject: 'phoenixd 500 Internal Server Error' }, 'GET /getlnaddress': { value: { lnAddress: 'bob@example.com' } } },
        chip: 'Live · phoenixd', balance: '777', address: 'bob@example.com', testSats: false },
      { name: 'no channel yet', script: { phoenixd_status: live, 'GET /getbalance': { value: { balanceSat: 0 } }, 'GET /getlnaddress': { value: { raw: 'must have one channel' } } },
        chip: 'Live · phoenixd', balance: '0', address: '', testSats: false },
      { name: 'node missing', script: { phoenixd_status: { value: { running: false, mode: 'starting', message: 'phoenixd binary not found in the app bundle. Rebuild 0.2.5 with scripts/fetch-phoenixd.sh.', version: null, http: 'http://127.0.0.1:9740' } } },
        chip: 'Demo', status: 'phoenixd is not installed. Install the phoenixd program next to quenvik or on your PATH, then press Refresh.', balance: '777', address: '', testSats: true },
      { name: 'status command fails', script: { phoenixd_status: { reject: 'unknown command phoenixd_status' } },
        chip: 'Demo', status: 'phoenixd is starting', balance: '777', address: '', testSats: true },
    ];
    for (const c of cases) {
      const context = page;
      page = await browser.newPage();
      try {
        await openScripted(c.script);
        const seen = await page.evaluate(() => ({
          chip: document.getElementById('qvw-mode-chip').textContent,
          status: document.getElementById('qvw-status').textContent,
          balance: document.getElementById('qvw-balance').textContent,
          address: document.getElementById('qvw-lnaddress').textContent,
          testSats: getComputedStyle(document.getElementById('qvw-test-sats')).display !== 'none',
          live: window._qvwLive,
        }));
        assert.equal(seen.chip, c.chip, c.name);
        if (c.status) assert.equal(seen.status, c.status, c.name);
        assert.equal(seen.balance, c.balance, c.name);
        assert.equal(seen.address, c.address, c.name);
        assert.equal(seen.testSats, c.testSats, c.name);
        assert.equal(seen.live, c.chip !== 'Demo', c.name);
      } finally {
        await page.close();
        page = context;
      }
    }
  });

  test('an older refresh that answers last does not overwrite a newer one', async () => {
    const original = page;
    page = await browser.newPage();
    try {
      const notFound = { value: { running: false, mode: 'starting', message: 'phoenixd binary not found in the app bundle. Rebuild 0.2.5 with scripts/fetch-phoenixd.sh.', version: null, http: 'http://127.0.0.1:9740' } };
      await openScripted({
        // The opening refresh and the one openScripted runs answer at once; then a slow
        // "not found" followed by a quick "live".
        phoenixd_status: [notFound, notFound, { ...notFound, delayMs: 600 }, live],
        'GET /getbalance': { value: { balanceSat: 2024 } },
        'GET /getlnaddress': { value: { raw: 'carol@example.com' } },
      });
      await page.evaluate(() => Promise.all([refreshQvWallet(), refreshQvWallet()]));
      assert.equal(await text('#qvw-mode-chip'), 'Live · phoenixd');
      assert.equal(await text('#qvw-balance'), '2,024');
      assert.equal(await text('#qvw-lnaddress'), 'carol@example.com');
    } finally {
      await page.close();
      page = original;
    }
  });

  test('a payment the node refuses is shown as failed, not as sent', async () => {
    const reason = 'not enough funds in wallet to afford payment';
    const original = page;
    page = await browser.newPage();
    try {
      const decoded = { chain: 'mainnet', amount: 1000000, paymentHash: 'ab'.repeat(32), description: '', timestampSeconds: Math.floor(Date.now() / 1000), expirySeconds: 3600 };
      await openScripted({
        phoenixd_status: live, 'GET /getbalance': { value: { balanceSat: 5 } }, 'GET /getinfo': { value: { chain: 'mainnet', channels: [] } },
        'POST /decodeinvoice': { value: decoded }, 'POST /payinvoice': { value: { paymentHash: 'ab'.repeat(32), reason } },
      });
      await page.fill('#qvw-send-invoice', 'lnbc10u1p43lv4kpp5lllllllllllllllllllllllllllllllllllllllllllllllllllssp5xcdgz3xt8s9vm5jv92h9ec3j3yyrmnl58nxp8wg5km5e4jstyaqqdq8veskjmqxqypcgq0hnduxdayuzs8r705wlk6qhraw060gm8m5zn7gpg53ju2fzxq0ncft3z7pukn0qewk2w35jlgekck6vls4dp26umu3swg30y8pal0ycqwne52t');
      await page.click('#qv-wallet-overlay button[data-click="qvwSend"]');
      await page.waitForSelector('#qvw-confirm', { state: 'visible' });
      assert.equal(await text('#qvw-confirm-amount-text'), '1,000 sats');
      assert.deepEqual(await page.evaluate(() => window.__calls.filter(([, a]) => a && a.path === '/payinvoice')), [], 'nothing paid before the confirmation');
      await page.click('#qv-wallet-overlay button[data-click="qvwConfirmPay"]');
      await page.waitForFunction(() => !['', 'Sending…'].includes(document.getElementById('qvw-send-result').textContent));
      assert.equal(await text('#qvw-send-result'), reason);
      assert.equal(await tone('#qvw-send-result'), 'bad');
      assert.deepEqual(await toasts(), []);
      const calls = await page.evaluate(() => window.__calls.filter(([cmd, a]) => a && a.path === '/payinvoice'));
      assert.deepEqual(calls, [['phoenixd_request', { method: 'POST', path: '/payinvoice', form: { invoice: 'lnbc10u1p43lv4kpp5lllllllllllllllllllllllllllllllllllllllllllllllllllssp5xcdgz3xt8s9vm5jv92h9ec3j3yyrmnl58nxp8wg5km5e4jstyaqqdq8veskjmqxqypcgq0hnduxdayuzs8r705wlk6qhraw060gm8m5zn7gpg53ju2fzxq0ncft3z7pukn0qewk2w35jlgekck6vls4dp26umu3swg30y8pal0ycqwne52t' } }]]);
      // Test sats stay refused while live.
      await page.evaluate(() => claimTestSats());
      assert.deepEqual((await toasts()).at(-1), ['Live phoenixd', 'Test sats are off. Pay a real Lightning invoice to fund this wallet.']);
      assert.equal((await ledger()).sats, 777);
    } finally {
      await page.close();
      page = original;
    }
  });
});
