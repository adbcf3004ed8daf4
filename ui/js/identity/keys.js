// Secrets the user saves on this device: the cloud model key and the OpenRouter key.
//
// In desktop mode they live in the system credential store, one entry each, and never in
// page storage, which any page of the program's origin can read. In browser mode there is
// no credential store, so they live in storage. Values found in storage in desktop mode
// come from older versions: they are moved into the credential store and removed.

import { errorText } from '../frame/dom.js';
import { IS_NATIVE, nativeInvoke, nativeListen } from '../frame/bridge.js';
import { store } from '../frame/store.js';

// Every credential-store entry of the page is filed under this service name.
export let KEYCHAIN_SERVICE = 'app.quenvik.desktop';
export let KEYCHAIN_ENTRIES = {
  identity: 'identity-private',
  cerebras: 'cerebras-api-key',
  openrouter: 'openrouter-api-key',
};

// Key fields show this instead of a saved key; it is never taken as a key itself.
export let KEY_MASK = '••••••••';

export let CEREBRAS_KEY_PREFIX = 'csk-';
export let CEREBRAS_KEY_MISSING_TEXT = 'No key saved on this device yet. Paste a key that begins with "' +
  CEREBRAS_KEY_PREFIX + '" above, or give the backend an operator key in its environment.';

// The credential store's answer when an entry does not exist. Only this counts as "nothing
// stored"; any other failure (a locked keyring, one that does not answer, no keyring at
// all) means the page cannot know, and must not act as if nothing were there.
let KEYRING_NO_ENTRY_PREFIX = 'No entry in the credential store';

export function isNoEntryError(err) {
  return errorText(err).indexOf(KEYRING_NO_ENTRY_PREFIX) === 0;
}

// A create-only write found something under the name (locked or not) and kept it.
let KEYRING_EXISTS_PREFIX = 'An entry already exists in the credential store';
// A read found the entry but the keyring stayed locked (its unlock prompt was dismissed).
let KEYRING_LOCKED_TEXT = 'The keyring is locked';

export function isEntryExistsError(err) {
  return errorText(err).indexOf(KEYRING_EXISTS_PREFIX) === 0;
}

export function isKeyringLockedError(err) {
  return errorText(err).indexOf(KEYRING_LOCKED_TEXT) === 0;
}

export function keychainGet(key) {
  return nativeInvoke('keychain_get', { service: KEYCHAIN_SERVICE, key: key });
}

export function keychainSet(key, value) {
  return nativeInvoke('keychain_set', { service: KEYCHAIN_SERVICE, key: key, value: value });
}

// Stores a secret only when nothing is stored under its name; never replaces one.
export function keychainCreate(key, value) {
  return nativeInvoke('keychain_create', { service: KEYCHAIN_SERVICE, key: key, value: value });
}

export function keychainDelete(key) {
  return nativeInvoke('keychain_delete', { service: KEYCHAIN_SERVICE, key: key });
}

// A usable key is a non-empty text that is not the mask.
export function isRealKey(value) {
  return typeof value === 'string' && value !== '' && value !== KEY_MASK;
}

// The first usable key among the given storage keys, with the storage key it came from.
function legacyStoredKey(storageKeys) {
  for (var i = 0; i < storageKeys.length; i++) {
    var value = store.get(storageKeys[i]);
    if (isRealKey(value)) return { value: value, from: storageKeys[i] };
  }
  return null;
}

function deleteStorageKeys(storageKeys) {
  for (var i = 0; i < storageKeys.length; i++) store.del(storageKeys[i]);
}

// The last keyring lookup of each saved key: {status, promise}, status "pending" while the
// keyring has not answered, "failed" when it answered with anything but the key or "no
// entry", "done" otherwise. A keyring that does not answer (an unlock prompt nobody sees)
// holds a lookup up to the bridge's time limit; callers that can do without the key read
// this instead of waiting on it again.
let _keyLookups = {};

function savedKeyLookupStatus(spec) {
  var lookup = _keyLookups[spec.entry];
  return lookup ? lookup.status : '';
}

// Reads a saved key. `spec` = {entry, storageKeys}: the credential-store entry and the
// storage keys that may hold it (the first is where browser mode saves it; the rest are
// older locations that are only read). Answers the key or the empty text. A lookup that is
// still waiting on the keyring is shared rather than started again.
function loadSavedKey(spec) {
  if (!IS_NATIVE) {
    var found = legacyStoredKey(spec.storageKeys);
    return Promise.resolve(found ? found.value : '');
  }
  var running = _keyLookups[spec.entry];
  if (running && running.status === 'pending') return running.promise;
  var lookup = { status: 'pending' };
  lookup.promise = readSavedKeyFromKeyring(spec, lookup);
  _keyLookups[spec.entry] = lookup;
  return lookup.promise;
}

async function readSavedKeyFromKeyring(spec, lookup) {
  var saved = '';
  try {
    saved = await keychainGet(spec.entry);
    lookup.status = 'done';
  } catch (e) {
    // A keyring that cannot be read may still hold a key: nothing is moved over it now.
    // A copy left in storage is used for this session and moved at a later start.
    if (!isNoEntryError(e)) {
      lookup.status = 'failed';
      lookup.error = errorText(e);
      var kept = legacyStoredKey(spec.storageKeys);
      return kept ? kept.value : '';
    }
    lookup.status = 'done';
    saved = '';
  }
  if (isRealKey(saved)) {
    // A copy left in storage by an older version is superseded by the stored entry, and a
    // secret must not stay readable there.
    deleteStorageKeys(spec.storageKeys);
    return saved;
  }
  var legacy = legacyStoredKey(spec.storageKeys);
  if (!legacy) return '';
  try {
    await keychainSet(spec.entry, legacy.value);
    deleteStorageKeys(spec.storageKeys);
  } catch (e) {
    // The key stays where it was rather than being lost; the next start tries again.
    console.warn('Could not move a saved key into the credential store:', e);
  }
  return legacy.value;
}

// Saves a key where this mode keeps it. Rejects when the credential store refuses it.
async function saveSecretKey(spec, value) {
  if (!IS_NATIVE) {
    store.set(spec.storageKeys[0], value);
    return;
  }
  await keychainSet(spec.entry, value);
  deleteStorageKeys(spec.storageKeys);
}

// --- The cloud model key ---------------------------------------------------------------

let CEREBRAS_KEY_SPEC = { entry: KEYCHAIN_ENTRIES.cerebras, storageKeys: ['cerebrasKey', 'profile-cerebras-key'] };
let OPENROUTER_KEY_SPEC = { entry: KEYCHAIN_ENTRIES.openrouter, storageKeys: ['openrouterKey'] };

// Start-up asks for the saved cloud key through this name.
export function loadSavedCerebrasKey() {
  return loadSavedKey(CEREBRAS_KEY_SPEC);
}

export function loadSavedOpenrouterKey() {
  return loadSavedKey(OPENROUTER_KEY_SPEC);
}

export function cerebrasKeyLookupStatus() {
  return savedKeyLookupStatus(CEREBRAS_KEY_SPEC);
}

export function saveCerebrasKeyValue(value) {
  return saveSecretKey(CEREBRAS_KEY_SPEC, value);
}

export function saveOpenrouterKeyValue(value) {
  return saveSecretKey(OPENROUTER_KEY_SPEC, value);
}

// The key field, its status line and the connection chip belong to the chat's script
// (chat.js), which reads and saves the key through the functions above.

// A field that shows the mask in place of a saved key empties itself when the person
// enters it, so what they paste or type is the whole new key and not the mask with the key
// appended; left empty, it shows the mask again. This serves every key field of the page,
// wherever it is, without each screen binding its own.
function bindKeyMaskFields(root) {
  if (!root || typeof root.addEventListener !== 'function') return;
  root.addEventListener('focusin', function (event) {
    var field = event.target;
    if (!field || field.tagName !== 'INPUT' || field.value !== KEY_MASK) return;
    field.value = '';
    field.dataset.keyMask = '1';
  });
  root.addEventListener('focusout', function (event) {
    var field = event.target;
    if (!field || field.tagName !== 'INPUT' || !field.dataset || field.dataset.keyMask !== '1') return;
    delete field.dataset.keyMask;
    if (String(field.value || '').trim() === '') field.value = KEY_MASK;
  });
}

if (typeof document !== 'undefined') bindKeyMaskFields(document);

// A keyring call that was still running when the page was told it had failed ends later;
// the program says how with "keychain-late-outcome". It is passed on as a page event of
// the same name, so each area that owns an entry (the identity, the wallet's seed) can
// read its entry back instead of trusting what it assumed when the call failed.
(function relayLateKeyringOutcomes() {
  if (!IS_NATIVE || typeof nativeListen !== 'function' || typeof window.dispatchEvent !== 'function') return;
  try {
    Promise.resolve(nativeListen('keychain-late-outcome', function (event) {
      var detail = event && event.payload !== undefined ? event.payload : event;
      if (!detail || detail.service !== KEYCHAIN_SERVICE) return;
      window.dispatchEvent(new CustomEvent('keychain-late-outcome', { detail: detail }));
    })).catch(function () { /* without events the page reads entries back at its next start */ });
  } catch (e) { /* the same */ }
})();
