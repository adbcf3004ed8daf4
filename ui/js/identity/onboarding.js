// First start, the browser-mode sign-in gate, landing-page deep links, the identity
// backup, removing the identity and the welcome dialog.
//
// A device gets its identity without ceremony: the first start makes one. Only a browser
// page whose key code and backend both fail asks the user, through the gate.

import { IS_NATIVE, nativeInvoke } from '../frame/bridge.js';
import { callPart, hideLayer, isEmbedded, openSheet, pageKind, pagePart, switchTab, tabAllowsDeepLink, toast } from '../frame/shell.js';
import { adoptStoredIdentity, clearKeyringTrouble, createIdentity, noteKeyringTrouble, removeIdentity, saveIdentity } from './identity-store.js';
import { state } from '../frame/state.js';
import { byId, errorText, setText, writeClipboard } from '../frame/dom.js';
import { store } from '../frame/store.js';
import { identityFromKeyText, makeDesktopBackup } from './backup.js';

let DEEP_LINK_ACTION_DELAY_MS = 350;
let DEEP_LINK_QUERY_MAX = 2000;
let BACKUP_FILE_PREFIX = 'quenvik-backup-';
let BARK_SEED_MISSING = '(not yet generated — open the Wallet tab once)';
let BACKUP_WARNING = 'KEEP THIS SAFE. Anyone with your nsec controls your Nostr identity, and anyone with the Bark seed controls your bitcoin.';
let DELETE_IDENTITY_QUESTION = 'Delete your identity? This cannot be undone unless you have a backup. Make sure you have your nsec backed up first.';
let GATE_COPY_LABEL = 'Copy nsec to clipboard';
let GATE_COPIED_LABEL = '✓ Copied — now save it somewhere safe';
let WELCOME_BACKUP_LABEL = 'Make Backup';

function canShowGate() {
  return !IS_NATIVE && pageKind() === 'main';
}

// --- Adopting an identity --------------------------------------------------------------

// Saves first and only then makes the record the page's identity, so a refused save
// leaves the identity that was in use.
async function adoptIdentity(record) {
  await saveIdentity(record);
  state.identity = record;
}

// --- First start -----------------------------------------------------------------------

// A new identity made at first start. It is used at once; when the keyring refuses it, it
// stays in memory and the page says that it is not saved yet and keeps trying. When the
// keyring turns out to hold an identity already, that one is used instead.
async function keepFirstIdentity(record) {
  state.identity = record;
  try {
    await saveIdentity(record);
    clearKeyringTrouble();
  } catch (err) {
    if (err && err.storedPrivateFields) {
      await adoptStoredIdentity(err.storedPrivateFields);
      clearKeyringTrouble();
      return;
    }
    console.warn('The new identity could not be saved:', err);
    toast('Identity not saved', errorText(err), 'error');
    if (IS_NATIVE) noteKeyringTrouble('unsaved', err);
  }
}

export async function firstLaunchSetup() {
  var firstStartEver = store.get('hasLaunched') !== true;
  if (state.identity) {
    callPart('heartbeatAccount', 'launch');
    if (firstStartEver) store.set('hasLaunched', true);
    return;
  }

  var record;
  try {
    record = await createIdentity();
  } catch (err) {
    console.warn('Auto-identity generation failed:', errorText(err) || err);
    if (canShowGate()) showLoginGate();
    return;
  }
  if (!record || !record.npub) {
    if (canShowGate()) showLoginGate();
    return;
  }
  await keepFirstIdentity(record);
  callPart('heartbeatAccount', 'identity-created');
  store.set('hasLaunched', true);
}

// --- Login gate ------------------------------------------------------------------------

let GATE_STEPS = ['choose', 'created', 'import'];
let _gatePendingIdentity = null;

export function showLoginGate() {
  var gate = byId('login-gate');
  if (!gate) return;
  gate.classList.add('open');
  gate.style.display = 'flex';
  gate.style.pointerEvents = 'auto';
  gate.setAttribute('aria-hidden', 'false');
  gateStep('choose');
}

function hideLoginGate() {
  hideLayer('login-gate');
}

export function gateStep(step) {
  for (var i = 0; i < GATE_STEPS.length; i++) {
    var el = byId('gate-' + GATE_STEPS[i]);
    if (el) el.style.display = GATE_STEPS[i] === step ? '' : 'none';
  }
}

function setGateEnterEnabled(enabled) {
  var enter = byId('gate-enter-btn');
  if (enter) enter.disabled = !enabled;
}

export async function gateCreate() {
  var record;
  try {
    record = await createIdentity();
    if (!record || !record.npub || !record.nsec) throw new Error('The key code gave no identity');
  } catch (err) {
    toast('Could not create identity', errorText(err), 'error');
    return;
  }
  _gatePendingIdentity = record;
  setText('gate-npub', record.npub);
  setText('gate-nsec', record.nsec);
  var check = byId('gate-saved-check');
  if (check) check.checked = false;
  setGateEnterEnabled(false);
  setText('gate-copy-btn', GATE_COPY_LABEL);
  gateStep('created');
}

export function gateCopyNsec() {
  var pending = _gatePendingIdentity;
  if (!pending) return;
  writeClipboard(pending.nsec).then(function (copied) {
    if (!copied) return;
    setText('gate-copy-btn', GATE_COPIED_LABEL);
    toast('nsec copied', 'Paste it into a password manager now', 'success');
  });
}

export function gateSavedChanged() {
  var check = byId('gate-saved-check');
  setGateEnterEnabled(!!(check && check.checked));
}

// What the gate does once an identity is in place, whichever way it came.
function leaveGate() {
  hideLoginGate();
  callPart('loadRamp');
  callPart('loadWallet');
  callPart('syncClerkNpubLink');
  applyDeepLink();
}

export async function gateEnter() {
  var pending = _gatePendingIdentity;
  if (!pending) return;
  try {
    await adoptIdentity(pending);
  } catch (err) {
    toast('Could not save identity', errorText(err), 'error');
    return;
  }
  _gatePendingIdentity = null;
  setText('gate-nsec', '');
  leaveGate();
  toast('Welcome to Quenvik', 'Your npub is ready', 'success');
}

export async function gateImport() {
  var input = byId('gate-nsec-input');
  try {
    var record = await identityFromKeyText(input ? String(input.value || '').trim() : '');
    if (record === null) return;
    await adoptIdentity(record);
  } catch (err) {
    toast('Import failed', errorText(err), 'error');
    return;
  }
  if (input) input.value = '';
  leaveGate();
  toast('Identity imported', 'Welcome back', 'success');
}

export function gateClerkSignIn() {
  var clerk = window.Clerk;
  if (!clerk || clerk.loaded !== true || typeof clerk.openSignIn !== 'function') {
    toast('Email sign-in not ready', 'Clerk is still loading or not configured', 'warn');
    return;
  }
  clerk.openSignIn({ appearance: { variables: { colorPrimary: '#FFE600' } } });
}

// --- Deep links ------------------------------------------------------------------------

// Each action prefers its screen's own opener, which prepares the sheet; without that
// screen on the page the bare sheet still opens.
function runDeepLinkAction(link) {
  var tab = link.tab;
  var action = link.action;
  if (tab === 'ramp' && action === 'send') {
    if (typeof pagePart('openSendSheet') === 'function') callPart('openSendSheet'); else openSheet('send-sheet-overlay');
  } else if (tab === 'ramp' && action === 'rates') {
    callPart('openRates');
  } else if (tab === 'wallet' && action === 'send') {
    if (typeof pagePart('openWalletSendSheet') === 'function') callPart('openWalletSendSheet'); else openSheet('wallet-send-sheet-overlay');
  } else if (tab === 'wallet' && action === 'receive') {
    if (typeof pagePart('openReceiveSheet') === 'function') callPart('openReceiveSheet'); else openSheet('receive-sheet-overlay');
  } else if (tab === 'ai' && link.q) {
    var input = byId('chat-input');
    if (input) {
      input.value = String(link.q).slice(0, DEEP_LINK_QUERY_MAX);
      if (typeof input.focus === 'function') input.focus();
      callPart('autoResize', input);
    }
  }
}

export function applyDeepLink() {
  var link = state.deepLink;
  if (!link) return;
  state.deepLink = null;
  if (!tabAllowsDeepLink(link.tab)) return;
  switchTab(link.tab);
  setTimeout(function () { runDeepLinkAction(link); }, DEEP_LINK_ACTION_DELAY_MS);
}

// --- Backup ----------------------------------------------------------------------------

// The Ark wallet's seed phrase as the backup needs it: from the wallet object when it is on
// the page, else (browser mode only) from storage.
function backupBarkPhrase() {
  var bark = window.Bark;
  if (bark && typeof bark.mnemonic === 'function') {
    try {
      var phrase = bark.mnemonic();
      return typeof phrase === 'string' ? phrase : '';
    } catch (e) {
      return '';
    }
  }
  if (IS_NATIVE) return '';
  var stored = store.get('barkMnemonic');
  return typeof stored === 'string' ? stored : '';
}

export function backupText() {
  var identity = state.identity;
  if (!identity) return '';
  var phrase = backupBarkPhrase();
  return [
    'Quenvik Identity Backup',
    '',
    'nsec: ' + (identity.nsec || ''),
    'npub: ' + (identity.npub || ''),
    'mnemonic: ' + (identity.mnemonic || ''),
    'bark wallet seed (BIP39): ' + (phrase || BARK_SEED_MISSING),
    '',
    BACKUP_WARNING,
  ].join('\n');
}

// Offers a text as a file through a temporary link.
function downloadTextFile(name, text) {
  var blob = new Blob([text], { type: 'text/plain' });
  var url = URL.createObjectURL(blob);
  var link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  document.body.removeChild(link);
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

export async function backupIdentity() {
  var identity = state.identity;
  if (!identity) throw new Error('No identity yet');
  // A backup without the private key would look complete and restore nothing.
  if (!identity.nsec) throw new Error('The private key could not be read from the keyring');
  // The desktop backup is made by the program from the keyring, encrypted with a passphrase.
  if (IS_NATIVE) return makeDesktopBackup();
  var text = backupText();
  downloadTextFile(backupFileName(new Date()), text);
  toast('Backup downloaded', 'Store this file safely and offline', 'success');
  return '';
}

// Each backup gets a name of its own from the local time it was made, so a new backup never
// takes the place of an older one (which may hold another identity or seed).
export function backupFileName(date) {
  function two(n) { return (n < 10 ? '0' : '') + n; }
  return BACKUP_FILE_PREFIX + date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate()) +
    '-' + two(date.getHours()) + two(date.getMinutes()) + two(date.getSeconds()) + '.txt';
}

function showBackupFailure(err) {
  toast('Backup failed', errorText(err) || 'Could not write backup', 'error');
}

// The Profile's "Backup nsec" button.
export function profileBackup() {
  return backupIdentity().then(null, showBackupFailure);
}

// --- Removing the identity -------------------------------------------------------------

export async function confirmDeleteIdentity() {
  if (!window.confirm(DELETE_IDENTITY_QUESTION)) return;
  try {
    await removeIdentity();
  } catch (err) {
    // The key may still be in the keyring, so the identity stays in use.
    toast('Identity not deleted', errorText(err), 'error');
    return;
  }
  state.identity = null;
  callPart('loadProfile');
  callPart('loadWallet');
  toast('Identity deleted', 'Generate a new one or import your nsec', 'info');
}

// --- Welcome dialog --------------------------------------------------------------------

function openWelcomeModal() {
  if (isEmbedded()) return;
  bindWelcomeClicks();
  var overlay = byId('welcome-overlay');
  if (!overlay) return;
  document.documentElement.classList.add('welcome-open');
  overlay.classList.add('open');
  overlay.style.display = '';
  overlay.style.pointerEvents = 'auto';
  overlay.setAttribute('aria-hidden', 'false');
}

export function closeWelcome() {
  hideLayer('welcome-overlay');
  document.documentElement.classList.remove('welcome-open');
  store.set('sawWelcomeCopy', true);
  store.set('welcomeClosed', true);
  store.set('welcomeClosed-0.2.1', true);
}

export async function makeLaunchBackup() {
  var button = byId('welcome-backup-btn');
  if (button) {
    button.disabled = true;
    button.textContent = 'Saving…';
  }
  try {
    if (!state.identity) {
      var record = await createIdentity();
      if (record && record.npub) await keepFirstIdentity(record);
    }
    await backupIdentity();
  } catch (err) {
    console.warn('Backup from the welcome dialog failed:', err);
    showBackupFailure(err);
  }
  closeWelcome();
  if (button) {
    button.disabled = false;
    button.textContent = WELCOME_BACKUP_LABEL;
  }
}

// Presses on the dialog's buttons are taken in the capture phase at the window, before
// any other handler on the page sees them.
function onWelcomeClick(event) {
  var target = event.target;
  if (!target || typeof target.closest !== 'function') return;
  var skip = target.closest('#welcome-skip-btn, [data-welcome-skip]');
  var backup = skip ? null : target.closest('#welcome-backup-btn, [data-welcome-backup]');
  if (!skip && !backup) return;
  event.preventDefault();
  event.stopPropagation();
  if (skip) closeWelcome();
  else makeLaunchBackup();
}

export function bindWelcomeClicks() {
  var overlay = byId('welcome-overlay');
  if (!overlay || overlay.getAttribute('data-welcome-bound') === 'true') return;
  overlay.setAttribute('data-welcome-bound', 'true');
  window.addEventListener('click', onWelcomeClick, true);
}
