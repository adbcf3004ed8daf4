// The node double against the node's documented answers, and the behaviours the wallet's
// screens rely on: paging and filters of the payment lists, parameters only from the form
// body of a POST, the node's refusals, slow and hanging payments, and the event stream.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import crypto from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const DOUBLE_DIR = resolve(here, '../doubles/phoenixd');
const require = createRequire(import.meta.url);
const bolt11 = require(join(DOUBLE_DIR, 'bolt11.js'));
const bech32 = require(resolve(here, '../doubles/bech32.js'));

const freePort = () => new Promise((done) => {
  const server = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => done(port));
  });
});

// Starts the double on a port of its own with the given switches; answers a small client.
async function startDouble(env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quenvik-node-double-'));
  const port = await freePort();
  const child = spawn(process.execPath, [join(DOUBLE_DIR, 'phoenixd'), '--agree-to-terms-of-service',
    `--http-bind-port=${port}`], { env: { ...process.env, PHOENIX_DATADIR: dir, ...env }, stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const open = await new Promise((done) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); done(true); });
      socket.on('error', () => done(false));
    });
    if (open) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const conf = Object.fromEntries(readFileSync(join(dir, 'phoenix.conf'), 'utf8').split('\n')
    .filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const call = (method, path, form, { password = conf['http-password'], timeoutMs = 5000 } = {}) =>
    new Promise((done, fail) => {
      const body = form ? new URLSearchParams(form).toString() : null;
      const req = http.request({ host: '127.0.0.1', port, method, path, timeout: timeoutMs, headers: {
        authorization: 'Basic ' + Buffer.from(':' + password).toString('base64'),
        ...(body !== null ? { 'content-type': 'application/x-www-form-urlencoded' } : {}),
      } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => {
          let json;
          try { json = JSON.parse(text); } catch { json = undefined; }
          done({ status: res.statusCode, text, json });
        });
      });
      req.on('timeout', () => { req.destroy(); done({ status: 0, timedOut: true }); });
      req.on('error', fail);
      req.end(body ?? undefined);
    });
  const stop = () => { child.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }); };
  return { port, conf, call, stop };
}

// A websocket client small enough to read here: the handshake, then text frames.
function openEvents(port, headers) {
  return new Promise((done, fail) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/websocket', headers: {
      connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-version': '13',
      'sec-websocket-key': crypto.randomBytes(16).toString('base64'), ...headers,
    } });
    req.on('response', (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => done({ refused: res.statusCode, text }));
    });
    req.on('upgrade', (res, socket) => {
      const messages = [];
      const waiters = [];
      let buffered = Buffer.alloc(0);
      socket.on('data', (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        while (buffered.length >= 2) {
          let length = buffered[1] & 0x7f;
          let at = 2;
          if (length === 126) { length = buffered.readUInt16BE(2); at = 4; }
          if (buffered.length < at + length) return;
          if ((buffered[0] & 0x0f) === 0x1) messages.push(buffered.subarray(at, at + length).toString('utf8'));
          buffered = buffered.subarray(at + length);
          while (waiters.length && messages.length) waiters.shift()(messages.shift());
        }
      });
      done({
        protocol: res.headers['sec-websocket-protocol'],
        next: () => (messages.length ? Promise.resolve(messages.shift()) : new Promise((r) => waiters.push(r))),
        close: () => socket.destroy(),
      });
    });
    req.on('error', fail);
    req.end();
  });
}

const lnurl = (url) => bech32.encode('lnurl', bech32.convertBits(Buffer.from(url, 'utf8'), 8, 5, true)).toUpperCase();

// Every key of the documented answer is in the double's, with a value of the same JSON kind
// and in the same order; arrays are compared through their first entries.
function assertSameShape(documented, actual, where) {
  const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
  assert.equal(kind(actual), kind(documented), `${where}: ${JSON.stringify(actual)}`);
  if (Array.isArray(documented)) {
    if (documented.length) {
      assert.ok(actual.length > 0, `${where}: the double listed nothing`);
      assertSameShape(documented[0], actual[0], `${where}[0]`);
    }
  } else if (kind(documented) === 'object') {
    const keys = Object.keys(documented);
    for (const key of keys) assert.ok(key in actual, `${where}: no "${key}" in ${JSON.stringify(actual)}`);
    const order = Object.keys(actual).filter((k) => keys.includes(k));
    assert.deepEqual(order, keys, `${where}: key order`);
    for (const key of keys) assertSameShape(documented[key], actual[key], `${where}.${key}`);
  }
}

describe('the node double', () => {
  let node;
  before(async () => { node = await startDouble({ PHOENIXD_DOUBLE_BALANCE: '500000', PHOENIXD_DOUBLE_FEE_CREDIT: '391', PHOENIXD_DOUBLE_LNADDRESS: '₿alice@example.com' }); });
  after(() => node.stop());

  test('answers every documented request in the shape of the node’s documented answer', async () => {
    const issued = (await node.call('POST', '/createinvoice', { amountSat: '100', description: 'foobar', externalId: 'some_custom_id' })).json;
    const arrived = (await node.call('POST', '/double/receive', { invoice: issued.serialized })).json;
    assert.equal(arrived.isPaid, true);
    const toPay = (await node.call('POST', '/createinvoice', { amountSat: '8', description: 'to pay' })).json.serialized;
    const paid = (await node.call('POST', '/payinvoice', { invoice: toPay })).json;
    const large = (await node.call('POST', '/createinvoice', { amountSat: '100000000', description: 'large' })).json.serialized;
    const offer = (await node.call('POST', '/createoffer', { description: 'an offer for Pierre', amountSat: '100' })).text;
    const fill = {
      '{invoice}': (await node.call('POST', '/createinvoice', { amountSat: '1', description: '1 Blockaccino' })).json.serialized,
      '{large_invoice}': large, '{offer}': offer, '{received_hash}': issued.paymentHash, '{payment_id}': paid.paymentId,
      '{lnurl_pay}': lnurl('https://lnurl.example.com/lnurl-pay?session=1'),
      '{lnurl_withdraw}': lnurl('https://lnurl.example.com/lnurl-withdraw?session=1'),
    };
    const substitute = (text) => Object.entries(fill).reduce((t, [k, v]) => t.replaceAll(k, v), text);

    const examples = readdirSync(join(DOUBLE_DIR, 'examples')).filter((f) => f.endsWith('.json'));
    assert.ok(examples.length >= 10);
    for (const file of examples) {
      const { request, response } = JSON.parse(readFileSync(join(DOUBLE_DIR, 'examples', file), 'utf8'));
      if (request.method === 'WEBSOCKET') {
        const events = await openEvents(node.port, { authorization: 'Basic ' + Buffer.from(':' + node.conf['http-password']).toString('base64') });
        const fresh = (await node.call('POST', '/createinvoice', { amountSat: '15', description: 'ws' })).json;
        await node.call('POST', '/double/receive', { invoice: fresh.serialized });
        const event = JSON.parse(await events.next());
        events.close();
        assert.deepEqual(Object.keys(event).slice(0, 4), ['type', 'timestamp', 'amountSat', 'paymentHash']);
        assert.equal(event.paymentHash, fresh.paymentHash);
        for (const key of ['type', 'timestamp', 'amountSat', 'paymentHash']) assertSameShape(response[key], event[key], `${file}.${key}`);
        continue;
      }
      const form = request.form && Object.fromEntries(Object.entries(request.form).map(([k, v]) => [k, substitute(v)]));
      const answer = await node.call(request.method, substitute(request.path), form);
      assert.equal(answer.status, 200, `${file}: ${answer.text}`);
      assertSameShape(response, answer.json, file);
    }
  });

  test('lists received and paid payments only, 20 at a time, unless asked for more', async () => {
    const fresh = await startDouble({ PHOENIXD_DOUBLE_BALANCE: '1000' });
    try {
      const hashes = [];
      for (let i = 0; i < 25; i++) {
        const invoice = (await fresh.call('POST', '/createinvoice', { amountSat: '1', description: `n${i}` })).json;
        hashes.push(invoice.paymentHash);
        if (i < 22) await fresh.call('POST', '/double/receive', { invoice: invoice.serialized });
        await new Promise((r) => setTimeout(r, 2));
      }
      const newestPaid = hashes.slice(0, 22).reverse();
      const list = async (query) => (await fresh.call('GET', `/payments/incoming${query}`)).json.map((p) => p.paymentHash);
      assert.deepEqual(await list(''), newestPaid.slice(0, 20));
      assert.deepEqual(await list('?offset=20'), newestPaid.slice(20));
      assert.deepEqual(await list('?all=true&limit=100'), [...hashes].reverse());
      assert.deepEqual(await list('?all=yes&limit=3'), newestPaid.slice(0, 3), 'only "true" asks for all');
      assert.deepEqual(await list(`?to=0`), []);
      const refused = await fresh.call('GET', '/payments/incoming?limit=twenty');
      assert.deepEqual([refused.status, refused.text], [400, 'Request parameter limit couldn\'t be parsed/converted to integer']);

      const big = (await fresh.call('POST', '/createinvoice', { amountSat: '5000', description: 'x' })).json.serialized;
      const failed = (await fresh.call('POST', '/payinvoice', { invoice: big })).json;
      assert.match(failed.reason, /^not enough funds in wallet to afford payment/);
      const outgoing = async (query) => (await fresh.call('GET', `/payments/outgoing${query}`)).json;
      assert.deepEqual(await outgoing(''), []);
      const all = await outgoing('?all=true');
      assert.deepEqual(all.map((p) => [p.paymentHash, p.isPaid]), [[failed.paymentHash, false]]);
      const one = await fresh.call('GET', `/payments/incoming/${hashes[0]}`);
      assert.equal(one.json.description, 'n0');
      assert.deepEqual([(await fresh.call('GET', `/payments/incoming/${'0'.repeat(64)}`)).status], [404]);
      assert.equal((await fresh.call('GET', '/payments/incoming/xyz')).text,
        'Request parameter paymentHash couldn\'t be parsed/converted to hex32');
    } finally {
      fresh.stop();
    }
  });

  test('reads POST parameters from the form body only and refuses what the node refuses', async () => {
    const viaQuery = await node.call('POST', '/createinvoice?description=x&amountSat=5', {});
    assert.deepEqual([viaQuery.status, viaQuery.text], [400, 'Must provide either a description or descriptionHash']);
    const cases = [
      ['/createinvoice', { description: 'd'.repeat(129) }, 'Request parameter description is too long (max 128 characters)'],
      ['/createoffer', { description: 'd'.repeat(129) }, 'Request parameter description is too long (max 128 characters)'],
      ['/createoffer', { amountSat: '5' }, 'Must provide a description if an amount is specified'],
      ['/payoffer', { offer: 'lno1notanoffer' }, 'Request parameter offer couldn\'t be parsed/converted to offer'],
      ['/paylnaddress', { address: 'alice@example.com' }, 'Request parameter amountSat is missing'],
      ['/paylnaddress', { address: 'not an address', amountSat: '5' }, 'Request parameter address couldn\'t be parsed/converted to username@domain'],
      ['/lnurlpay', { lnurl: lnurl('https://lnurl.example.com/lnurl-withdraw') }, 'this is a withdraw lnurl'],
      ['/lnurlwithdraw', { lnurl: lnurl('https://lnurl.example.com/lnurl-pay') }, 'this is a payment lnurl'],
    ];
    for (const [path, form, text] of cases) {
      const answer = await node.call('POST', path, form);
      assert.deepEqual([answer.status, answer.text], [400, text], `${path} ${JSON.stringify(form)}`);
    }
    assert.equal((await node.call('POST', '/createinvoice', { description: 'd'.repeat(128) })).status, 200);
    const unknown = await node.call('POST', '/paylnaddress', { address: 'nobody@example.org', amountSat: '5' });
    assert.deepEqual([unknown.status, unknown.text], [500, 'cannot resolve address: no payment instructions found for nobody@example.org']);
  });

  test('fails payments of expired invoices and of another network, and keeps pays from the limited password', async () => {
    const hash = () => crypto.randomBytes(32).toString('hex');
    const expired = bolt11.encode({ amountSat: 10, paymentHash: hash(), description: 'old', expirySeconds: 60, timestamp: Math.floor(Date.now() / 1000) - 120 });
    const testnet = bolt11.encode({ amountSat: 10, paymentHash: hash(), description: 'tb', chain: 'testnet' });
    const balance = async () => (await node.call('GET', '/getbalance')).json.balanceSat;
    const before = await balance();
    for (const [invoice, reason] of [[expired, 'the recipient rejected the payment: the invoice has expired'],
      [testnet, 'unable to route payment to recipient']]) {
      const answer = await node.call('POST', '/payinvoice', { invoice });
      assert.equal(answer.json.reason, reason);
    }
    assert.equal((await node.call('POST', '/decodeinvoice', { invoice: testnet })).json.chain, 'testnet');
    assert.equal(await balance(), before, 'nothing was debited');

    const limited = { password: node.conf['http-password-limited-access'] };
    assert.equal((await node.call('GET', '/getbalance', null, limited)).status, 200);
    const pay = await node.call('POST', '/payinvoice', { invoice: testnet }, limited);
    assert.equal(pay.status, 401);
  });

  test('makes payments slow or hang while they stay listed as pending', async () => {
    const invoice = () => node.call('POST', '/createinvoice', { amountSat: '3', description: 'slow' }).then((a) => a.json.serialized);
    await node.call('POST', '/double/settings', { payDelayMs: '400' });
    const started = Date.now();
    const slow = await node.call('POST', '/payinvoice', { invoice: await invoice() });
    assert.ok(Date.now() - started >= 350 && slow.json.recipientAmountSat === 3);

    await node.call('POST', '/double/settings', { payDelayMs: '0', payHang: '1' });
    const hanging = await invoice();
    const hung = await node.call('POST', '/payinvoice', { invoice: hanging }, { timeoutMs: 600 });
    assert.equal(hung.timedOut, true);
    const pending = (await node.call('GET', '/payments/outgoing')).json[0];
    assert.deepEqual([pending.paymentHash, pending.isPaid, 'completedAt' in pending],
      [bolt11.decode(hanging).paymentHash, false, false]);
    await node.call('POST', '/double/settings', { payHang: '0' });
  });

  test('streams received payments to clients that give the password, and to no one else', async () => {
    const refused = await openEvents(node.port, {});
    assert.equal(refused.refused, 401);
    const byProtocol = await openEvents(node.port, { 'sec-websocket-protocol': node.conf['http-password'] });
    assert.equal(byProtocol.protocol, node.conf['http-password']);
    const tip = (await node.call('POST', '/double/receive', { amountSat: '21', payerNote: 'thanks' })).json;
    const event = JSON.parse(await byProtocol.next());
    byProtocol.close();
    assert.deepEqual([event.type, event.amountSat, event.paymentHash, event.payerNote], ['payment_received', 21, tip.paymentHash, 'thanks']);
  });
});
