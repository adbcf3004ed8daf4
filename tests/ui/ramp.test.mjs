// Money amounts, ramp rows, quote cards and pool figures, run through the page's own scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeResponse, loadPage, SHELL_SCRIPTS } from './lib/page.mjs';

const RAMP_SCRIPTS = [...SHELL_SCRIPTS, 'js/account/account.js', 'js/wallet/amounts.js', 'js/ramp/ramp.js', 'js/ramp/ramp-setup.js', 'js/chat/pool.js'];
const rampPage = async (options = {}) => await loadPage({ scripts: RAMP_SCRIPTS, ...options });

test('decimal text becomes whole minor units without floating-point error', async () => {
  const { ctx } = await rampPage();
  const cases = [
    ['12.345', 6, 12345000],
    ['0.0000004', 6, 0],
    ['0.0000005', 6, 1],
    ['10.00', 6, 10000000],
    ['0.1', 6, 100000],
    ['0.3', 6, 300000],           // 0.1 + 0.2 style error: 0.3 * 1e6 is 299999.99999999994
    ['1.005', 2, 101],            // 1.005 * 100 is 100.49999999999999 in binary
    ['4.35', 2, 435],             // 4.35 * 100 is 434.99999999999994
    [' 7 ', 6, 7000000],
    ['.5', 6, 500000],
    ['1e-7', 6, 0],
    ['2.5e3', 6, 2500000000],
    ['-1.5', 6, -1500000],
    ['9007199254.740991', 6, 9007199254740991],
    ['9007199254.740992', 6, null],
    ['', 6, null],
    ['abc', 6, null],
    ['1.2.3', 6, null],
    ['.', 6, null],
    [null, 6, null],
  ];
  for (const [text, places, expected] of cases) {
    assert.equal(ctx.parseDecimalToMinor(text, places), expected, `${JSON.stringify(text)} with ${places} places`);
  }
});

test('minor units are shown with two decimals, halves rounded away from zero', async () => {
  const { ctx } = await rampPage();
  const cases = [
    [[1750000], '1.75'],
    [[12345, 2], '123.45'],
    [[1005000], '1.01'],            // the float path would show 1.00
    [[1004999], '1.00'],
    [[123456789012], '123,456.79'],
    [[123456789012, 6, { grouping: false }], '123456.79'],
    [['2500000'], '2.50'],
    [[5, 0], '5.00'],
    [[-1500000], '-1.50'],
    [[-4000], '0.00'],
    [[undefined], '0.00'],
    [['abc'], '0.00'],
    [[12.5, 1], '1.25'],            // a plain number that is not whole still shows
  ];
  for (const [args, expected] of cases) {
    assert.equal(ctx.formatMinorUnits(...args), expected, `formatMinorUnits(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  }
});

test('the ramp balance sums accounts exactly, missing amounts counting as 0', async () => {
  const { ctx } = await rampPage();
  const cases = [
    [[{ balance: { amount: 1500000 } }, { balance: { amount: 250000 } }], '1.75'],
    [[{ balance: { amount: 100000 } }, { balance: { amount: 200000 } }], '0.30'],
    [[{ balance: {} }, { id: 'x' }, { balance: { amount: '4200000' } }], '4.20'],
    [[], '0.00'],
  ];
  for (const [accounts, expected] of cases) assert.equal(ctx.rampBalanceTotal(accounts), expected);
});

test('transaction rows: direction, icon, title, amount sign and currency', async () => {
  const { ctx } = await rampPage();
  const cases = [
    [{ direction: 'OUTGOING', type: 'OUTGOING_PAYMENT', amount: { amount: 12345, currency: { decimals: 2, code: 'EUR' } } },
      { incoming: false, icon: '⬆', title: 'OUTGOING PAYMENT', amount: '\u2212123.45 EUR' }],
    [{ direction: 'INCOMING', type: 'DEPOSIT', amount: { amount: 1500000, currency: { decimals: 6, code: 'USDB' } } },
      { incoming: true, icon: '⬇', title: 'DEPOSIT', amount: '+1.50 USDB' }],
    [{ type: 'INCOMING_SANDBOX_FUNDING', amount: { amount: 700 } },
      { incoming: true, icon: '⬇', title: 'INCOMING SANDBOX FUNDING', amount: '+7.00 USD' }],
    [{}, { incoming: false, icon: '⬆', title: 'Transaction', amount: '\u22120.00 USD' }],
  ];
  for (const [txn, expected] of cases) {
    const view = ctx.rampTxnView(txn);
    assert.deepEqual({ incoming: view.incoming, icon: view.icon, title: view.title, amount: view.amount }, expected, JSON.stringify(txn));
  }
  assert.equal(ctx.rampTxnView({}).sub, '');
  assert.equal(ctx.rampTxnView({ createdAt: 'not a date' }).sub, '');
  assert.match(ctx.rampTxnView({ createdAt: '2026-12-01T14:05:00Z' }).sub, /Dec/);
});

test('the transaction list shows rows in order, or "No transactions yet"', async () => {
  const page = await rampPage({ elements: ['ramp-txns'] });
  page.ctx.renderRampTxns([]);
  assert.equal(page.el('ramp-txns').textContent, 'No transactions yet');
  page.ctx.renderRampTxns([{ type: 'A_B', direction: 'INCOMING' }, { type: 'C' }]);
  const rows = page.el('ramp-txns').children;
  assert.deepEqual(rows.map((r) => r.className), ['ramp-txn ramp-txn-in', 'ramp-txn ramp-txn-out']);
  assert.match(rows[0].textContent, /^⬇A B\+0\.00 USD$/);
});

test('quote card figures fall back to their defaults', async () => {
  const { ctx } = await rampPage();
  const eur = ctx.rampDestination('eur');
  const cases = [
    [{ totalSendingAmount: 10000000, sendingCurrency: { decimals: 6 }, totalReceivingAmount: 920, receivingCurrency: { decimals: 2, code: 'EUR' }, exchangeRate: 0.92 },
      { send: '10.00 USDB', receive: '9.20 EUR', rate: '0.9200' }],
    [{ totalSendingAmount: 10000000, totalReceivingAmount: 920 }, { send: '10.00 USDB', receive: '9.20 EUR', rate: '1.0000' }],
    [{ exchangeRate: 0 }, { send: '0.00 USDB', receive: '0.00 EUR', rate: '1.0000' }],
  ];
  for (const [quote, expected] of cases) assert.deepEqual({ ...ctx.quoteView(quote, eur) }, expected, JSON.stringify(quote));
});

test('external account bodies carry the type\'s field and a fresh platform id', async () => {
  const { ctx } = await rampPage({ window: { crypto: globalThis.crypto } });
  const cases = [
    ['usd', 'USD', { accountNumber: '12345', routingNumber: '' }],
    ['mxn', 'MXN', { clabeNumber: '12345' }],
    ['brl', 'BRL', { pixKey: '12345' }],
    ['eur', 'EUR', { iban: '12345' }],
    ['gbp', 'GBP', { accountNumber: '12345' }],
    ['inr', 'INR', { upiId: '12345' }],
  ];
  const ids = new Set();
  for (const [type, currency, info] of cases) {
    const body = ctx.buildExtAccountBody('cust-1', type, '12345');
    assert.equal(body.customerId, 'cust-1');
    assert.equal(body.currency, currency);
    assert.deepEqual({ ...body.accountInfo }, info, type);
    assert.match(body.platformAccountId, /^ext-[0-9a-z]{0,8}$/);
    ids.add(body.platformAccountId);
  }
  assert.ok(ids.size > 1, 'platform account ids are made afresh');
  assert.deepEqual([...ctx.RAMP_DESTINATIONS].map((d) => d.value), ['uma', 'usd', 'mxn', 'brl', 'eur', 'gbp', 'inr']);
});

test('the pool meter is the used share, capped at 100, unchanged for an empty pool', async () => {
  const { ctx } = await rampPage();
  const cases = [[30, 10, 25], [0, 10, 100], [10, 0, 0], [0, 0, null], [undefined, undefined, null], ['abc', 5, 100], [-50, 100, 100]];
  for (const [balance, used, width] of cases) assert.equal(ctx.poolMeterWidth(balance, used), width, `${balance} / ${used}`);
});

test('loadPool fills figures and the shell discount; a failed stats call changes nothing', async () => {
  const ids = ['pool-balance-display', 'pool-used-display', 'pool-contributed-display', 'pool-tokens-display',
    'pool-contributors-display', 'pool-meter-fill', 'pool-mode-text', 'diff-users'];
  let answer = fakeResponse(200, JSON.stringify({ balance: 30, totalUsed: 10, totalTokensServed: 1234567, totalContributed: 41.5, contributors: 12, uniqueUsers: 37 }));
  const page = await rampPage({ elements: ids, storage: { qv_poolMode: 'true' }, fetch: async () => answer });
  await page.ctx.loadPool();
  const text = (id) => page.el(id).textContent;
  assert.deepEqual([text('pool-balance-display'), text('pool-used-display'), text('pool-contributed-display'), text('pool-contributors-display')],
    ['$30.00', '$10.00', '$41.50', '12']);
  assert.match(text('pool-tokens-display'), /^1.?234.?567 tokens served$/);
  assert.equal(page.el('pool-meter-fill').style.width, '25%');
  assert.equal(text('pool-mode-text'), 'Using shared pool credits');
  assert.equal(page.ctx.state.difficultyPct, 0.15);

  answer = fakeResponse(503, '{"detail":{"message":"down"}}');
  await page.ctx.loadPool();
  assert.equal(text('pool-balance-display'), '$30.00');
  assert.equal(page.ctx.state.difficultyPct, 0.15);
});

test('contributions send dollars and "anon" without identity, and report the backend\'s error', async () => {
  const calls = [];
  let reply = fakeResponse(200, '{"added":4.95,"cut":0.05}');
  const page = await rampPage({
    elements: ['pool-contribute-amount', 'pool-contribute-result'],
    fetch: async (url, init) => { if (init.method === 'POST') calls.push(JSON.parse(init.body)); return reply; },
  });
  const amount = page.el('pool-contribute-amount');
  const result = () => page.el('pool-contribute-result');

  for (const bad of ['', '0', '-3', 'abc']) {
    amount.value = bad;
    await page.ctx.contributeToPool();
    assert.equal(result().textContent, 'Enter a valid amount.', JSON.stringify(bad));
  }
  assert.equal(calls.length, 0);

  amount.value = '5';
  await page.ctx.contributeToPool();
  assert.deepEqual(calls.pop(), { amount: 5, npub: 'anon' });
  assert.equal(result().textContent, '✓ Added $4.95 to pool (cut: $0.0500)');
  assert.equal(amount.value, '');

  reply = fakeResponse(400, '{"error":"Contributions are limited to $10,000"}');
  amount.value = '20000';
  await page.ctx.contributeToPool();
  assert.equal(result().textContent, 'Contributions are limited to $10,000');
  assert.equal(result().getAttribute('data-tone'), 'bad');
  assert.equal(amount.value, '20000', 'the field keeps the amount');
});

test('the administrator role needs admin to be exactly true', async () => {
  const cases = [[true, true], ['true', false], [1, false], [undefined, false]];
  for (const [admin, expected] of cases) {
    const { ctx } = await rampPage({ window: { Clerk: { user: { publicMetadata: { admin } } } } });
    assert.equal(ctx.isAdmin(), expected, JSON.stringify(admin));
  }
  assert.equal((await rampPage()).ctx.isAdmin(), false);
});

test('the connected Grid line shows the first 16 characters of the customer id', async () => {
  const { ctx } = await rampPage();
  assert.equal(ctx.gridConnectedMeta('ABCDEFGHIJKLMNOPQRST', 'a@b.co'), 'Account: a@b.co · ID: ABCDEFGHIJKLMNOP…');
  assert.equal(ctx.gridAuthMethodId({ credentials: [{ id: 'm1' }], id: 'm0' }), 'm1');
  assert.equal(ctx.gridAuthMethodId({ id: 'm0' }), 'm0');
  assert.equal(ctx.gridAuthMethodId({ credentials: [] }), null);
});
