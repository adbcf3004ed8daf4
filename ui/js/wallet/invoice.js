// Reading a pasted payment text in the page, before anything is paid: a BOLT 11 invoice
// (checksum, network, amount, description, payment hash, expiry), the device ledger's own
// receive text, or a Lightning address. Nothing here talks to the node.
import { BECH32_ALPHABET, bech32ChecksumHolds } from '../frame/bech32.js';

let TIMESTAMP_WORDS = 7;
let SIGNATURE_WORDS = 104;
let DEFAULT_EXPIRY_SECONDS = 3600;

// The networks an invoice's prefix stands for, in the node's words.
export let INVOICE_CHAINS = { bc: 'mainnet', tb: 'testnet', tbs: 'signet', bcrt: 'regtest' };

// Millisatoshis per unit of the amount's multiplier; "p" is a tenth of a millisatoshi.
let MSAT_PER_UNIT = { '': 100000000000, m: 100000000, u: 100000, n: 100 };

export let INVOICE_TEXT = {
  notInvoice: 'This is not a Lightning invoice.',
  badChecksum: 'This invoice is mistyped or incomplete (its checksum does not match).',
  badAmount: 'This invoice names an amount that cannot be paid.',
};

function wordsToNumber(words) {
  var n = 0;
  for (var i = 0; i < words.length; i++) n = n * 32 + words[i];
  return n;
}

function wordsToBytes(words) {
  var bytes = [];
  var acc = 0;
  var bits = 0;
  for (var i = 0; i < words.length; i++) {
    acc = ((acc << 5) | words[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((acc >> bits) & 0xff);
    }
  }
  return bytes;
}

function hex(bytes) {
  return bytes.map(function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
}

function utf8(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: false }).decode(new Uint8Array(bytes));
  } catch (e) {
    return '';
  }
}

// A pasted text without the "lightning:" scheme a link carries, trimmed.
export function stripLightningScheme(text) {
  var t = String(text === undefined || text === null ? '' : text).trim();
  return /^lightning:/i.test(t) ? t.slice('lightning:'.length).trim() : t;
}

// Reads a BOLT 11 invoice. Answers { chain, amountMsat (null when the invoice leaves the
// amount to the payer), amountSat (rounded up, null likewise), description, paymentHash,
// payee (hex, null unless the invoice names it), timestamp and expiresAt (seconds) } or
// throws an Error whose message says what is wrong with the text.
export function readBolt11(input) {
  var text = stripLightningScheme(input);
  var lower = text.toLowerCase();
  if (text !== lower && text !== text.toUpperCase()) throw new Error(INVOICE_TEXT.badChecksum);
  var sep = lower.lastIndexOf('1');
  var m = sep > 0 ? /^ln(bcrt|bc|tbs|tb)(\d*)([munp]?)$/.exec(lower.slice(0, sep)) : null;
  if (!m) throw new Error(INVOICE_TEXT.notInvoice);
  var words = [];
  for (var i = sep + 1; i < lower.length; i++) {
    var w = BECH32_ALPHABET.indexOf(lower.charAt(i));
    if (w < 0) throw new Error(INVOICE_TEXT.badChecksum);
    words.push(w);
  }
  if (words.length < TIMESTAMP_WORDS + SIGNATURE_WORDS + 6 ||
      !bech32ChecksumHolds(lower.slice(0, sep), words)) {
    throw new Error(INVOICE_TEXT.badChecksum);
  }
  var amountMsat = null;
  if (m[2] !== '') {
    if (m[2].charAt(0) === '0') throw new Error(INVOICE_TEXT.badAmount);
    var digits = Number(m[2]);
    if (m[3] === 'p') {
      if (digits % 10 !== 0) throw new Error(INVOICE_TEXT.badAmount);
      amountMsat = digits / 10;
    } else {
      amountMsat = digits * MSAT_PER_UNIT[m[3]];
    }
    if (!Number.isSafeInteger(amountMsat)) throw new Error(INVOICE_TEXT.badAmount);
  } else if (m[3] !== '') {
    throw new Error(INVOICE_TEXT.notInvoice);
  }
  words = words.slice(0, -6);
  var timestamp = wordsToNumber(words.slice(0, TIMESTAMP_WORDS));
  var fields = words.slice(TIMESTAMP_WORDS, words.length - SIGNATURE_WORDS);
  var out = {
    chain: INVOICE_CHAINS[m[1]],
    amountMsat: amountMsat,
    amountSat: amountMsat === null ? null : Math.ceil(amountMsat / 1000),
    description: '',
    paymentHash: '',
    payee: null,
    timestamp: timestamp,
    expiresAt: timestamp + DEFAULT_EXPIRY_SECONDS,
  };
  for (var at = 0; at + 3 <= fields.length;) {
    var tag = fields[at];
    var length = fields[at + 1] * 32 + fields[at + 2];
    var data = fields.slice(at + 3, at + 3 + length);
    if (data.length !== length) throw new Error(INVOICE_TEXT.notInvoice);
    if (tag === 1 && length === 52) out.paymentHash = hex(wordsToBytes(data).slice(0, 32));
    else if (tag === 13) out.description = utf8(wordsToBytes(data));
    else if (tag === 6) out.expiresAt = timestamp + wordsToNumber(data);
    else if (tag === 19 && length === 53) out.payee = hex(wordsToBytes(data).slice(0, 33));
    at += 3 + length;
  }
  if (!out.paymentHash) throw new Error(INVOICE_TEXT.notInvoice);
  return out;
}

// The device ledger's own receive text, "quenvik:receive:<sats>:<npub>:<ms>": its amount,
// or null when the text is not one.
export function localReceiveSats(text) {
  var m = /^quenvik:receive:(\d+):[^:\s]+:\d+$/.exec(String(text || '').trim());
  if (!m) return null;
  var sats = Number(m[1]);
  return Number.isSafeInteger(sats) && sats > 0 ? sats : null;
}

// An LNURL (bech32 under "lnurl"): the address it carries, or null when the text is not one
// or does not hold a web address.
export function readLnurl(input) {
  var lower = stripLightningScheme(input).toLowerCase();
  if (lower.indexOf('lnurl1') !== 0) return null;
  var words = [];
  for (var i = 'lnurl1'.length; i < lower.length; i++) {
    var w = BECH32_ALPHABET.indexOf(lower.charAt(i));
    if (w < 0) return null;
    words.push(w);
  }
  if (words.length < 7 || !bech32ChecksumHolds('lnurl', words)) return null;
  var url;
  try {
    url = new URL(utf8(wordsToBytes(words.slice(0, -6))));
  } catch (e) {
    return null;
  }
  return url.protocol === 'https:' || url.protocol === 'http:' ? url : null;
}

// The web address an LNURL stands for, as a URL, or null: a bech32 "lnurl1…", or the
// "lnurlw://" and "lnurlp://" forms that carry the address itself (https, or http for an
// onion service). A "lightning:" link carrying either is read the same way.
export function lnurlServiceUrl(input) {
  var text = stripLightningScheme(input);
  var bech32 = readLnurl(text);
  if (bech32) return bech32;
  var m = /^lnurl[wp]:\/\/(.+)$/i.exec(text);
  if (!m) return null;
  var url;
  try {
    url = new URL('https://' + m[1]);
  } catch (e) {
    return null;
  }
  if (/\.onion$/i.test(url.hostname)) url.protocol = 'http:';
  return url;
}

// A Lightning address (user@domain, or the same with the "₿" a BIP-353 name starts with):
// { user, domain } or null.
export function readLightningAddress(text) {
  var t = stripLightningScheme(text).replace(/^\u20bf/, '');
  var m = /^([a-z0-9._+-]+)@([a-z0-9-]+(?:\.[a-z0-9-]+)+)$/i.exec(t);
  return m ? { user: m[1].toLowerCase(), domain: m[2].toLowerCase() } : null;
}

// --- What the confirm screen shows --------------------------------------------------------

// Offers name testnet by its version.
function sameChain(a, b) {
  var norm = function (c) { return c === 'testnet3' ? 'testnet' : c; };
  return norm(a) === norm(b);
}

export let REVIEW_TEXT = {
  expired: 'This invoice has expired. Ask the payee for a new one.',
  paid: 'The node has already paid this invoice.',
};

export function wrongNetworkText(theirs, ours) {
  return 'This is for ' + theirs + ' bitcoin, but the node runs on ' + ours + '. Nothing was sent.';
}

// What a pasted text is: { kind: 'invoice' | 'offer' | 'lnurl' | 'address', text } or null. The
// "lightning:" scheme of a link is dropped first.
export function paymentTextKind(input) {
  var text = stripLightningScheme(input);
  if (!text) return null;
  var lower = text.toLowerCase();
  if (/^ln(bcrt|bc|tbs|tb)[0-9]*[munp]?1[02-9ac-hj-np-z]+$/.test(lower)) return { kind: 'invoice', text: text };
  if (/^lno1[02-9ac-hj-np-z]+$/.test(lower)) return { kind: 'offer', text: text };
  if (lnurlServiceUrl(text)) return { kind: 'lnurl', text: text };
  if (readLightningAddress(text)) return { kind: 'address', text: text };
  return null;
}

// The confirm screen's view of a payment: { kind, amountSat (null: the user names it),
// description, payee, expiresAt (seconds, null when it does not expire), refusal (a text
// when it must not be paid) }. `decoded` is the node's decode answer for an invoice or an
// offer (amounts in millisatoshis) and nothing for an address or an LNURL; `local` is the page's own
// reading of an invoice; `nodeChain` the network the node runs on, when known.
export function paymentReview(kind, text, decoded, local, nodeChain, nowSec) {
  var d = decoded && typeof decoded === 'object' ? decoded : {};
  var view = { kind: kind, amountSat: null, description: '', payee: '', expiresAt: null, refusal: null };
  if (kind === 'address') {
    var address = readLightningAddress(text);
    view.payee = address ? address.user + '@' + address.domain : text;
    return view;
  }
  if (kind === 'lnurl') {
    var url = lnurlServiceUrl(text);
    view.payee = url ? url.host : '';
    return view;
  }
  var msat = typeof d.amount === 'number' && d.amount > 0 ? d.amount : null;
  if (msat === null && local && local.amountMsat) msat = local.amountMsat;
  view.amountSat = msat === null ? null : Math.ceil(msat / 1000);
  view.description = typeof d.description === 'string' ? d.description : (local ? local.description : '');
  var chain = typeof d.chain === 'string' ? d.chain : (local ? local.chain : '');
  if (kind === 'offer') {
    view.payee = typeof d.issuerId === 'string' ? d.issuerId : '';
  } else {
    view.payee = local && local.payee ? local.payee : '';
    if (typeof d.timestampSeconds === 'number') {
      view.expiresAt = d.timestampSeconds + (typeof d.expirySeconds === 'number' ? d.expirySeconds : 3600);
    } else if (local) {
      view.expiresAt = local.expiresAt;
    }
    if (view.expiresAt !== null && view.expiresAt <= nowSec) view.refusal = REVIEW_TEXT.expired;
  }
  if (nodeChain && chain && !sameChain(chain, nodeChain)) view.refusal = wrongNetworkText(chain, nodeChain);
  return view;
}

// "in 59 min", "in 2 h 5 min", "expired".
export function expiryText(expiresAt, nowSec) {
  if (expiresAt === null || expiresAt === undefined) return 'does not expire';
  var left = Math.floor(expiresAt - nowSec);
  if (left <= 0) return 'expired';
  if (left < 60) return 'in ' + left + ' s';
  var minutes = Math.floor(left / 60);
  if (minutes < 60) return 'in ' + minutes + ' min';
  var hours = Math.floor(minutes / 60);
  if (hours < 48) return 'in ' + hours + ' h' + (minutes % 60 ? ' ' + (minutes % 60) + ' min' : '');
  return 'in ' + Math.floor(hours / 24) + ' days';
}
