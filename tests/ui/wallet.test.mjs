// The wallet tab's and the developer tab's rules that need no browser: amounts, the
// pending sum, the ledger's share of a send, the strips' wording, the bridge wait and the
// nsec's ten seconds.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';
import { Clock } from './lib/identity-page.mjs';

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

  test("the ledger's share of a send", () => {
    const cases = [
      // requested, balance → plan
      [undefined, 10000, { ok: true, asked: 100, debit: 100, short: false }],
      [2000, 500, { ok: true, asked: 2000, debit: 500, short: true }],
      [2000, 2000, { ok: true, asked: 2000, debit: 2000, short: false }],
      [undefined, 40, { ok: true, asked: 100, debit: 40, short: true }],
      [undefined, 0, { ok: false, asked: 100, debit: 0 }],
      [300, 0, { ok: false, asked: 300, debit: 0 }],
      [0, 500, { ok: true, asked: 100, debit: 100, short: false }],
    ];
    for (const [requested, balance, expected] of cases) {
      assert.deepEqual(plain(ctx.ledgerSendPlan(requested, balance)), expected, `${requested} of ${balance}`);
    }
    assert.equal(ctx.ledgerSendResultText({ ok: true, asked: 100, debit: 100, short: false }), '✓ Paid from device wallet');
    assert.equal(ctx.ledgerSendResultText({ ok: true, asked: 2000, debit: 500, short: true }),
      '✓ Paid 500 of 2,000 sats from device wallet (balance too low for the rest)');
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
