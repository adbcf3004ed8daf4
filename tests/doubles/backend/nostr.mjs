// Nostr keys for the identity endpoints: secp256k1 through node:crypto, bech32 by hand.
import { createECDH, randomBytes } from 'node:crypto';
import bech32 from '../bech32.js';

const ORDER = BigInt('0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141');

function bech32Encode(hrp, bytes) {
  return bech32.encode(hrp, bech32.convertBits(bytes, 8, 5, true));
}

function bech32Decode(text) {
  const { hrp, words } = bech32.decode(text);
  return { hrp, bytes: Buffer.from(bech32.convertBits(words, 5, 8, false)) };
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
