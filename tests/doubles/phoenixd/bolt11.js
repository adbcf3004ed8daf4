// BOLT 11 invoices for the node double: writes invoices shaped like the node's own and
// reads them back the way the node does (bech32 with its checksum, the amount from the
// human-readable part, the tagged fields). The signature is made with a key of the double
// but not checked on reading: the double cannot tell a foreign node's key from a forged one
// and does not pretend to.
'use strict';

const crypto = require('node:crypto');
const bech32 = require('../bech32.js');

const SIGNATURE_WORDS = 104; // 65 bytes: 64 of signature and one of recovery id
const TIMESTAMP_WORDS = 7;

// Invoices are bech32 in one case, with a printable human-readable part; answers null for
// anything else or a checksum that does not match.
function bech32Decode(text) {
  if (typeof text !== 'string' || text !== text.toLowerCase() && text !== text.toUpperCase()) return null;
  let decoded;
  try {
    decoded = bech32.decode(text);
  } catch {
    return null;
  }
  for (const c of decoded.hrp) if (c.charCodeAt(0) < 33 || c.charCodeAt(0) > 126) return null;
  return decoded;
}

const toWords = (bytes) => bech32.convertBits(bytes, 8, 5, true);

// Words back to bytes, dropping bits that do not fill a byte (the signed data's last word).
function fromWords(words) {
  const out = [];
  let acc = 0;
  let bits = 0;
  for (const word of words) {
    acc = (acc << 5) | word;
    bits += 5;
    while (bits >= 8) {
      bits -= 8;
      out.push((acc >>> bits) & 0xff);
    }
    acc &= (1 << bits) - 1;
  }
  return Buffer.from(out);
}

function intToWords(value, length) {
  const out = [];
  for (let i = length - 1; i >= 0; i--) out.push(Math.floor(value / 32 ** i) % 32);
  return out;
}

function wordsToInt(words) {
  return words.reduce((acc, w) => acc * 32 + w, 0);
}

// Amount in millisatoshis -> the human-readable amount with the largest unit that keeps it
// whole, as the node writes it: 1000 sats is "10u", 1 sat "10n", 1 BTC "1".
const UNITS = [['', 100_000_000_000n], ['m', 100_000_000n], ['u', 100_000n], ['n', 100n]];
function encodeAmount(msat) {
  const value = BigInt(msat);
  for (const [unit, size] of UNITS) if (value % size === 0n) return `${value / size}${unit}`;
  return `${value * 10n}p`;
}

// The human-readable amount -> millisatoshis, or undefined when it is malformed.
function decodeAmount(text) {
  const m = /^([1-9]\d*)([munp]?)$/.exec(text);
  if (!m) return undefined;
  const digits = BigInt(m[1]);
  if (m[2] === 'p') return digits % 10n === 0n ? digits / 10n : undefined;
  const size = (UNITS.find(([unit]) => unit === m[2]) || [])[1];
  return digits * size;
}

const TAGS = { p: 1, s: 16, d: 13, x: 6, n: 19, h: 23, c: 24 };

// The networks the human-readable prefixes stand for, in the node's words.
const CHAINS = { bc: 'mainnet', tb: 'testnet', tbs: 'signet', bcrt: 'regtest' };
const PREFIXES = Object.fromEntries(Object.entries(CHAINS).map(([prefix, chain]) => [chain, prefix]));

// Reads an invoice. Answers { network, chain, amountMsat (a BigInt or null), paymentHash,
// paymentSecret and descriptionHash (hex), description, timestamp, expirySeconds (null when
// the invoice names none: the default of 3600 applies), minFinalCltvExpiryDelta } or null
// when the text is not a well-formed invoice.
function decode(text) {
  const decoded = bech32Decode(typeof text === 'string' ? text.trim() : text);
  if (!decoded) return null;
  const m = /^ln(bcrt|bc|tbs|tb)(.*)$/.exec(decoded.hrp);
  if (!m) return null;
  let amountMsat = null;
  if (m[2] !== '') {
    amountMsat = decodeAmount(m[2]);
    if (amountMsat === undefined) return null;
  }
  const words = decoded.words;
  if (words.length < TIMESTAMP_WORDS + SIGNATURE_WORDS) return null;
  const timestamp = wordsToInt(words.slice(0, TIMESTAMP_WORDS));
  const fields = words.slice(TIMESTAMP_WORDS, words.length - SIGNATURE_WORDS);
  let paymentHash = null;
  let paymentSecret = null;
  let description = null;
  let descriptionHash = null;
  let expirySeconds = null;
  let minFinalCltvExpiryDelta = null;
  for (let i = 0; i < fields.length;) {
    if (i + 3 > fields.length) return null;
    const tag = fields[i];
    const length = fields[i + 1] * 32 + fields[i + 2];
    const data = fields.slice(i + 3, i + 3 + length);
    if (data.length !== length) return null;
    if (tag === TAGS.p && length === 52) paymentHash = fromWords(data).subarray(0, 32).toString('hex');
    if (tag === TAGS.s && length === 52) paymentSecret = fromWords(data).subarray(0, 32).toString('hex');
    if (tag === TAGS.d) description = fromWords(data).toString('utf8');
    if (tag === TAGS.h && length === 52) descriptionHash = fromWords(data).subarray(0, 32).toString('hex');
    if (tag === TAGS.x) expirySeconds = wordsToInt(data);
    if (tag === TAGS.c) minFinalCltvExpiryDelta = wordsToInt(data);
    i += 3 + length;
  }
  if (!paymentHash) return null;
  return {
    network: m[1], chain: CHAINS[m[1]], amountMsat, paymentHash, paymentSecret, description,
    descriptionHash, timestamp, expirySeconds, minFinalCltvExpiryDelta,
  };
}

function taggedField(tag, data) {
  return [tag, ...intToWords(data.length, 2), ...data];
}

const nodeKey = crypto.generateKeyPairSync('ec', { namedCurve: 'secp256k1' }).privateKey;

// A number as the shortest run of 5-bit words, as tagged fields carry it.
function numberWords(value) {
  const out = [];
  for (let rest = value; rest > 0; rest = Math.floor(rest / 32)) out.unshift(rest % 32);
  return out.length ? out : [0];
}

// Writes an invoice of this double: the amount (sats, or null for "any amount"), the payment
// hash and a description, signed with the double's key. Tests may also name the network
// ("mainnet" unless told), the creation time (seconds) and the expiry, to make invoices the
// node refuses to pay.
function encode({ amountSat, paymentHash, description, expirySeconds = 3600, chain = 'mainnet', timestamp }) {
  const prefix = PREFIXES[chain];
  if (!prefix) throw new Error(`unknown chain ${chain}`);
  const hrp = 'ln' + prefix + (amountSat === null || amountSat === undefined ? '' : encodeAmount(BigInt(amountSat) * 1000n));
  const created = timestamp ?? Math.floor(Date.now() / 1000);
  const words = [
    ...intToWords(created, TIMESTAMP_WORDS),
    ...taggedField(TAGS.p, toWords(Buffer.from(paymentHash, 'hex'))),
    ...taggedField(TAGS.s, toWords(crypto.randomBytes(32))),
    ...taggedField(TAGS.d, toWords(Buffer.from(description || '', 'utf8'))),
    ...taggedField(TAGS.x, numberWords(expirySeconds)),
    ...taggedField(TAGS.c, numberWords(18)),
  ];
  const signed = Buffer.concat([Buffer.from(hrp, 'utf8'), fromWords(words)]);
  const signature = crypto.sign('sha256', signed, { key: nodeKey, dsaEncoding: 'ieee-p1363' });
  return bech32.encode(hrp, [...words, ...toWords(Buffer.concat([signature, Buffer.from([0])]))]);
}

module.exports = { decode, encode, encodeAmount, CHAINS };
