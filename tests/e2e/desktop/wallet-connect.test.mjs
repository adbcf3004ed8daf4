// Wallet Connect in the real program: a connection made in the node wallet's Connections
// card, used by the real npm Wallet Connect client through the relay double, paying through
// the node double. Every refusal is checked to answer with its code and to pay nothing, and
// a request that arrives twice, or across a relay restart, is paid once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure';
import * as nip04 from 'nostr-tools/nip04';
import * as nip44 from 'nostr-tools/nip44';
import { launch } from './lib/driver.mjs';
import { portOpen, stopDoubles } from './lib/node-double.mjs';
import { requireTestBuild } from './lib/test-build.mjs';
import { connectClient, Nip47WalletError } from './lib/nwc-client.mjs';
import { connectRelay, startRelay } from '../../doubles/relay/server.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('../../doubles/phoenixd/bolt11.js');

const DOUBLE = resolve(dirname(fileURLToPath(import.meta.url)), '../../doubles/phoenixd/phoenixd');
const NODE_PORT = 9740;
const PAY_DELAY_MS = 1500;
const APPROVAL_MS = 4000;

const invoice = (amountSat, description = 'coffee') =>
  bolt11.encode({ amountSat, paymentHash: Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('hex'), description, chain: 'mainnet' });

// The wallet error a client call ended with, or a failure when it did not end with one.
async function walletError(call) {
  try {
    await call;
  } catch (e) {
    if (e instanceof Nip47WalletError) return e.code;
    throw e;
  }
  assert.fail('the call succeeded');
}

describe('Wallet Connect with the relay double and the node double', () => {
  let app;
  let scratch;
  let startLog;
  let relay;
  let nodeAuth;

  const node = async (path) => {
    const res = await fetch(`http://127.0.0.1:${NODE_PORT}${path}`, { headers: { authorization: nodeAuth } });
    return res.json();
  };
  const outgoing = async () => node('/payments/outgoing?all=true&limit=1000');
  const paidTo = async (hash) => (await outgoing()).filter((p) => p.paymentHash === hash);

  // A connection made through the card, as the user makes one: its connection string.
  const createInCard = async ({ name, budget, period, askAbove = '', methods }) => {
    const out = await app.run(`
      const set = (id, value) => { document.getElementById(id).value = value; };
      set('nwc-name', ${JSON.stringify(name)});
      set('nwc-budget-period', ${JSON.stringify(period)});
      document.getElementById('nwc-budget-period').dispatchEvent(new Event('change', { bubbles: true }));
      set('nwc-budget-sats', ${JSON.stringify(String(budget))});
      set('nwc-ask-above', ${JSON.stringify(String(askAbove))});
      for (const box of document.querySelectorAll('[id^="nwc-method-"]')) {
        box.checked = ${JSON.stringify(methods)}.includes(box.id.slice('nwc-method-'.length));
      }
      document.getElementById('nwc-create-btn').click();
      const end = Date.now() + 20000;
      while (!document.getElementById('nwc-created-uri').textContent && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return { uri: document.getElementById('nwc-created-uri').textContent,
        result: document.getElementById('nwc-create-result').textContent };`);
    assert.match(out.value.uri, /^nostr\+walletconnect:\/\/[0-9a-f]{64}\?relay=/, out.value.result);
    return out.value.uri;
  };

  before(async () => {
    requireTestBuild();
    if (await portOpen(NODE_PORT)) throw new Error(`something already listens on 127.0.0.1:${NODE_PORT}`);
    relay = await startRelay();
    scratch = mkdtempSync(join(tmpdir(), 'quenvik-nwc-'));
    startLog = join(scratch, 'starts.txt');
    app = await launch({
      env: {
        QUENVIK_PHOENIXD_CANDIDATES: DOUBLE,
        PHOENIXD_DOUBLE_START_LOG: startLog,
        PHOENIXD_DOUBLE_BALANCE: '100000',
        PHOENIXD_DOUBLE_LNADDRESS: 'quenvik@phoenix.example',
        PHOENIXD_DOUBLE_PAY_DELAY_MS: String(PAY_DELAY_MS),
        PHOENIXD_DOUBLE_EXIT_IF_FILE: join(scratch, 'node-down'),
        QUENVIK_TEST_NWC_RELAY: relay.url,
        QUENVIK_TEST_NWC_BACKOFF_MS: '300',
        QUENVIK_TEST_NWC_APPROVAL_MS: String(APPROVAL_MS),
      },
    });
    await app.navigate();
    await app.waitFor('window.state && window.state.tab === "wallet"', 15000);
    await app.execute('openQvWallet();');
    await app.waitFor(`document.getElementById('qvw-mode-chip').textContent === 'Live · phoenixd'`, 40000);
    const conf = readFileSync(join(app.home, '.phoenix', 'phoenix.conf'), 'utf8');
    nodeAuth = 'Basic ' + Buffer.from(':' + /^http-password=(.+)$/m.exec(conf)[1].trim()).toString('base64');
  });

  after(async () => {
    try {
      if (app) await app.close();
    } finally {
      if (startLog) stopDoubles(startLog);
      if (relay) await relay.close();
      if (scratch) rmSync(scratch, { recursive: true, force: true });
    }
  });

  test('a connection made in the card pays, makes and looks up invoices and reads the balance, within its budget', async () => {
    const uri = await createInCard({
      name: 'Zap client', budget: 3000, period: 'daily', methods: ['pay_invoice', 'make_invoice', 'lookup_invoice', 'list_transactions', 'get_balance', 'get_info'],
    });
    const params = new URL(uri.replace('nostr+walletconnect://', 'http://')).searchParams;
    assert.equal(params.get('relay'), relay.url);
    assert.equal(params.get('lud16'), 'quenvik@phoenix.example');
    // The client's secret is in the string shown once, and nowhere the page keeps things.
    const stored = await app.execute('return JSON.stringify(Object.assign({}, localStorage, sessionStorage));');
    assert.ok(!stored.includes(params.get('secret')), 'the secret is not in page storage');

    const client = await connectClient(uri, { timeoutMs: 15000 });
    try {
      assert.equal((await client.getBalance()).balance, 100000 * 1000);
      const info = await client.getInfo();
      assert.deepEqual(info.methods, ['pay_invoice', 'make_invoice', 'lookup_invoice', 'list_transactions', 'get_balance', 'get_info']);

      const made = await client.makeInvoice({ amount: 21000, description: 'from an app' });
      assert.match(made.invoice, /^lnbc210n1/);
      const looked = await client.lookupInvoice({ payment_hash: made.payment_hash });
      assert.equal(looked.amount, 21000);
      assert.equal(looked.state, 'pending', 'nobody has paid it yet');
      assert.equal(looked.invoice, made.invoice);

      const bill = invoice(1000);
      const paid = await client.payInvoice({ invoice: bill });
      assert.match(paid.preimage, /^[0-9a-f]{64}$/);
      const hash = bolt11.decode(bill).paymentHash;
      assert.equal((await paidTo(hash)).length, 1);
      assert.equal((await client.lookupInvoice({ payment_hash: hash })).type, 'outgoing');
      const listed = await client.listTransactions({ limit: 10 });
      assert.ok(listed.transactions.some((t) => t.payment_hash === hash && t.type === 'outgoing'));

      // 1,000 sats and their 8 sats of fees are spent of 3,000: another 2,000 would pass it.
      const before = (await outgoing()).length;
      assert.equal(await walletError(client.payInvoice({ invoice: invoice(2000) })), 'QUOTA_EXCEEDED');
      assert.equal((await outgoing()).length, before, 'nothing was sent to the node');

      // The wallet shows the new balance and the payment at once, named for the app.
      await app.waitFor(`document.getElementById('qvw-balance').textContent === ${JSON.stringify((100000 - 1008).toLocaleString('en-US'))}`, 10000);
      await app.waitFor(`!!document.querySelector('#qvw-activity [data-hash="${hash}"][data-app="Zap client"]')`, 10000);

      // The card shows the use against the budget, and the history names the app.
      await app.waitFor(`document.getElementById('nwc-list').textContent.includes('1,008')`, 10000);
      const payments = await app.run(`return nativeInvoke('nwc_payments', {});`);
      assert.ok(payments.value.payments.some((p) => p.paymentHash === hash && p.name === 'Zap client' && p.direction === 'outgoing'));
    } finally {
      await client.close();
    }
  });

  test('two payments at the same time never both pass what is left of the budget', async () => {
    const uri = await createInCard({ name: 'At once', budget: 1500, period: 'daily', methods: ['pay_invoice'] });
    const client = await connectClient(uri, { timeoutMs: 15000 });
    try {
      const bills = [invoice(1000), invoice(1000)];
      const outcomes = await Promise.allSettled(bills.map((bill) => client.payInvoice({ invoice: bill })));
      assert.deepEqual(outcomes.map((o) => o.status).sort(), ['fulfilled', 'rejected']);
      assert.equal(outcomes.find((o) => o.status === 'rejected').reason.code, 'QUOTA_EXCEEDED');
      const paid = await Promise.all(bills.map(async (bill) => (await paidTo(bolt11.decode(bill).paymentHash)).length));
      assert.deepEqual(paid.sort(), [0, 1]);
    } finally {
      await client.close();
    }
  });

  test('a method the connection was not given is refused, and a revoked connection at once', async () => {
    const uri = await createInCard({ name: 'Read only', budget: 500, period: 'weekly', methods: ['get_balance'] });
    const client = await connectClient(uri, { timeoutMs: 15000 });
    try {
      assert.equal((await client.getBalance()).balance > 0, true);
      const before = (await outgoing()).length;
      assert.equal(await walletError(client.payInvoice({ invoice: invoice(10) })), 'RESTRICTED');
      assert.equal(await walletError(client.makeInvoice({ amount: 1000 })), 'RESTRICTED');

      const id = (await app.run(`return (await nativeInvoke('nwc_list', {})).connections.find((c) => c.name === 'Read only').id;`)).value;
      await app.run(`return nativeInvoke('nwc_revoke', { id: ${JSON.stringify(id)} });`);
      assert.equal(await walletError(client.getBalance()), 'UNAUTHORIZED');
      assert.equal((await outgoing()).length, before);
    } finally {
      await client.close();
    }
  });

  // An app written by hand with the npm Nostr library, for what the client library never
  // does: send one signed request twice, or speak NIP-04 only.
  const handMade = (uri, { scheme = 'nip44_v2' } = {}) => {
    const url = new URL(uri.replace('nostr+walletconnect://', 'http://'));
    const wallet = url.hostname;
    const secret = Uint8Array.from(Buffer.from(url.searchParams.get('secret'), 'hex'));
    const conversation = nip44.getConversationKey(secret, wallet);
    const seal = (text) => (scheme === 'nip44_v2' ? nip44.encrypt(text, conversation) : nip04.encrypt(secret, wallet, text));
    const open = (text) => (scheme === 'nip44_v2' ? nip44.decrypt(text, conversation) : nip04.decrypt(secret, wallet, text));
    return {
      request: (method, params, { expiration } = {}) => finalizeEvent({
        kind: 23194, created_at: Math.floor(Date.now() / 1000),
        tags: [['p', wallet], ...(scheme === 'nip44_v2' ? [['encryption', 'nip44_v2']] : []),
          ...(expiration ? [['expiration', String(expiration)]] : [])],
        content: seal(JSON.stringify({ method, params })),
      }, secret),
      listen: async () => {
        const socket = await connectRelay(relay.url);
        socket.send(['REQ', 'answers', { kinds: [23195], '#p': [getPublicKey(secret)] }]);
        await socket.next((m) => m[0] === 'EOSE');
        return socket;
      },
      answerTo: async (socket, event) => {
        const [, , reply] = await socket.next((m) => m[0] === 'EVENT' && m[2].tags.some((t) => t[0] === 'e' && t[1] === event.id));
        return { answer: JSON.parse(open(reply.content)), tags: reply.tags };
      },
    };
  };

  test('a request that arrives twice, or again after a relay restart mid-payment, is paid exactly once', async () => {
    const uri = await createInCard({ name: 'Twice', budget: 100000, period: 'monthly', methods: ['pay_invoice'] });
    const app1 = handMade(uri);
    const request = (bill) => app1.request('pay_invoice', { invoice: bill });
    const listen = app1.listen;
    const answerTo = async (socket, event) => (await app1.answerTo(socket, event)).answer;

    // The same signed request twice in a row, while the first is still being paid.
    let socket = await listen();
    const bill = invoice(700);
    const event = request(bill);
    socket.send(['EVENT', event]);
    socket.send(['EVENT', event]);
    const first = await answerTo(socket, event);
    assert.equal(first.error, null, JSON.stringify(first));
    // Sent again later, it gets the same answer and pays nothing more.
    socket.send(['EVENT', event]);
    assert.deepEqual(await answerTo(socket, event), first);
    assert.equal((await paidTo(bolt11.decode(bill).paymentHash)).length, 1);
    socket.close();

    // The relay goes away while the node pays; the app sends its request again once the
    // relay is back, as apps do, and is answered without a second payment.
    socket = await listen();
    const second = invoice(800);
    const again = request(second);
    socket.send(['EVENT', again]);
    await new Promise((r) => setTimeout(r, PAY_DELAY_MS / 3));
    const port = relay.port;
    await relay.close();
    relay = await startRelay({ port });
    socket = await listen();
    socket.send(['EVENT', again]);
    const answer = await answerTo(socket, again);
    assert.equal(answer.error, null, JSON.stringify(answer));
    assert.equal((await paidTo(bolt11.decode(second).paymentHash)).length, 1);
    socket.close();
  });

  test('a stranger who writes to a connection\'s key is refused and pays nothing', async () => {
    const uri = await createInCard({ name: 'Strangers', budget: 100000, period: 'daily', methods: ['pay_invoice'] });
    const url = new URL(uri.replace('nostr+walletconnect://', 'http://'));
    url.searchParams.set('secret', Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('hex'));
    const stranger = handMade(url.toString().replace('http://', 'nostr+walletconnect://'));
    const socket = await stranger.listen();
    try {
      const bill = invoice(900);
      const event = stranger.request('pay_invoice', { invoice: bill });
      socket.send(['EVENT', event]);
      const { answer } = await stranger.answerTo(socket, event);
      assert.equal(answer.error.code, 'UNAUTHORIZED');
      assert.equal(answer.result_type, 'pay_invoice');
      assert.equal((await paidTo(bolt11.decode(bill).paymentHash)).length, 0);
    } finally {
      socket.close();
    }
  });

  test('an app that speaks only NIP-04 is answered in NIP-04', async () => {
    const uri = await createInCard({ name: 'Old app', budget: 1000, period: 'daily', methods: ['get_balance'] });
    const old = handMade(uri, { scheme: 'nip04' });
    const socket = await old.listen();
    try {
      const event = old.request('get_balance', {});
      socket.send(['EVENT', event]);
      const { answer, tags } = await old.answerTo(socket, event);
      assert.equal(answer.result_type, 'get_balance');
      assert.equal(answer.error, null);
      assert.ok(answer.result.balance > 0);
      assert.ok(!tags.some((t) => t[0] === 'encryption'), 'a NIP-04 answer names no encryption');
      // A request that has expired is not answered: the next one is.
      const expired = old.request('get_balance', {}, { expiration: Math.floor(Date.now() / 1000) - 5 });
      socket.send(['EVENT', expired]);
      const later = old.request('get_balance', {});
      socket.send(['EVENT', later]);
      const first = await socket.next((m) => m[0] === 'EVENT');
      assert.ok(first[2].tags.some((t) => t[0] === 'e' && t[1] === later.id), 'the expired request got no answer');
    } finally {
      socket.close();
    }
  });

  test('a payment above the connection\'s limit waits for the user: approved it is paid, declined or unanswered it is not', async () => {
    const uri = await createInCard({ name: 'Asks first', budget: 50000, period: 'daily', askAbove: 1000, methods: ['pay_invoice'] });
    const client = await connectClient(uri, { timeoutMs: 20000 });
    const prompt = (name) => app.waitFor(`[...document.querySelectorAll('.nwc-approval-title')].some((e) => e.textContent === ${JSON.stringify(name)})`, 10000);
    const noPrompt = () => app.waitFor(`document.querySelectorAll('.nwc-approval').length === 0`, 10000);
    try {
      const approved = invoice(2000);
      const paying = client.payInvoice({ invoice: approved });
      await prompt('Asks first asks to pay 2,000 sats');
      await app.click('.nwc-approval .nwc-approve');
      assert.match((await paying).preimage, /^[0-9a-f]{64}$/);
      await noPrompt();
      assert.equal((await paidTo(bolt11.decode(approved).paymentHash)).length, 1);

      const declined = invoice(3000);
      const refusing = walletError(client.payInvoice({ invoice: declined }));
      await prompt('Asks first asks to pay 3,000 sats');
      await app.click('.nwc-approval .nwc-decline');
      assert.equal(await refusing, 'RESTRICTED');

      const ignored = invoice(4000);
      const started = Date.now();
      assert.equal(await walletError(client.payInvoice({ invoice: ignored })), 'RESTRICTED');
      assert.ok(Date.now() - started >= APPROVAL_MS - 200, 'it waited for the approval limit');
      await noPrompt();
      for (const bill of [declined, ignored]) assert.equal((await paidTo(bolt11.decode(bill).paymentHash)).length, 0);
      // A payment within the limit is not put to the user.
      assert.match((await client.payInvoice({ invoice: invoice(500) })).preimage, /^[0-9a-f]{64}$/);
    } finally {
      await client.close();
    }
  });

  test('a node that cannot be reached fails the payment with its reason and pays nothing', async () => {
    const uri = await createInCard({ name: 'Node down', budget: 5000, period: 'daily', methods: ['pay_invoice', 'get_balance'] });
    const client = await connectClient(uri, { timeoutMs: 40000 });
    try {
      writeFileSync(join(scratch, 'node-down'), '');
      stopDoubles(startLog);
      const end = Date.now() + 5000;
      while (await portOpen(NODE_PORT) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      let failure;
      try {
        await client.payInvoice({ invoice: invoice(100) });
      } catch (e) {
        failure = e;
      }
      assert.ok(failure instanceof Nip47WalletError, String(failure));
      assert.equal(failure.code, 'PAYMENT_FAILED');
      assert.ok(failure.message.length > 0);
      const listed = await app.run(`return (await nativeInvoke('nwc_list', {})).connections.find((c) => c.name === 'Node down');`);
      assert.equal(listed.value.usedSats, 0, 'nothing counts against the budget');
    } finally {
      await client.close();
    }
  });
});
