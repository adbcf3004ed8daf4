// The wallet tab's and the developer tab's rules that need no browser: amounts, the
// pending sum, the ledger's record of a send, the strips' wording, the bridge wait and the
// nsec's ten seconds.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';
import { Clock } from './lib/identity-page.mjs';
import { createRequire } from 'node:module';

const bolt11 = createRequire(import.meta.url)('../doubles/phoenixd/bolt11.js');
const HASH = 'ab'.repeat(32);
const invoiceFor = (amountSat, more = {}) => bolt11.encode({ amountSat, paymentHash: HASH, description: 'coffee', ...more });

const SCRIPTS = [...SHELL_SCRIPTS, 'js/frame/qr.js', 'js/wallet/ledger.js', 'js/wallet/wallet.js', 'js/wallet/dev.js'];
const plain = (v) => JSON.parse(JSON.stringify(v));

async function walletPage({ clock = new Clock(), storage = {}, elements = [], bark } = {}) {
  const listeners = {};
  const page = await loadPage({
    storage,
    elements: ['wallet-nsec', 'wallet-npub', ...elements],
    scripts: SCRIPTS,
    window: {
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      addEventListener: (name, fn) => { (listeners[name] ||= []).push(fn); },
      removeEventListener: (name, fn) => { listeners[name] = (listeners[name] || []).filter((f) => f !== fn); },
    },
  });
  page.clock = clock;
  page.fire = (name) => (listeners[name] || []).slice().forEach((fn) => fn());
  page.toasts = [];
  page.ctx.toast = (title, sub, type) => page.toasts.push([title, sub, type]);
  if (bark) page.ctx.Bark = bark;
  return page;
}

describe('pure rules', async () => {
  const { ctx } = await walletPage();

  test('amount fields read as whole sats or nothing', () => {
    const cases = [['1000', 1000], [' 250 ', 250], ['12.7', 12], ['0', 0], ['-5', -5], ['', null], ['abc', null], [undefined, null], [42, 42], [NaN, null]];
    for (const [input, expected] of cases) assert.equal(ctx.walletWholeSats(input), expected, JSON.stringify(input));
  });

  test('pending sums in round, board, Lightning send and claimable receive, never the exit', () => {
    const cases = [
      [{ pendingInRoundSats: 300 }, 300],
      [{ pendingInRoundSats: 1, pendingBoardSats: 20, pendingLightningSendSats: 300, claimableLightningReceiveSats: 4000, pendingExitSats: 50000 }, 4321],
      [{ pendingExitSats: 9 }, 0],
      [{ pendingInRoundSats: 'x', pendingBoardSats: null }, 0],
      [null, 0],
    ];
    for (const [balance, expected] of cases) assert.equal(ctx.barkPendingSats(balance), expected, JSON.stringify(balance));
  });

  test('address placeholder and local receive text', () => {
    assert.equal(ctx.walletAddressPlaceholder('npub1abcdefghijklmnop'), 'lnbc1-npub1abcdefg (device wallet)');
    assert.equal(ctx.walletAddressPlaceholder(''), 'Device wallet — tap Add money');
    assert.equal(ctx.localReceiveText(2000, 'npub1x', 1700000000000), 'quenvik:receive:2000:npub1x:1700000000000');
    assert.equal(ctx.localReceiveText(5, '', 7), 'quenvik:receive:5:anon:7');
  });

  test("the ledger's record of a send with no Ark wallet", () => {
    const cases = [
      // text, balance → plan
      [invoiceFor(1234), 5000, { ok: true, sats: 1234 }],
      [invoiceFor(5000), 5000, { ok: true, sats: 5000 }],
      [invoiceFor(5001), 5000, { ok: false, message: 'Not enough sats in Lightning wallet' }],
      ['quenvik:receive:250:npub1x:1700000000000', 300, { ok: true, sats: 250 }],
      [invoiceFor(null), 5000, { ok: false, message: 'This invoice names no amount, so the device ledger cannot record it.' }],
      ['lnbc1000n1pdouble', 5000, { ok: false, message: 'This invoice is mistyped or incomplete (its checksum does not match).' }],
    ];
    for (const [text, balance, expected] of cases) {
      assert.deepEqual(plain(ctx.ledgerSendPlan(text, balance)), expected, `${text} of ${balance}`);
    }
    assert.equal(ctx.ledgerSendResultText(1234), '✓ 1,234 sats recorded in the device ledger — not sent over Lightning');
  });

  test('developer tab strips and the connection test line', () => {
    assert.deepEqual(plain(ctx.barkNetworkStripView(true, 'ark.example')),
      { tone: 'warn', icon: '₿', text: 'Mainnet — real bitcoin via ark.example. Back up your Bark seed first.' });
    assert.deepEqual(plain(ctx.barkNetworkStripView(false, 'ark.example')),
      { tone: 'info', icon: '🧪', text: 'Signet — get free test coins at faucet.mutinynet.com' });
    assert.deepEqual(plain(ctx.arkdStatusView(true, 'http://n:7070')), { tone: 'good', icon: '⚡', text: 'Connected to: http://n:7070' });
    assert.deepEqual(plain(ctx.arkdStatusView(false, 'http://n:7070')), { tone: 'info', icon: '🌐', text: 'Using arkade.computer (hosted)' });
    const answers = [[{ offline: true }, '✕ Node unreachable'], [{ offline: false }, '✓ Node responded'], [{}, '✓ Node responded'],
      [{ offline: 'yes' }, '✓ Node responded'], [null, '✓ Node responded'], [[], '✓ Node responded']];
    for (const [answer, line] of answers) assert.equal(ctx.arkdTestResultView(answer).text, line, JSON.stringify(answer));
  });
});

describe('waiting for the bridge', () => {
  test('answers at once when set, on "bark-ready", or with null at the time limit', async () => {
    const bark = { networkKey: () => 'signet' };
    assert.equal(await (await walletPage({ bark })).ctx.barkReady(10), bark);

    const late = await walletPage();
    const waiting = late.ctx.barkReady(2500);
    late.ctx.Bark = bark;
    late.fire('bark-ready');
    assert.equal(await waiting, bark);
    assert.equal(late.clock.timers.length, 0, 'the timer is cleared');

    const never = await walletPage();
    const timedOut = never.ctx.barkReady();
    never.clock.advance(7999);
    let settled = false;
    timedOut.then(() => { settled = true; });
    await Promise.resolve();
    assert.equal(settled, false);
    never.clock.advance(1);
    assert.equal(await timedOut, null);
  });

  test('the network switch without a bridge refuses after eight seconds and stores nothing', async () => {
    const page = await walletPage();
    const switching = page.ctx.toggleBarkNetwork();
    page.clock.advance(8000);
    await switching;
    assert.deepEqual(page.toasts, [['Bark unavailable', 'SDK not loaded', 'error']]);
    assert.equal(page.ctx.localStorage.getItem('qv_barkNetwork'), null);
  });
});

describe('nsec reveal', () => {
  const IDENTITY = JSON.stringify({ npub: 'npub1me', nsec: 'nsec1secret' });

  test('shows the nsec in red for ten seconds, then masks it again', async () => {
    const page = await walletPage({ storage: { qv_identity: IDENTITY } });
    const { ctx } = page;
    const node = ctx.document.getElementById('wallet-nsec');
    ctx.toggleWalletNsec();
    assert.equal(node.textContent, 'nsec1secret');
    assert.equal(node.style.color, 'var(--bad)');
    assert.equal(ctx.state.nsecRevealed, true);
    page.clock.advance(9999);
    assert.equal(node.textContent, 'nsec1secret');
    page.clock.advance(1);
    assert.equal(node.textContent, '•••••••• (click to reveal)');
    assert.equal(node.style.color, 'var(--muted)');
    assert.equal(ctx.state.nsecRevealed, false);
  });

  test('a second click hides at once and the earlier timer cannot hide a later reveal early', async () => {
    const page = await walletPage({ storage: { qv_identity: IDENTITY } });
    const { ctx } = page;
    const node = ctx.document.getElementById('wallet-nsec');
    ctx.toggleWalletNsec();
    page.clock.advance(6000);
    ctx.toggleWalletNsec();
    assert.equal(node.textContent, '•••••••• (click to reveal)');
    ctx.toggleWalletNsec();
    page.clock.advance(4000);
    assert.equal(node.textContent, 'nsec1secret', 'the first reveal\'s timer was cancelled');
    page.clock.advance(6000);
    assert.equal(node.textContent, '•••••••• (click to reveal)');
  });

  test('without an identity nothing is revealed', async () => {
    const page = await walletPage();
    page.ctx.toggleWalletNsec();
    assert.equal(page.ctx.state.nsecRevealed, false);
    assert.equal(page.clock.timers.length, 0);
  });
});

describe('sending from the wallet tab', () => {
  const SEND_ELEMENTS = ['send-invoice-input', 'send-result', 'wallet-send-sheet-overlay'];
  const ledgerOf = (page) => page.ctx.lnLedger().ledger;

  async function sendWith({ bark, ledger = 0, invoice, receiveAsked }) {
    const page = await walletPage({ elements: SEND_ELEMENTS, bark });
    if (ledger) page.ctx.lnAdd(ledger, 'start');
    if (receiveAsked) page.ctx.lightningState.pendingRecvSats = receiveAsked;
    page.el('send-invoice-input').value = invoice;
    const done = page.ctx.sendLightningPayment();
    // With no Ark wallet the send waits for the bridge's time limit first.
    for (let i = 0; i < 5; i++) { await new Promise((r) => setImmediate(r)); page.clock.advance(2000); }
    await done;
    return page;
  }

  test("an Ark wallet's refusal debits nothing and shows the refusal, whatever the ledger holds", async () => {
    const bark = { payInvoice: async () => { throw new Error('no route'); } };
    for (const ledger of [0, 5000]) {
      const page = await sendWith({ bark, ledger, invoice: invoiceFor(100), receiveAsked: 2000 });
      assert.equal(page.el('send-result').textContent, 'no route', `ledger ${ledger}`);
      assert.equal(page.el('send-result').getAttribute('data-tone'), 'bad');
      assert.deepEqual(page.toasts.at(-1), ['Send failed', 'no route', 'error']);
      assert.equal(ledgerOf(page).sats, ledger, 'nothing debited');
      assert.ok(!page.toasts.some(([title]) => title === 'Payment sent'));
    }
  });

  test("with no Ark wallet the ledger records the invoice's own amount and says nothing went over Lightning", async () => {
    const page = await sendWith({ ledger: 5000, invoice: invoiceFor(1234), receiveAsked: 2000 });
    assert.equal(ledgerOf(page).sats, 5000 - 1234);
    assert.equal(ledgerOf(page).txs[0].sats, -1234);
    const line = page.el('send-result').textContent;
    assert.match(line, /device ledger/);
    assert.match(line, /not sent over Lightning/);
    assert.ok(!page.toasts.some(([title]) => title === 'Payment sent'), 'no "Payment sent" for a ledger entry');
  });

  test('with no Ark wallet an invoice the ledger cannot record is refused and nothing is debited', async () => {
    const good = invoiceFor(300);
    const mistyped = good.slice(0, 40) + (good[40] === 'q' ? 'p' : 'q') + good.slice(41);
    const cases = [
      [mistyped, /mistyped/],
      ['hello', /not a Lightning invoice/],
      [invoiceFor(null), /names no amount/],
      [invoiceFor(9000), /Not enough sats/],
    ];
    for (const [invoice, message] of cases) {
      const page = await sendWith({ ledger: 5000, invoice, receiveAsked: 100 });
      assert.match(page.el('send-result').textContent, message, invoice);
      assert.equal(page.el('send-result').getAttribute('data-tone'), 'bad');
      assert.equal(ledgerOf(page).sats, 5000, `nothing debited for ${invoice}`);
    }
  });
});
