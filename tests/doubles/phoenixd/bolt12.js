// BOLT 12 offers for the node double: writes offers shaped like the node's own ("lno1…",
// bech32 words without a checksum over a TLV stream) and reads them back the way the node
// does, answering what its decode endpoint shows. Only the records the wallet cares about
// are understood; unknown odd records are kept aside, unknown even ones make the offer
// unreadable, as the specification asks.
'use strict';

const crypto = require('node:crypto');
const bech32 = require('../bech32.js');

const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';

// Genesis block hashes in the byte order offers carry them.
const CHAIN_HASHES = {
  mainnet: '6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000',
  testnet3: '43497fd7f826957108f4a30fd9cec3aeba79972084e90ead01ea330900000000',
  testnet4: '43f08bdab050e35b567c864b91f47f50ae725ae2de53bcfbbaf284da00000000',
  signet: 'f61eee3b63a380a477a063af32b2bbc97c9ff9f01f2c4225e973988108000000',
  regtest: '06226e46111a0b59caaf126043eb5bbf28c34f3a5e332a1fc7b2b73cf188910f',
};

const RECORDS = { chains: 2, metadata: 4, currency: 6, amount: 8, description: 10, features: 12,
  absoluteExpiry: 14, paths: 16, issuer: 18, quantityMax: 20, issuerId: 22 };

function bigSize(value) {
  const n = BigInt(value);
  if (n < 0xfdn) return Buffer.from([Number(n)]);
  if (n <= 0xffffn) { const b = Buffer.alloc(3); b[0] = 0xfd; b.writeUInt16BE(Number(n), 1); return b; }
  if (n <= 0xffffffffn) { const b = Buffer.alloc(5); b[0] = 0xfe; b.writeUInt32BE(Number(n), 1); return b; }
  const b = Buffer.alloc(9); b[0] = 0xff; b.writeBigUInt64BE(n, 1); return b;
}

// Reads a BigSize at `at`: [value, next offset], or null when it is cut short or not minimal.
function readBigSize(bytes, at) {
  if (at >= bytes.length) return null;
  const first = bytes[at];
  if (first < 0xfd) return [BigInt(first), at + 1];
  const width = first === 0xfd ? 2 : first === 0xfe ? 4 : 8;
  if (at + 1 + width > bytes.length) return null;
  const value = BigInt('0x' + bytes.subarray(at + 1, at + 1 + width).toString('hex'));
  const minimum = width === 2 ? 0xfdn : width === 4 ? 0x10000n : 0x100000000n;
  return value < minimum ? null : [value, at + 1 + width];
}

// A truncated unsigned integer: big-endian without leading zero bytes.
function tu64(value) {
  let hex = BigInt(value).toString(16);
  if (hex === '0') return Buffer.alloc(0);
  if (hex.length % 2) hex = '0' + hex;
  return Buffer.from(hex, 'hex');
}

function readTu64(bytes) {
  if (bytes.length > 8 || (bytes.length > 0 && bytes[0] === 0)) return null;
  return bytes.length === 0 ? 0n : BigInt('0x' + bytes.toString('hex'));
}

// The double's own node key for offers (an x-only key is not enough: offers carry 33 bytes).
const issuerKey = crypto.createECDH('secp256k1');
issuerKey.generateKeys();
const ISSUER_ID = issuerKey.getPublicKey('hex', 'compressed');

// Writes an offer: an optional amount (sats) and description, the network ("mainnet" unless
// told, written as the node writes it: no chains record for mainnet) and the issuer.
function encode({ amountSat = null, description = null, chain = 'mainnet', issuerId = ISSUER_ID } = {}) {
  const records = [];
  if (chain !== 'mainnet') records.push([RECORDS.chains, Buffer.from(CHAIN_HASHES[chain], 'hex')]);
  records.push([RECORDS.metadata, crypto.randomBytes(16)]);
  if (amountSat !== null) records.push([RECORDS.amount, tu64(BigInt(amountSat) * 1000n)]);
  if (description !== null) records.push([RECORDS.description, Buffer.from(description, 'utf8')]);
  records.push([RECORDS.issuerId, Buffer.from(issuerId, 'hex')]);
  const stream = Buffer.concat(records.flatMap(([type, value]) => [bigSize(type), bigSize(value.length), value]));
  return 'lno1' + bech32.convertBits(stream, 8, 5, true).map((w) => CHARSET[w]).join('');
}

// Reads an offer. Answers the fields the node's decode shows ({ chain, chainHashes, amount
// (msat), currency, issuer, quantityMax, description, metadata, expirySeconds, issuerId },
// absent ones left out) or null when the text is not a valid offer.
function decode(text) {
  if (typeof text !== 'string') return null;
  // Long offers may be split with "+" and white space, which readers join back.
  const joined = text.trim().replace(/\+\s*/g, '');
  if (joined !== joined.toLowerCase() && joined !== joined.toUpperCase()) return null;
  const lower = joined.toLowerCase();
  if (!lower.startsWith('lno1') || lower.length < 5) return null;
  const words = [];
  for (const c of lower.slice(4)) {
    const w = CHARSET.indexOf(c);
    if (w < 0) return null;
    words.push(w);
  }
  let bytes;
  try { bytes = Buffer.from(bech32.convertBits(words, 5, 8, false)); } catch { return null; }

  const found = {};
  const unknown = [];
  let last = -1n;
  for (let at = 0; at < bytes.length;) {
    const type = readBigSize(bytes, at);
    if (!type) return null;
    const length = readBigSize(bytes, type[1]);
    if (!length) return null;
    const end = length[1] + Number(length[0]);
    if (end > bytes.length || type[0] <= last) return null;
    last = type[0];
    const value = bytes.subarray(length[1], end);
    const known = Object.entries(RECORDS).find(([, t]) => BigInt(t) === type[0]);
    if (known) found[known[0]] = value;
    else if (type[0] % 2n === 0n) return null;
    else unknown.push({ tag: Number(type[0]), value: value.toString('hex') });
    at = end;
  }
  const out = {};
  if (found.chains) {
    if (found.chains.length === 0 || found.chains.length % 32) return null;
    const hashes = [];
    for (let i = 0; i < found.chains.length; i += 32) hashes.push(found.chains.subarray(i, i + 32).toString('hex'));
    const names = hashes.map((h) => Object.keys(CHAIN_HASHES).find((k) => CHAIN_HASHES[k] === h));
    out.chain = hashes.length === 1 && names[0] ? names[0] : 'unknown';
    out.chainHashes = hashes;
  } else {
    out.chain = 'mainnet';
  }
  if (found.amount) {
    const amount = readTu64(found.amount);
    if (amount === null || amount === 0n) return null;
    out.amount = Number(amount);
    if (!found.description) return null;
  }
  if (found.currency) out.currency = found.currency.toString('utf8');
  if (found.issuer) out.issuer = found.issuer.toString('utf8');
  if (found.quantityMax) out.quantityMax = Number(readTu64(found.quantityMax));
  if (found.description) out.description = found.description.toString('utf8');
  if (found.metadata) out.metadata = found.metadata.toString('hex');
  if (found.absoluteExpiry) out.expirySeconds = Number(readTu64(found.absoluteExpiry));
  if (found.issuerId) {
    if (found.issuerId.length !== 33) return null;
    out.issuerId = found.issuerId.toString('hex');
  }
  if (!found.issuerId && !found.paths) return null;
  if (unknown.length) out.unknownTlvs = unknown;
  return out;
}

module.exports = { encode, decode, ISSUER_ID, CHAIN_HASHES };
