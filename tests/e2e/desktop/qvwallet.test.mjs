// The node wallet panel in the real program (a test build), told through its test hook to
// look for the node at the double alone: the program finds and starts it, and the panel
// goes live against it. The program never stops the node it started, so the test stops
// every double it started itself.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { binary, buildDir, launch, makeHome, programEnv, removeHome } from './lib/driver.mjs';
import { portOpen, stopDoubles } from './lib/node-double.mjs';
import { requireTestBuild } from './lib/test-build.mjs';
import { startLnurlService } from '../../doubles/lnurl/service.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('../../doubles/phoenixd/bolt11.js');
const bech32 = require('../../doubles/bech32.js');
const lnurl = (url) => bech32.encode('lnurl', bech32.convertBits([...Buffer.from(url, 'utf8')], 8, 5, true));

const DOUBLE = resolve(dirname(fileURLToPath(import.meta.url)), '../../doubles/phoenixd/phoenixd');
const NODE_PORT = 9740;
const LN_ADDRESS = '₿quenvik@phoenix.example';
// The supervisor's macOS wording, as the Linux build's page shows it.
const NOT_FOUND = 'phoenixd is not installed. Install the phoenixd program next to quenvik or on your PATH, then press Refresh.';
const START_WAIT_MS = 40000;

async function waitPortClosed(port, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (!(await portOpen(port))) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

// Without the test hook the program would search the real node's locations, and could
// start (and leave running) a real node of this machine.
// A node left listening by something else would be adopted instead of ours, and the
// test would talk to a stranger's wallet.
async function requireFreeNodePort() {
  requireTestBuild();
  if (await portOpen(NODE_PORT)) {
    throw new Error(`something already listens on 127.0.0.1:${NODE_PORT}; stop it before running this test`);
  }
}

const panelText = (app, id) => app.execute(`return document.getElementById('${id}').textContent;`);
const toastTitles = (app) => app.execute("return [...document.querySelectorAll('#toasts .toast-title')].map((e) => e.textContent);");

describe('node wallet panel with the node double', () => {
  let app;
  let scratch;
  let startLog;
  let lnurlService;

  // The node's password, from the configuration the node double wrote.
  const nodeAuthorization = () => {
    const conf = readFileSync(join(app.home, '.phoenix', 'phoenix.conf'), 'utf8');
    return 'Basic ' + Buffer.from(':' + /^http-password=(.+)$/m.exec(conf)[1].trim()).toString('base64');
  };

  before(async () => {
    await requireFreeNodePort();
    // An LNURL service that pays the invoices it accepts to the node double, as a payer would.
    lnurlService = await startLnurlService({
      payInvoice: async (invoice) => {
        const res = await fetch(`http://127.0.0.1:${NODE_PORT}/double/receive`, {
          method: 'POST', headers: { authorization: nodeAuthorization() }, body: new URLSearchParams({ invoice }),
        });
        if (res.status !== 200) throw new Error(await res.text());
      },
    });
    scratch = mkdtempSync(join(tmpdir(), 'quenvik-qvw-'));
    startLog = join(scratch, 'starts.txt');
    app = await launch({
      env: {
        QUENVIK_PHOENIXD_CANDIDATES: DOUBLE,
        PHOENIXD_DOUBLE_START_LOG: startLog,
        PHOENIXD_DOUBLE_BALANCE: '50000',
        PHOENIXD_DOUBLE_LNADDRESS: LN_ADDRESS,
        // The node's event stream is tried again soon after the node starts, so a payment's
        // event is not held up by the back-off of the attempts made while it was starting.
        QUENVIK_TEST_NODE_EVENTS_BACKOFF_MS: '200',
        // Takes the application id, so that a second start hands its lightning: link over.
        QUENVIK_TEST_CLAIM_INSTANCE: '1',
        // Where the save dialog "chooses" to put an export: the path this file holds.
        QUENVIK_TEST_SAVE_CHOICE: join(scratch, 'save-choice.txt'),
      },
    });
    await app.navigate();
    await app.waitFor('window.state && window.state.tab === "wallet"', 15000);
    await app.execute('openQvWallet();');
    await app.waitFor(`document.getElementById('qvw-mode-chip').textContent === 'Live · phoenixd'`, START_WAIT_MS);
  });

  after(async () => {
    try {
      if (app) await app.close();
    } finally {
      if (startLog) stopDoubles(startLog);
      if (lnurlService) await lnurlService.close();
      const closed = await waitPortClosed(NODE_PORT);
      if (scratch) rmSync(scratch, { recursive: true, force: true });
      assert.ok(closed, `the node double still listens on ${NODE_PORT}`);
    }
  });

  test('goes live with the node balance and Lightning address, and refuses test sats', async () => {
    assert.equal(readFileSync(startLog, 'utf8').trim().split('\n').length, 1, 'exactly one node was started');
    await app.waitFor(`document.getElementById('qvw-balance').textContent === '50,000'`);
    assert.equal(await panelText(app, 'qvw-lnaddress'), LN_ADDRESS);
    assert.match(await panelText(app, 'qvw-status'), /^phoenixd is (already )?running on this computer\. This wallet is yours\.$/);
    assert.equal(await app.execute("return document.getElementById('qvw-mode-chip').className;"), 'chip chip-green');
    assert.equal(await app.execute("return getComputedStyle(document.getElementById('qvw-test-sats')).display;"), 'none');
    assert.equal(await app.execute('return window._qvwLive;'), true);
    // The node's reusable offer, as text and, on request, as a QR code.
    const offer = await panelText(app, 'qvw-offer');
    assert.match(offer, /^lno1[02-9ac-hj-np-z]+$/);
    const decoded = await app.run(`return nativeInvoke('phoenixd_request', { method: 'POST', path: '/decodeoffer', form: { offer: ${JSON.stringify(offer)} } });`);
    assert.equal(decoded.value.chain, 'mainnet');
    await app.execute("document.querySelector('[data-click=\"qvwShowOffer\"]').click();");
    assert.equal(await app.execute("const q = document.getElementById('qvw-offer-qr'); return !!q.querySelector('canvas') && getComputedStyle(q).display !== 'none';"), true);
  });

  test('makes an invoice through the node and draws its QR code', async () => {
    const out = await app.run(`
      document.getElementById('qvw-recv-amount').value = '1000';
      await qvwCreateInvoice();
      const qr = document.getElementById('qvw-recv-qr');
      return {
        result: document.getElementById('qvw-recv-result').textContent,
        invoice: window._currentInvoice,
        pending: window._pendingRecvSats,
        canvas: !!qr.querySelector('canvas') && getComputedStyle(qr).display !== 'none',
        ledger: localStorage.getItem('qv_lnLedgers'),
      };`);
    const v = out.value;
    assert.equal(v.result, 'Invoice for 1,000 sats');
    assert.match(v.invoice, /^lnbc10u1p[02-9ac-hj-np-z]+$/, 'the node’s invoice, not a demo one');
    assert.equal(v.pending, 1000);
    assert.equal(v.canvas, true);
    assert.equal(v.ledger, null, 'a live invoice does not credit the device ledger');
    await app.screenshot(join(tmpdir(), 'quenvik-qvwallet-live.png'));
  });

  test("shows the channel state, and a new channel's fee before the invoice that needs it", async () => {
    assert.equal(await panelText(app, 'qvw-channels'), 'Channel capacity 2,000,000 sats · can receive 1,950,000 sats');
    const ask = async (amount) => (await app.run(`
      document.getElementById('qvw-recv-amount').value = '${amount}';
      await qvwCreateInvoice();
      const fee = document.getElementById('qvw-recv-fee');
      return { fee: fee.style.display === 'none' ? '' : fee.textContent,
        result: document.getElementById('qvw-recv-result').textContent,
        qr: getComputedStyle(document.getElementById('qvw-recv-qr')).display !== 'none', invoice: window._currentInvoice };`)).value;
    const first = await ask(3000000);
    assert.equal(first.fee, 'Receiving 3,000,000 sats needs a new channel: the node will keep about 31,219 sats in fees (mining 1,219 + service 30,000).');
    assert.deepEqual([first.result, first.qr], ['Press Invoice again to accept this fee.', false]);
    const second = await ask(3000000);
    assert.equal(second.result, 'Invoice for 3,000,000 sats');
    assert.match(second.invoice, /^lnbc30m1/);
    assert.equal(second.qr, true);
    // A receive that fits the channel shows no fee.
    assert.equal((await ask(1000)).fee, '');
  });

  // An invoice the node double issued, as someone else's node would have.
  const issueInvoice = async (amountSat) => {
    const out = await app.run(`return nativeInvoke('phoenixd_request',
      { method: 'POST', path: '/createinvoice', form: { amountSat: ${amountSat}, description: 'e2e' } });`);
    assert.ok(out.value, `createinvoice failed: ${out.rejected}`);
    return out.value.serialized;
  };

  // Pastes a payment text and asks to pay it: the confirm screen is filled, or the refusal
  // is in the result line.
  const review = async (text) => (await app.run(`
    document.getElementById('qvw-send-invoice').value = ${JSON.stringify(text)};
    await qvwSend();
    const text = (id) => document.getElementById(id).textContent;
    const line = document.getElementById('qvw-send-result');
    return {
      shown: document.getElementById('qvw-confirm').style.display !== 'none',
      amount: text('qvw-confirm-amount-text'), description: text('qvw-confirm-description'),
      payee: text('qvw-confirm-payee'), expiry: text('qvw-confirm-expiry'),
      askAmount: document.getElementById('qvw-confirm-amount-row').style.display !== 'none',
      result: line.textContent, tone: line.getAttribute('data-tone') };`)).value;
  const confirmPay = async (amount) => (await app.run(`
    ${amount === undefined ? '' : `document.getElementById('qvw-confirm-amount').value = ${JSON.stringify(String(amount))};`}
    await qvwConfirmPay();
    const line = document.getElementById('qvw-send-result');
    return { result: line.textContent, tone: line.getAttribute('data-tone') };`)).value;

  test('pays an invoice after the confirm screen and shows the lower balance', async () => {
    const invoice = await issueInvoice(1000);
    const seen = await review(invoice);
    assert.match(seen.expiry, /^in (59 min|1 h)$/);
    assert.deepEqual({ ...seen, expiry: undefined }, { shown: true, amount: '1,000 sats', description: 'e2e', payee: '—', expiry: undefined, askAmount: false, result: '', tone: null });
    assert.equal(await panelText(app, 'qvw-balance'), '50,000', 'nothing is paid before the confirmation');
    const out = { value: await confirmPay() };
    assert.deepEqual(out.value, { result: '✓ Paid via phoenixd on this computer', tone: 'good' });
    assert.ok((await toastTitles(app)).includes('Payment sent'));
    // 1,000 sats plus the double's routing fee of 0.4 % + 4 sats.
    assert.equal(await panelText(app, 'qvw-balance'), '48,992');
  });

  test('a payment the node refuses shows its reason as a failure', async () => {
    await app.execute("document.getElementById('toasts').textContent = '';");
    const invoice = await issueInvoice(100000);
    assert.equal((await review(invoice)).shown, true);
    const out = { value: await confirmPay() };
    assert.deepEqual(out.value, { result: 'not enough funds in wallet to afford payment (available = 48992000 msat)', tone: 'bad' });
    assert.equal(await app.execute("return document.getElementById('qvw-send-result').style.color;"), 'var(--bad)');
    assert.deepEqual(await toastTitles(app), [], 'no "Payment sent" toast');
    assert.equal(await panelText(app, 'qvw-balance'), '48,992');
  });

  // Makes a payment arrive at the node, as the double's test hook does for another wallet.
  const receiveAtNode = async (form) => {
    const res = await fetch(`http://127.0.0.1:${NODE_PORT}/double/receive`, {
      method: 'POST',
      headers: { authorization: nodeAuthorization() },
      body: new URLSearchParams(form),
    });
    assert.equal(res.status, 200, await res.clone().text());
    return res.json();
  };
  const nodeBalance = async () => {
    const res = await fetch(`http://127.0.0.1:${NODE_PORT}/getbalance`, { headers: { authorization: nodeAuthorization() } });
    return (await res.json()).balanceSat;
  };
  const historyRows = () => app.execute(`return [...document.querySelectorAll('#qvw-activity .qvw-tx-node')].map((r) => ({
    memo: r.querySelector('.qvw-tx-memo').textContent, sub: r.querySelector('.qvw-tx-time').textContent,
    amount: r.querySelector('.qvw-tx-amount').textContent, hash: r.getAttribute('data-hash') }));`);

  test("the activity is the node's history: newest first, fees and status, details with the preimage", async () => {
    const received = await receiveAtNode({ amountSat: '2500', payerNote: 'tip, "thanks"' });
    await app.run('await qvwReloadHistory();');
    const rows = await historyRows();
    assert.equal(rows[0].memo, 'tip, "thanks"');
    assert.equal(rows[0].amount, '+2,500 sats');
    assert.equal(rows[0].hash, received.paymentHash);
    const sent = rows.find((r) => r.amount === '-1,000 sats');
    assert.ok(sent, JSON.stringify(rows));
    assert.match(sent.sub, / · Paid · fee 8 sats$/);
    assert.ok(rows.indexOf(sent) > 0);

    await app.execute(`document.querySelector('#qvw-activity .qvw-tx-node[data-hash="${sent.hash}"]').click();`);
    const details = await app.execute(`return Object.fromEntries([...document.querySelectorAll('#qvw-payment-details .qvw-detail-value')]
      .map((v) => [v.getAttribute('data-field'), v.textContent]));`);
    assert.equal(details['Payment hash'], sent.hash);
    assert.match(details.Preimage, /^[0-9a-f]{64}$/);
    assert.match(details.Invoice, /^lnbc10u1/);
    assert.equal(details.Status, 'Paid');
    await app.execute("document.getElementById('qvw-payment-details').scrollIntoView();");
    await app.screenshot(join(tmpdir(), 'quenvik-qvwallet-history.png'));
  });

  test('a payment arriving at the node updates the balance and the list at once, with a toast', async () => {
    await app.execute("document.getElementById('toasts').textContent = '';");
    // The panel may still be reading the arrival of the test before; it starts from the
    // node's own balance once it shows it.
    const shown = (sats) => `document.getElementById('qvw-balance').textContent === ${JSON.stringify(sats.toLocaleString('en-US'))}`;
    const before = await nodeBalance();
    await app.waitFor(shown(before), 15000);
    const received = await receiveAtNode({ amountSat: '777', payerNote: 'arrived by itself' });
    assert.equal(await nodeBalance(), before + 777);
    // Nothing here asks the panel to refresh: the node's event does.
    await app.waitFor(shown(before + 777), 15000);
    await app.waitFor(`document.querySelector('#qvw-activity .qvw-tx-node')?.getAttribute('data-hash') === ${JSON.stringify(received.paymentHash)}`, 15000);
    assert.ok((await toastTitles(app)).includes('Payment received'));
  });

  test('the history pages on scroll, and the export holds every payment as CSV', async () => {
    let last;
    for (let i = 0; i < 24; i++) last = await receiveAtNode({ amountSat: String(10 + i), payerNote: i === 0 ? '=cmd|calc' : `n${i}` });
    // Each arrival reloads the list by itself; once the last one is on top they are done.
    await app.waitFor(`document.querySelector('#qvw-activity .qvw-tx-node')?.getAttribute('data-hash') === ${JSON.stringify(last.paymentHash)}`, 15000);
    await app.run('await qvwReloadHistory();');
    assert.equal((await historyRows()).length, 20);
    await app.execute("const l = document.getElementById('qvw-activity'); l.scrollTop = l.scrollHeight;");
    await app.waitFor("document.querySelectorAll('#qvw-activity .qvw-tx-node').length > 20");
    const all = await historyRows();
    assert.equal(new Set(all.map((r) => r.hash + r.amount)).size, all.length, 'no payment shown twice');

    // A search reads every page: the oldest of the arrivals is found, then the list comes back.
    await app.run("await qvwSearchHistory('=cmd');");
    assert.deepEqual((await historyRows()).map((r) => r.amount), ['+10 sats']);
    await app.run("await qvwSearchHistory('');");
    assert.ok((await historyRows()).length >= all.length);

    // The export is written where the save dialog chose, over the file that was there, and
    // a standard CSV reader reads every payment back.
    const target = join(scratch, 'exports', 'payments.csv');
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, 'an older export');
    writeFileSync(join(scratch, 'save-choice.txt'), target);
    const exportLine = async () => {
      await app.run('await qvwExportPayments();');
      return app.execute("const l = document.getElementById('qvw-export-result'); return [l.textContent, l.getAttribute('data-tone')];");
    };
    assert.deepEqual(await exportLine(), [`${all.length} payments exported as payments.csv`, 'good']);
    const rows = JSON.parse(execFileSync('python3', ['-c',
      'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline="", encoding="utf-8")))))', target]));
    assert.deepEqual(rows[0], ['date', 'direction', 'amount_sats', 'fees_sats', 'status', 'description', 'payment_hash']);
    assert.equal(rows.length - 1, all.length);
    assert.deepEqual(new Set(rows.slice(1).map((r) => r[6])), new Set(all.map((r) => r.hash)));
    assert.ok(rows.some((r) => r[5] === "'=cmd|calc" && r[2] === '10'), 'the formula start is neutralised');
    assert.ok(rows.some((r) => r[5] === 'tip, "thanks"'), 'a comma and quotes survive');

    // Cancelling says so and changes nothing; a place that cannot be written says why and
    // nothing is written anywhere.
    const written = readFileSync(target, 'utf8');
    writeFileSync(join(scratch, 'save-choice.txt'), '');
    assert.deepEqual(await exportLine(), ['Export cancelled', 'accent']);
    writeFileSync(join(scratch, 'save-choice.txt'), join(scratch, 'gone', 'payments.csv'));
    const [failed, tone] = await exportLine();
    assert.equal(tone, 'bad');
    assert.match(failed, /^Export failed: .*gone.*No such file or directory$/);
    assert.equal(readFileSync(target, 'utf8'), written);
    assert.deepEqual(readdirSync(dirname(target)), ['payments.csv'], 'no temporary file is left');
  });

  test('an error answer of the node reaches the result line as its text', async () => {
    const seen = await review('not-an-invoice');
    assert.deepEqual([seen.shown, seen.result, seen.tone], [false, "Request parameter invoice couldn't be parsed/converted to bolt11invoice", 'bad']);
  });

  test('a lightning: link opened elsewhere fills the confirm screen; a malformed one says why and changes nothing', async () => {
    const openLink = async (link) => {
      const child = spawn(binary, [link], { env: programEnv(app.home), stdio: 'ignore' });
      const [code] = await once(child, 'exit');
      return code;
    };
    await app.execute("closeQvWallet(); qvwCancelPay(); document.getElementById('qvw-send-invoice').value = '';");
    assert.equal(await openLink('lightning:Bob%40Example.com'), 0);
    await app.waitFor(`document.getElementById('qvw-confirm').style.display !== 'none'`, 15000);
    assert.equal(await app.execute("return document.getElementById('qv-wallet-overlay').classList.contains('open');"), true);
    assert.equal(await panelText(app, 'qvw-confirm-payee'), 'bob@example.com');
    assert.equal(await app.execute("return document.getElementById('qvw-send-invoice').value;"), 'bob@example.com');

    assert.equal(await openLink('lightning:lnbc1notaninvoice'), 0);
    await app.waitFor(`document.getElementById('qvw-send-result').getAttribute('data-tone') === 'bad'`, 15000);
    assert.match(await panelText(app, 'qvw-send-result'), /damaged/);
    assert.equal(await app.execute("return document.getElementById('qvw-confirm').style.display;"), 'none');
    assert.equal(await app.execute("return document.getElementById('qvw-send-invoice').value;"), 'bob@example.com', 'the pasted text is left as it was');
  });

  test('an expired invoice and one of another network are refused before anything is sent', async () => {
    await app.run('await refreshQvWallet();');
    const before = await panelText(app, 'qvw-balance');
    const out = await app.run(`return nativeInvoke('phoenixd_request',
      { method: 'POST', path: '/createinvoice', form: { amountSat: '10', description: 'soon gone', expirySeconds: '1' } });`);
    await new Promise((r) => setTimeout(r, 2100));
    const expired = await review(out.value.serialized);
    assert.deepEqual([expired.shown, expired.result, expired.tone], [false, 'This invoice has expired. Ask the payee for a new one.', 'bad']);
    const testnet = bolt11.encode({ amountSat: 10, paymentHash: 'ef'.repeat(32), description: 'elsewhere', chain: 'testnet' });
    const other = await review(testnet);
    assert.deepEqual([other.shown, other.result], [false, 'This is for testnet bitcoin, but the node runs on mainnet. Nothing was sent.']);
    await app.run('await refreshQvWallet();');
    assert.equal(await panelText(app, 'qvw-balance'), before);
  });

  test('an amountless invoice asks for the amount; addresses are paid, or refused in the node\'s words', async () => {
    const open = await app.run(`return nativeInvoke('phoenixd_request',
      { method: 'POST', path: '/createinvoice', form: { description: 'any amount' } });`);
    const seen = await review(open.value.serialized);
    assert.deepEqual([seen.shown, seen.amount, seen.askAmount, seen.description], [true, 'You choose the amount', true, 'any amount']);
    assert.deepEqual(await confirmPay(''), { result: 'Enter a sats amount.', tone: 'bad' });
    assert.deepEqual(await confirmPay(100), { result: '✓ Paid via phoenixd on this computer', tone: 'good' });

    const address = await review('lightning:₿alice@example.com');
    assert.deepEqual([address.shown, address.payee, address.askAmount, address.expiry], [true, 'alice@example.com', true, '—']);
    assert.deepEqual(await confirmPay(123), { result: '✓ Paid via phoenixd on this computer', tone: 'good' });

    assert.equal((await review('carol@example.com')).shown, true);
    assert.deepEqual(await confirmPay(5), { result: 'cannot resolve address: no payment instructions found for carol@example.com', tone: 'bad' });

    // The service says what an LNURL is for; a pay link is paid by the node.
    const pay = await review(lnurl(lnurlService.payLink('p1')));
    assert.deepEqual([pay.shown, pay.payee, pay.askAmount], [true, new URL(lnurlService.base).host, true]);
    assert.deepEqual(await confirmPay(100), { result: '✓ Paid via phoenixd on this computer', tone: 'good' });
    await app.execute('qvwCancelPay();');
  });

  test("an LNURL withdraw shows the service's offer, makes the node's invoice for the chosen amount, and the money arrives", async () => {
    const withdraw = (text, amount) => app.run(`
      document.getElementById('qvw-send-invoice').value = ${JSON.stringify(text)};
      await qvwSend();
      const text = (id) => document.getElementById(id).textContent;
      const offer = { shown: document.getElementById('qvw-withdraw').style.display !== 'none',
        service: text('qvw-withdraw-service'), description: text('qvw-withdraw-description'), bounds: text('qvw-withdraw-bounds') };
      if (offer.shown) {
        document.getElementById('qvw-withdraw-amount').value = ${JSON.stringify(String(amount))};
        await qvwConfirmWithdraw();
      }
      const line = document.getElementById('qvw-send-result');
      return { ...offer, result: line.textContent, tone: line.getAttribute('data-tone') };`).then((r) => {
      if (!('value' in r)) throw new Error(`the page's script failed: ${JSON.stringify(r)}`);
      return r.value;
    });
    await app.run('await refreshQvWallet();');
    const before = Number((await panelText(app, 'qvw-balance')).replace(/,/g, ''));
    const host = new URL(lnurlService.base).host;

    const link = lnurlService.withdrawLink('w1', { minMsat: 10_000, maxMsat: 3_000_000, description: 'Voucher #7' });
    assert.deepEqual(await withdraw('lightning:' + lnurl(link).toUpperCase(), 1234), {
      shown: true, service: host, description: 'Voucher #7', bounds: '10 – 3,000 sats',
      result: 'The service accepted the withdrawal of 1,234 sats; it arrives in a moment.', tone: 'good',
    });
    // Nothing asks the panel to refresh: the node's event of the service's payment does.
    await app.waitFor(`document.getElementById('qvw-balance').textContent === ${JSON.stringify((before + 1234).toLocaleString('en-US'))}`, 15000);
    const claim = lnurlService.requests.find((r) => r.path === '/withdraw-callback');
    assert.equal(claim.query.link, 'w1', "the callback's own query is kept");
    assert.match(claim.query.k1, /^[0-9a-f]{64}$/);
    assert.equal(bolt11.decode(claim.query.pr).amountMsat, 1234000n);
    assert.equal(bolt11.decode(claim.query.pr).description, 'Voucher #7');

    // The same link again: the service refuses, in its words. An amount outside the offer
    // is refused before the node makes anything.
    const again = await withdraw(lnurl(link), 50);
    assert.deepEqual([again.result, again.tone], ['This withdraw link has already been used', 'bad']);
    const outside = await withdraw(lnurl(lnurlService.withdrawLink('w2', { minMsat: 10_000, maxMsat: 20_000 })), 21);
    assert.deepEqual([outside.result, outside.tone], ['Enter an amount from 10 to 20 sats.', 'bad']);
    assert.equal(lnurlService.requests.filter((r) => r.query.link === 'w2').length, 0);
    await app.execute("document.getElementById('qvw-withdraw').scrollIntoView();");
    await app.screenshot(join(tmpdir(), 'quenvik-qvwallet-withdraw.png'));

    // A link that has expired is refused at once; a service that answers nonsense is called so.
    const closed = await withdraw(lnurl(lnurlService.withdrawLink('w3', { closed: true })), 5);
    assert.deepEqual([closed.shown, closed.result, closed.tone], [false, 'This withdraw link has expired', 'bad']);
    const garbled = await withdraw(lnurl(lnurlService.withdrawLink('w4', { callbackReply: '<html>thanks!</html>' })), 5);
    assert.deepEqual([garbled.result, garbled.tone], ['The LNURL service answered HTTP 200 without an LNURL answer.', 'bad']);
    await app.run('await refreshQvWallet();');
    assert.equal(await panelText(app, 'qvw-balance'), (before + 1234).toLocaleString('en-US'));
  });
});

describe('node wallet panel without a node', () => {
  let app;

  before(async () => {
    await requireFreeNodePort();
    // Candidates that do not exist: no node anywhere.
    app = await launch({ env: { QUENVIK_PHOENIXD_CANDIDATES: join(tmpdir(), 'quenvik-no-node', 'phoenixd') } });
    await app.navigate();
    await app.waitFor('window.state && window.state.tab === "wallet"', 15000);
  });

  after(async () => app && app.close());

  test('runs in demo mode with the supervisor’s message', async () => {
    await app.execute('openQvWallet();');
    await app.waitFor(`document.getElementById('qvw-status').textContent === ${JSON.stringify(NOT_FOUND)}`, START_WAIT_MS);
    assert.equal(await panelText(app, 'qvw-mode-chip'), 'Demo');
    assert.notEqual(await app.execute("return getComputedStyle(document.getElementById('qvw-test-sats')).display;"), 'none');
    assert.equal(await app.execute('return window._qvwLive;'), false);

    const out = await app.run(`
      document.getElementById('qvw-recv-amount').value = '500';
      await qvwCreateInvoice();
      const line = document.getElementById('qvw-recv-result');
      return { result: line.textContent, tone: line.getAttribute('data-tone') };`);
    assert.deepEqual(out.value, { result: NOT_FOUND, tone: 'bad' });

    await app.execute('claimTestSats();');
    await app.waitFor(`document.getElementById('titlebar-credits').textContent === '10,000 sats'`);
  });

  test('pop out opens a second program window with the bridge, showing the panel alone', async () => {
    const main = await app.command('GET', '/window');
    await app.execute('popoutQvWallet();');
    let handles = [];
    for (let i = 0; i < 100 && handles.length < 2; i++) {
      handles = await app.command('GET', '/window/handles');
      if (handles.length < 2) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(handles.length, 2);
    await app.command('POST', '/window', { handle: handles.find((h) => h !== main) });
    try {
      await app.waitFor(`document.getElementById('qv-wallet-overlay').classList.contains('open')`);
      const seen = await app.execute(`return {
        url: location.href, name: window.name, bridge: typeof window.qvHost,
        // How the window draws depends on the machine (the shell test covers it).
        classes: [...document.documentElement.classList].filter((c) => c !== 'plain-drawing').sort(), size: [innerWidth, innerHeight],
        close: getComputedStyle(document.querySelector('.qvw-close')).display };`);
      assert.deepEqual(seen, {
        url: 'quenvik://app/index.html?qvwallet=1', name: 'qvWallet', bridge: 'object',
        classes: ['desktop', 'qvw-standalone'], size: [1080, 740], close: 'none',
      });
      // The storage is shared, so the ledger credited in the main window is shown here.
      await app.waitFor(`document.getElementById('qvw-balance').textContent === '10,000'`, START_WAIT_MS);
      await app.screenshot(join(tmpdir(), 'quenvik-qvwallet-popout.png'));
    } finally {
      await app.command('POST', '/window', { handle: main });
    }
  });
});

describe('node wallet panel with another program on the node port', () => {
  let app;
  let home;
  let server;
  let scratch;
  const seen = [];

  before(async () => {
    await requireFreeNodePort();
    // A plain web server of this user where the node would listen, recording every request.
    server = createServer((req, res) => {
      seen.push({ method: req.method, url: req.url, headers: req.headers });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"balanceSat":123456}');
    });
    await new Promise((done, fail) => server.once('error', fail).listen(NODE_PORT, '127.0.0.1', done));
    home = makeHome('quenvik-qvw-stranger-');
    mkdirSync(join(home, '.phoenix'), { mode: 0o700 });
    writeFileSync(join(home, '.phoenix', 'phoenix.conf'), 'http-password=not-for-strangers\n', { mode: 0o600 });
    scratch = mkdtempSync(join(tmpdir(), 'quenvik-qvw-'));
    app = await launch({
      home,
      env: { QUENVIK_PHOENIXD_CANDIDATES: DOUBLE, PHOENIXD_DOUBLE_START_LOG: join(scratch, 'starts.txt') },
    });
    await app.navigate();
    await app.waitFor('window.state && window.state.tab === "wallet"', 15000);
  });

  after(async () => {
    try {
      if (app) await app.close();
    } finally {
      if (server) await new Promise((done) => server.close(done));
      removeHome(home);
      if (scratch) rmSync(scratch, { recursive: true, force: true });
    }
  });

  test('is not adopted, never gets the password, and the panel says why', async () => {
    const refusal = `Something else is listening on 127.0.0.1:${NODE_PORT} (${readlinkSync('/proc/self/exe')}, `
      + "not a phoenixd that Quenvik would start); Quenvik will not send it the node's password.";
    await app.execute('openQvWallet();');
    await app.waitFor(`document.getElementById('qvw-status').textContent === ${JSON.stringify(refusal)}`, START_WAIT_MS);
    assert.equal(await panelText(app, 'qvw-mode-chip'), 'Demo');
    assert.equal(await app.execute('return window._qvwLive;'), false);
    assert.notEqual(await panelText(app, 'qvw-balance'), '123,456');

    const out = await app.run(`return nativeInvoke('phoenixd_request', { method: 'GET', path: '/getbalance', form: null });`);
    assert.equal(out.rejected, refusal);
    const invoice = await app.run(`
      document.getElementById('qvw-recv-amount').value = '1000';
      await qvwCreateInvoice();
      return document.getElementById('qvw-recv-result').textContent;`);
    assert.equal(invoice.value, refusal);

    assert.deepEqual(seen.filter((r) => 'authorization' in r.headers), [], 'no request carried the password');
    assert.deepEqual(seen, [], 'the program sent the stranger nothing at all');
    assert.equal(existsSync(join(scratch, 'starts.txt')), false, 'no node was started beside it');
  });
});
