// The node's payment history as the wallet panel shows it: the node's incoming and outgoing
// lists read page by page and merged newest first, one record shape for both directions,
// the words a row shows, and the CSV text of an export. Nothing here touches the page.

import { readBolt11 } from './invoice.js';

// The node pages its lists 20 at a time unless told otherwise.
export let NODE_PAYMENTS_PAGE = 20;

export let PAYMENT_STATUS_WORDS = { paid: 'Paid', pending: 'Pending', failed: 'Failed', expired: 'Expired' };

function wholeOrNull(value) {
  var n = typeof value === 'number' ? value : (typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN);
  return Number.isFinite(n) ? n : null;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// An outgoing entry carries no description of its own; its invoice does.
function invoiceDescription(invoice) {
  if (!invoice) return '';
  try {
    return readBolt11(invoice).description;
  } catch (e) {
    return '';
  }
}

// One payment in either direction: { direction 'in' | 'out', amountSat, feeMsat, status
// (a key of PAYMENT_STATUS_WORDS), createdAt and time (ms; time is when it completed, else
// when it was made), description, paymentHash, preimage, invoice, id }.
export function paymentFromIncoming(entry) {
  var e = entry && typeof entry === 'object' ? entry : {};
  var paid = e.isPaid === true;
  var createdAt = wholeOrNull(e.createdAt) || 0;
  var completedAt = wholeOrNull(e.completedAt);
  return {
    direction: 'in',
    amountSat: paid ? (wholeOrNull(e.receivedSat) || 0) : (wholeOrNull(e.requestedSat) || 0),
    feeMsat: wholeOrNull(e.fees) || 0,
    status: paid ? 'paid' : (e.isExpired === true ? 'expired' : 'pending'),
    createdAt: createdAt,
    time: completedAt || createdAt,
    description: text(e.description) || text(e.payerNote),
    paymentHash: text(e.paymentHash),
    preimage: paid ? text(e.preimage) : '',
    invoice: text(e.invoice),
    id: 'in:' + text(e.paymentHash),
  };
}

export function paymentFromOutgoing(entry) {
  var e = entry && typeof entry === 'object' ? entry : {};
  var paid = e.isPaid === true;
  var createdAt = wholeOrNull(e.createdAt) || 0;
  var completedAt = wholeOrNull(e.completedAt);
  return {
    direction: 'out',
    amountSat: wholeOrNull(e.sent) || 0,
    feeMsat: wholeOrNull(e.fees) || 0,
    // A payment the node finished without paying it has failed.
    status: paid ? 'paid' : (completedAt ? 'failed' : 'pending'),
    createdAt: createdAt,
    time: completedAt || createdAt,
    description: invoiceDescription(text(e.invoice)),
    paymentHash: text(e.paymentHash),
    preimage: paid ? text(e.preimage) : '',
    invoice: text(e.invoice),
    id: 'out:' + (text(e.paymentId) || text(e.paymentHash)),
  };
}

// The node orders each list by creation time, newest first; the merged list keeps that
// order so that paging through both lists never shows an entry twice or skips one.
function newerFirst(a, b) {
  if (b.createdAt !== a.createdAt) return b.createdAt - a.createdAt;
  return a.id < b.id ? -1 : (a.id > b.id ? 1 : 0);
}

export function mergeNewestFirst(lists) {
  var all = [];
  for (var i = 0; i < lists.length; i++) all = all.concat(lists[i] || []);
  return all.sort(newerFirst);
}

// Reads both lists page by page and hands out the merged history a page at a time.
// `fetchPage(direction, offset, limit)` answers the node's raw entries of one list. A
// merged entry is handed out only when every list that may still hold a newer one has
// been read past it, so the order is right however the two lists interleave.
export function createPaymentPager(fetchPage, pageSize) {
  var size = pageSize || NODE_PAYMENTS_PAGE;
  var sources = {
    in: { buffer: [], offset: 0, done: false, from: paymentFromIncoming },
    out: { buffer: [], offset: 0, done: false, from: paymentFromOutgoing },
  };
  var seen = {};

  async function fill(direction) {
    var source = sources[direction];
    var raw = await fetchPage(direction, source.offset, size);
    var entries = Array.isArray(raw) ? raw : [];
    source.offset += entries.length;
    if (entries.length < size) source.done = true;
    source.buffer = source.buffer.concat(entries.map(source.from));
  }

  return {
    get done() {
      return sources.in.done && sources.out.done && !sources.in.buffer.length && !sources.out.buffer.length;
    },
    // The next `count` payments of the history (fewer at its end).
    next: async function (count) {
      var out = [];
      while (out.length < (count || size)) {
        var names = Object.keys(sources);
        var reads = names.filter(function (n) { return !sources[n].buffer.length && !sources[n].done; });
        if (reads.length) {
          await Promise.all(reads.map(fill));
          continue;
        }
        var heads = names.filter(function (n) { return sources[n].buffer.length; });
        if (!heads.length) break;
        heads.sort(function (a, b) { return newerFirst(sources[a].buffer[0], sources[b].buffer[0]); });
        var payment = sources[heads[0]].buffer.shift();
        // A payment made while paging shifts the node's offsets by one; the entry that
        // moved onto the next page is then read twice and shown once.
        if (seen[payment.id]) continue;
        seen[payment.id] = true;
        out.push(payment);
      }
      return out;
    },
  };
}

// Whether a payment matches what was typed in the history's search: any of its words in
// the description, the status or the direction, the amount, or the start of the payment
// hash. Case does not matter; an empty search matches every payment.
export function paymentMatches(payment, query) {
  var q = String(query || '').trim().toLowerCase();
  if (!q) return true;
  var words = [
    payment.description || '',
    PAYMENT_STATUS_WORDS[payment.status] || '',
    payment.direction === 'out' ? 'sent' : 'received',
  ].join(' ').toLowerCase();
  if (words.indexOf(q) >= 0) return true;
  if (/^[0-9a-f]{4,}$/.test(q) && String(payment.paymentHash || '').indexOf(q) === 0) return true;
  var digits = q.replace(/[,\s]/g, '');
  return /^\d+$/.test(digits) && String(payment.amountSat) === digits;
}

// Millisatoshis as sats, with the fraction only where there is one.
export function feeSatsText(feeMsat) {
  var msat = Math.max(0, Math.round(Number(feeMsat) || 0));
  var whole = Math.floor(msat / 1000);
  var rest = msat % 1000;
  if (!rest) return String(whole);
  return whole + '.' + String(rest).padStart(3, '0').replace(/0+$/, '');
}

// --- CSV export -------------------------------------------------------------------------

export let PAYMENTS_CSV_HEADER = ['date', 'direction', 'amount_sats', 'fees_sats', 'status', 'description', 'payment_hash'];

// A spreadsheet runs a cell that starts with one of these as a formula; a leading
// apostrophe makes it text. Tab and carriage return start formulas in some programs too.
function neutralised(cell) {
  return /^[=+\-@\t\r]/.test(cell) ? "'" + cell : cell;
}

function csvCell(value) {
  var cell = neutralised(String(value === undefined || value === null ? '' : value));
  return /[",\r\n]/.test(cell) ? '"' + cell.replace(/"/g, '""') + '"' : cell;
}

// The history as CSV text (RFC 4180: comma separated, CRLF line ends, quoted where needed),
// one line per payment after the header. Dates are UTC in ISO 8601.
export function paymentsCsv(payments) {
  var lines = [PAYMENTS_CSV_HEADER.join(',')];
  (payments || []).forEach(function (p) {
    var when = Number(p.time) > 0 ? new Date(Number(p.time)).toISOString() : '';
    lines.push([
      when,
      p.direction === 'out' ? 'sent' : 'received',
      p.amountSat,
      feeSatsText(p.feeMsat),
      p.status,
      p.description,
      p.paymentHash,
    ].map(csvCell).join(','));
  });
  return lines.join('\r\n') + '\r\n';
}

export function paymentsCsvFileName(nowMs) {
  var d = new Date(nowMs);
  var pad = function (n) { return String(n).padStart(2, '0'); };
  return 'qv-wallet-payments-' + d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + '.csv';
}
