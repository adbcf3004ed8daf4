// The device ledger: arithmetic, the 50-entry history, per-identity storage and what it
// does with damaged storage and bad amounts.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';

const SCRIPTS = [...SHELL_SCRIPTS, 'js/wallet/ledger.js', 'js/wallet/qvwallet.js'];
const READOUTS = ['inference-wallet', 'titlebar-credits', 'ln-add-result'];
const NPUB = 'npub1' + 'q'.repeat(58);

// Values made inside the page's context have that context's prototypes; compare as JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));

async function ledgerPage(storage = {}) {
  const page = await loadPage({ storage, elements: READOUTS, scripts: SCRIPTS });
  page.stored = () => {
    const raw = page.ctx.localStorage.getItem('qv_lnLedgers');
    return raw === null ? null : JSON.parse(raw);
  };
  return page;
}

describe('credits and debits', () => {
  test('lnAdd and lnSpend change the balance, record entries newest first and save the map', async () => {
    const page = await ledgerPage();
    const { ctx } = page;
    const before = Date.now();
    ctx.lnAdd(10000, 'test sats');
    ctx.lnAdd(250);
    const ledger = ctx.lnSpend(1200, 'qv-wallet send');
    ctx.lnSpend('50');
    const after = Date.now();

    assert.equal(ctx.lnBalance(), 10000 + 250 - 1200 - 50);
    assert.equal(ledger.sats, 9050, 'lnSpend returns the changed ledger');
    const saved = page.stored();
    assert.deepEqual(Object.keys(saved), ['anon']);
    assert.equal(saved.anon.sats, 9000);
    assert.equal(saved.anon.pending, 0);
    assert.deepEqual(saved.anon.txs.map(({ sats, memo, dir }) => [sats, memo, dir]), [
      [-50, 'spend', 'out'],
      [-1200, 'qv-wallet send', 'out'],
      [250, 'credit', 'in'],
      [10000, 'test sats', 'in'],
    ]);
    for (const tx of saved.anon.txs) assert.ok(tx.t >= before && tx.t <= after, `time ${tx.t}`);
  });

  test('every change refreshes the chat and title-bar read-outs with digit grouping', async () => {
    const page = await ledgerPage();
    page.ctx.lnAdd(12345);
    assert.equal(page.el('inference-wallet').textContent, 'Wallet: 12,345 sats');
    assert.equal(page.el('titlebar-credits').textContent, '12,345 sats');
    page.ctx.lnSpend(12000);
    assert.equal(page.el('inference-wallet').textContent, 'Wallet: 345 sats');
    assert.equal(page.el('titlebar-credits').textContent, '345 sats');
  });

  test('spending more than the balance fails and changes nothing', async () => {
    const page = await ledgerPage();
    page.ctx.lnAdd(100, 'seed');
    const snapshot = page.ctx.localStorage.getItem('qv_lnLedgers');
    assert.throws(() => page.ctx.lnSpend(101, 'too much'), { message: 'Not enough sats in Lightning wallet' });
    assert.equal(page.ctx.localStorage.getItem('qv_lnLedgers'), snapshot);
    assert.equal(page.ctx.lnBalance(), 100);

    page.ctx.lnSpend(100);
    assert.equal(page.ctx.lnBalance(), 0, 'the whole balance can be spent');
  });

  test('a zero debit from an empty ledger is recorded as 0, not -0', async () => {
    const page = await ledgerPage();
    page.ctx.lnSpend(0, 'qv-wallet send');
    const [tx] = page.ctx.lnLedger().ledger.txs;
    assert.ok(Object.is(tx.sats, 0), `got ${Object.is(tx.sats, -0) ? '-0' : tx.sats}`);
    assert.equal(page.ctx.lnBalance(), 0);
  });

  test('amounts that are not whole non-negative sats are refused before anything is written', async () => {
    const page = await ledgerPage();
    page.ctx.lnAdd(500);
    const snapshot = page.ctx.localStorage.getItem('qv_lnLedgers');
    for (const bad of [-1, 1.5, NaN, Infinity, 'abc', '', null, undefined, {}, 2 ** 53]) {
      assert.throws(() => page.ctx.lnAdd(bad), { message: 'Amount must be a whole number of sats' }, `lnAdd(${String(bad)})`);
      assert.throws(() => page.ctx.lnSpend(bad), { message: 'Amount must be a whole number of sats' }, `lnSpend(${String(bad)})`);
    }
    assert.equal(page.ctx.localStorage.getItem('qv_lnLedgers'), snapshot);
  });
});

describe('history and storage', () => {
  test('a 51st entry drops the oldest and keeps the newest first', async () => {
    const page = await ledgerPage();
    for (let i = 1; i <= 50; i++) page.ctx.lnAdd(i, `n${i}`);
    assert.equal(page.stored().anon.txs.length, 50);
    page.ctx.lnAdd(51, 'n51');
    const txs = page.stored().anon.txs;
    assert.equal(txs.length, 50);
    assert.equal(txs[0].memo, 'n51');
    assert.equal(txs[49].memo, 'n2', 'n1 was dropped');
    assert.equal(page.ctx.lnBalance(), (51 * 52) / 2, 'dropping history does not change the balance');
  });

  test('each identity has its own ledger and the anon ledger stays where it is', async () => {
    const page = await ledgerPage();
    page.ctx.lnAdd(700, 'before identity');
    page.run(`state.identity = { npub: '${NPUB}', nsec: 'nsec1x' }`);
    assert.equal(page.ctx.lnBalance(), 0, 'a new identity starts empty');
    assert.equal(page.ctx.lnLedger().key, NPUB);
    page.ctx.lnAdd(30);
    const saved = page.stored();
    assert.equal(saved.anon.sats, 700);
    assert.equal(saved[NPUB].sats, 30);
    page.run('state.identity = null');
    assert.equal(page.ctx.lnBalance(), 700);
  });

  test('reading a ledger that does not exist gives an empty one and writes nothing', async () => {
    const page = await ledgerPage();
    const { key, ledger, all } = plain(page.ctx.lnLedger());
    assert.deepEqual({ key, ledger, all }, { key: 'anon', ledger: { sats: 0, pending: 0, txs: [] }, all: {} });
    page.ctx.lnBalance();
    page.ctx.updateInferenceWalletChip();
    assert.equal(page.stored(), null);
  });

  test('damaged storage reads as empty, and the next change keeps the readable ledgers', async () => {
    const other = { sats: 42, pending: 0, txs: [{ t: 1, sats: 42, memo: 'kept', dir: 'in' }] };
    const cases = [
      ['not JSON', '{oops', 0, false],
      ['an array', '[1,2,3]', 0, false],
      ['a string', '"ledgers"', 0, false],
      ['a bad balance', JSON.stringify({ anon: { sats: 'lots', txs: 'none' }, [NPUB]: other }), 0, true],
      ['a negative balance', JSON.stringify({ anon: { sats: -5, pending: 0, txs: [null, 3] }, [NPUB]: other }), 0, true],
      ['a good ledger', JSON.stringify({ anon: { sats: 9, pending: 0, txs: [] }, [NPUB]: other }), 9, true],
    ];
    for (const [name, raw, balance, keepsOther] of cases) {
      const page = await ledgerPage({ qv_lnLedgers: raw });
      assert.equal(page.ctx.lnBalance(), balance, name);
      page.ctx.lnAdd(1, 'after damage');
      const saved = page.stored();
      assert.equal(saved.anon.sats, balance + 1, name);
      assert.deepEqual(saved.anon.txs.map((t) => t.memo), ['after damage'], name);
      if (keepsOther) assert.deepEqual(saved[NPUB], other, `${name}: other identity untouched`);
    }
  });
});

describe('test sats', () => {
  function withRecorders(page) {
    const calls = { toast: [], heartbeat: [], loadWallet: 0 };
    page.ctx.toast = (...args) => calls.toast.push(args);
    page.ctx.heartbeatAccount = (...args) => calls.heartbeat.push(plain(args));
    page.ctx.loadWallet = () => { calls.loadWallet += 1; };
    return calls;
  }

  test('credits 10,000 sats, reports it and sends the heartbeat', async () => {
    const page = await ledgerPage();
    const calls = withRecorders(page);
    page.ctx.claimTestSats();
    assert.equal(page.ctx.lnBalance(), 10000);
    assert.equal(page.ctx.lnLedger().ledger.txs[0].memo, 'test sats');
    const line = page.el('ln-add-result');
    assert.equal(line.textContent, '✓ 10,000 test sats credited to this npub');
    assert.equal(line.getAttribute('data-tone'), 'good');
    assert.deepEqual(calls.toast, [['Test sats', '', 'success']]);
    assert.deepEqual(calls.heartbeat, [['test-sats', { sats: 10000 }]]);
    assert.equal(calls.loadWallet, 1);
  });

  test('while the node is live only a toast is shown', async () => {
    const page = await ledgerPage();
    const calls = withRecorders(page);
    page.ctx.lightningState.qvwLive = true;
    page.ctx.claimTestSats();
    assert.equal(page.stored(), null);
    assert.equal(page.el('ln-add-result').textContent, '');
    assert.deepEqual(calls.toast, [['Live phoenixd', 'Test sats are off. Pay a real Lightning invoice to fund this wallet.', 'info']]);
    assert.deepEqual(calls.heartbeat, []);
    assert.equal(calls.loadWallet, 0);
  });
});

describe('node panel demo pay', () => {
  // The browser-mode panel pays from the device ledger: the asked amount or what it holds.
  const cases = [
    { name: 'empty ledger', balance: 0, asked: 500, line: 'Not enough sats in Lightning wallet', tone: 'bad', after: 0, txs: 0 },
    { name: 'partial', balance: 300, asked: 500, line: '✓ Paid 300 of 500 sats from device demo ledger (all it held)', tone: 'good', after: 0, txs: 2 },
    { name: 'full', balance: 1000, asked: 500, line: '✓ Paid from device demo ledger', tone: 'good', after: 500, txs: 2 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await loadPage({ elements: [...READOUTS, 'qvw-send-invoice', 'qvw-send-result'], scripts: SCRIPTS, fetch: async () => { throw new Error('offline'); } });
      page.ctx.toast = () => {};
      if (c.balance) page.ctx.lnAdd(c.balance, 'funding');
      page.ctx.lightningState.pendingRecvSats = c.asked;
      page.el('qvw-send-invoice').value = 'lnbc5u1demo';
      await page.ctx.qvwSend();
      const line = page.el('qvw-send-result');
      assert.equal(line.textContent, c.line);
      assert.equal(line.getAttribute('data-tone'), c.tone);
      assert.equal(page.ctx.lnBalance(), c.after);
      assert.equal(page.ctx.lnLedger().ledger.txs.length, c.txs, 'no zero-sat entry');
    });
  }
});
