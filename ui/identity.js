// The device's Nostr identity, made and imported in the page: a secp256k1 key pair shown
// as NIP-19 texts (nsec for the private key, npub for the x-only public key). Publishes
// window.NostrID and then announces it with the "nostrid-ready" event. Nothing here leaves
// the device; callers decide where the record is kept.
import { getPublicKey, utils } from './vendor/noble-secp256k1.js';
import { BECH32_ALPHABET as ALPHABET, bech32ChecksumHolds, bech32ChecksumWords } from './js/frame/bech32.js';

const CHECKSUM_LENGTH = 6;
const MAX_LENGTH = 90;
// An encrypted private key (NIP-49) is 162 characters, longer than BIP-173 allows for any
// other text, so the longer limit is for that prefix alone.
const LONG_HRP = 'ncryptsec';
const MAX_LONG_LENGTH = 162;

// BIP-173 bech32 (checksum constant 1, not bech32m) of a byte array, in lower case.
export function bech32Encode(hrp, bytes) {
  const values = [];
  let accumulator = 0;
  let bits = 0;
  for (const byte of bytes) {
    accumulator = ((accumulator << 8) | byte) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push((accumulator >> bits) & 31);
    }
  }
  if (bits > 0) values.push((accumulator << (5 - bits)) & 31);
  values.push(...bech32ChecksumWords(hrp, values));
  return hrp + '1' + values.map((v) => ALPHABET[v]).join('');
}

// Reads a bech32 text of any case into its human-readable part and bytes.
export function bech32Decode(input) {
  const text = String(input).toLowerCase();
  const separator = text.lastIndexOf('1');
  if (separator < 1 || text.length - separator - 1 < CHECKSUM_LENGTH) {
    throw new Error('Invalid bech32 string');
  }
  const hrp = text.slice(0, separator);
  if (text.length > (hrp === LONG_HRP ? MAX_LONG_LENGTH : MAX_LENGTH)) {
    throw new Error('Invalid bech32 string');
  }
  const values = [];
  for (const c of text.slice(separator + 1)) {
    const at = ALPHABET.indexOf(c);
    if (at < 0) throw new Error('Invalid bech32 character');
    values.push(at);
  }
  if (!bech32ChecksumHolds(hrp, values)) throw new Error('Invalid bech32 checksum');

  const bytes = [];
  let accumulator = 0;
  let bits = 0;
  for (const value of values.slice(0, -CHECKSUM_LENGTH)) {
    accumulator = ((accumulator << 5) | value) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((accumulator >> bits) & 0xff);
    }
  }
  if (bits >= 5 || ((accumulator << (8 - bits)) & 0xff) !== 0) {
    throw new Error('Invalid padding in bech32 data');
  }
  return { hrp, bytes: Uint8Array.from(bytes) };
}

function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The record of a 32-byte private key. The library refuses zero and values not below the
// group order with its invalid-secret-key error.
function derive(privateKey) {
  const xOnly = getPublicKey(privateKey, true).slice(1);
  return {
    nsec: bech32Encode('nsec', privateKey),
    npub: bech32Encode('npub', xOnly),
    pubkeyHex: toHex(xOnly),
    privkeyHex: toHex(privateKey),
  };
}

export function generate() {
  return derive(utils.randomSecretKey());
}

export function fromNsec(nsec) {
  const { hrp, bytes } = bech32Decode(String(nsec ?? '').trim());
  if (hrp !== 'nsec') throw new Error('Not an nsec key');
  if (bytes.length !== 32) throw new Error('Invalid nsec payload length');
  return derive(bytes);
}

export function isValidNsec(nsec) {
  try {
    fromNsec(nsec);
    return true;
  } catch {
    return false;
  }
}

window.NostrID = Object.freeze({ generate, fromNsec, isValidNsec });
window.dispatchEvent(new Event('nostrid-ready'));
