// The device ledger: a per-identity Lightning balance kept in local storage. It needs
// neither the node, the Ark wallet nor the backend, so every receive and send of the
// wallet views has somewhere to land.
//
// Storage holds one map, npub → {sats, pending, txs}; "anon" stands for the device before
// it has an identity. Each change reads the whole map, changes one ledger and writes the
// whole map back, so the other identities' ledgers are carried along untouched.

import { state } from '../frame/state.js';
import { store } from '../frame/store.js';
import { fmtSats, setResultLine, setText } from '../frame/dom.js';
import { updateTitlebarCredits } from './qvwallet.js';
import { callPart, toast } from '../frame/shell.js';

let LN_LEDGERS_KEY = 'lnLedgers';
let LN_ANON_KEY = 'anon';
let LN_MAX_TXS = 50;
export let LN_NOT_ENOUGH = 'Not enough sats in Lightning wallet';
let LN_BAD_AMOUNT = 'Amount must be a whole number of sats';
let TEST_SATS_AMOUNT = 10000;

// What the node wallet panel and the wallet tab share: whether the node answered
// (qvwLive: undefined until it is asked, then true or false) and the most recent receive
// request (currentInvoice, pendingRecvSats), which both set and read.
export const lightningState = { qvwLive: undefined, currentInvoice: undefined, pendingRecvSats: undefined };

function lnIdentityKey() {
  var identity = typeof state !== 'undefined' && state ? state.identity : null;
  var npub = identity && typeof identity.npub === 'string' ? identity.npub : '';
  return npub || LN_ANON_KEY;
}

// A damaged map (not an object) reads as empty rather than stopping the wallet.
function lnReadMap() {
  var map = store.get(LN_LEDGERS_KEY);
  return map && typeof map === 'object' && !Array.isArray(map) ? map : {};
}

function lnWholeOrZero(value) {
  var n = Number(value);
  return Number.isSafeInteger(n) && n >= 0 ? n : 0;
}

// A ledger as stored, with any unreadable field replaced by its empty value, so arithmetic
// on it can never produce NaN and spread it into storage.
function lnNormalise(ledger) {
  var source = ledger && typeof ledger === 'object' && !Array.isArray(ledger) ? ledger : {};
  return {
    sats: lnWholeOrZero(source.sats),
    pending: Number.isSafeInteger(source.pending) ? source.pending : 0,
    txs: Array.isArray(source.txs) ? source.txs.filter(function (tx) { return tx && typeof tx === 'object'; }) : [],
  };
}

export function lnLedger() {
  var all = lnReadMap();
  var key = lnIdentityKey();
  return { key: key, ledger: lnNormalise(all[key]), all: all };
}

export function lnBalance() {
  return lnLedger().ledger.sats;
}

// Amounts are whole sats. Anything else is refused before the ledger is touched, because a
// fractional or non-numeric amount would silently corrupt the stored balance.
function lnAmount(sats) {
  var n = typeof sats === 'number' ? sats
    : (typeof sats === 'string' && sats.trim() !== '' ? Number(sats) : NaN);
  if (!Number.isSafeInteger(n) || n < 0) throw new Error(LN_BAD_AMOUNT);
  return n;
}

function lnRecord(delta, memo, dir) {
  var current = lnLedger();
  var ledger = current.ledger;
  var next = ledger.sats + delta;
  if (!Number.isSafeInteger(next)) throw new Error(LN_BAD_AMOUNT);
  ledger.sats = next;
  ledger.txs.unshift({ t: Date.now(), sats: delta, memo: memo, dir: dir });
  if (ledger.txs.length > LN_MAX_TXS) ledger.txs.length = LN_MAX_TXS;
  current.all[current.key] = ledger;
  store.set(LN_LEDGERS_KEY, current.all);
  refreshLedgerReadouts();
  return ledger;
}

function lnMemo(memo, fallback) {
  return memo === undefined || memo === null || memo === '' ? fallback : String(memo);
}

export function lnAdd(sats, memo) {
  var amount = lnAmount(sats);
  return lnRecord(amount, lnMemo(memo, 'credit'), 'in');
}

export function lnSpend(sats, memo) {
  var amount = lnAmount(sats);
  if (lnBalance() < amount) throw new Error(LN_NOT_ENOUGH);
  // A zero debit is recorded as 0, not -0, so it reads back the same from storage.
  return lnRecord(amount === 0 ? 0 : -amount, lnMemo(memo, 'spend'), 'out');
}

export function updateInferenceWalletChip() {
  setText('inference-wallet', 'Wallet: ' + fmtSats(lnBalance()) + ' sats');
}

export function refreshLedgerReadouts() {
  updateInferenceWalletChip();
  updateTitlebarCredits();
}

// Free demo credit. Refused while the local node is live: there, only real payments fund
// the wallet.
export function claimTestSats() {
  if (lightningState.qvwLive) {
    toast('Live phoenixd', 'Test sats are off. Pay a real Lightning invoice to fund this wallet.', 'info');
    return;
  }
  lnAdd(TEST_SATS_AMOUNT, 'test sats');
  callPart('loadWallet');
  setResultLine('ln-add-result', '✓ 10,000 test sats credited to this npub', 'good');
  toast('Test sats', '', 'success');
  callPart('heartbeatAccount', 'test-sats', { sats: TEST_SATS_AMOUNT });
}
