// Bech32 for the doubles (invoices, Nostr keys), written apart from the program's own so a
// fault in one is not copied into the other. No 90-character limit: invoices exceed it.
'use strict';

const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
const GENERATOR = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];

function polymod(values) {
  let chk = 1;
  for (const value of values) {
    const top = chk >>> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ value;
    for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= GENERATOR[i];
  }
  return chk >>> 0;
}

function hrpExpand(hrp) {
  const out = [];
  for (const c of hrp) out.push(c.charCodeAt(0) >> 5);
  out.push(0);
  for (const c of hrp) out.push(c.charCodeAt(0) & 31);
  return out;
}

function encode(hrp, words) {
  const mod = polymod([...hrpExpand(hrp), ...words, 0, 0, 0, 0, 0, 0]) ^ 1;
  const checksum = Array.from({ length: 6 }, (_, i) => (mod >>> (5 * (5 - i))) & 31);
  return hrp + '1' + [...words, ...checksum].map((w) => CHARSET[w]).join('');
}

// Answers { hrp, words } without the checksum, or throws saying what is wrong. The text is
// read in lower case.
function decode(text) {
  const lower = String(text).toLowerCase();
  const sep = lower.lastIndexOf('1');
  if (sep < 1 || sep + 7 > lower.length) throw new Error('Invalid bech32 string');
  const hrp = lower.slice(0, sep);
  const words = [];
  for (const c of lower.slice(sep + 1)) {
    const value = CHARSET.indexOf(c);
    if (value < 0) throw new Error('Invalid bech32 character');
    words.push(value);
  }
  if (polymod([...hrpExpand(hrp), ...words]) !== 1) throw new Error('Invalid bech32 checksum');
  return { hrp, words: words.slice(0, -6) };
}

// Regroups `data` from `from`-bit to `to`-bit values. With `pad` the last group is filled
// with zero bits; without it, left-over bits must be fewer than `from` and all zero.
function convertBits(data, from, to, pad) {
  let acc = 0, bits = 0;
  const out = [];
  const maxv = (1 << to) - 1;
  for (const value of data) {
    acc = ((acc << from) | value) & 0xffffff;
    bits += from;
    while (bits >= to) { bits -= to; out.push((acc >> bits) & maxv); }
  }
  if (pad) { if (bits > 0) out.push((acc << (to - bits)) & maxv); }
  else if (bits >= from || ((acc << (to - bits)) & maxv)) throw new Error('Invalid padding in bech32 data');
  return out;
}

module.exports = { encode, decode, convertBits };
