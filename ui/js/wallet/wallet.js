// The wallet tab: the self-custodial Ark wallet (window.Bark) beside the device ledger,
// with receive, add money and send, and the Nostr identity card.
//
// Every money operation tries the Ark wallet first, then the backend, then the device
// ledger (or a local receive text), so none of them dead-ends while the engine or the
// backend is away. The bridge is a module script that runs after this one, so it is always
// reached through barkReady.

import { byId, errorText, fmtSats, setResultLine, setText, writeClipboard } from '../frame/dom.js';
import { apiFetch } from '../frame/api.js';
import { state } from '../frame/state.js';
import { callPart, closeSheet, openSheet, toast } from '../frame/shell.js';
import { LN_NOT_ENOUGH, lightningState, lnAdd, lnBalance, lnSpend } from './ledger.js';
import { localReceiveSats, readBolt11 } from './invoice.js';
import { renderQr } from '../frame/qr.js';

let BARK_WAIT_LOAD_MS = 2500;
let BARK_WAIT_ACTION_MS = 2000;
let BARK_WAIT_DEFAULT_MS = 8000;
let NSEC_REVEAL_MS = 10000;
let SEND_CLOSE_BARK_MS = 1500;
let SEND_CLOSE_LEDGER_MS = 1200;
let ADD_MONEY_MIN_SATS = 100;
let LEDGER_SEND_TEXT = { noAmount: 'This invoice names no amount, so the device ledger cannot record it.' };
let NSEC_MASK = '•••••••• (click to reveal)';
let NO_IDENTITY_NPUB = 'No identity — go to Profile tab';
let BARK_NO_BRIDGE_STATUS = 'Device wallet ready · Bark SDK optional (Signet/mainnet sync when available)';
let BARK_OFFLINE_PREFIX = 'Bark offline — using on-device Lightning ledger. ';

// --- Pure rules -------------------------------------------------------------------------

// A field's text as a whole number of sats, or null. "12.7" reads as 12, like the number
// field's own integer parse; anything that is not a number reads as null.
export function walletWholeSats(value) {
  if (typeof value === 'number') return isFinite(value) ? Math.trunc(value) : null;
  var n = parseInt(String(value === undefined || value === null ? '' : value).trim(), 10);
  return isFinite(n) ? n : null;
}

function walletSatsField(value) {
  var n = Number(value);
  return isFinite(n) ? n : 0;
}

// The "pending" the tab shows: sats on their way in or out that are not spendable yet. A
// pending exit is on its way to the chain and leaves the Ark balance, so it is not counted.
export function barkPendingSats(balance) {
  var b = balance && typeof balance === 'object' ? balance : {};
  return walletSatsField(b.pendingInRoundSats) + walletSatsField(b.pendingBoardSats) +
    walletSatsField(b.pendingLightningSendSats) + walletSatsField(b.claimableLightningReceiveSats);
}

// What the address line shows while the engine has given no address. Never copied.
export function walletAddressPlaceholder(npub) {
  return npub ? 'lnbc1-' + npub.slice(0, 12) + ' (device wallet)' : 'Device wallet — tap Add money';
}

// The receive text made when neither the engine nor the backend gave an invoice. It names
// what was asked for and by whom; it is not a Lightning invoice and credits nothing.
export function localReceiveText(sats, npub, nowMs) {
  return 'quenvik:receive:' + sats + ':' + (npub || 'anon') + ':' + nowMs;
}

// What the device ledger records for a send when there is no Ark wallet to make it: the
// amount the pasted text itself names (a BOLT 11 invoice, or the ledger's own receive
// text), debited whole. Text that is not a readable invoice, an invoice that leaves the
// amount open, or more than the balance is refused, so nothing is ever recorded that the
// user did not ask to pay. { ok: true, sats } or { ok: false, message }.
export function ledgerSendPlan(text, balance) {
  var sats = localReceiveSats(text);
  if (sats === null) {
    var invoice;
    try {
      invoice = readBolt11(text);
    } catch (err) {
      return { ok: false, message: errorText(err) };
    }
    if (invoice.amountSat === null) return { ok: false, message: LEDGER_SEND_TEXT.noAmount };
    sats = invoice.amountSat;
  }
  var have = Math.max(0, walletWholeSats(balance) || 0);
  if (sats > have) return { ok: false, message: LN_NOT_ENOUGH };
  return { ok: true, sats: sats };
}

export function ledgerSendResultText(sats) {
  return '✓ ' + fmtSats(sats) + ' sats recorded in the device ledger — not sent over Lightning';
}

// --- The bridge -------------------------------------------------------------------------

// Resolves with window.Bark, or with null when it has not appeared within the time limit.
export function barkReady(timeoutMs) {
  var limit = timeoutMs === undefined || timeoutMs === null ? BARK_WAIT_DEFAULT_MS : Number(timeoutMs);
  if (window.Bark) return Promise.resolve(window.Bark);
  return new Promise(function (resolve) {
    var done = false;
    var finish = function () {
      if (done) return;
      done = true;
      window.removeEventListener('bark-ready', finish);
      clearTimeout(timer);
      resolve(window.Bark || null);
    };
    var timer = setTimeout(finish, isFinite(limit) && limit >= 0 ? limit : BARK_WAIT_DEFAULT_MS);
    window.addEventListener('bark-ready', finish);
  });
}

let BARK_STATUS_KINDS = ['info', 'good', 'warn'];

function setBarkStatus(text, kind) {
  var tone = BARK_STATUS_KINDS.indexOf(kind) >= 0 ? kind : 'info';
  var strip = byId('bark-status');
  if (strip) {
    for (var i = 0; i < BARK_STATUS_KINDS.length; i++) strip.classList.toggle(BARK_STATUS_KINDS[i], BARK_STATUS_KINDS[i] === tone);
  }
  setText('bark-status-text', text);
}

// An invoice from the Ark wallet, then from the backend; null when neither gave one. Their
// failures are expected (the engine or the backend may be away) and only move on.
async function walletInvoice(sats, description) {
  var bark = await barkReady(BARK_WAIT_ACTION_MS);
  if (bark) {
    try {
      var made = await bark.createInvoice(sats, description);
      if (made && typeof made.invoice === 'string' && made.invoice) return made.invoice;
    } catch (e) { /* next source */ }
  }
  try {
    var body = { amountSats: sats };
    var npub = walletNpub();
    if (npub) body.npub = npub;
    var answer = await apiFetch('/api/lightning/invoice', { method: 'POST', body: JSON.stringify(body) });
    if (answer && typeof answer.invoice === 'string' && answer.invoice) return answer.invoice;
  } catch (e) { /* no invoice */ }
  return null;
}

function walletNpub() {
  var identity = state.identity;
  return identity && typeof identity.npub === 'string' ? identity.npub : '';
}

function rememberReceive(invoice, sats) {
  lightningState.currentInvoice = invoice;
  lightningState.pendingRecvSats = sats;
}

// --- Loading ----------------------------------------------------------------------------

let _walletLoadSeq = 0;

function showWalletIdentity() {
  var npub = walletNpub();
  setText('wallet-npub', npub || NO_IDENTITY_NPUB);
  if (npub) hideWalletNsec();
}

function showWalletAmounts(spendable, pending) {
  setText('wallet-balance', fmtSats(spendable));
  setText('wallet-offchain', fmtSats(spendable));
  setText('wallet-onchain', fmtSats(pending));
  callPart('updateInferenceWalletChip');
}

// Refreshes the whole tab. Loads may overlap (start-up runs two); a load that a newer one
// has overtaken leaves the screen to the newer one.
export async function loadWallet(load) {
  var seq = ++_walletLoadSeq;
  var frameCurrent = load && typeof load.isCurrent === 'function' ? load.isCurrent : function () { return true; };
  var current = function () { return seq === _walletLoadSeq && frameCurrent(); };

  var ledgerSats = lnBalance();
  showWalletIdentity();
  var bark = await barkReady(BARK_WAIT_LOAD_MS);
  if (!current()) return;
  var spendable = ledgerSats;
  var pending = 0;

  if (!bark) {
    setBarkStatus(BARK_NO_BRIDGE_STATUS, 'info');
  } else {
    var label = bark.networkLabel();
    setText('bark-network-chip', label);
    setBarkStatus('Syncing with Ark server…', 'info');
    try {
      var address = await bark.newAddress();
      if (!current()) return;
      state.walletAddress = typeof address === 'string' ? address : '';
      setText('wallet-address', state.walletAddress || '—');
      var balance = await bark.balance();
      if (!current()) return;
      state.walletBalance = balance || null;
      pending = barkPendingSats(balance);
      spendable += walletSatsField(balance && balance.spendableSats);
      setBarkStatus('Connected · ' + label + ' · self-custodial, keys never leave this device', 'good');
      Promise.resolve().then(function () { return bark.claimPendingReceives(); }).catch(function () {});
    } catch (err) {
      if (!current()) return;
      setBarkStatus(BARK_OFFLINE_PREFIX + errorText(err), 'warn');
    }
  }

  if (!state.walletAddress) setText('wallet-address', walletAddressPlaceholder(walletNpub()));
  showWalletAmounts(spendable, pending);
}

export async function refreshWallet() {
  await loadWallet();
  toast('Refreshed', 'Wallet balance updated', 'success');
}

// --- Receive ----------------------------------------------------------------------------

export function openReceiveSheet() {
  var area = byId('recv-qr-area');
  if (area) area.style.display = 'none';
  var amount = byId('recv-amount');
  if (amount) amount.value = '';
  openSheet('receive-sheet-overlay');
}

export async function generateInvoice() {
  try {
    var amountField = byId('recv-amount');
    var descField = byId('recv-desc');
    var sats = walletWholeSats(amountField ? amountField.value : '');
    var description = descField && descField.value ? descField.value : 'Quenvik payment';
    if (sats === null || sats < 1) {
      toast('Amount required', 'Enter a sats amount', 'warn');
      return;
    }
    var invoice = await walletInvoice(sats, description);
    if (!invoice) {
      invoice = localReceiveText(sats, walletNpub(), Date.now());
      toast('Local invoice', 'Pay from another Lightning wallet, or use Add money for this device', 'info');
    }
    var area = byId('recv-qr-area');
    if (area) area.style.display = '';
    setText('recv-invoice-text', invoice);
    renderQr(byId('recv-qr'), invoice);
    rememberReceive(invoice, sats);
  } catch (err) {
    toast('Invoice error', errorText(err), 'error');
  }
}

export function copyInvoice() {
  var invoice = lightningState.currentInvoice;
  if (!invoice) return;
  writeClipboard(invoice);
  toast('Copied', 'Invoice copied', 'success');
}

// --- Add money --------------------------------------------------------------------------

export async function addLightningFunds(preset) {
  try {
    var sats;
    if (preset !== undefined && preset !== null) {
      sats = walletWholeSats(preset);
    } else {
      var field = byId('ln-add-amount');
      sats = walletWholeSats(field ? field.value : '');
    }
    if (sats === null || sats < ADD_MONEY_MIN_SATS) {
      setResultLine('ln-add-result', 'Minimum 100 sats.');
      return;
    }
    setResultLine('ln-add-result', 'Creating Lightning invoice…', 'accent');
    var invoice = await walletInvoice(sats, 'Quenvik top-up');
    var qr = byId('ln-add-qr');
    if (invoice) {
      setResultLine('ln-add-result', 'Scan to pay ' + fmtSats(sats) + ' sats', 'accent');
      renderQr(qr, invoice);
      rememberReceive(invoice, sats);
      var recv = byId('recv-amount');
      if (recv) recv.value = String(sats);
      return;
    }
    lnAdd(sats, 'device credit');
    setResultLine('ln-add-result', '✓ ' + fmtSats(sats) + ' sats added to this device wallet', 'good');
    if (qr) qr.style.display = 'none';
    callPart('loadWallet');
    callPart('heartbeatAccount', 'topup', { sats: sats });
  } catch (err) {
    setResultLine('ln-add-result', errorText(err), 'bad');
  }
}

// --- Send -------------------------------------------------------------------------------

export function openWalletSendSheet() {
  var field = byId('send-invoice-input');
  if (field) field.value = '';
  setResultLine('send-result', '');
  openSheet('wallet-send-sheet-overlay');
}

function closeSendSheetLater(ms) {
  setTimeout(function () {
    closeSheet('wallet-send-sheet-overlay');
    callPart('loadWallet');
  }, ms);
}

function failSend(err) {
  var message = errorText(err) || 'Send failed';
  setResultLine('send-result', message, 'bad');
  toast('Send failed', message, 'error');
}

export async function sendLightningPayment() {
  var field = byId('send-invoice-input');
  var invoice = field ? String(field.value || '').trim() : '';
  if (!invoice) {
    toast('Invoice required', '', 'warn');
    return;
  }
  setResultLine('send-result', 'Sending…', 'accent');
  try {
    var bark = await barkReady(BARK_WAIT_ACTION_MS);
    if (bark) {
      // The Ark wallet's refusal is the answer: nothing was paid, so nothing is debited.
      await bark.payInvoice(invoice);
      setResultLine('send-result', '✓ Payment sent via Bark', 'good');
      toast('Payment sent', 'Lightning payment complete', 'success');
      closeSendSheetLater(SEND_CLOSE_BARK_MS);
      callPart('heartbeatAccount', 'ln-send', { invoice: invoice.slice(0, 24) });
      return;
    }
    var plan = ledgerSendPlan(invoice, lnBalance());
    if (!plan.ok) {
      failSend(new Error(plan.message));
      return;
    }
    lnSpend(plan.sats, 'lightning send');
    setResultLine('send-result', ledgerSendResultText(plan.sats), 'good');
    toast('Recorded in device ledger', fmtSats(plan.sats) + ' sats debited on this device; nothing was sent over Lightning', 'info');
    closeSendSheetLater(SEND_CLOSE_LEDGER_MS);
    callPart('heartbeatAccount', 'ln-send-local', { sats: plan.sats });
  } catch (err) {
    failSend(err);
  }
}

// --- Copy and reveal --------------------------------------------------------------------

let _nsecHideTimer = null;

function hideWalletNsec() {
  if (_nsecHideTimer !== null) { clearTimeout(_nsecHideTimer); _nsecHideTimer = null; }
  state.nsecRevealed = false;
  var node = byId('wallet-nsec');
  if (!node) return;
  node.textContent = NSEC_MASK;
  node.style.color = 'var(--muted)';
  node.removeAttribute('data-revealed');
}

export function toggleWalletNsec() {
  var identity = state.identity;
  var nsec = identity && typeof identity.nsec === 'string' ? identity.nsec : '';
  if (!nsec) return;
  if (state.nsecRevealed) {
    hideWalletNsec();
    return;
  }
  var node = byId('wallet-nsec');
  if (!node) return;
  node.textContent = nsec;
  node.style.color = 'var(--bad)';
  node.setAttribute('data-revealed', 'true');
  state.nsecRevealed = true;
  _nsecHideTimer = setTimeout(hideWalletNsec, NSEC_REVEAL_MS);
}

export function copyWalletNpub() {
  var npub = walletNpub();
  var shown = byId('wallet-npub');
  if (!npub || !shown || shown.textContent !== npub) return;
  writeClipboard(npub);
  toast('Copied', 'npub copied to clipboard', 'success');
}

export function copyWalletAddress() {
  if (!state.walletAddress) return;
  writeClipboard(state.walletAddress);
  toast('Copied', 'Address copied', 'success');
}
