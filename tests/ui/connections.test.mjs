// Wallet Connect in the node wallet panel, against a stand-in for the program's commands and
// events: the create form and the connection string shown once (and stored nowhere), the
// list's wording of budgets and times, revoking behind a confirmation, the prompt before a
// payment above a connection's limit, the relay state, browser mode, and the app's name on
// the payments a connection made.
process.env.TZ = 'UTC';

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';
import { Clock } from './lib/identity-page.mjs';

const SCRIPTS = [...SHELL_SCRIPTS, 'js/frame/qr.js', 'js/wallet/qvwallet.js', 'js/wallet/connections.js'];
const METHODS = ['pay_invoice', 'make_invoice', 'lookup_invoice', 'get_balance', 'get_info', 'list_transactions'];
const CARD = [
  'qvw-connections', 'nwc-refresh-btn', 'nwc-browser-note', 'nwc-desktop', 'nwc-service-note', 'nwc-relays',
  'nwc-name', 'nwc-relay', 'nwc-budget-sats', 'nwc-budget-period', 'nwc-ask-above', 'nwc-expiry',
  ...METHODS.map((m) => `nwc-method-${m}`), 'nwc-create-btn', 'nwc-create-result', 'nwc-created', 'nwc-created-name',
  'nwc-created-uri', 'nwc-created-qr', 'nwc-copy-result', 'nwc-list-result', 'nwc-list', 'nwc-payments-result', 'nwc-approvals',
];
const HISTORY = ['qvw-activity', 'qvw-balance', 'qvw-status', 'qvw-mode-chip'];

// Wednesday 4 February 2026, noon UTC.
const NOW = Date.UTC(2026, 1, 4, 12);
const SECRET = '7f'.repeat(32);
const URI = `nostr+walletconnect://${'ab'.repeat(32)}?relay=wss%3A%2F%2Frelay.test&secret=${SECRET}`;
const plain = (v) => JSON.parse(JSON.stringify(v));
const settle = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };

function connection(more = {}) {
  return {
    id: 'c1', name: 'Zapper', relay: 'wss://relay.test', methods: ['pay_invoice', 'get_balance'],
    budgetSats: 10000, budgetPeriod: 'weekly', usedSats: 1200, renewsAt: Date.UTC(2026, 1, 9), askAboveSats: 1000,
    expiresAt: null, createdAt: NOW - 86400000, lastUsedAt: null, revoked: false, servicePubkey: 'ab'.repeat(32), clientPubkey: 'cd'.repeat(32),
    ...more,
  };
}

// The program's side as the contract has it. `fail` maps a command to the bare text it
// rejects with; `hold` maps one to a promise its answer waits for.
function nwcHost({ connections = [], payments = [], fail = {}, hold = {}, node = null } = {}) {
  const host = {
    calls: [],
    handlers: {},
    connections: connections.map((c) => ({ ...c })),
    payments,
    listen: async (name, fn) => { (host.handlers[name] ||= []).push(fn); return () => {}; },
    emit: (name, payload) => (host.handlers[name] || []).forEach((fn) => fn({ event: name, payload })),
    invoke: async (cmd, args) => {
      host.calls.push([cmd, plain(args)]);
      if (hold[cmd]) await hold[cmd];
      if (fail[cmd] !== undefined) throw fail[cmd];
      switch (cmd) {
        case 'nwc_status': return { running: true, relays: [{ url: 'wss://relay.test', connected: true, error: null }, { url: 'wss://down.test', connected: false, error: 'Connection refused' }] };
        case 'nwc_list': return { connections: host.connections.map((c) => ({ ...c })) };
        case 'nwc_payments': return { payments: host.payments };
        case 'nwc_create': {
          const made = connection({ id: `c${host.connections.length + 1}`, name: args.name, methods: args.methods, usedSats: 0, createdAt: NOW });
          host.connections.unshift(made);
          return { connection: made, uri: URI };
        }
        case 'nwc_revoke': host.connections.find((c) => c.id === args.id).revoked = true; return { revoked: true };
        case 'nwc_approve': return { ok: true };
      }
      if (node) return node(cmd, args);
      throw `unexpected ${cmd}`;
    },
  };
  return host;
}

async function cardPage({ host = nwcHost(), native = true, confirmAnswer = true, elements = [] } = {}) {
  const clock = new Clock();
  clock.now = NOW;
  const asked = [];
  const logged = [];
  const copied = [];
  const quiet = (...a) => logged.push(a.map(String).join(' '));
  const page = await loadPage({
    elements: [...CARD, ...elements],
    scripts: SCRIPTS,
    window: {
      ...(native ? { qvHost: host } : {}),
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      confirm: (q) => { asked.push(q); return confirmAnswer; },
      navigator: { clipboard: { writeText: async (t) => { copied.push(t); } } },
      console: { log: quiet, warn: quiet, error: quiet, info: quiet, debug: quiet },
    },
  });
  page.ctx.nwcNow = () => clock.now;
  page.toasts = [];
  page.ctx.toast = (title, sub, type) => page.toasts.push([title, sub, type]);
  // The form as the markup starts it.
  const field = (id, value) => { page.el(id).value = value; };
  field('nwc-budget-sats', '10000');
  field('nwc-budget-period', 'weekly');
  field('nwc-ask-above', '1000');
  field('nwc-expiry', '');
  for (const m of METHODS) page.el(`nwc-method-${m}`).checked = m !== 'list_transactions';
  return Object.assign(page, { host, clock, asked, logged, copied, field });
}

const rows = (page) => page.el('nwc-list').children.filter((r) => r.getAttribute('data-connection-id'));
const line = (page, id) => [page.el(id).textContent, page.el(id).getAttribute('data-tone')];

describe('wording', async () => {
  const { ctx } = await cardPage();

  test("a connection's budget, renewal, limit and times", () => {
    const usage = [
      [{}, '1,200 of 10,000 sats this week · renews Mon 9 Feb, 00:00'],
      [{ budgetSats: 500, budgetPeriod: 'daily', usedSats: 0, renewsAt: Date.UTC(2026, 1, 5) }, '0 of 500 sats today · renews Thu 5 Feb, 00:00'],
      [{ budgetSats: 2500, budgetPeriod: 'monthly', usedSats: 2500, renewsAt: Date.UTC(2026, 2, 1) }, '2,500 of 2,500 sats this month (all used) · renews Sun 1 Mar, 00:00'],
      [{ budgetPeriod: 'monthly', renewsAt: Date.UTC(2027, 0, 1) }, '1,200 of 10,000 sats this month · renews Fri 1 Jan 2027, 00:00'],
      [{ budgetSats: null, budgetPeriod: null, renewsAt: null }, 'No budget'],
    ];
    for (const [more, text] of usage) assert.equal(ctx.connectionUsageText(connection(more), NOW), text, JSON.stringify(more));
    const ask = [[null, 'Pays without asking you'], [0, 'Asks you before every payment'], [1000, 'Asks you before paying more than 1,000 sats']];
    for (const [askAboveSats, text] of ask) assert.equal(ctx.connectionAskText(connection({ askAboveSats })), text);
    const times = [
      [{}, 'Not used yet · No expiry'],
      [{ lastUsedAt: Date.UTC(2026, 1, 4, 9, 5), expiresAt: Date.UTC(2026, 1, 7) }, 'Last used Wed 4 Feb, 09:05 · Expires Sat 7 Feb, 00:00'],
      [{ expiresAt: Date.UTC(2026, 1, 1) }, 'Not used yet · Expired Sun 1 Feb, 00:00'],
    ];
    for (const [more, text] of times) assert.equal(ctx.connectionTimesText(connection(more), NOW), text, JSON.stringify(more));
    assert.equal(ctx.connectionMethodsText(['pay_invoice', 'get_info', 'something_new']), 'Pay invoices · Read the node info · something_new');
  });
});

describe('creating a connection', () => {
  test('the form is read into the command; what it cannot read is said and nothing is asked', async () => {
    const { NWC_TEXT } = (await cardPage()).ctx;
    const defaults = { name: 'Zapper', relay: null, methods: METHODS.slice(0, 5), budgetSats: 10000, budgetPeriod: 'weekly', askAboveSats: 1000, expiresAt: null };
    const cases = [
      [{}, { args: defaults }],
      [{ 'nwc-relay': '  wss://mine.example  ', 'nwc-expiry': '7', 'nwc-ask-above': '' }, { args: { ...defaults, relay: 'wss://mine.example', askAboveSats: null, expiresAt: NOW + 7 * 86400000 } }],
      [{ 'nwc-budget-period': 'none', 'nwc-budget-sats': 'whatever' }, { args: { ...defaults, budgetSats: null, budgetPeriod: null } }],
      [{ 'nwc-budget-period': 'monthly', 'nwc-budget-sats': ' 2500 ', 'nwc-ask-above': '0' }, { args: { ...defaults, budgetSats: 2500, budgetPeriod: 'monthly', askAboveSats: 0 } }],
      [{ 'nwc-budget-sats': '12.5' }, { error: NWC_TEXT.badBudget }],
      [{ 'nwc-budget-sats': '0' }, { error: NWC_TEXT.badBudget }],
      [{ 'nwc-ask-above': '-3' }, { error: NWC_TEXT.badAskAbove }],
      [{ methods: [] }, { error: NWC_TEXT.noMethods }],
    ];
    for (const [fields, expected] of cases) {
      const fresh = await cardPage();
      fresh.field('nwc-name', ' Zapper ');
      for (const [id, value] of Object.entries(fields)) {
        if (id === 'methods') METHODS.forEach((m) => { fresh.el(`nwc-method-${m}`).checked = value.includes(m); });
        else fresh.field(id, value);
      }
      assert.deepEqual(plain(fresh.ctx.readCreateForm(NOW)), expected, JSON.stringify(fields));
      if (expected.error) {
        assert.equal(await fresh.ctx.nwcCreate(), false);
        assert.deepEqual(line(fresh, 'nwc-create-result'), [expected.error, 'bad']);
        assert.equal(fresh.host.calls.filter(([c]) => c === 'nwc_create').length, 0);
      }
    }
  });

  test('the connection string is shown once, copied on request, and never stored or logged', async () => {
    const page = await cardPage();
    page.field('nwc-name', 'Zapper');
    const first = page.ctx.nwcCreate();
    // A second click while the first is under way makes no second connection.
    assert.equal(await page.ctx.nwcCreate(), false);
    assert.equal(await first, true);
    assert.equal(page.host.calls.filter(([c]) => c === 'nwc_create').length, 1);
    assert.equal(page.el('nwc-created').style.display, '');
    assert.equal(page.el('nwc-created-uri').textContent, URI);
    assert.equal(page.el('nwc-created-name').textContent, 'Zapper');
    assert.ok(page.el('nwc-created-qr').textContent.includes(URI), 'the QR box holds the string (as text without the encoder)');
    assert.equal(page.el('nwc-name').value, '', 'the form is ready for the next app');
    assert.equal(page.el('nwc-create-btn').disabled, false);
    assert.deepEqual(rows(page).map((r) => r.getAttribute('data-connection-id')), ['c1'], 'the list is read again');

    assert.equal(await page.ctx.nwcCopyUri(), true);
    assert.deepEqual(page.copied, [URI]);
    assert.deepEqual(line(page, 'nwc-copy-result'), ['Copied. Paste it only into Zapper.', 'good']);

    // The list, read again, never holds the secret; hiding the string takes it off the page.
    await page.ctx.refreshConnections();
    assert.ok(!page.el('nwc-list').textContent.includes(SECRET));
    page.ctx.nwcForgetUri();
    assert.equal(page.el('nwc-created').style.display, 'none');
    for (const id of CARD) assert.ok(!page.el(id).textContent.includes(SECRET), `${id} still shows the secret`);
    assert.equal(await page.ctx.nwcCopyUri(), false, 'nothing left to copy');
    assert.deepEqual(page.copied, [URI]);

    const storage = page.ctx.localStorage;
    for (let i = 0; i < storage.length; i++) assert.ok(!storage.getItem(storage.key(i)).includes(SECRET), storage.key(i));
    assert.ok(!page.logged.some((l) => l.includes(SECRET)), 'nothing logged the secret');
  });

  test('closing the panel takes the connection string off the screen', async () => {
    const page = await cardPage();
    page.field('nwc-name', 'Zapper');
    assert.equal(await page.ctx.nwcCreate(), true);
    assert.equal(page.el('nwc-created-uri').textContent, URI);
    page.ctx.closeQvWallet();
    assert.equal(page.el('nwc-created').style.display, 'none');
    assert.equal(page.el('nwc-created-uri').textContent, '');
    assert.equal(await page.ctx.nwcCopyUri(), false);
  });

  test("the program's refusal is shown as it comes and nothing is shown to copy", async () => {
    const page = await cardPage({ host: nwcHost({ fail: { nwc_create: 'Name the app this connection is for' } }) });
    assert.equal(await page.ctx.nwcCreate(), false);
    assert.deepEqual(line(page, 'nwc-create-result'), ['Name the app this connection is for', 'bad']);
    assert.notEqual(page.el('nwc-created').style.display, '');
    assert.equal(page.el('nwc-create-btn').disabled, false, 'the button works again');
  });
});

describe('the list', () => {
  test('each connection with its usage and state; revoked ones cannot be revoked again', async () => {
    const host = nwcHost({ connections: [
      connection(),
      connection({ id: 'c2', name: 'Old bot', revoked: true }),
      connection({ id: 'c3', name: 'Trial', expiresAt: Date.UTC(2026, 1, 1), budgetSats: null, budgetPeriod: null }),
    ] });
    const page = await cardPage({ host });
    await page.ctx.refreshConnections();
    const [zapper, old, trial] = rows(page);
    assert.deepEqual(rows(page).map((r) => r.getAttribute('data-state')), ['active', 'revoked', 'expired']);
    assert.equal(zapper.querySelector('.nwc-usage').textContent, '1,200 of 10,000 sats this week · renews Mon 9 Feb, 00:00');
    assert.equal(zapper.querySelector('.nwc-methods-text').textContent, 'Pay invoices · Read the balance');
    assert.equal(old.querySelector('.nwc-revoke'), null);
    assert.match(old.textContent, /Revoked/);
    assert.match(trial.textContent, /Expired Sun 1 Feb, 00:00/);
    assert.equal(trial.querySelector('.nwc-usage').textContent, 'No budget');
    assert.deepEqual([page.el('nwc-desktop').style.display, page.el('nwc-browser-note').style.display], ['', 'none']);

    const empty = await cardPage();
    await empty.ctx.refreshConnections();
    assert.equal(empty.el('nwc-list').textContent, empty.ctx.NWC_TEXT.empty);
  });

  test('revoking asks first, then calls the command and shows the list again', async () => {
    const declined = await cardPage({ host: nwcHost({ connections: [connection()] }), confirmAnswer: false });
    await declined.ctx.refreshConnections();
    assert.equal(await declined.ctx.nwcRevoke('c1'), false);
    assert.deepEqual(declined.asked, [declined.ctx.revokeQuestion('Zapper')]);
    assert.equal(declined.host.calls.filter(([c]) => c === 'nwc_revoke').length, 0);

    const page = await cardPage({ host: nwcHost({ connections: [connection()] }) });
    await page.ctx.refreshConnections();
    // The row's own button.
    rows(page)[0].querySelector('.nwc-revoke').listeners.click[0]();
    await settle();
    assert.match(page.asked[0], /^Revoke the connection for Zapper\?/);
    assert.deepEqual(page.host.calls.filter(([c]) => c === 'nwc_revoke'), [['nwc_revoke', { id: 'c1' }]]);
    assert.deepEqual(rows(page).map((r) => r.getAttribute('data-state')), ['revoked']);
    assert.deepEqual(line(page, 'nwc-list-result'), ['The connection for Zapper is revoked.', 'good']);

    const failing = await cardPage({ host: nwcHost({ connections: [connection()], fail: { nwc_revoke: 'The keyring is locked' } }) });
    await failing.ctx.refreshConnections();
    assert.equal(await failing.ctx.nwcRevoke('c1'), false);
    assert.deepEqual(line(failing, 'nwc-list-result'), ['The keyring is locked', 'bad']);
    assert.deepEqual(rows(failing).map((r) => r.getAttribute('data-state')), ['active']);
  });

  test('a change the program announces is read again; so is a relay that changes state', async () => {
    const page = await cardPage({ host: nwcHost({ connections: [connection()] }) });
    await page.ctx.refreshConnections();
    const relays = () => page.el('nwc-relays').children.map((r) => [r.getAttribute('data-state'), r.textContent]);
    assert.deepEqual(relays(), [['connected', 'Relay wss://relay.test: connected'], ['error', 'Relay wss://down.test: Connection refused']]);
    page.host.emit('nwc-relay-state', { url: 'wss://down.test', connected: true, error: null });
    assert.deepEqual(relays()[1], ['connected', 'Relay wss://down.test: connected']);

    page.host.connections[0].usedSats = 3400;
    const nodeCalls = () => page.host.calls.filter(([c]) => c.startsWith('phoenixd_')).length;
    page.host.emit('nwc-changed', { connectionId: 'c1', payments: false });
    await settle();
    assert.match(rows(page)[0].querySelector('.nwc-usage').textContent, /^3,400 of 10,000 sats this week/);
    assert.equal(nodeCalls(), 0, 'a request that moved no money leaves the wallet as it is');
    // A payment an app made changes the balance and the history too: the wallet reads them again.
    const lists = () => page.host.calls.filter(([c]) => c === 'nwc_list').length;
    const listsBefore = lists();
    page.host.emit('nwc-changed', { connectionId: 'c1', payments: true });
    await settle();
    assert.ok(nodeCalls() > 0, 'the wallet asked the node again');
    assert.equal(lists(), listsBefore + 1, 'the card is read again with the wallet, once');

    const broken = await cardPage({ host: nwcHost({ fail: { nwc_status: 'Wallet Connect could not start: no relay answers', nwc_list: 'The keyring is locked' } }) });
    await broken.ctx.refreshConnections();
    assert.equal(broken.el('nwc-relays').textContent, 'Wallet Connect could not start: no relay answers');
    assert.deepEqual(line(broken, 'nwc-list-result'), ['The keyring is locked', 'bad']);
  });

  test('in a browser the card says where Wallet Connect runs and asks nothing', async () => {
    const host = nwcHost();
    const page = await cardPage({ host, native: false });
    await page.ctx.refreshConnections();
    assert.deepEqual([page.el('nwc-desktop').style.display, page.el('nwc-browser-note').style.display, page.el('nwc-refresh-btn').style.display], ['none', '', 'none']);
    page.field('nwc-name', 'Zapper');
    assert.equal(await page.ctx.nwcCreate(), false);
    assert.deepEqual(host.calls, []);
  });
});

describe('asking before a payment', () => {
  const request = (id, more = {}) => ({ requestId: id, connectionId: 'c1', name: 'Zapper', amountSat: 25000, description: 'Zap for a post', expiresAt: NOW + 60000, ...more });
  const cards = (page) => page.el('nwc-approvals').children;
  const button = (card, cls) => card.querySelector(cls);

  test('approve and decline answer the request and close its prompt; several wait at once', async () => {
    const page = await cardPage();
    page.host.emit('nwc-approval-request', request('r1'));
    page.host.emit('nwc-approval-request', request('r2', { name: 'Agent', amountSat: 1500, description: null }));
    page.host.emit('nwc-approval-request', request('r1'));
    assert.deepEqual(cards(page).map((c) => c.getAttribute('data-request-id')), ['r1', 'r2'], 'one prompt per request');
    assert.ok(page.el('nwc-approvals').classList.contains('open'));
    const [first, second] = cards(page);
    assert.equal(first.querySelector('.nwc-approval-title').textContent, 'Zapper asks to pay 25,000 sats');
    assert.equal(first.querySelector('.nwc-approval-description').textContent, 'Zap for a post');
    assert.equal(first.querySelector('.nwc-approval-countdown').textContent, '60 s left to answer. Unanswered, nothing is paid.');
    assert.equal(second.querySelector('.nwc-approval-title').textContent, 'Agent asks to pay 1,500 sats');

    button(first, '.nwc-approve').listeners.click[0]();
    await settle();
    button(second, '.nwc-decline').listeners.click[0]();
    await settle();
    assert.deepEqual(page.host.calls.filter(([c]) => c === 'nwc_approve').map(([, a]) => a),
      [{ requestId: 'r1', approve: true }, { requestId: 'r2', approve: false }]);
    assert.deepEqual(cards(page), []);
    assert.ok(!page.el('nwc-approvals').classList.contains('open'));
    // The program's word that they ended, which follows, changes nothing.
    page.host.emit('nwc-approval-ended', { requestId: 'r1', outcome: 'approved' });
    assert.deepEqual(page.toasts, []);
  });

  test('the prompt counts down and closes when the time is up or the request ends elsewhere', async () => {
    const page = await cardPage();
    page.host.emit('nwc-approval-request', request('r1'));
    page.host.emit('nwc-approval-request', request('r2', { expiresAt: NOW + 90000 }));
    page.host.emit('nwc-approval-request', request('gone', { expiresAt: NOW - 1 }));
    page.clock.advance(17400);
    assert.equal(cards(page)[0].querySelector('.nwc-approval-countdown').textContent, '43 s left to answer. Unanswered, nothing is paid.');
    page.host.emit('nwc-approval-ended', { requestId: 'r2', outcome: 'approved' });
    assert.deepEqual(cards(page).map((c) => c.getAttribute('data-request-id')), ['r1']);
    page.clock.advance(42600);
    assert.deepEqual(cards(page), []);
    assert.deepEqual(page.toasts, [['Payment request timed out', 'Zapper: nothing was paid.', 'info']]);
    assert.equal(page.clock.timers.length, 0, 'no countdown left running');
    assert.equal(page.host.calls.filter(([c]) => c === 'nwc_approve').length, 0, 'nothing was answered for the user');

    page.host.emit('nwc-approval-request', request('r3', { expiresAt: NOW + 120000 }));
    page.host.emit('nwc-approval-ended', { requestId: 'r3', outcome: 'timed out' });
    assert.deepEqual(cards(page), []);
    assert.equal(page.toasts.length, 2);
  });

  test('an answer the program refuses is shown, and the prompt then only closes', async () => {
    const page = await cardPage({ host: nwcHost({ fail: { nwc_approve: 'That payment request is no longer waiting' } }) });
    page.host.emit('nwc-approval-request', request('r1'));
    assert.equal(await page.ctx.nwcApprove('r1', true), false);
    const [card] = cards(page);
    assert.equal(card.querySelector('.nwc-approval-result').textContent, 'That payment request is no longer waiting');
    assert.deepEqual([button(card, '.nwc-approve').style.display, button(card, '.nwc-decline').style.display, button(card, '.nwc-close').style.display], ['none', 'none', '']);
    button(card, '.nwc-close').listeners.click[0]();
    assert.deepEqual(cards(page), []);
  });
});

describe('the payment history', () => {
  const HASH_APP = 'aa'.repeat(32);
  const HASH_OWN = 'bb'.repeat(32);
  const outgoing = [
    { paymentId: 'p1', paymentHash: HASH_APP, isPaid: true, sent: 2000, fees: 3000, createdAt: NOW - 1000, completedAt: NOW - 900 },
    { paymentId: 'p2', paymentHash: HASH_OWN, isPaid: true, sent: 500, fees: 0, createdAt: NOW - 5000, completedAt: NOW - 4900 },
  ];
  const node = (cmd, args) => {
    if (cmd === 'phoenixd_status') return { running: true, mode: 'live', message: '' };
    if (cmd !== 'phoenixd_request') throw `unexpected ${cmd}`;
    if (args.path === '/getbalance') return { balanceSat: 5000, feeCreditSat: 0 };
    if (args.path === '/getinfo') return { chain: 'mainnet', channels: [] };
    if (args.path.startsWith('/payments/outgoing')) return outgoing;
    if (args.path.startsWith('/payments/incoming')) return [];
    return { raw: '' };
  };

  test("a payment a connection made shows the app's name, also when the names come after the list", async () => {
    let release;
    const host = nwcHost({ node, hold: { nwc_payments: new Promise((r) => { release = r; }) }, payments: [
      { connectionId: 'c1', name: 'Zapper', paymentHash: HASH_APP.toUpperCase(), amountSat: 2000, feeSat: 3, at: NOW - 900 },
    ] });
    const page = await cardPage({ host, elements: HISTORY });
    await page.ctx.refreshQvWallet();
    await settle();
    const history = () => page.el('qvw-activity').children.map((r) => [r.getAttribute('data-hash'), r.getAttribute('data-app'), r.querySelector('.qvw-tx-time').textContent.startsWith('via ')]);
    assert.deepEqual(history(), [[HASH_APP, null, false], [HASH_OWN, null, false]]);
    release();
    await settle();
    assert.deepEqual(history(), [[HASH_APP, 'Zapper', true], [HASH_OWN, null, false]]);
    assert.match(page.el('qvw-activity').children[0].querySelector('.qvw-tx-time').textContent, /^via Zapper · /);
  });
});
