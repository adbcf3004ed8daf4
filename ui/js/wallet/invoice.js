// Reading a pasted payment text in the page, before anything is paid: a BOLT 11 invoice
// (checksum, network, amount, description, payment hash, expiry), the device ledger's own
// receive text, or a Lightning address. Nothing here talks to the node.

let CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
let GENERATOR = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];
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

function polymod(values) {
  var check = 1;
  for (var i = 0; i < values.length; i++) {
    var top = check >>> 25;
    check = (((check & 0x1ffffff) << 5) ^ values[i]) >>> 0;
    for (var j = 0; j < 5; j++) if ((top >>> j) & 1) check = (check ^ GENERATOR[j]) >>> 0;
  }
  return check;
}

function hrpValues(hrp) {
  var out = [];
  for (var i = 0; i < hrp.length; i++) out.push(hrp.charCodeAt(i) >> 5);
  out.push(0);
  for (var k = 0; k < hrp.length; k++) out.push(hrp.charCodeAt(k) & 31);
  return out;
}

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
    var w = CHARSET.indexOf(lower.charAt(i));
    if (w < 0) throw new Error(INVOICE_TEXT.badChecksum);
    words.push(w);
  }
  if (words.length < TIMESTAMP_WORDS + SIGNATURE_WORDS + 6 ||
      polymod(hrpValues(lower.slice(0, sep)).concat(words)) !== 1) {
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

// A Lightning address (user@domain, or the same with the "₿" a BIP-353 name starts with):
// { user, domain } or null.
export function readLightningAddress(text) {
  var t = stripLightningScheme(text).replace(/^\u20bf/, '');
  var m = /^([a-z0-9._+-]+)@([a-z0-9-]+(?:\.[a-z0-9-]+)+)$/i.exec(t);
  return m ? { user: m[1].toLowerCase(), domain: m[2].toLowerCase() } : null;
}
