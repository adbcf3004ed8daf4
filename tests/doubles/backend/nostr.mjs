// Nostr keys for the identity endpoints: secp256k1 through node:crypto, bech32 by hand.
import { createECDH, randomBytes } from 'node:crypto';

const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
const GENERATOR = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];
const ORDER = BigInt('0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141');

function polymod(values) {
  let chk = 1;
  for (const v of values) {
    const top = chk >>> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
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

function convertBits(data, from, to, pad) {
  let acc = 0, bits = 0;
  const out = [];
  const maxv = (1 << to) - 1;
  for (const value of data) {
    acc = (acc << from) | value;
    bits += from;
    while (bits >= to) { bits -= to; out.push((acc >> bits) & maxv); }
  }
  if (pad) { if (bits > 0) out.push((acc << (to - bits)) & maxv); }
  else if (bits >= from || ((acc << (to - bits)) & maxv)) throw new Error('Invalid padding in bech32 data');
  return out;
}

export function bech32Encode(hrp, bytes) {
  const data = convertBits(bytes, 8, 5, true);
  const mod = polymod([...hrpExpand(hrp), ...data, 0, 0, 0, 0, 0, 0]) ^ 1;
  const checksum = [];
  for (let i = 0; i < 6; i++) checksum.push((mod >>> (5 * (5 - i))) & 31);
  return hrp + '1' + [...data, ...checksum].map((d) => CHARSET[d]).join('');
}

export function bech32Decode(text) {
  const lower = String(text).toLowerCase();
  const sep = lower.lastIndexOf('1');
  if (sep < 1 || sep + 7 > lower.length) throw new Error('Invalid bech32 string');
  const hrp = lower.slice(0, sep);
  const data = [];
  for (const c of lower.slice(sep + 1)) {
    const v = CHARSET.indexOf(c);
    if (v < 0) throw new Error('Invalid bech32 character');
    data.push(v);
  }
  if (polymod([...hrpExpand(hrp), ...data]) !== 1) throw new Error('Invalid bech32 checksum');
  return { hrp, bytes: Buffer.from(convertBits(data.slice(0, -6), 5, 8, false)) };
}

export function identityFromPrivateKey(priv) {
  const k = BigInt('0x' + priv.toString('hex'));
  if (k === 0n || k >= ORDER) throw new Error('Invalid private key');
  const ecdh = createECDH('secp256k1');
  ecdh.setPrivateKey(priv);
  const xOnly = ecdh.getPublicKey(null, 'compressed').subarray(1);
  return {
    nsec: bech32Encode('nsec', priv),
    npub: bech32Encode('npub', xOnly),
    pubkeyHex: xOnly.toString('hex'),
    privkeyHex: priv.toString('hex'),
  };
}

export function generateIdentity() {
  for (;;) {
    const priv = randomBytes(32);
    const k = BigInt('0x' + priv.toString('hex'));
    if (k > 0n && k < ORDER) return identityFromPrivateKey(priv);
  }
}

export function identityFromNsec(nsec) {
  const { hrp, bytes } = bech32Decode(String(nsec).trim());
  if (hrp !== 'nsec') throw new Error('Not an nsec key');
  if (bytes.length !== 32) throw new Error('Invalid nsec payload length');
  return identityFromPrivateKey(bytes);
}
