// The node wallet panel ("qv-wallet"): balance, Lightning address, invoices and payments
// through the local node in desktop mode, and the device ledger everywhere else.
//
// Live or demo is decided again on every refresh; the panel stores nothing of its own.

import { byId, el, errorText, fillElement, fmtSats, saveTextFile, setResultLine, setText } from '../frame/dom.js';
import { state } from '../frame/state.js';
import { callPart, isQvWalletStandalone, switchTab, toast } from '../frame/shell.js';
import { LN_NOT_ENOUGH, claimTestSats, lightningState, lnAdd, lnBalance, lnLedger, lnSpend } from './ledger.js';
import { IS_NATIVE, nativeInvoke, onProgramEvent } from '../frame/bridge.js';
import {
  NODE_PAYMENTS_PAGE, PAYMENT_STATUS_WORDS, createPaymentPager, feeSatsText, paymentMatches,
  paymentsCsv, paymentsCsvFileName,
} from './node-payments.js';
import { platformNodeMessage, platformText } from '../frame/platform.js';
import { apiFetch } from '../frame/api.js';
import { renderQr } from '../frame/qr.js';
import { channelState, channelStateText, liquidityFeeView, needsNewChannel } from './node-channels.js';
import { REVIEW_TEXT, expiryText, lnurlServiceUrl, paymentReview, paymentTextKind, readBolt11 } from './invoice.js';
import {
  LNURL_TEXT, readWithdrawRequest, withdrawAmountProblem, withdrawCallbackUrl, withdrawInvoiceDescription,
  withdrawOutcome,
} from './lnurl.js';

let QVW_POPOUT_FEATURES = 'popup=yes,width=1080,height=740,menubar=no,toolbar=no,location=no,status=no,resizable=yes';
let QVW_ACTIVITY_ROWS = 12;
let QVW_DEFAULT_DEMO_SEND = 100;

let QVW_TEXT = {
  browserDemo: 'Website is demo. Live phoenixd runs in the qV Desktop app — your node, your seed.',
  desktopFailed: 'phoenixd is starting',
  browserFailed: 'Website is demo. Download qV Desktop to run your own phoenixd.',
};

// --- Opening and closing ----------------------------------------------------------------

export function openQvWallet() {
  var overlay = byId('qv-wallet-overlay');
  if (!overlay) return;
  overlay.classList.add('open');
  overlay.setAttribute('aria-hidden', 'false');
  if (state.tab !== 'wallet' && !isQvWalletStandalone()) switchTab('wallet');
  callPart('refreshQvWallet');
}

// The standalone wallet window is nothing but the panel, so it never closes there.
export function closeQvWallet() {
  hideQvwSeed();
  // A connection string holds an app's secret: like the seed, it leaves the screen with the panel.
  callPart('nwcForgetUri');
  if (isQvWalletStandalone()) return;
  var overlay = byId('qv-wallet-overlay');
  if (!overlay) return;
  overlay.classList.remove('open');
  overlay.setAttribute('aria-hidden', 'true');
}

export function openLightning() {
  switchTab('wallet');
  openQvWallet();
}

export function onQvWalletOverlayClick(event) {
  if (event.target && event.target.id === 'qv-wallet-overlay') closeQvWallet();
}

// The panel in a window of its own. In the desktop program, a page-opened window on the
// program's own origin becomes a second program window with the bridge; in a browser it
// is an ordinary pop-up, or a new tab when pop-ups are refused.
export function popoutQvWallet() {
  var url;
  try {
    url = new URL(window.location.href);
  } catch (e) {
    return;
  }
  url.searchParams.delete('embed');
  url.searchParams.set('qvwallet', '1');
  var address = url.toString();
  var opened = null;
  try { opened = window.open(address, 'qvWallet', QVW_POPOUT_FEATURES); } catch (e) { opened = null; }
  if (!opened) window.open(address, '_blank', 'noopener,noreferrer');
}

export function qvwFocus(id) {
  var el = byId(id);
  if (el && typeof el.focus === 'function') el.focus();
}

export function qvwClaimTestSats() {
  try {
    claimTestSats();
  } catch (e) {
    toast('Test sats', errorText(e), 'error');
  }
  return refreshQvWallet();
}

// --- Node requests ----------------------------------------------------------------------

function qvwDesktopRequest(method, path, form) {
  return nativeInvoke('phoenixd_request', { method: method, path: path, form: form === undefined ? null : form });
}

// The node answers its Lightning address as plain text, which the proxy hands over as
// {raw}. Before the node has a channel the same endpoint answers an explanation instead
// ("must have one channel"), which is not an address and must not be shown as one.
function lnAddressFrom(answer) {
  var text = '';
  if (typeof answer === 'string') text = answer;
  else if (answer && typeof answer === 'object') {
    if (typeof answer.raw === 'string') text = answer.raw;
    else if (typeof answer.lnAddress === 'string') text = answer.lnAddress;
  }
  text = text.trim();
  return text.indexOf('@') > 0 && text.indexOf('@') < text.length - 1 ? text : '';
}

// The node's reusable offer, which it answers as plain text ({raw} through the proxy).
function offerFrom(answer) {
  var text = typeof answer === 'string' ? answer : (answer && typeof answer.raw === 'string' ? answer.raw : '');
  text = text.trim();
  return /^lno1[02-9ac-hj-np-z]+$/i.test(text) ? text : '';
}

let _offer = '';

// The node's offer as a QR code, for a payer's wallet to scan; it can be paid again and again.
export function qvwShowOffer() {
  var box = byId('qvw-offer-qr');
  if (!box || !_offer) return;
  renderQr(box, _offer);
}

function satsFrom(value) {
  if (typeof value === 'number') return isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    var n = Number(value);
    return isFinite(n) ? n : null;
  }
  return null;
}

// --- Refresh ----------------------------------------------------------------------------

// The node's channel state as the last refresh read it, or null.
let _channels = null;

// Refreshes may overlap (a slow node start, a button pressed twice). Only the most recent
// one writes the panel, so a stale answer never replaces a newer one.
let _qvwRefreshSeq = 0;

export async function refreshQvWallet() {
  var seq = ++_qvwRefreshSeq;
  var spendable = lnBalance();
  var live = false;
  var status = IS_NATIVE ? platformText('nodeStarting') : QVW_TEXT.browserDemo;
  var address = '';
  var channels = null;
  var offer = '';
  setText('qvw-lnaddress', '');

  try {
    if (IS_NATIVE) {
      var answer = await nativeInvoke('phoenixd_status', {});
      if (answer && answer.running === true && answer.mode === 'live') {
        live = true;
        status = platformNodeMessage(answer.message) || platformText('nodeLive');
        var balance = null;
        try {
          balance = await qvwDesktopRequest('GET', '/getbalance');
          var sats = satsFrom(balance && balance.balanceSat);
          if (sats !== null) spendable = sats;
        } catch (e) { /* the ledger balance stays */ }
        try {
          channels = channelState(await qvwDesktopRequest('GET', '/getinfo'), balance);
        } catch (e) { channels = null; }
        try {
          offer = offerFrom(await qvwDesktopRequest('GET', '/getoffer'));
        } catch (e) { offer = ''; }
        try {
          address = lnAddressFrom(await qvwDesktopRequest('GET', '/getlnaddress'));
        } catch (e) { address = ''; }
      } else if (answer && answer.message) {
        status = platformNodeMessage(answer.message);
      }
    } else {
      var info = await apiFetch('/api/phoenixd');
      if (info && info.note) status = info.note;
    }
  } catch (e) {
    status = IS_NATIVE ? QVW_TEXT.desktopFailed : QVW_TEXT.browserFailed;
  }

  if (seq !== _qvwRefreshSeq) return;
  lightningState.qvwLive = live;
  _channels = channels;
  setText('qvw-channels', live && channels ? channelStateText(channels) : '');
  _offer = offer;
  setText('qvw-offer', offer);
  var offerRow = byId('qvw-offer-row');
  if (offerRow) offerRow.style.display = offer ? '' : 'none';
  if (!offer) { var offerQr = byId('qvw-offer-qr'); if (offerQr) offerQr.style.display = 'none'; }
  setText('qvw-balance', fmtSats(spendable));
  setText('qvw-lnaddress', address);
  var testSats = byId('qvw-test-sats');
  if (testSats) testSats.style.display = live ? 'none' : '';
  var chip = byId('qvw-mode-chip');
  if (chip) {
    chip.textContent = live ? 'Live · phoenixd' : 'Demo';
    chip.className = live ? 'chip chip-green' : 'chip chip-yellow';
  }
  setText('qvw-status', status);
  updateTitlebarCredits();
  renderQvWalletActivity();
  // The Wallet Connect card is part of the panel and is read again with it.
  callPart('refreshConnections');
}

// --- Activity ---------------------------------------------------------------------------

// While the node is live the list is the node's own payment history; otherwise it is the
// device ledger's.
function renderQvWalletActivity() {
  var exportButton = byId('qvw-export-csv');
  if (exportButton) exportButton.style.display = lightningState.qvwLive ? '' : 'none';
  var search = byId('qvw-history-search');
  if (search) search.style.display = lightningState.qvwLive ? '' : 'none';
  if (lightningState.qvwLive) {
    qvwReloadHistory();
    return;
  }
  _history.seq++;
  _history.pager = null;
  qvwCloseDetails();
  var list = byId('qvw-activity');
  if (!list) return;
  var txs = lnLedger().ledger.txs.slice(0, QVW_ACTIVITY_ROWS);
  list.textContent = '';
  if (txs.length === 0) {
    var empty = document.createElement('div');
    empty.className = 'history-empty';
    empty.textContent = 'No payments yet';
    list.appendChild(empty);
    return;
  }
  txs.forEach(function (tx) {
    var amount = Number(tx.sats) || 0;
    var credit = amount >= 0;
    var row = document.createElement('div');
    row.className = 'qvw-tx';

    var text = document.createElement('div');
    text.className = 'qvw-tx-text';
    var memo = document.createElement('div');
    memo.className = 'qvw-tx-memo';
    memo.textContent = tx.memo ? String(tx.memo) : (credit ? 'received' : 'sent');
    var when = document.createElement('div');
    when.className = 'qvw-tx-time';
    var t = Number(tx.t);
    when.textContent = tx.t && isFinite(t) ? new Date(t).toLocaleString() : '';
    text.appendChild(memo);
    text.appendChild(when);

    var value = document.createElement('div');
    value.className = 'qvw-tx-amount ' + (credit ? 'qvw-tx-in' : 'qvw-tx-out');
    value.textContent = (credit ? '+' : '') + fmtSats(amount) + ' sats';

    row.appendChild(text);
    row.appendChild(value);
    list.appendChild(row);
  });
}

// --- The node's payment history ----------------------------------------------------------

let QVW_HISTORY_NEAR_END_PX = 48;

// One history at a time: a reload starts a new sequence, and pages of an older one that
// arrive late are dropped.
let _history = { seq: 0, pager: null, payments: [], loading: false, query: '' };

function nodeListPath(direction, offset, limit) {
  // Outgoing payments that failed are part of the history; incoming invoices that were
  // never paid are not, so only the outgoing list is asked for all.
  var query = 'offset=' + offset + '&limit=' + limit + (direction === 'out' ? '&all=true' : '');
  return '/payments/' + (direction === 'out' ? 'outgoing' : 'incoming') + '?' + query;
}

function nodePaymentPager() {
  return createPaymentPager(function (direction, offset, limit) {
    return qvwDesktopRequest('GET', nodeListPath(direction, offset, limit));
  }, NODE_PAYMENTS_PAGE);
}

function paymentRow(payment) {
  var incoming = payment.direction === 'in';
  var when = payment.time ? new Date(payment.time).toLocaleString() : '';
  var sub = [when, PAYMENT_STATUS_WORDS[payment.status] || payment.status];
  if (!incoming && payment.feeMsat) sub.push('fee ' + feeSatsText(payment.feeMsat) + ' sats');
  // A payment an app made through a Wallet Connect connection says which app.
  var app = callPart('connectionAppName', payment.paymentHash) || '';
  if (app) sub.unshift('via ' + app);
  return el('button', {
    type: 'button',
    class: 'qvw-tx qvw-tx-node',
    'data-status': payment.status,
    'data-hash': payment.paymentHash,
    'data-app': app || null,
    onclick: function () { qvwShowPaymentDetails(payment); },
  },
  el('div', { class: 'qvw-tx-text' },
    el('div', { class: 'qvw-tx-memo' }, payment.description || (incoming ? 'received' : 'sent')),
    el('div', { class: 'qvw-tx-time' }, sub.filter(Boolean).join(' · '))),
  el('div', { class: 'qvw-tx-amount ' + (incoming ? 'qvw-tx-in' : 'qvw-tx-out') + (payment.status === 'paid' ? '' : ' qvw-tx-unsettled') },
    (incoming ? '+' : '-') + fmtSats(payment.amountSat) + ' sats'));
}

function drawHistory(note) {
  var list = byId('qvw-activity');
  if (!list) return;
  var shown = _history.payments.filter(function (p) { return paymentMatches(p, _history.query); });
  var rows = shown.map(paymentRow);
  var empty = _history.query && _history.payments.length ? 'No payment matches' : 'No payments yet';
  if (!rows.length) rows.push(el('div', { class: 'history-empty' }, note || empty));
  else if (note) rows.push(el('div', { class: 'history-empty' }, note));
  fillElement(list, rows);
}

// Draws the pages already read once more, when what a row shows has changed (the names of
// the apps that made payments arrive on their own).
export function qvwRedrawHistory() {
  if (lightningState.qvwLive && _history.pager) drawHistory();
}

async function loadHistoryPage(seq) {
  if (_history.loading || !_history.pager || _history.pager.done) return;
  _history.loading = true;
  try {
    var page = await _history.pager.next(NODE_PAYMENTS_PAGE);
    if (seq !== _history.seq) return;
    _history.payments = _history.payments.concat(page);
    drawHistory();
  } catch (e) {
    if (seq !== _history.seq) return;
    drawHistory(platformNodeMessage(errorText(e)));
  } finally {
    if (seq === _history.seq) _history.loading = false;
  }
}

// Reads the history again from its newest page: after every payment, on every refresh and
// when the node announces a received payment.
export function qvwReloadHistory() {
  var seq = ++_history.seq;
  _history.pager = nodePaymentPager();
  _history.payments = [];
  _history.loading = false;
  return loadHistoryPage(seq);
}

export function qvwLoadMoreHistory() {
  return loadHistoryPage(_history.seq);
}

// Searching covers the whole history, so every page is read first; the node's lists have
// no text search of their own.
export async function qvwSearchHistory(value) {
  _history.query = String(value || '').trim();
  var seq = _history.seq;
  while (_history.query && _history.pager && !_history.pager.done && seq === _history.seq) {
    var before = _history.payments.length;
    await loadHistoryPage(seq);
    if (_history.payments.length === before) break;
  }
  if (seq === _history.seq) drawHistory();
}

export function qvwShowPaymentDetails(payment) {
  var box = byId('qvw-payment-details');
  if (!box || !payment) return;
  var rows = [
    ['Direction', payment.direction === 'out' ? 'Sent' : 'Received'],
    ['Amount', fmtSats(payment.amountSat) + ' sats'],
    ['Fees', feeSatsText(payment.feeMsat) + ' sats'],
    ['Status', PAYMENT_STATUS_WORDS[payment.status] || payment.status],
    ['Time', payment.time ? new Date(payment.time).toLocaleString() : ''],
    ['App', callPart('connectionAppName', payment.paymentHash) || ''],
    ['Description', payment.description],
    ['Payment hash', payment.paymentHash],
    ['Preimage', payment.preimage],
    ['Invoice', payment.invoice],
  ].filter(function (r) { return r[1]; });
  fillElement(byId('qvw-payment-details-body'), rows.map(function (r) {
    return el('div', { class: 'qvw-detail-row' },
      el('div', { class: 'qvw-detail-label' }, r[0]),
      el('div', { class: 'qvw-detail-value mono', 'data-field': r[0] }, r[1]));
  }));
  box.style.display = '';
}

export function qvwCloseDetails() {
  var box = byId('qvw-payment-details');
  if (box) box.style.display = 'none';
}

// The whole history, read afresh from the node, as a CSV file where the user chooses. The
// search does not narrow it: the file holds every payment.
export async function qvwExportPayments() {
  if (!lightningState.qvwLive) return;
  setResultLine('qvw-export-result', 'Reading payments…', 'accent');
  var payments = [];
  try {
    var pager = nodePaymentPager();
    while (!pager.done) payments = payments.concat(await pager.next(NODE_PAYMENTS_PAGE * 5));
  } catch (e) {
    setResultLine('qvw-export-result', platformNodeMessage(errorText(e)), 'bad');
    return;
  }
  var saved;
  try {
    saved = await saveTextFile(paymentsCsvFileName(Date.now()), paymentsCsv(payments), 'csv');
  } catch (e) {
    setResultLine('qvw-export-result', 'Export failed: ' + errorText(e), 'bad');
    return;
  }
  if (!saved.saved) {
    setResultLine('qvw-export-result', 'Export cancelled', 'accent');
    return;
  }
  setResultLine('qvw-export-result', payments.length + ' payments exported as ' + saved.name, 'good');
}

(function bindQvWalletHistoryScroll() {
  var list = byId('qvw-activity');
  if (!list || typeof list.addEventListener !== 'function') return;
  list.addEventListener('scroll', function () {
    // Only a person scrolling down a full list asks for more; the list being drawn anew
    // (which moves its scroll position too) does not.
    if (!lightningState.qvwLive || _history.loading || list.scrollTop <= 0) return;
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - QVW_HISTORY_NEAR_END_PX) qvwLoadMoreHistory();
  });
})();

// --- Receive ----------------------------------------------------------------------------

function qvwDemoInvoice(amount) {
  var npub = state.identity && state.identity.npub ? state.identity.npub : 'anon';
  return 'quenvik:receive:' + amount + ':' + npub + ':' + Date.now();
}

// The typed amount in whole sats; a fraction is cut off and anything unreadable is 0.
function qvwAmountInput() {
  var input = byId('qvw-recv-amount');
  var n = Math.trunc(Number(input ? String(input.value).trim() || '0' : '0'));
  return Number.isSafeInteger(n) ? n : 0;
}

// The amount whose new-channel fee the panel has shown; the next Invoice for it goes ahead.
let _feeShownFor = null;

export async function qvwCreateInvoice() {
  var amount = qvwAmountInput();
  if (amount < 1) {
    setResultLine('qvw-recv-result', 'Enter a sats amount.', 'bad');
    return;
  }
  var fee = byId('qvw-recv-fee');
  if (IS_NATIVE && lightningState.qvwLive && needsNewChannel(amount, _channels) && _feeShownFor !== amount) {
    // The fee of a new channel is shown before there is an invoice to pay; asking again
    // for the same amount accepts it.
    setResultLine('qvw-recv-result', 'Checking the fee for a new channel…', 'accent');
    var estimate = null;
    try {
      estimate = liquidityFeeView(await qvwDesktopRequest('GET', '/estimateliquidityfees?amountSat=' + amount), amount);
    } catch (e) {
      setResultLine('qvw-recv-result', platformNodeMessage(errorText(e)), 'bad');
      return;
    }
    if (estimate) {
      _feeShownFor = amount;
      if (fee) { fee.textContent = estimate.text; fee.style.display = ''; }
      setResultLine('qvw-recv-result', 'Press Invoice again to accept this fee.', 'accent');
      var qrBox = byId('qvw-recv-qr');
      if (qrBox) qrBox.style.display = 'none';
      return;
    }
  }
  _feeShownFor = null;
  if (fee && !(IS_NATIVE && lightningState.qvwLive && needsNewChannel(amount, _channels))) { fee.textContent = ''; fee.style.display = 'none'; }
  setResultLine('qvw-recv-result', 'Creating invoice…', 'accent');

  var invoice = '';
  if (IS_NATIVE) {
    try {
      var answer = await qvwDesktopRequest('POST', '/createinvoice', { amountSat: String(amount), description: 'qv-wallet' });
      if (answer && typeof answer.serialized === 'string') invoice = answer.serialized;
      else if (answer && typeof answer.invoice === 'string') invoice = answer.invoice;
    } catch (e) {
      setResultLine('qvw-recv-result', platformNodeMessage(errorText(e)), 'bad');
      return;
    }
  }
  if (!invoice) {
    invoice = qvwDemoInvoice(amount);
    lnAdd(amount, 'qv-wallet receive (demo)');
  }

  lightningState.currentInvoice = invoice;
  lightningState.pendingRecvSats = amount;
  setResultLine('qvw-recv-result', 'Invoice for ' + fmtSats(amount) + ' sats', 'accent');
  renderQr(byId('qvw-recv-qr'), invoice);
  await refreshQvWallet();
}

// --- Send -------------------------------------------------------------------------------

// The node answers a failed payment with status 200 and a `reason` instead of a preimage.
// Without this check a refused payment would be reported as paid.
function qvwPaymentFailure(answer) {
  if (!answer || typeof answer !== 'object') return '';
  if (answer.paymentPreimage) return '';
  return typeof answer.reason === 'string' && answer.reason ? answer.reason : '';
}

// The network the node runs on, asked once: a node does not change networks while it runs.
let _nodeChain = null;

async function nodeChain() {
  if (_nodeChain) return _nodeChain;
  try {
    var info = await qvwDesktopRequest('GET', '/getinfo');
    if (info && typeof info.chain === 'string' && info.chain) _nodeChain = info.chain;
  } catch (e) { /* the node's own refusal of the payment will say it */ }
  return _nodeChain;
}

// The payment the confirm screen shows, until it is paid or cancelled.
let _pendingPay = null;

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// The withdrawal the withdraw screen offers, until it is claimed or cancelled.
let _pendingWithdraw = null;

function hideConfirm() {
  _pendingPay = null;
  _pendingWithdraw = null;
  var box = byId('qvw-confirm');
  if (box) box.style.display = 'none';
  var withdraw = byId('qvw-withdraw');
  if (withdraw) withdraw.style.display = 'none';
}

// Reads what was pasted: the node decodes invoices and offers, the page reads a Lightning
// address itself, and an LNURL's service says whether it pays or is paid. Text of no known
// kind goes to the node as an invoice, so that what is wrong with it is said in the node's
// words.
async function reviewPayment(text) {
  var found = paymentTextKind(text) || { kind: 'invoice', text: text };
  var decoded = null;
  var local = null;
  var chain = null;
  if (found.kind === 'invoice') {
    var answers = await Promise.all([qvwDesktopRequest('POST', '/decodeinvoice', { invoice: found.text }), nodeChain()]);
    decoded = answers[0];
    chain = answers[1];
    try { local = readBolt11(found.text); } catch (e) { local = null; }
  } else if (found.kind === 'offer') {
    var offerAnswers = await Promise.all([qvwDesktopRequest('POST', '/decodeoffer', { offer: found.text }), nodeChain()]);
    decoded = offerAnswers[0];
    chain = offerAnswers[1];
  }
  if (found.kind === 'lnurl') {
    // What an LNURL is for only its service can say: a withdraw link is claimed here, a pay
    // link goes to the confirm screen and the node pays it.
    var serviceUrl = lnurlServiceUrl(found.text);
    var first = await nativeInvoke('lnurl_get', { url: serviceUrl.toString() });
    if (first && (first.tag === 'withdrawRequest' || first.status === 'ERROR')) {
      var withdraw = readWithdrawRequest(first, serviceUrl);
      return { kind: 'withdraw', withdraw: withdraw, refusal: withdraw.error || null };
    }
    if (!first || first.tag !== 'payRequest') return { kind: 'lnurl', refusal: LNURL_TEXT.unknownKind };
  }
  var review = paymentReview(found.kind, found.text, decoded, local, chain, nowSeconds());
  review.text = found.text;
  return review;
}

function showWithdraw(request) {
  _pendingWithdraw = request;
  setText('qvw-withdraw-service', request.domain);
  setText('qvw-withdraw-description', request.description || '—');
  setText('qvw-withdraw-bounds', request.minSat === request.maxSat
    ? fmtSats(request.minSat) + ' sats'
    : fmtSats(request.minSat) + ' – ' + fmtSats(request.maxSat) + ' sats');
  var amount = byId('qvw-withdraw-amount');
  if (amount) {
    amount.min = String(request.minSat);
    amount.max = String(request.maxSat);
    amount.value = String(request.maxSat);
  }
  var box = byId('qvw-withdraw');
  if (box) box.style.display = '';
}

function showConfirm(review) {
  _pendingPay = review;
  setText('qvw-confirm-amount-text', review.amountSat === null ? 'You choose the amount' : fmtSats(review.amountSat) + ' sats');
  setText('qvw-confirm-description', review.description || '—');
  setText('qvw-confirm-payee', review.payee || '—');
  setText('qvw-confirm-expiry', review.kind === 'invoice' ? expiryText(review.expiresAt, nowSeconds()) : '—');
  var amountRow = byId('qvw-confirm-amount-row');
  if (amountRow) amountRow.style.display = review.amountSat === null ? '' : 'none';
  var amount = byId('qvw-confirm-amount');
  if (amount) amount.value = '';
  var box = byId('qvw-confirm');
  if (box) box.style.display = '';
}

export async function qvwSend() {
  var field = byId('qvw-send-invoice');
  var invoice = field ? String(field.value).trim() : '';
  hideConfirm();
  if (!invoice) {
    setResultLine('qvw-send-result', 'Paste an invoice first.', 'bad');
    return;
  }

  if (IS_NATIVE) {
    setResultLine('qvw-send-result', 'Reading the payment…', 'accent');
    var review;
    try {
      review = await reviewPayment(invoice);
    } catch (e) {
      setResultLine('qvw-send-result', platformNodeMessage(errorText(e)), 'bad');
      return;
    }
    if (review.refusal) {
      setResultLine('qvw-send-result', review.refusal, 'bad');
      return;
    }
    setResultLine('qvw-send-result', '');
    if (review.kind === 'withdraw') showWithdraw(review.withdraw);
    else showConfirm(review);
    return;
  }

  setResultLine('qvw-send-result', 'Sending…', 'accent');
  var asked = Number(lightningState.pendingRecvSats);
  var amount = Number.isSafeInteger(asked) && asked > 0 ? asked : QVW_DEFAULT_DEMO_SEND;
  // The demo pays what the ledger holds, up to the amount asked. Nothing to pay is a
  // failure, not a zero-sat success, and a partial payment says how much went out.
  var paid = Math.min(amount, lnBalance());
  try {
    if (paid < 1) throw new Error(LN_NOT_ENOUGH);
    lnSpend(paid, 'qv-wallet send');
  } catch (e) {
    setResultLine('qvw-send-result', errorText(e), 'bad');
    return;
  }
  setResultLine('qvw-send-result', paid < amount
    ? '✓ Paid ' + fmtSats(paid) + ' of ' + fmtSats(amount) + ' sats from device demo ledger (all it held)'
    : '✓ Paid from device demo ledger', 'good');
  toast('Demo send', 'Website is demo. Live sends run in the Desktop app.', 'info');
  await refreshQvWallet();
}

// Pays what the confirm screen shows, in the node's way for its kind.
export async function qvwConfirmPay() {
  var review = _pendingPay;
  if (!review || !IS_NATIVE) return;
  var amountSat = review.amountSat;
  if (amountSat === null) {
    var input = byId('qvw-confirm-amount');
    var typed = Math.trunc(Number(input ? String(input.value).trim() || '0' : '0'));
    if (!Number.isSafeInteger(typed) || typed < 1) {
      setResultLine('qvw-send-result', 'Enter a sats amount.', 'bad');
      return;
    }
    amountSat = typed;
  }
  if (review.kind === 'invoice' && review.expiresAt !== null && review.expiresAt <= nowSeconds()) {
    hideConfirm();
    setResultLine('qvw-send-result', REVIEW_TEXT.expired, 'bad');
    return;
  }
  var request;
  if (review.kind === 'address') request = ['/paylnaddress', { address: review.payee, amountSat: String(amountSat) }];
  else if (review.kind === 'offer') request = ['/payoffer', { offer: review.text, amountSat: String(amountSat) }];
  else if (review.kind === 'lnurl') request = ['/lnurlpay', { lnurl: review.text, amountSat: String(amountSat) }];
  else {
    var form = { invoice: review.text };
    if (review.amountSat === null) form.amountSat = String(amountSat);
    request = ['/payinvoice', form];
  }
  hideConfirm();
  setResultLine('qvw-send-result', 'Sending…', 'accent');
  try {
    var answer = await qvwDesktopRequest('POST', request[0], request[1]);
    var reason = qvwPaymentFailure(answer);
    if (reason) {
      setResultLine('qvw-send-result', reason, 'bad');
      await refreshQvWallet();
      return;
    }
    setResultLine('qvw-send-result', platformText('nodePaid'), 'good');
    toast('Payment sent', 'Your phoenixd node', 'success');
    var field = byId('qvw-send-invoice');
    if (field) field.value = '';
  } catch (e) {
    setResultLine('qvw-send-result', platformNodeMessage(errorText(e)), 'bad');
  }
  await refreshQvWallet();
}

export function qvwCancelPay() {
  hideConfirm();
  setResultLine('qvw-send-result', '');
}

// Claims what the withdraw screen offers: the node makes an invoice for the chosen amount
// and the service is asked to pay it. The service's answer is shown in its own words; the
// money itself arrives as any received payment does.
export async function qvwConfirmWithdraw() {
  var request = _pendingWithdraw;
  if (!request || !IS_NATIVE) return;
  var input = byId('qvw-withdraw-amount');
  var typed = input ? String(input.value).trim() : '';
  var amountSat = typed === '' ? NaN : Number(typed);
  var problem = withdrawAmountProblem(amountSat, request);
  if (problem) {
    setResultLine('qvw-send-result', problem, 'bad');
    return;
  }
  hideConfirm();
  setResultLine('qvw-send-result', 'Asking the service to pay…', 'accent');
  var outcome;
  try {
    var made = await qvwDesktopRequest('POST', '/createinvoice',
      { amountSat: String(amountSat), description: withdrawInvoiceDescription(request) });
    var invoice = made && typeof made.serialized === 'string' ? made.serialized : '';
    if (!invoice) throw new Error('The node made no invoice for the withdrawal.');
    outcome = withdrawOutcome(await nativeInvoke('lnurl_get', { url: withdrawCallbackUrl(request, invoice) }));
  } catch (e) {
    setResultLine('qvw-send-result', platformNodeMessage(errorText(e)), 'bad');
    return;
  }
  if (!outcome.ok) {
    setResultLine('qvw-send-result', outcome.reason, 'bad');
    return;
  }
  setResultLine('qvw-send-result', 'The service accepted the withdrawal of ' + fmtSats(amountSat) + ' sats; it arrives in a moment.', 'good');
  var field = byId('qvw-send-invoice');
  if (field) field.value = '';
}

// --- Title bar --------------------------------------------------------------------------

export function updateTitlebarCredits() {
  if (typeof lnBalance !== 'function') return;
  setText('titlebar-credits', fmtSats(lnBalance()) + ' sats');
}

// The wallet tab's hero card acts as a button, so it opens with the keyboard as well.
(function bindQvWalletHero() {
  var hero = byId('qvw-tab-hero');
  if (!hero) return;
  hero.addEventListener('keydown', function (event) {
    if (event.target !== hero || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    openQvWallet();
  });
})();

// --- The node's seed words ----------------------------------------------------------------

let QVW_SEED_QUESTION = 'Show the node\'s seed words on screen? Anyone who sees them can take the funds of this node.';
let QVW_SEED_SHOWN_MS = 60000;
var _qvwSeedTimer = null;

function hideQvwSeed() {
  if (_qvwSeedTimer) clearTimeout(_qvwSeedTimer);
  _qvwSeedTimer = null;
  setText('qvw-seed-words', '');
  var row = byId('qvw-seed-row');
  if (row) row.style.display = 'none';
}

// The words are read from the node's folder by the program, after the user has agreed, and
// leave the screen again after a minute or when the panel closes.
export async function qvwShowSeed() {
  if (!IS_NATIVE) {
    setResultLine('qvw-seed-result', 'The node runs in the desktop program; its seed words are shown there.', 'bad');
    return;
  }
  if (!window.confirm(QVW_SEED_QUESTION)) return;
  try {
    var words = await nativeInvoke('node_seed_words', {});
    setText('qvw-seed-words', words);
    var row = byId('qvw-seed-row');
    if (row) row.style.display = '';
    setResultLine('qvw-seed-result', 'Write these words down and keep them offline. Make Backup in the Profile includes them.', 'good');
    if (_qvwSeedTimer) clearTimeout(_qvwSeedTimer);
    _qvwSeedTimer = setTimeout(hideQvwSeed, QVW_SEED_SHOWN_MS);
  } catch (err) {
    setResultLine('qvw-seed-result', errorText(err), 'bad');
  }
}

// --- Events from the program ------------------------------------------------------------

// A payment that reached the node: the balance and the history are read again at once, and
// a toast says what arrived.
export function qvwPaymentReceived(payment) {
  var p = payment && typeof payment === 'object' ? payment : {};
  var sats = Number(p.amountSat);
  if (!Number.isSafeInteger(sats) || sats < 0) return;
  var about = typeof p.description === 'string' && p.description ? p.description
    : (typeof p.payerNote === 'string' ? p.payerNote : '');
  toast('Payment received', '+' + fmtSats(sats) + ' sats' + (about ? ' · ' + about : ''), 'success');
  refreshQvWallet();
}

// A lightning: link opened elsewhere: the panel opens with the confirm screen filled, or
// with the reason the link was refused. A refused link changes nothing else.
export function qvwOpenPaymentLink(link) {
  var l = link && typeof link === 'object' ? link : {};
  openQvWallet();
  hideConfirm();
  if (typeof l.error === 'string') {
    setResultLine('qvw-send-result', l.error, 'bad');
    return Promise.resolve();
  }
  if (typeof l.request !== 'string' || !l.request) return Promise.resolve();
  var field = byId('qvw-send-invoice');
  if (field) field.value = l.request;
  return qvwSend();
}

onProgramEvent('node-payment-received', qvwPaymentReceived);
onProgramEvent('lightning-link', qvwOpenPaymentLink);
onProgramEvent('lightning-link-refused', qvwOpenPaymentLink);
