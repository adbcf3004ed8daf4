// Reading what is pasted to pay, before anything is paid: invoices checked in the page, the
// kind of a pasted text, and what the confirm screen shows or refuses.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { loadPage } from './lib/page.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('../doubles/phoenixd/bolt11.js');
const bech32 = require('../doubles/bech32.js');
const lnurl = (url) => bech32.encode('lnurl', bech32.convertBits([...Buffer.from(url, 'utf8')], 8, 5, true));
const plain = (v) => JSON.parse(JSON.stringify(v));
const HASH = '5a'.repeat(32);
const NOW = 1_800_000_000;
const { ctx } = await loadPage({ scripts: ['js/wallet/invoice.js'] });
const EXAMPLE = JSON.parse(readFileSync(new URL('../doubles/phoenixd/examples/payments-incoming.json', import.meta.url), 'utf8')).response[0].invoice;

describe('reading an invoice', () => {
  test('network, amount, description, hash and expiry', () => {
    const cases = [
      [{ amountSat: 1000, chain: 'mainnet' }, 'mainnet', 1000],
      [{ amountSat: 1, chain: 'signet' }, 'signet', 1],
      [{ amountSat: 2500000, chain: 'testnet' }, 'testnet', 2500000],
      [{ amountSat: null, chain: 'regtest' }, 'regtest', null],
    ];
    for (const [given, chain, sats] of cases) {
      const text = bolt11.encode({ ...given, paymentHash: HASH, description: 'café ☕', timestamp: NOW, expirySeconds: 600 });
      const read = ctx.readBolt11(text);
      assert.deepEqual([read.chain, read.amountSat, read.description, read.paymentHash, read.expiresAt], [chain, sats, 'café ☕', HASH, NOW + 600], text);
      assert.equal(ctx.readBolt11('lightning:' + text.toUpperCase()).amountSat, sats, 'a link and upper case read the same');
    }
    // The node's own documented invoice (testnet, 1 µBTC, "foobar").
    assert.deepEqual(plain(ctx.readBolt11(EXAMPLE)).amountSat, 100);
    assert.equal(ctx.readBolt11(EXAMPLE).description, 'foobar');
  });

  test('mistyped, cut short and foreign texts are refused with a reason', () => {
    const good = bolt11.encode({ amountSat: 10, paymentHash: HASH, description: 'x' });
    const flip = (t, at) => t.slice(0, at) + (t[at] === 'q' ? 'p' : 'q') + t.slice(at + 1);
    const cases = [
      [flip(good, 30), /mistyped/],
      [good.slice(0, -1), /mistyped/],
      [good.slice(0, 20) + good.slice(20).toUpperCase(), /mistyped/],
      ['lnbc1000n1pdouble', /mistyped/],
      ['npub1' + 'q'.repeat(58), /not a Lightning invoice/],
      ['', /not a Lightning invoice/],
    ];
    for (const [text, message] of cases) assert.throws(() => ctx.readBolt11(text), message, text);
  });
});

describe('the confirm screen', () => {
  test('what a pasted text is', () => {
    const invoice = bolt11.encode({ amountSat: 10, paymentHash: HASH });
    const cases = [
      [invoice, 'invoice'], [`  lightning:${invoice} `, 'invoice'], ['lno1qgsqvgnwgcg35z6ee2h3yczraddm72xrfua9uve2rlrm9deu7xyfzrc', 'offer'],
      ['alice@example.com', 'address'], ['₿alice@example.com', 'address'], ['LIGHTNING:bob@example.com', 'address'],
      [lnurl('https://pay.example.com/lnurl-pay?session=1'), 'lnurl'], [`lightning:${lnurl('https://pay.example.com/p').toUpperCase()}`, 'lnurl'],
      [lnurl('ftp://pay.example.com/p'), null], [lnurl('https://pay.example.com/p').slice(0, -1) + 'q', null],
      ['hello', null], ['alice@', null], ['', null],
    ];
    for (const [text, kind] of cases) assert.equal(ctx.paymentTextKind(text)?.kind ?? null, kind, text);
  });

  test('what it shows, and what it refuses before anything is sent', () => {
    const local = (more) => ctx.readBolt11(bolt11.encode({ paymentHash: HASH, description: 'tea', timestamp: NOW - 100, expirySeconds: 3600, ...more }));
    const decode = (more) => ({ chain: 'mainnet', amount: 21000, paymentHash: HASH, description: 'tea', timestampSeconds: NOW - 100, expirySeconds: 3600, ...more });
    const cases = [
      ['invoice', decode({}), local({ amountSat: 21 }), 'mainnet', { amountSat: 21, description: 'tea', expiresAt: NOW + 3500, refusal: null }],
      ['invoice', decode({ amount: undefined }), local({ amountSat: null }), 'mainnet', { amountSat: null, refusal: null }],
      ['invoice', decode({ expirySeconds: 60 }), local({ amountSat: 21, expirySeconds: 60 }), 'mainnet', { refusal: 'This invoice has expired. Ask the payee for a new one.' }],
      ['invoice', decode({ chain: 'testnet' }), local({ amountSat: 21, chain: 'testnet' }), 'mainnet', { refusal: 'This is for testnet bitcoin, but the node runs on mainnet. Nothing was sent.' }],
      ['invoice', decode({}), local({ amountSat: 21 }), null, { refusal: null }],
      ['offer', { chain: 'testnet3', amount: 100000, description: 'an offer', issuerId: '02ab' }, null, 'testnet', { amountSat: 100, payee: '02ab', expiresAt: null, refusal: null }],
      ['offer', { chain: 'mainnet', description: 'any amount', issuerId: '02ab' }, null, 'signet', { amountSat: null, refusal: 'This is for mainnet bitcoin, but the node runs on signet. Nothing was sent.' }],
      ['address', null, null, 'mainnet', { amountSat: null, payee: 'alice@example.com', refusal: null }],
      ['lnurl', null, null, 'mainnet', { amountSat: null, payee: 'pay.example.com', refusal: null }],
    ];
    const texts = { address: '₿Alice@Example.com', lnurl: lnurl('https://pay.example.com/lnurl-pay?s=1') };
    for (const [kind, decoded, read, chain, expected] of cases) {
      const view = plain(ctx.paymentReview(kind, texts[kind] || 'x', decoded, read, chain, NOW));
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(view[key], value, `${kind} ${JSON.stringify(decoded)} ${key}`);
    }
  });

  test('expiry in words', () => {
    const cases = [[null, 'does not expire'], [NOW, 'expired'], [NOW + 30, 'in 30 s'], [NOW + 3540, 'in 59 min'], [NOW + 7500, 'in 2 h 5 min'], [NOW + 86400 * 3, 'in 3 days']];
    for (const [at, text] of cases) assert.equal(ctx.expiryText(at, NOW), text, String(at));
  });
});
