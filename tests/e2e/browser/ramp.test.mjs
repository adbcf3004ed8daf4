// Browser mode: the fiat ramp tab, connecting a ramp account by e-mail code, the
// administrators' view and Add Funds sheet, and the community pool, against the backend double.
import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openWithStorage, useBrowserSession } from './lib/harness.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
const IDENTITY = JSON.stringify({ nsec: cases.nsec, npub: cases.npub });
const DEMO_CUSTOMER = 'Customer:demo0000000000000001';

let double;
let page;
let app;

useBrowserSession((s) => ({ double, page, app } = s));

const j = (v) => JSON.stringify(v);
const BASE_STORAGE = { qv_advanced: 'true', qv_hasLaunched: 'true', qv_identity: IDENTITY };

const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem('qv_' + k)), key);
const storedGridKeys = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('qv_grid')).sort());
const text = (selector) => page.textContent(selector);
const backendState = async () => (await fetch(`${double.base}/__state`)).json();
const requestsTo = async (path) => (await double.requests()).filter((r) => r.path === path);
const toastTexts = () => page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) =>
  [t.querySelector('.toast-title').textContent, t.querySelector('.toast-sub')?.textContent ?? '']));

async function waitForToast(title) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#toasts .toast-title')].some((n) => n.textContent === t), title, { timeout: 10000 });
  return (await toastTexts()).filter(([t]) => t === title).pop();
}

async function openTab(tab, storage = {}) {
  await openWithStorage(page, app, { ...BASE_STORAGE, ...storage });
  await page.evaluate((t) => switchTab(t), tab);
}

// A signed-in administrator: a stand-in for the sign-in SDK whose session token the
// double knows as the administrator's.
async function signInAsAdmin(admin = true) {
  await page.addInitScript((flag) => {
    window.Clerk = { user: { id: 'user_admin', publicMetadata: { admin: flag } }, session: { getToken: async () => 'admin-token' } };
  }, admin);
}

beforeEach(async () => {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
});

describe('ramp tab', () => {
  test('a user without a customer id sees 0.00 and the connect hint, and no refresh call is made', async () => {
    await double.clearRequests();
    await openTab('ramp');
    assert.equal(await text('#ramp-balance'), '0.00');
    assert.equal(await text('#ramp-platform-id'), 'Connect your Grid account in Profile to activate the ramp');
    assert.equal(await text('#ramp-corridors-chip'), '6 corridors');
    assert.equal(await text('#ramp-txns'), 'Your transactions will appear here once you start sending');
    assert.equal(await page.isVisible('text=Add Funds'), false);
    assert.deepEqual(await requestsTo('/api/account/refresh'), []);
  });

  test('a connected user sees the exact sum of the accounts and the stored e-mail', async () => {
    await openTab('ramp', { qv_gridCustomerId: j(DEMO_CUSTOMER), qv_gridEmail: j('demo@example.com') });
    assert.equal(await text('#ramp-balance'), '1.75');
    assert.equal(await text('#ramp-platform-id'), 'demo@example.com');
  });

  test('a failing balance call shows 0.00; a failing configuration leaves the chip', async () => {
    await double.control({ override: { method: 'GET', path: '/api/account/refresh', status: 502, body: { detail: { message: 'Grid is down' } } } });
    await double.control({ override: { method: 'GET', path: '/api/config', status: 503, body: { error: 'no config' } } });
    await openTab('ramp', { qv_gridCustomerId: j(DEMO_CUSTOMER) });
    assert.equal(await text('#ramp-balance'), '0.00');
    assert.equal(await text('#ramp-corridors-chip'), '— corridors');
  });
});

describe('send money', () => {
  async function quote({ type, amount, destination, customer = DEMO_CUSTOMER }) {
    await page.evaluate(() => openSendSheet());
    await page.fill('#send-customer-id', customer);
    await page.selectOption('#send-dest-type', type);
    await page.fill('#send-amount', amount);
    await page.fill('#send-destination', destination);
    await page.click('#send-sheet-overlay >> text=Get Quote');
    await page.waitForFunction(() => {
      const r = document.getElementById('ramp-send-result');
      return r && r.textContent !== 'Getting quote…' && r.textContent !== '';
    });
  }

  test('an UMA quote makes no external account and locks exact millionths', async () => {
    await openTab('ramp');
    await page.evaluate(() => openSendSheet());
    assert.equal(await page.inputValue('#send-amount'), '10.00', 'the form opens prefilled');
    assert.equal(await page.inputValue('#send-dest-type'), 'uma');
    await double.clearRequests();
    await quote({ type: 'uma', amount: '1.005', destination: '$bob@uma.example' });
    assert.equal(await text('#quote-send'), '1.01 USDB');
    assert.equal(await text('#quote-receive'), '1.01 USD');
    assert.equal(await text('#quote-rate'), '1.0000');
    assert.deepEqual(await requestsTo('/api/external-accounts'), []);
    const [sent] = await requestsTo('/api/quotes');
    assert.deepEqual(JSON.parse(sent.body), {
      source: { sourceType: 'ACCOUNT', accountId: 'InternalAccount:demo-a' },
      destination: { destinationType: 'UMA_ADDRESS', umaAddress: '$bob@uma.example', currency: 'USD' },
      lockedCurrencyAmount: 1005000,
      lockedCurrencySide: 'SENDING',
    });
  });

  test('a SEPA quote goes to a new external account; execute fails, then succeeds', async () => {
    await openTab('ramp', { qv_gridCustomerId: j(DEMO_CUSTOMER) });
    await double.clearRequests();
    await quote({ type: 'eur', amount: '10', destination: 'DE89370400440532013000' });
    assert.equal(await text('#quote-receive'), '9.20 EUR');
    assert.equal(await text('#quote-rate'), '0.9200');
    const [ext] = await requestsTo('/api/external-accounts');
    const extBody = JSON.parse(ext.body);
    assert.deepEqual(extBody.accountInfo, { iban: 'DE89370400440532013000' });
    assert.match(extBody.platformAccountId, /^ext-[0-9a-z]{1,8}$/);
    const made = (await backendState()).grid.externalAccounts[0];
    assert.equal(JSON.parse((await requestsTo('/api/quotes'))[0].body).destination.accountId, made.id);

    // The customer holds 1.75 USDB: sending 10 fails, the card stays for another try.
    await page.click('text=Authorize & Send');
    assert.deepEqual(await waitForToast('Transfer failed'), ['Transfer failed', 'Insufficient balance']);
    assert.equal(await page.isVisible('#send-sheet-overlay.open'), true);
    assert.equal(await page.isVisible('text=Authorize & Send'), true);

    await quote({ type: 'uma', amount: '1.25', destination: '$bob@uma.example' });
    await page.click('text=Authorize & Send');
    assert.deepEqual(await waitForToast('Transfer authorized'), ['Transfer authorized', 'Payment is on its way']);
    assert.equal(await page.isVisible('#send-sheet-overlay.open'), false);
    // The tab reloads a second later with the new balance.
    await page.waitForFunction(() => document.getElementById('ramp-balance').textContent === '0.50', null, { timeout: 5000 });

    // Reopening builds a fresh form: the earlier quote is gone.
    await page.evaluate(() => openSendSheet());
    assert.equal(await page.isVisible('text=Quote Ready'), false);
  });

  test('missing fields and unknown customers end the flow with a message', async () => {
    await openTab('ramp');
    await page.evaluate(() => openSendSheet());
    await page.click('#send-sheet-overlay >> text=Get Quote');
    assert.equal(await text('#ramp-send-result'), 'Fill in all fields.');
    await quote({ type: 'uma', amount: '1', destination: '$a@b.co', customer: 'Customer:nobody' });
    assert.equal(await text('#ramp-send-result'), 'Customer not found');
  });
});

describe('administrator view', () => {
  test('shows the platform, its transactions, and funds an account through Add Funds', async () => {
    await signInAsAdmin();
    await openTab('ramp');
    assert.equal(await text('#ramp-platform-id'), 'Platform: platform_quenvik_s');
    assert.equal(await text('#ramp-balance'), '255.00');
    const rows = await page.$$eval('#ramp-txns .ramp-txn', (nodes) => nodes.map((n) => [n.className, n.querySelector('.ramp-txn-title').textContent, n.querySelector('.ramp-txn-amount').textContent]));
    assert.deepEqual(rows, [
      ['ramp-txn ramp-txn-out', 'OUTGOING PAYMENT', '\u2212123.45 EUR'],
      ['ramp-txn ramp-txn-in', 'INCOMING DEPOSIT', '+100.00 USDB'],
    ]);

    await page.click('#tab-ramp >> text=Add Funds');
    assert.equal(await page.isVisible('#fund-sheet-overlay.open'), true);
    assert.equal(await page.inputValue('#fund-amount'), '1000.00');
    await page.click('text=Deposit Funds');
    assert.equal(await text('#fund-result'), 'Enter customer ID and amount.');

    await page.fill('#fund-customer-id', 'Customer:nobody');
    await page.click('text=Deposit Funds');
    await page.waitForFunction(() => document.getElementById('fund-result').textContent === 'Customer not found');

    await page.fill('#fund-customer-id', DEMO_CUSTOMER);
    await page.fill('#fund-amount', '0.3');
    await page.click('text=Deposit Funds');
    await page.waitForFunction(() => document.getElementById('fund-result').textContent.startsWith('✓'));
    assert.equal(await text('#fund-result'), '✓ Funded 0.30 USDB');
    assert.deepEqual(await waitForToast('Funded'), ['Funded', '$0.30 USDB added']);
    const demo = (await backendState()).grid.customers.find((c) => c.id === DEMO_CUSTOMER);
    assert.equal(demo.accounts[0].balance, 1800000);
  });

  test('admin as the text "true" gives no role', async () => {
    await signInAsAdmin('true');
    await openTab('ramp');
    assert.equal(await text('#ramp-platform-id'), 'Connect your Grid account in Profile to activate the ramp');
    assert.equal(await page.isVisible('#tab-ramp >> text=Add Funds'), false);
  });
});

describe('ramp account setup', () => {
  test('connect by e-mail code: a wrong code keeps the pending keys, the right one replaces them', async () => {
    await openTab('profile');
    assert.equal(await page.isVisible('#grid-step-email'), true);
    await page.fill('#grid-email-input', 'abc');
    await double.clearRequests();
    await page.click('#grid-email-btn');
    assert.deepEqual(await waitForToast('Enter a valid email'), ['Enter a valid email', '']);
    assert.deepEqual(await requestsTo('/api/customers'), []);

    await page.fill('#grid-email-input', '  ana@example.com ');
    await page.click('#grid-email-btn');
    assert.deepEqual(await waitForToast('Code sent'), ['Code sent', 'Check ana@example.com for your 6-digit code']);
    assert.equal(await page.isVisible('#grid-step-otp'), true);
    assert.equal(await text('#grid-otp-email-label'), 'ana@example.com');
    assert.equal(await text('#grid-email-btn'), 'Connect');
    assert.deepEqual(await storedGridKeys(), ['qv_gridPendingAuthMethodId', 'qv_gridPendingCustomerId', 'qv_gridPendingEmail']);
    const customerId = await stored('gridPendingCustomerId');

    await page.fill('#grid-otp-input', '123');
    await page.click('#grid-otp-btn');
    assert.deepEqual(await waitForToast('Enter the code from your email'), ['Enter the code from your email', '']);

    await page.fill('#grid-otp-input', '000000');
    await page.click('#grid-otp-btn');
    assert.deepEqual(await waitForToast('Verification failed'), ['Verification failed', 'Invalid verification code']);
    assert.deepEqual(await storedGridKeys(), ['qv_gridPendingAuthMethodId', 'qv_gridPendingCustomerId', 'qv_gridPendingEmail']);
    assert.equal(await text('#grid-otp-btn'), 'Verify');

    await page.fill('#grid-otp-input', '123456');
    await page.click('#grid-otp-btn');
    await waitForToast('Grid connected');
    assert.deepEqual(await storedGridKeys(), ['qv_gridCustomerId', 'qv_gridEmail']);
    assert.equal(await stored('gridCustomerId'), customerId);
    assert.equal(await stored('gridEmail'), 'ana@example.com');
    assert.equal(await page.isVisible('#grid-step-done'), true);
    assert.equal(await text('#grid-connected-label'), 'Grid account connected · ana@example.com');
    assert.equal(await text('#grid-connected-meta'), `Account: ana@example.com · ID: ${customerId.slice(0, 16)}…`);
    assert.equal(await text('#tier3-badge'), 'Connected');
    const verify = (await requestsTo('/api/verify')).map((r) => JSON.parse(r.body));
    assert.deepEqual(verify.map((b) => [b.otp, b.clientPublicKey]), [['000000', cases.npub], ['123456', cases.npub]]);
  });

  test('"← Different email" forgets the pending setup; a reload shows the e-mail step', async () => {
    await openTab('profile', { qv_gridPendingCustomerId: j('Customer:x'), qv_gridPendingEmail: j('x@y.co'), qv_gridPendingAuthMethodId: j('AuthMethod:x') });
    assert.equal(await page.isVisible('#grid-step-email'), true);
    assert.equal((await storedGridKeys()).length, 3, 'a pending setup survives the restart');
    await page.evaluate(() => { showGridStep('otp'); });
    await page.click('text=← Different email');
    assert.equal(await page.isVisible('#grid-step-email'), true);
    assert.deepEqual(await storedGridKeys(), []);
  });
});

describe('pool tab', () => {
  test('shows the figures, feeds the discount, and contributes with the npub or "anon"', async () => {
    await openTab('pool');
    assert.equal(await text('#pool-identity-npub'), cases.npub);
    assert.equal(await text('#pool-balance-display'), '$30.00');
    assert.equal(await text('#pool-used-display'), '$10.00');
    assert.equal(await text('#pool-contributors-display'), '12');
    assert.match(await text('#pool-tokens-display'), /^1.?234.?567 tokens served$/);
    assert.equal(await page.$eval('#pool-meter-fill', (n) => n.style.width), '25%');
    assert.equal(await page.evaluate(() => state.uniqueUsers), 37, 'the pool load feeds the discount (36 + this device)');

    await double.clearRequests();
    await page.fill('#pool-contribute-amount', '5');
    await page.click('#tab-pool button:text-is("Contribute")');
    await page.waitForFunction(() => document.getElementById('pool-contribute-result').textContent.startsWith('✓'));
    assert.equal(await text('#pool-contribute-result'), '✓ Added $4.95 to pool (cut: $0.0500)');
    assert.deepEqual(await waitForToast('Contributed!'), ['Contributed!', '$4.95 added to the pool']);
    await page.waitForFunction(() => document.getElementById('pool-balance-display').textContent === '$34.95');

    await page.evaluate(() => { state.identity = null; return loadPool(); });
    assert.equal(await page.isVisible('#pool-no-identity'), true);
    assert.equal(await text('#pool-identity-chip'), 'No identity');
    await page.fill('#pool-contribute-amount', '20000');
    await page.click('#tab-pool button:text-is("Contribute")');
    assert.deepEqual(await waitForToast('Error'), ['Error', 'Contributions are limited to $10,000']);
    assert.equal(await page.inputValue('#pool-contribute-amount'), '20000');
    const bodies = (await requestsTo('/api/pool/contribute')).map((r) => JSON.parse(r.body));
    assert.deepEqual(bodies, [{ amount: 5, npub: cases.npub }, { amount: 20000, npub: 'anon' }]);
    assert.ok((await requestsTo('/api/pool/contribute')).every((r) => !r.headers.authorization));
  });

  test('pool mode persists across a reload', async () => {
    await openTab('pool');
    await page.click('#pool-mode-toggle');
    assert.equal(await text('#pool-mode-text'), 'Pool mode active — drawing from shared community credits');
    assert.equal(await stored('poolMode'), true);
    await page.reload();
    await page.waitForFunction(() => window.state && window.state.tab === 'wallet');
    await page.evaluate(() => switchTab('pool'));
    assert.equal(await text('#pool-mode-text'), 'Using shared pool credits');
    assert.equal(await page.getAttribute('#pool-mode-toggle', 'aria-checked'), 'true');
    assert.equal(await page.evaluate(() => state.poolMode), true);
  });
});
