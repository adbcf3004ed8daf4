// The node wallet's payment history: the node's entries read into one shape, the two lists
// merged page by page, fees in sats, and the CSV export read back by a standard CSV reader;
// and the channel state, with the fee a receive costs when it needs a new channel.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { loadPage } from './lib/page.mjs';

const EXAMPLES = new URL('../doubles/phoenixd/examples/', import.meta.url).pathname;
const example = (name) => JSON.parse(readFileSync(join(EXAMPLES, name), 'utf8')).response;
const bolt11 = createRequire(import.meta.url)('../doubles/phoenixd/bolt11.js');
const plain = (v) => JSON.parse(JSON.stringify(v));

const { ctx } = await loadPage({ scripts: ['js/frame/bridge.js', 'js/frame/dom.js', 'js/wallet/invoice.js', 'js/wallet/node-payments.js', 'js/wallet/node-channels.js'] });

describe('reading the node lists', () => {
  test("the node's documented entries", () => {
    const incoming = ctx.paymentFromIncoming(example('payments-incoming.json')[0]);
    assert.deepEqual(plain(incoming), {
      direction: 'in', amountSat: 100, feeMsat: 0, status: 'paid', createdAt: 1740588044198, time: 1740588077020,
      description: 'foobar', paymentHash: 'b02a9a090c7a5ae7af39f4c8398629fd596d348a452a48d290a8e250bcdd7f31',
      preimage: 'd4ffb9d35c4f85bc2a11d09d7a35ef5799f19dcacd66740fc6b470c1b7e5ab9f',
      invoice: example('payments-incoming.json')[0].invoice, id: 'in:b02a9a090c7a5ae7af39f4c8398629fd596d348a452a48d290a8e250bcdd7f31',
    });
    const outgoing = ctx.paymentFromOutgoing(example('payments-outgoing.json')[0]);
    assert.deepEqual([outgoing.direction, outgoing.amountSat, outgoing.feeMsat, outgoing.status, outgoing.time, outgoing.id],
      ['out', 8, 4016, 'paid', 1738348627503, 'out:dddfb160-f5dc-4930-b0d9-bc7a2ebf7b21']);
    assert.equal(outgoing.preimage, 'e21f2f734d298a28fb77474ba11510c425566203daa0f9820706d6bfa75e4faa');
  });

  test('status, and the preimage only once paid', () => {
    const invoice = bolt11.encode({ amountSat: 50, paymentHash: '11'.repeat(32), description: 'lunch, with "friends"' });
    const cases = [
      [ctx.paymentFromIncoming({ isPaid: false, isExpired: true, requestedSat: 5, preimage: 'aa', createdAt: 1 }), 'expired', '', 5],
      [ctx.paymentFromIncoming({ isPaid: false, requestedSat: 5, preimage: 'aa', createdAt: 1 }), 'pending', '', 5],
      [ctx.paymentFromOutgoing({ isPaid: false, sent: 9, completedAt: 5, createdAt: 1, invoice }), 'failed', '', 9],
      [ctx.paymentFromOutgoing({ isPaid: false, sent: 9, createdAt: 1, preimage: 'bb' }), 'pending', '', 9],
      [ctx.paymentFromOutgoing({ isPaid: true, sent: 9, completedAt: 5, createdAt: 1, preimage: 'bb', invoice }), 'paid', 'bb', 9],
    ];
    for (const [p, status, preimage, amount] of cases) assert.deepEqual([p.status, p.preimage, p.amountSat], [status, preimage, amount]);
    assert.equal(cases[2][0].description, 'lunch, with "friends"', "an outgoing payment's description comes from its invoice");
  });

  test('fees in sats', () => {
    for (const [msat, text] of [[0, '0'], [4016, '4.016'], [3000, '3'], [1500, '1.5'], [999, '0.999'], [null, '0']]) {
      assert.equal(ctx.feeSatsText(msat), text, String(msat));
    }
  });
});

describe('paging through both lists', () => {
  // A node with interleaved histories: 45 incoming and 7 outgoing payments.
  const incoming = Array.from({ length: 45 }, (_, i) => ({ paymentHash: `i${i}`, isPaid: true, receivedSat: i, createdAt: 10000 - i * 10, completedAt: 10000 - i * 10 }));
  const outgoing = Array.from({ length: 7 }, (_, i) => ({ paymentId: `o${i}`, isPaid: true, sent: i, createdAt: 10000 - i * 37 - 5, completedAt: 10000 - i * 37 }));

  test('pages of 20 add up to the whole history, newest first, each payment once', async () => {
    const calls = [];
    const lists = { in: incoming, out: outgoing };
    const pager = ctx.createPaymentPager(async (direction, offset, limit) => {
      calls.push([direction, offset, limit]);
      return lists[direction].slice(offset, offset + limit);
    }, 20);
    const pages = [];
    while (!pager.done) pages.push(await pager.next(20));
    assert.deepEqual(pages.map((p) => p.length), [20, 20, 12]);
    const ids = pages.flat().map((p) => p.id);
    const expected = [...incoming.map((p) => ({ id: `in:${p.paymentHash}`, t: p.createdAt })), ...outgoing.map((p) => ({ id: `out:${p.paymentId}`, t: p.createdAt }))]
      .sort((a, b) => b.t - a.t).map((e) => e.id);
    assert.deepEqual(ids, expected);
    // Each list is read from where the last page ended, and the short last page ends it.
    assert.deepEqual(calls.filter(([d]) => d === 'in').map(([, o]) => o), [0, 20, 40]);
    assert.deepEqual(calls.filter(([d]) => d === 'out').map(([, o]) => o), [0]);
  });

  test('a payment made while paging is not shown twice', async () => {
    const list = incoming.slice(0, 25);
    let shifted = false;
    const pager = ctx.createPaymentPager(async (direction, offset, limit) => {
      if (direction === 'out') return [];
      const now = shifted ? [{ paymentHash: 'new', isPaid: true, createdAt: 20000 }, ...list] : list;
      shifted = true;
      return now.slice(offset, offset + limit);
    }, 20);
    const ids = [...await pager.next(20), ...await pager.next(20)].map((p) => p.id);
    assert.equal(ids.length, new Set(ids).size);
    assert.equal(ids.length, 25);
  });
});

test('searching the history', () => {
  const p = { direction: 'out', amountSat: 1234, status: 'failed', description: 'Coffee at Café', paymentHash: 'abcdef' + '0'.repeat(58) };
  const cases = [
    ['', true], ['coffee', true], ['CAFÉ', true], ['failed', true], ['sent', true], ['received', false],
    ['1234', true], ['1,234', true], ['123', false], ['abcd', true], ['bcde', false], ['tea', false],
  ];
  for (const [query, match] of cases) assert.equal(ctx.paymentMatches(p, query), match, query);
});

describe('CSV export', () => {
  const awkward = [
    'plain',
    'comma, here',
    'a "quoted" word',
    'two\nlines',
    'carriage\r\nreturn',
    '=HYPERLINK("http://x")',
    '+1 555',
    '-2+3',
    '@SUM(A1)',
    'ünïcödé ⚡',
    '',
  ];
  const payments = awkward.map((description, i) => ({
    direction: i % 2 ? 'out' : 'in', amountSat: 1000 + i, feeMsat: i * 1500, status: 'paid',
    time: Date.UTC(2026, 0, 2, 3, 4, 5), description, paymentHash: `${i}`.padStart(64, 'f'),
  }));

  test('a standard CSV reader reads every cell back; formula starts are neutralised', () => {
    const csv = ctx.paymentsCsv(payments);
    const rows = JSON.parse(execFileSync('python3', ['-c',
      'import csv, io, json, sys; print(json.dumps(list(csv.reader(io.StringIO(sys.stdin.read(), newline="")))))'], { input: csv }));
    assert.deepEqual(rows[0], ['date', 'direction', 'amount_sats', 'fees_sats', 'status', 'description', 'payment_hash']);
    assert.equal(rows.length, payments.length + 1);
    payments.forEach((p, i) => {
      const formula = /^[=+\-@]/.test(p.description);
      assert.deepEqual(rows[i + 1], [
        '2026-01-02T03:04:05.000Z', i % 2 ? 'sent' : 'received', String(1000 + i), ctx.feeSatsText(i * 1500), 'paid',
        formula ? `'${p.description}` : p.description, p.paymentHash,
      ], JSON.stringify(p.description));
    });
  });

  test('no payments is the header alone', () => {
    assert.equal(ctx.paymentsCsv([]), 'date,direction,amount_sats,fees_sats,status,description,payment_hash\r\n');
  });
});

describe('channels and the fee of a new one', () => {
  test("the node's documented state, and only usable channels counted", () => {
    const info = JSON.parse(readFileSync(join(EXAMPLES, 'getinfo.json'), 'utf8')).response;
    const balance = JSON.parse(readFileSync(join(EXAMPLES, 'getbalance.json'), 'utf8')).response;
    const view = ctx.channelState(info, balance);
    assert.deepEqual(plain(view), { channels: 1, capacitySat: 1015160, inboundSat: 1013562, balanceSat: 10, feeCreditSat: 391 });
    assert.equal(ctx.channelStateText(view), 'Channel capacity 1,015,160 sats · can receive 1,013,562 sats · fee credit 391 sats');
    const closing = { channels: [{ ...info.channels[0], state: 'Closing' }] };
    assert.equal(ctx.channelStateText(ctx.channelState(closing, { feeCreditSat: 0 })), 'No channel yet: the first payment received opens one, for a fee.');
    const cases = [[1013562, false], [1013563, true], [1, false]];
    for (const [amount, needs] of cases) assert.equal(ctx.needsNewChannel(amount, view), needs, String(amount));
    assert.equal(ctx.needsNewChannel(1, ctx.channelState({ channels: [] }, null)), true, 'no channel: every receive needs one');
  });

  test("the node's estimate in sats", () => {
    const estimate = JSON.parse(readFileSync(join(EXAMPLES, 'estimateliquidityfees.json'), 'utf8')).response;
    const view = ctx.liquidityFeeView(estimate, 2000000);
    assert.equal(view.totalSat, 21219);
    assert.equal(view.text, 'Receiving 2,000,000 sats needs a new channel: the node will keep about 21,219 sats in fees (mining 1,219 + service 20,000).');
    for (const bad of [null, {}, { miningFeeSat: 'x', serviceFeeSat: 1 }]) assert.equal(ctx.liquidityFeeView(bad, 5), null);
  });
});
