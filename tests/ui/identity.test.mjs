// The page's identity module under Node: the same import cases as the native commands,
// the published NIP-06 and NIP-19 vectors, and the module's start-up contract.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const root = new URL('../../', import.meta.url);
const shared = JSON.parse(readFileSync(new URL('tests/native/identity_import_cases.json', root)));

// The module publishes itself on `window` and announces it there, as in the web view.
globalThis.window = new EventTarget();
let readyEvents = 0;
window.addEventListener('nostrid-ready', () => { readyEvents += 1; });
const identity = await import(new URL('ui/identity.js', root));

test('publishes window.NostrID, then fires "nostrid-ready" once', () => {
  assert.equal(readyEvents, 1);
  assert.deepEqual(Object.keys(window.NostrID).sort(), ['fromNsec', 'generate', 'isValidNsec']);
  assert.equal(window.NostrID.fromNsec, identity.fromNsec);
});

test('imports answer as the native command does', async (t) => {
  assert.ok(shared.cases.length > 10);
  for (const c of shared.cases) {
    await t.test(c.name, () => {
      if (c.error) {
        assert.throws(() => identity.fromNsec(c.input), (e) => e instanceof Error && e.message === c.error);
        assert.equal(identity.isValidNsec(c.input), false);
      } else {
        const record = identity.fromNsec(c.input);
        assert.equal(record.nsec, shared.nsec);
        assert.equal(record.npub, shared.npub);
        assert.equal(identity.isValidNsec(c.input), true);
      }
    });
  }
});

// Published with NIP-06 (derived there from a phrase, which the native side checks).
const nip06 = [
  ['7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a',
   'nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp',
   '17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917',
   'npub1zutzeysacnf9rru6zqwmxd54mud0k44tst6l70ja5mhv8jjumytsd2x7nu'],
  ['c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add',
   'nsec1c9wh8xy5eqdzln7n5t0ctgxjcrdug73gp5yj0x03gntn67h83twssdfhel',
   'd41b22899549e1f3d335a31002cfd382174006e166d3e658e3a5eecdb6463573',
   'npub16sdj9zv4f8sl85e45vgq9n7nsgt5qphpvmf7vk8r5hhvmdjxx4es8rq74h'],
];

test('the NIP-06 nsec texts import to their published keys, fields in order', () => {
  for (const [privkeyHex, nsec, pubkeyHex, npub] of nip06) {
    const record = identity.fromNsec(nsec);
    assert.deepEqual(Object.entries(record), Object.entries({ nsec, npub, pubkeyHex, privkeyHex }));
  }
});

test('bech32 agrees with the NIP-19 vectors both ways', () => {
  const vectors = [
    ['npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg',
     '7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e'],
    ['nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5',
     '67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa'],
    ['npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6',
     '3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d'],
  ];
  for (const [text, hex] of vectors) {
    const { hrp, bytes } = identity.bech32Decode(text);
    assert.equal(hrp, text.slice(0, 4));
    assert.equal(Buffer.from(bytes).toString('hex'), hex);
    assert.equal(identity.bech32Encode(hrp, Buffer.from(hex, 'hex')), text);
  }
});

test('only an ncryptsec may be longer than 90 characters', () => {
  // The NIP-49 test vector: 162 characters.
  const ncryptsec = 'ncryptsec1qgg9947rlpvqu76pj5ecreduf9jxhselq2nae2kghhvd5g7dgjtcxfqtd67p9m0w57lspw8gsq6yphnm8623nsl8xn9j4jdzz84zm3frztj3z7s35vpzmqf6ksu8r89qk5z2zxfmu5gv8th8wclt0h4p';
  const { hrp, bytes } = identity.bech32Decode(ncryptsec);
  assert.equal(hrp, 'ncryptsec');
  assert.equal(bytes.length, 91);
  // The same bytes under another prefix, and a longer ncryptsec, stay refused.
  for (const text of [identity.bech32Encode('npub', bytes), identity.bech32Encode('ncryptsec', new Uint8Array(99))]) {
    assert.throws(() => identity.bech32Decode(text), { message: 'Invalid bech32 string' });
  }
});

test('bech32 refuses a missing or leading separator', () => {
  for (const text of ['', 'qqqqqqqqq', '1qqqqqqqq']) {
    assert.throws(() => identity.bech32Decode(text), { message: 'Invalid bech32 string' });
  }
});

test('a generated record imports back to itself', () => {
  const made = window.NostrID.generate();
  assert.deepEqual(Object.keys(made), ['nsec', 'npub', 'pubkeyHex', 'privkeyHex']);
  assert.match(made.nsec, /^nsec1[02-9ac-hj-np-z]{58}$/);
  assert.match(made.npub, /^npub1[02-9ac-hj-np-z]{58}$/);
  assert.match(made.privkeyHex, /^[0-9a-f]{64}$/);
  assert.deepEqual(window.NostrID.fromNsec(made.nsec), made);
  assert.notEqual(window.NostrID.generate().nsec, made.nsec);
});

test('the private key 1 has the generator point as public key', () => {
  const one = new Uint8Array(32);
  one[31] = 1;
  const record = identity.fromNsec(identity.bech32Encode('nsec', one));
  assert.equal(record.pubkeyHex, '79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798');
});

test('a record in the old hexadecimal form does not import', () => {
  // "nsec1", 52 hexadecimal digits of the key, 8 of a check suffix: no bech32 text.
  const old = 'nsec1' + '3f9a0c1b7e2d4f6a8b0c1d2e3f405162738495a6b7c8d9eaf0b1' + '9c0d1e2f';
  assert.equal(old.length, 65);
  assert.throws(() => identity.fromNsec(old), (e) =>
    ['Invalid bech32 string', 'Invalid bech32 character', 'Invalid bech32 checksum'].includes(e.message));
});
