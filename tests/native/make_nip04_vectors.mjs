// Writes nip04_vectors.json: payloads of the older Nostr direct-message encryption made by
// the npm Nostr library that wallet clients use, for the native tests to open and to match.
// The scheme has no published vectors, so this library is the reference.
//
//   node tests/native/make_nip04_vectors.mjs
//
// Each case has two payloads of the library's own making: one with a random IV (it draws the
// IV itself), which the native side must open, and one with the case's IV, which the native
// side must reproduce byte for byte, so that the library opens what we send. The library is
// given the IV by answering its one call for random bytes. Every payload is also opened
// here by Node's own OpenSSL, so the fixture does not rest on one library's word alone.
import { createDecipheriv, createECDH, createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import * as nip04 from 'nostr-tools/nip04';
import { getPublicKey } from 'nostr-tools/pure';

const out = join(dirname(fileURLToPath(import.meta.url)), 'nip04_vectors.json');
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));

// The library's encryption with a chosen IV: the IV is the only random draw it makes.
function encryptWithIv(secret, theirPublicKey, text, iv) {
  const original = globalThis.crypto.getRandomValues;
  let draws = 0;
  globalThis.crypto.getRandomValues = (array) => {
    draws += 1;
    assert.equal(array.length, iv.length, 'the library draws exactly one IV');
    array.set(iv);
    return array;
  };
  try {
    return nip04.encrypt(secret, theirPublicKey, text);
  } finally {
    globalThis.crypto.getRandomValues = original;
    assert.equal(draws, 1);
  }
}

// Opens a payload with Node's OpenSSL: ECDH's raw x coordinate as the AES-256-CBC key.
function openWithOpenssl(secret, theirPublicKey, payload) {
  const ecdh = createECDH('secp256k1');
  ecdh.setPrivateKey(Buffer.from(secret));
  const key = ecdh.computeSecret(Buffer.from('02' + theirPublicKey, 'hex'));
  const [ciphertext, iv] = payload.split('?iv=');
  const decipher = createDecipheriv('aes-256-cbc', key, Buffer.from(iv, 'base64'));
  return Buffer.concat([decipher.update(Buffer.from(ciphertext, 'base64')), decipher.final()]).toString('utf8');
}

const keys = [
  ['0000000000000000000000000000000000000000000000000000000000000001',
    '0000000000000000000000000000000000000000000000000000000000000002'],
  ['5c0c523f52a5b6fad39ed2403092df8cebc36318b39383bca6c00808626fab3a',
    '4b22aa260e4acb7021e32f38a6cdf4b673c6a277755bfce287e370c924dc936d'],
  ['fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364139',
    '8f40e50a84a7462e2b8d24c28898ef1f23359fff50d8c509e6fb7ce06e142f9c'],
];
// Whether a key's full public point has an odd y, which the x-only key text does not say:
// the fixture holds both kinds so the lift to an even y is exercised.
const oddY = (secret) => {
  const ecdh = createECDH('secp256k1');
  ecdh.setPrivateKey(Buffer.from(secret, 'hex'));
  return ecdh.getPublicKey(null, 'compressed')[0] === 3;
};
assert.ok(keys.flat().some(oddY) && keys.flat().some((k) => !oddY(k)), 'keys of both y parities');

const texts = [
  ['empty text: one whole block of padding', ''],
  ['one byte', 'a'],
  ['one byte short of a block', '0123456789abcde'],
  ['exactly one block: a whole block of padding follows', '0123456789abcdef'],
  ['one byte over a block', '0123456789abcdef0'],
  ['multi-byte UTF-8', 'héllo ⚡ 表ポあA 🍕🫃'],
  ['a wallet request', JSON.stringify({ method: 'pay_invoice', params: { invoice: 'lnbcrt10u1p' + 'q'.repeat(180) } })],
];

const cases = [];
let n = 0;
for (const [sec1, sec2] of keys) {
  for (const [note, text] of texts) {
    n += 1;
    const pub1 = getPublicKey(fromHex(sec1));
    const pub2 = getPublicKey(fromHex(sec2));
    const iv = createHash('sha256').update(`nip04 iv ${n}`).digest().subarray(0, 16);
    const random = nip04.encrypt(fromHex(sec1), pub2, text);
    const fixed = encryptWithIv(fromHex(sec1), pub2, text, iv);
    for (const payload of [random, fixed]) {
      assert.equal(nip04.decrypt(fromHex(sec2), pub1, payload), text);
      assert.equal(openWithOpenssl(fromHex(sec2), pub1, payload), text);
    }
    assert.ok(fixed.endsWith(`?iv=${Buffer.from(iv).toString('base64')}`));
    cases.push({ note, sec1, sec2, text, iv: hex(iv), payload_random_iv: random, payload: fixed });
  }
}

// A long text, kept as a pattern and the hash of its payload so the file stays small.
const pattern = '{"method":"get_balance","params":{}} ';
const repeat = 12000;
const [sec1, sec2] = keys[1];
const longIv = createHash('sha256').update('nip04 long iv').digest().subarray(0, 16);
const longPayload = encryptWithIv(fromHex(sec1), getPublicKey(fromHex(sec2)), pattern.repeat(repeat), longIv);
assert.equal(openWithOpenssl(fromHex(sec2), getPublicKey(fromHex(sec1)), longPayload), pattern.repeat(repeat));

const doc = {
  source: 'made by tests/native/make_nip04_vectors.mjs with nostr-tools nip04; sec1 sends to sec2',
  encrypt_decrypt: cases,
  long_text: [{ sec1, sec2, pattern, repeat, iv: hex(longIv), payload_sha256: createHash('sha256').update(longPayload).digest('hex') }],
};
writeFileSync(out, JSON.stringify(doc, null, 2) + '\n');
console.log(`wrote ${cases.length} cases and 1 long text to ${out}`);
