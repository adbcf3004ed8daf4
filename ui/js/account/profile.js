// The Profile tab: the identity card, the settings fields, the download card and the
// sandbox switch. The tab keeps no state of its own; every entry rebuilds it from `state`
// and storage.

import { byId, errorText, openExternal, safeHttpUrl, setResultLine, setText, writeClipboard } from '../frame/dom.js';
import { CEREBRAS_DEFAULT_ENDPOINT, DEFAULT_DOWNLOAD_URL, state } from '../frame/state.js';
import { KEY_MASK, isRealKey, loadSavedOpenrouterKey, saveCerebrasKeyValue, saveOpenrouterKeyValue } from '../identity/keys.js';
import { store } from '../frame/store.js';
import { callPart, toast } from '../frame/shell.js';
import { createIdentity, saveIdentity } from '../identity/identity-store.js';
import { identityFromKeyText } from '../identity/backup.js';
import { _updateCerebrasStatusChip, showCerebrasKeyState } from '../chat/cloud-key.js';

let NSEC_REVEAL_MS = 10000;
let NSEC_MASK_FIRST = '•••••••• · click to reveal for 10s';
let NSEC_MASK_AFTER = '•••••••• (click to reveal for 10s)';
let NSEC_UNAVAILABLE = 'nsec unavailable — the keyring could not be read';

function showBlock(id, shown) {
  var el = byId(id);
  if (el) el.style.display = shown ? '' : 'none';
}

function setInputValue(id, value) {
  var el = byId(id);
  if (el) el.value = value;
}

function inputValue(id) {
  var el = byId(id);
  return el ? String(el.value || '').trim() : '';
}

function maskProfileNsec(text) {
  var el = byId('profile-nsec-display');
  if (!el) return;
  el.textContent = text;
  el.style.color = 'var(--muted)';
}

function fillIdentityCard() {
  var identity = state.identity;
  showBlock('profile-no-identity', !identity);
  showBlock('profile-has-identity', !!identity);
  if (!identity) return;
  setText('profile-npub', identity.npub || '');
  maskProfileNsec(NSEC_MASK_FIRST);
  setText('profile-mnemonic', identity.mnemonic || '—');
}

function fillAdvancedControls() {
  var toggle = byId('advanced-toggle');
  if (toggle) {
    toggle.classList.toggle('on', state.advanced === true);
    toggle.setAttribute('aria-checked', state.advanced === true ? 'true' : 'false');
  }
  setInputValue('release-slider', state.advanced === true ? '1' : '0');
}

// Shows whether an OpenRouter key is saved. The field holds the mask, never the key, so
// the key is not kept in the page where any script could read it back.
let OPENROUTER_SAVED_TEXT = 'An OpenRouter key is saved. Paste a new key to replace it.';

function fillOpenrouterField(saved) {
  setInputValue('profile-openrouter-key', saved ? KEY_MASK : '');
  setResultLine('profile-openrouter-status', saved ? OPENROUTER_SAVED_TEXT : '', saved ? 'good' : '');
}

export function loadProfile() {
  fillIdentityCard();

  var storedBase = store.get('apiBase');
  setInputValue('api-base-input', (typeof storedBase === 'string' && storedBase) || state.apiBase || '');
  setInputValue('profile-cerebras-key', state.cerebrasKey ? KEY_MASK : '');
  var storedEndpoint = store.get('cerebrasEndpoint');
  setInputValue('cerebras-endpoint', (typeof storedEndpoint === 'string' && storedEndpoint) || CEREBRAS_DEFAULT_ENDPOINT);

  callPart('loadArchivesCard');
  callPart('loadGridAccountState');
  callPart('loadUsageStats');
  callPart('restoreCerebrasKey');

  loadSavedOpenrouterKey().then(function (key) {
    state.openrouterKey = key || '';
    fillOpenrouterField(!!key);
  }, function () { /* the field stays as it is */ });

  fillAdvancedControls();
}

export async function generateIdentity() {
  try {
    var record = await createIdentity();
    if (!record || !record.npub) throw new Error('The key code gave no identity');
    await saveIdentity(record);
    state.identity = record;
  } catch (err) {
    toast('Error', errorText(err), 'error');
    return;
  }
  loadProfile();
  callPart('loadWallet');
  toast('Identity created', 'Your nsec and npub are ready', 'success');
}

export async function importNsec() {
  try {
    var record = await identityFromKeyText(inputValue('import-nsec-input'));
    if (record === null) return;
    await saveIdentity(record);
    state.identity = record;
  } catch (err) {
    toast('Import failed', errorText(err), 'error');
    return;
  }
  // The private key should not linger in a field once it has been taken.
  setInputValue('import-nsec-input', '');
  loadProfile();
  callPart('loadWallet');
  toast('Identity imported', 'Wallet derived from nsec', 'success');
}

// Every click starts its own timer and none is cancelled, so the nsec never stays shown
// longer than 10 s after the first click, wherever the user has gone meanwhile.
export function revealProfileNsec() {
  var identity = state.identity;
  var el = byId('profile-nsec-display');
  if (!identity || !el) return;
  if (!identity.nsec) {
    el.textContent = NSEC_UNAVAILABLE;
    return;
  }
  el.textContent = identity.nsec;
  el.style.color = 'var(--bad)';
  setTimeout(function () { maskProfileNsec(NSEC_MASK_AFTER); }, NSEC_REVEAL_MS);
}

export function copyProfileNpub() {
  var identity = state.identity;
  if (!identity || !identity.npub) return;
  writeClipboard(identity.npub).then(function (copied) {
    if (copied) toast('Copied', 'npub copied', 'success');
  });
}

export function toggleMnemonic() {
  var row = byId('profile-mnemonic-row');
  if (row) row.style.display = row.style.display === 'none' ? '' : 'none';
}

export async function saveAllSettings() {
  var base = inputValue('api-base-input');
  var cloudKey = inputValue('profile-cerebras-key');
  var endpoint = inputValue('cerebras-endpoint');
  var openrouterKey = inputValue('profile-openrouter-key');
  var failures = [];

  if (base) {
    state.apiBase = base;
    store.set('apiBase', base);
  }
  if (isRealKey(cloudKey)) {
    try {
      await saveCerebrasKeyValue(cloudKey);
      state.cerebrasKey = cloudKey;
    } catch (err) {
      failures.push('Cerebras key: ' + (errorText(err) || String(err)));
    }
  }
  if (endpoint) {
    state.cerebrasEndpoint = endpoint;
    store.set('cerebrasEndpoint', endpoint);
  }
  if (isRealKey(openrouterKey)) {
    try {
      await saveOpenrouterKeyValue(openrouterKey);
      state.openrouterKey = openrouterKey;
    } catch (err) {
      failures.push('OpenRouter key: ' + (errorText(err) || String(err)));
    }
  }

  showCerebrasKeyState();
  _updateCerebrasStatusChip();
  fillOpenrouterField(!!state.openrouterKey);

  // A key the credential store refused is not kept; saying "saved" would lose it silently.
  if (failures.length) {
    toast('Key not saved', failures.join(' · '), 'error');
    return;
  }
  toast('Settings saved', 'Company Cerebras key stored on this device', 'success');
}

export function downloadMacApp() {
  // The stored address came from the backend: only a web address is opened.
  var url = safeHttpUrl(store.get('downloadUrl')) || DEFAULT_DOWNLOAD_URL;
  var button = byId('dmg-download-btn');
  if (button && url) button.setAttribute('href', url);
  var status = byId('download-mac-status');
  if (!url) {
    if (status) {
      status.textContent = 'Download URL not yet configured.';
      status.style.display = '';
    }
    toast('Download not ready', 'No DMG is published yet.', 'info');
    return;
  }
  if (status) status.style.display = 'none';
  openExternal(url);
  toast('Downloading Quenvik', 'Open the .dmg → drag to Applications → right-click → Open', 'success');
}

// The switch is shown to administrators only and remembered nowhere: it starts on at
// every load.
export function toggleSandbox() {
  var toggle = byId('sandbox-toggle');
  if (!toggle) return;
  var on = toggle.classList.toggle('on');
  toggle.setAttribute('aria-checked', on ? 'true' : 'false');
  if (on) toast('Sandbox mode on', 'No real money moves', 'info');
  else toast('Production mode', 'Use real credentials', 'info');
}
