// The relay double answers as a NIP-01 relay does: it takes only events whose id and
// signature hold, serves stored ones to a subscription up to EOSE, then live ones, and
// keeps ephemeral events from nobody who is subscribed while never storing them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { schnorr } from '@noble/secp256k1';
import { connectRelay, eventId, startRelay } from '../doubles/relay/server.mjs';

const secret = Buffer.alloc(32, 7);
const pubkey = Buffer.from(schnorr.getPublicKey(secret)).toString('hex');
const other = Buffer.from(schnorr.getPublicKey(Buffer.alloc(32, 9))).toString('hex');

async function signed(fields, key = secret) {
  const event = { pubkey: Buffer.from(schnorr.getPublicKey(key)).toString('hex'), created_at: 1700000000, tags: [], content: '', ...fields };
  event.id = eventId(event);
  event.sig = Buffer.from(await schnorr.signAsync(Buffer.from(event.id, 'hex'), key)).toString('hex');
  return event;
}

describe('the relay double', () => {
  let relay;
  let alice;
  let bob;
  before(async () => {
    relay = await startRelay();
    alice = await connectRelay(relay.url);
    bob = await connectRelay(relay.url);
  });
  after(async () => {
    alice?.close();
    bob?.close();
    await relay?.close();
  });

  const okFor = (id) => (m) => m[0] === 'OK' && m[1] === id;

  test('refuses events whose id or signature does not hold, and keeps none of them', async () => {
    const good = await signed({ kind: 1, content: 'hello' });
    const cases = [
      ['changed content', { ...good, content: 'hullo' }, 'invalid: event id does not match'],
      ['signature of another event', { ...(await signed({ kind: 1, content: 'other' })), id: good.id }, 'invalid: event id does not match'],
      ['signature by another key', { ...good, pubkey: other, id: eventId({ ...good, pubkey: other }) }, 'invalid: bad signature'],
      ['short id', { ...good, id: 'ab' }, 'invalid: id'],
      ['tags of numbers', { ...good, tags: [[1]] }, 'invalid: tags'],
    ];
    for (const [what, event, reason] of cases) {
      alice.send(['EVENT', event]);
      const answer = await alice.next((m) => m[0] === 'OK');
      assert.deepEqual(answer.slice(2), [false, reason], what);
    }
    assert.deepEqual(relay.stored, []);
    alice.send(['EVENT', good]);
    assert.deepEqual(await alice.next(okFor(good.id)), ['OK', good.id, true, '']);
    assert.deepEqual(relay.stored.map((e) => e.id), [good.id]);
  });

  test('a subscription gets the stored matches newest first up to EOSE, then live ones; CLOSE ends it', async () => {
    const older = await signed({ kind: 1, created_at: 1700000100, tags: [['p', other]], content: 'first' });
    const newer = await signed({ kind: 1, created_at: 1700000200, tags: [['p', other]], content: 'second' });
    const elsewhere = await signed({ kind: 1, created_at: 1700000300, tags: [['p', pubkey]], content: 'not for bob' });
    for (const event of [older, newer, elsewhere]) {
      alice.send(['EVENT', event]);
      await alice.next(okFor(event.id));
    }
    bob.send(['REQ', 'notes', { kinds: [1], '#p': [other], since: 1700000050 }]);
    assert.equal((await bob.next()).at(2).id, newer.id);
    assert.equal((await bob.next()).at(2).id, older.id);
    assert.deepEqual(await bob.next(), ['EOSE', 'notes']);

    bob.send(['REQ', 'limited', { authors: [pubkey], kinds: [1], limit: 1 }]);
    assert.equal((await bob.next()).at(2).id, elsewhere.id);
    assert.deepEqual(await bob.next(), ['EOSE', 'limited']);
    bob.send(['CLOSE', 'limited']);

    // A wallet request (an ephemeral kind) reaches its subscriber live and is never stored.
    const request = await signed({ kind: 23194, created_at: 1700000400, tags: [['p', other]], content: 'pay' });
    bob.send(['REQ', 'requests', { kinds: [23194], '#p': [other] }]);
    assert.deepEqual(await bob.next(), ['EOSE', 'requests']);
    alice.send(['EVENT', request]);
    await alice.next(okFor(request.id));
    assert.deepEqual(await bob.next(), ['EVENT', 'requests', request]);
    assert.ok(!relay.stored.some((e) => e.id === request.id));

    // After CLOSE nothing more arrives for that subscription: an event for it and then one
    // for a subscription still open are sent, and only the second comes.
    bob.send(['CLOSE', 'requests']);
    const unheard = await signed({ kind: 23194, created_at: 1700000500, tags: [['p', other]], content: 'late' });
    const sentinel = await signed({ kind: 1, created_at: 1700000600, tags: [['p', other]], content: 'sentinel' });
    for (const event of [unheard, sentinel]) {
      alice.send(['EVENT', event]);
      await alice.next(okFor(event.id));
    }
    assert.deepEqual(await bob.next(), ['EVENT', 'notes', sentinel]);
  });

  test('of a replaceable kind (the wallet service\'s info event) only the newest is kept', async () => {
    const first = await signed({ kind: 13194, created_at: 1700001000, content: 'pay_invoice' });
    const second = await signed({ kind: 13194, created_at: 1700002000, content: 'pay_invoice get_balance' });
    const stale = await signed({ kind: 13194, created_at: 1700001500, content: 'stale' });
    for (const event of [first, second, stale]) {
      alice.send(['EVENT', event]);
      assert.equal((await alice.next(okFor(event.id)))[2], true);
    }
    bob.send(['REQ', 'info', { kinds: [13194], authors: [pubkey] }]);
    assert.deepEqual(await bob.next(), ['EVENT', 'info', second]);
    assert.deepEqual(await bob.next(), ['EOSE', 'info']);
  });

  test('what is not a message gets a notice', async () => {
    alice.send('not json');
    assert.deepEqual(await alice.next(), ['NOTICE', 'invalid: not JSON']);
    alice.send(['PUBLISH', {}]);
    assert.deepEqual(await alice.next(), ['NOTICE', 'invalid: unknown message PUBLISH']);
  });
});
