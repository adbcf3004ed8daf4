// Replacing the device identity by another nsec: the sheet "Attach a different nsec", which
// lists what the current identity still holds, and the switch itself.
//
// The switch runs in a fixed order: the new identity is derived, the Ark wallet's seed is
// archived and cleared, the new identity is stored, the views reload and the account link
// follows. A step that fails stops the switch before the identity changes, and whatever the
// switch had already cleared is put back, so the user is never left half-way.

import { byId, el, errorText, fillElement, fmtSats, setText } from '../frame/dom.js';
import { callPart, closeSheet, openSheet, sheetBody, toast } from '../frame/shell.js';
import { state } from '../frame/state.js';
import { STORE_PREFIX, store } from '../frame/store.js';
import { api } from '../frame/api.js';
import { formatMinorUnits, sumMinorUnits } from '../wallet/amounts.js';
import { lnBalance } from '../wallet/ledger.js';
import { isEntryExistsError, isNoEntryError, keychainCreate, keychainDelete, keychainGet } from './keys.js';
import { archiveCurrentIdentity, writeArchiveEntry } from './archives.js';
import { IS_NATIVE } from '../frame/bridge.js';
import { identityFromNsec, readPrivateFields, saveIdentity } from './identity-store.js';
import { nsecFromKeyText } from './backup.js';
import { accountNpub, clerkUser, linkNpubToClerk, refreshClerkUser, renderClerkState } from '../account/account.js';

let SWITCH_SHEET_ID = 'switch-nsec-sheet-overlay';
let SWITCH_BARK_WAIT_MS = 8000;
let SWITCH_HISTORY_COUNT = 5;
let SWITCH_WARNING = '⚠ Your current identity and its funds stay tied to the old nsec. Withdraw everything before switching.';
let SWITCH_CONFIRM_LABEL = "I've withdrawn or accept losing access to the funds above.";

// Where the Ark wallet bridge keeps its seed: a credential-store entry in desktop mode, the
// storage key in browser mode (an older desktop version also left it in storage).
let BARK_SEED_ENTRY = 'bark-mnemonic';
let BARK_SEED_STORAGE_KEY = 'barkMnemonic';
let BARK_CREATED_PREFIX = 'barkCreated_';
// Archives are named by the time they were made, in milliseconds. A name already taken (two
// switches within one millisecond, or a clock that went back) moves on to the next
// millisecond, so an archive is never overwritten; each is written once and never removed.
let BARK_ARCHIVE_PREFIX = 'barkMnemonicArchive_';

// Bumped on every opening, so balances still loading for an earlier opening don't paint.
let _switchSheetGeneration = 0;
let _switchInProgress = false;

// The form is built once; opening the sheet resets it.
function ensureSwitchForm() {
  if (byId('switch-nsec-input')) return;
  var body = sheetBody(SWITCH_SHEET_ID);
  if (!body) return;
  fillElement(body, [
    el('div', { class: 'status-strip warn switch-warning', role: 'alert' }, SWITCH_WARNING),
    el('div', { class: 'field-label' }, 'Current npub'),
    el('div', { id: 'switch-current-npub', class: 'switch-npub' }),
    el('div', { class: 'card switch-card' },
      el('h3', { class: 'switch-card-title' }, 'Balances on this identity'),
      el('div', { id: 'switch-balances', class: 'switch-rows' }, 'Loading…')),
    el('div', { class: 'card switch-card' },
      el('h3', { class: 'switch-card-title' }, 'Recent activity'),
      el('div', { id: 'switch-history', class: 'switch-rows' }, 'Loading…')),
    el('label', { class: 'switch-confirm' },
      el('input', { id: 'switch-confirm-check', type: 'checkbox', onchange: syncSwitchButton }),
      el('span', null, SWITCH_CONFIRM_LABEL)),
    el('label', { class: 'field-label', for: 'switch-nsec-input' }, 'New nsec'),
    el('input', {
      id: 'switch-nsec-input', class: 'input', type: 'password', placeholder: 'nsec1… or ncryptsec1…',
      autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off',
    }),
    el('button', { id: 'switch-continue-btn', type: 'button', class: 'btn btn-danger btn-block', disabled: true, onclick: function () { confirmSwitchNsec(); } },
      'Replace identity with new nsec'),
    el('button', { type: 'button', class: 'btn btn-block switch-cancel', onclick: closeSwitchNsecSheet }, 'Cancel'),
  ]);
  // The sheet also closes by a click beside it; however it closes, a typed key
  // does not stay behind in the hidden field.
  var overlay = byId(SWITCH_SHEET_ID);
  if (overlay && typeof MutationObserver === 'function') {
    new MutationObserver(function () {
      if (!overlay.classList.contains('open')) resetSwitchForm();
    }).observe(overlay, { attributes: true, attributeFilter: ['class'] });
  }
}

// The replace button is usable exactly while the warning is confirmed.
function syncSwitchButton() {
  var check = byId('switch-confirm-check');
  var button = byId('switch-continue-btn');
  if (button) button.disabled = !(check && check.checked) || _switchInProgress;
}

// The typed key does not stay in the field once the sheet is done with it.
function resetSwitchForm() {
  var input = byId('switch-nsec-input');
  if (input) input.value = '';
  var check = byId('switch-confirm-check');
  if (check) check.checked = false;
  syncSwitchButton();
}

function closeSwitchNsecSheet() {
  resetSwitchForm();
  closeSheet(SWITCH_SHEET_ID);
}

export function openSwitchNsecSheet() {
  var identity = state.identity;
  if (!identity || !identity.npub) {
    toast('No identity', 'Nothing to replace', 'warn');
    return;
  }
  ensureSwitchForm();
  setText('switch-current-npub', identity.npub);
  resetSwitchForm();
  setText('switch-balances', 'Loading…');
  setText('switch-history', 'Loading…');
  openSheet(SWITCH_SHEET_ID);
  var generation = ++_switchSheetGeneration;
  return loadSwitchFunds(function () { return generation === _switchSheetGeneration; });
}

// --- What the current identity holds ----------------------------------------------------

// The Ark wallet object, or null when it has not appeared within the time limit.
function switchBarkObject(timeoutMs) {
  if (window.Bark) return Promise.resolve(window.Bark);
  return new Promise(function (resolve) {
    var timer = setTimeout(finish, timeoutMs);
    function finish() {
      clearTimeout(timer);
      window.removeEventListener('bark-ready', finish);
      resolve(window.Bark || null);
    }
    window.addEventListener('bark-ready', finish);
  });
}

// A whole number of sats from an engine field; anything missing or unreadable counts 0.
function switchSats(value) {
  var n = Number(value);
  return value === null || value === undefined || !isFinite(n) ? 0 : n;
}

function switchBalanceRow(icon, title, line, amount, extraClass) {
  return el('div', { class: 'switch-row' + (extraClass ? ' ' + extraClass : '') },
    el('span', { class: 'switch-row-icon', 'aria-hidden': 'true' }, icon),
    el('div', { class: 'switch-row-text' },
      el('div', { class: 'switch-row-title' }, title),
      line ? el('div', { class: 'switch-row-sub' }, line) : null),
    amount ? el('div', { class: 'switch-row-amount' }, amount) : null);
}

async function switchArkRow(bark) {
  if (!bark) return null;
  try {
    var b = (await bark.balance()) || {};
    var pending = switchSats(b.pendingInRoundSats) + switchSats(b.pendingBoardSats) +
      switchSats(b.pendingLightningSendSats) + switchSats(b.claimableLightningReceiveSats);
    return switchBalanceRow('⚡', 'Bitcoin (Bark · ' + bark.networkLabel() + ')', 'spendable + pending',
      fmtSats(switchSats(b.spendableSats) + pending) + ' sats');
  } catch (err) {
    return switchBalanceRow('⚡', 'Bark balance unavailable', '', '', 'switch-row-unavailable');
  }
}

// The ramp account's USDB, when this device has connected one. Failures leave the row out.
async function switchRampRow() {
  var customerId = store.get('gridCustomerId');
  if (typeof customerId !== 'string' || !customerId) return null;
  try {
    var answer = await api('/account/refresh?customerId=' + encodeURIComponent(customerId));
    var accounts = answer && Array.isArray(answer.data) ? answer.data : [];
    var amounts = accounts.map(function (a) { return a && a.balance && typeof a.balance === 'object' ? a.balance.amount : undefined; });
    var email = store.get('gridEmail');
    return switchBalanceRow('💵', 'USDB (Grid)', typeof email === 'string' ? email : '',
      formatMinorUnits(sumMinorUnits(amounts), 6) + ' USDB');
  } catch (err) {
    return null;
  }
}

// The device ledger keeps its sats per npub, so they too stay with the old identity; the
// row shows only when there is something to lose.
function switchLedgerRow() {
  if (typeof lnBalance !== 'function') return null;
  var sats = lnBalance();
  return sats > 0 ? switchBalanceRow('◈', 'Device ledger', 'Lightning sats kept on this device', fmtSats(sats) + ' sats') : null;
}

function switchHistoryDate(createdAt) {
  if (!createdAt) return '';
  var date = new Date(createdAt);
  if (isNaN(date.getTime())) return '';
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function switchHistoryRow(entry) {
  var item = entry && typeof entry === 'object' ? entry : {};
  var raw = item.effectiveBalanceSats !== undefined && item.effectiveBalanceSats !== null ? item.effectiveBalanceSats
    : (item.intendedBalanceSats !== undefined && item.intendedBalanceSats !== null ? item.intendedBalanceSats : 0);
  var amount = switchSats(raw);
  var incoming = amount >= 0;
  var title = item.subsystemKind || item.subsystemName || 'movement';
  var line = switchHistoryDate(item.createdAt) + ' · ' + (item.status === undefined || item.status === null ? '' : item.status);
  return switchBalanceRow(incoming ? '⬇' : '⬆', String(title), line, fmtSats(amount) + ' sats', incoming ? 'switch-row-in' : 'switch-row-out');
}

async function switchHistoryRows(bark) {
  if (!bark) return el('div', { class: 'switch-empty' }, 'No activity yet');
  try {
    var list = await bark.history();
    var entries = Array.isArray(list) ? list.slice(0, SWITCH_HISTORY_COUNT) : [];
    if (!entries.length) return el('div', { class: 'switch-empty' }, 'No activity yet');
    return entries.map(switchHistoryRow);
  } catch (err) {
    return el('div', { class: 'switch-empty switch-row-unavailable' }, 'History unavailable');
  }
}

async function loadSwitchFunds(isCurrent) {
  var ledgerRow = switchLedgerRow();
  var rampPending = switchRampRow();
  var bark = await switchBarkObject(SWITCH_BARK_WAIT_MS);
  var results = await Promise.all([switchArkRow(bark), rampPending, switchHistoryRows(bark)]);
  if (!isCurrent()) return;
  var rows = [results[0], results[1], ledgerRow].filter(Boolean);
  fillElement(byId('switch-balances'), rows.length ? rows : [el('div', { class: 'switch-empty' }, 'No balances found')]);
  fillElement(byId('switch-history'), results[2]);
}

// --- The switch ---------------------------------------------------------------------------

function switchStorageKeys(prefix) {
  var keys = [];
  for (var i = 0; i < localStorage.length; i++) {
    var key = localStorage.key(i);
    if (key && key.indexOf(STORE_PREFIX + prefix) === 0) keys.push(key);
  }
  return keys;
}

// The seed in the credential store, or '' when there is none. Any other failure rejects:
// a store that cannot be read must not be taken for one without a seed.
async function readKeyringBarkSeed() {
  try {
    var value = await keychainGet(BARK_SEED_ENTRY);
    return typeof value === 'string' ? value : '';
  } catch (err) {
    if (isNoEntryError(err)) return '';
    throw err;
  }
}

// Writes one seed archive under the first free time-stamped name and reads it back before
// the caller may remove the original (archives.js). Resolves with the archive's name.
function writeSeedArchive(phrase) {
  return writeArchiveEntry(BARK_ARCHIVE_PREFIX, phrase);
}

// Archives every copy of the Ark wallet's seed, then removes the seed and the wallet's
// created flags. Resolves with what was taken (for `restoreBarkSeed`), or null when there
// was no seed. Rejects before anything is removed when an archive could not be made.
async function archiveAndClearBarkSeed() {
  var keyringSeed = '';
  if (IS_NATIVE) {
    try {
      keyringSeed = await readKeyringBarkSeed();
    } catch (err) {
      throw new Error('The wallet seed could not be read from the keyring, so it could not be archived: ' + errorText(err));
    }
  }
  var stored = store.get(BARK_SEED_STORAGE_KEY);
  var storedSeed = typeof stored === 'string' && stored ? stored : '';
  var phrases = [keyringSeed, storedSeed].filter(function (p, i, all) { return p && all.indexOf(p) === i; });
  if (!phrases.length) return null;

  var archives = [];
  try {
    for (var i = 0; i < phrases.length; i++) archives.push(await writeSeedArchive(phrases[i]));
  } catch (err) {
    throw new Error('The old Bark seed could not be archived: ' + errorText(err));
  }

  var taken = { keyringSeed: keyringSeed, storedSeed: storedSeed, flags: [], archives: archives };
  if (keyringSeed) {
    try {
      await keychainDelete(BARK_SEED_ENTRY);
    } catch (err) {
      if (!isNoEntryError(err)) throw new Error('The old Bark seed could not be removed from the keyring: ' + errorText(err));
    }
  }
  store.del(BARK_SEED_STORAGE_KEY);
  var flagKeys = switchStorageKeys(BARK_CREATED_PREFIX);
  for (var f = 0; f < flagKeys.length; f++) {
    taken.flags.push([flagKeys[f], localStorage.getItem(flagKeys[f])]);
    localStorage.removeItem(flagKeys[f]);
  }
  // The bridge keeps a copy of the desktop seed in memory; this makes it read the keyring
  // again, so its next opening makes a new seed instead of reusing the archived one.
  window.dispatchEvent(new Event('bark-seed-removed'));
  return taken;
}

// Puts back what `archiveAndClearBarkSeed` removed, after a later step failed. A seed the
// wallet made in the meantime is never replaced; the archives stay either way.
async function restoreBarkSeed(taken) {
  if (!taken) return;
  if (taken.keyringSeed && !(await readKeyringBarkSeed())) {
    try {
      await keychainCreate(BARK_SEED_ENTRY, taken.keyringSeed);
    } catch (err) {
      if (!isEntryExistsError(err)) throw err;
    }
  }
  if (taken.storedSeed && !store.get(BARK_SEED_STORAGE_KEY)) store.set(BARK_SEED_STORAGE_KEY, taken.storedSeed);
  for (var i = 0; i < taken.flags.length; i++) localStorage.setItem(taken.flags[i][0], taken.flags[i][1]);
  // The same event makes the bridge read the restored seed back into memory.
  window.dispatchEvent(new Event('bark-seed-removed'));
}

// The derived record for a typed nsec; rejects when it is no usable key.
async function switchIdentityFor(nsec) {
  var record = await identityFromNsec(nsec);
  if (!record || typeof record !== 'object' || typeof record.npub !== 'string' || record.npub.indexOf('npub1') !== 0) {
    throw new Error('The nsec gave no identity');
  }
  if (!record.nsec) record.nsec = nsec;
  return record;
}

export async function confirmSwitchNsec() {
  if (_switchInProgress) return;
  var check = byId('switch-confirm-check');
  if (!check || !check.checked) {
    toast('Confirm first', 'Tick the box above the button to go on', 'warn');
    return;
  }
  var input = byId('switch-nsec-input');
  var nsec = input ? String(input.value || '').trim() : '';
  // The key leaves the field as soon as it is read, whatever the outcome.
  if (input) input.value = '';
  if (nsec.indexOf('ncryptsec1') === 0) {
    try {
      nsec = await nsecFromKeyText(nsec);
    } catch (err) {
      toast('Switch failed', errorText(err), 'error');
      return;
    }
    if (nsec === null) return;
  }
  if (nsec.indexOf('nsec1') !== 0) {
    toast('Invalid nsec', 'Must start with nsec1', 'warn');
    return;
  }
  var previous = state.identity;
  if (!previous || !previous.npub) {
    toast('No identity', 'Nothing to replace', 'warn');
    return;
  }
  _switchInProgress = true;
  syncSwitchButton();
  var outcome;
  try {
    outcome = await replaceIdentity(nsec, previous);
  } catch (err) {
    toast('Switch failed', errorText(err), 'error');
    return;
  } finally {
    _switchInProgress = false;
    syncSwitchButton();
  }
  if (!outcome) return;
  closeSwitchNsecSheet();
  callPart('loadProfile');
  callPart('loadWallet');
  await relinkAfterSwitch(outcome.identity.npub);
  toast('Identity replaced', outcome.archived ? 'New nsec active · old Bark seed archived locally' : 'New nsec active · there was no Bark seed to archive', 'success');
}

// Rolls the identity's entry back to `previous` after a failed switch, by what the keyring
// holds now rather than by what the failed call may have done.
async function putBackPreviousIdentity(previous) {
  var held;
  try {
    held = await readPrivateFields();
  } catch (err) {
    // Unknown: nothing is written blind; a late outcome or the next start reads it again.
    return;
  }
  if (held && held.nsec === previous.nsec) return;
  try { await saveIdentity(previous, { replace: true }); } catch (e) { /* storage still names the old npub */ }
}

// The switch proper. Resolves with {identity, archived}, or null when nothing needed doing;
// rejects with the reason when it stopped, having left the old identity and seed in place.
async function replaceIdentity(nsec, previous) {
  var record = await switchIdentityFor(nsec);
  if (record.npub === previous.npub) {
    // The same key again: archiving the seed now would only cut off this identity's wallet.
    resetSwitchForm();
    toast('Same identity', 'This nsec is the identity already in use; nothing was changed', 'info');
    return null;
  }
  // The keyring's identity entry is overwritten below, so the old key is archived first.
  await archiveCurrentIdentity(previous);
  var taken = await archiveAndClearBarkSeed();
  try {
    await saveIdentity(record, { replace: true });
  } catch (err) {
    // The keyring may already hold the new key while storage refused the public record,
    // or a write that timed out may have landed after all: the entry is read back first,
    // and the old key goes back only when the keyring holds another one, so the next start
    // does not pair the old npub with a new nsec.
    if (IS_NATIVE && previous.nsec) await putBackPreviousIdentity(previous);
    try {
      await restoreBarkSeed(taken);
    } catch (restoreErr) {
      throw new Error(errorText(err) + ' The old Bark seed is kept in its archive ' + taken.archives.join(', ') + '.');
    }
    throw err;
  }
  state.identity = record;
  // Any keyring trouble reported so far concerned the identity that is gone now.
  callPart('clearKeyringTrouble');
  return { identity: record, archived: !!taken };
}

// Background work after a switch: the signed-in account follows the new npub. Failures
// leave the account as it was, and the section then shows what is true.
async function relinkAfterSwitch(npub) {
  if (typeof clerkUser !== 'function' || !clerkUser()) return;
  try {
    await linkNpubToClerk(npub);
    await refreshClerkUser();
  } catch (err) { /* the conflict below says how things stand */ }
  var linked = accountNpub();
  state.clerkNpubConflict = linked && linked !== npub ? linked : null;
  renderClerkState();
}
