// The bech32 checksum (BIP-173, constant 1) that Nostr keys, LNURLs and Lightning invoices
// share. Each reader keeps its own rules on length and on what the data holds; the alphabet
// and the checksum are here once.

export const BECH32_ALPHABET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
const GENERATOR = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];

function polymod(values) {
  let check = 1;
  for (const value of values) {
    const top = check >>> 25;
    check = (((check & 0x1ffffff) << 5) ^ value) >>> 0;
    for (let i = 0; i < 5; i++) if ((top >>> i) & 1) check = (check ^ GENERATOR[i]) >>> 0;
  }
  return check;
}

// The human-readable part as the checksum sees it: high bits, a zero, low bits.
function expandHrp(hrp) {
  const out = [];
  for (let i = 0; i < hrp.length; i++) out.push(hrp.charCodeAt(i) >> 5);
  out.push(0);
  for (let i = 0; i < hrp.length; i++) out.push(hrp.charCodeAt(i) & 31);
  return out;
}

// Whether the 5-bit words (data and checksum) carry a valid checksum for `hrp` (lower case).
export function bech32ChecksumHolds(hrp, words) {
  return polymod([...expandHrp(hrp), ...words]) === 1;
}

// The six checksum words for `hrp` and the data words.
export function bech32ChecksumWords(hrp, words) {
  const mod = polymod([...expandHrp(hrp), ...words, 0, 0, 0, 0, 0, 0]) ^ 1;
  const out = [];
  for (let i = 0; i < 6; i++) out.push((mod >>> (5 * (5 - i))) & 31);
  return out;
}
