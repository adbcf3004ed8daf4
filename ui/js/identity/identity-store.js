// The device identity: making and importing it with fallbacks, and keeping its record.
//
// The key module (identity.js) runs after this script, so it is reached only through its
// "nostrid-ready" event. In desktop mode the record's private fields live in the
// credential store as one JSON entry, and storage holds only the public part.

import { IS_NATIVE, nativeInvoke } from '../frame/bridge.js';
import { apiFetch } from '../frame/api.js';
import { KEYCHAIN_ENTRIES, isEntryExistsError, isKeyringLockedError, isNoEntryError, keychainCreate, keychainDelete, keychainGet, keychainSet } from './keys.js';
import { store } from '../frame/store.js';
import { byId, errorText, setText } from '../frame/dom.js';
import { state } from '../frame/state.js';
import { callPart, toast } from '../frame/shell.js';

let NOSTR_READY_TIMEOUT_MS = 5000;
let IDENTITY_PRIVATE_FIELDS = ['nsec', 'privkeyHex', 'mnemonic'];

// The key module's object, or null when it has not appeared within the time limit.
function nostrReady(timeoutMs) {
  var limit = timeoutMs === undefined ? NOSTR_READY_TIMEOUT_MS : timeoutMs;
  if (window.NostrID) return Promise.resolve(window.NostrID);
  return new Promise(function (resolve) {
    var finished = false;
    function finish() {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      window.removeEventListener('nostrid-ready', finish);
      resolve(window.NostrID || null);
    }
    var timer = setTimeout(finish, limit);
    window.addEventListener('nostrid-ready', finish);
  });
}

export async function createIdentity() {
  var nostr = await nostrReady();
  if (nostr) return nostr.generate();
  if (IS_NATIVE) return nativeInvoke('generate_nostr_keys', {});
  return apiFetch('/api/identity/generate', { method: 'POST' });
}

// Callers have already trimmed the text and checked its "nsec1" prefix.
export async function identityFromNsec(nsec) {
  var nostr = await nostrReady();
  if (nostr) return nostr.fromNsec(nsec);
  if (IS_NATIVE) return nativeInvoke('derive_identity_from_nsec', { nsec: nsec });
  return apiFetch('/api/identity/from-nsec', { method: 'POST', body: JSON.stringify({ nsec: nsec }) });
}

function isRecord(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// Splits a record into its public part and its private fields, keeping field order.
export function splitIdentity(record) {
  var pub = {};
  var priv = {};
  var hasPrivate = false;
  for (var name in record) {
    if (!Object.prototype.hasOwnProperty.call(record, name)) continue;
    if (IDENTITY_PRIVATE_FIELDS.indexOf(name) >= 0) {
      priv[name] = record[name];
      hasPrivate = true;
    } else {
      pub[name] = record[name];
    }
  }
  return { pub: pub, priv: priv, hasPrivate: hasPrivate };
}

// The public record with the private fields put back in the record's usual order.
export function joinIdentity(pub, priv) {
  var order = ['nsec', 'npub', 'pubkeyHex', 'privkeyHex', 'mnemonic'];
  var joined = {};
  var all = {};
  var name;
  for (name in pub) if (Object.prototype.hasOwnProperty.call(pub, name)) all[name] = pub[name];
  for (name in priv) {
    if (Object.prototype.hasOwnProperty.call(priv, name) && IDENTITY_PRIVATE_FIELDS.indexOf(name) >= 0) all[name] = priv[name];
  }
  for (var i = 0; i < order.length; i++) if (order[i] in all) joined[order[i]] = all[order[i]];
  for (name in all) if (!(name in joined)) joined[name] = all[name];
  return joined;
}

// The stored private fields, or null when the credential store has no entry. Rejects on
// every other failure.
export async function readPrivateFields() {
  var text;
  try {
    text = await keychainGet(KEYCHAIN_ENTRIES.identity);
  } catch (err) {
    if (isNoEntryError(err)) return null;
    throw err;
  }
  var parsed;
  try { parsed = JSON.parse(text); } catch (e) { parsed = null; }
  if (!isRecord(parsed) || typeof parsed.nsec !== 'string' || parsed.nsec.indexOf('nsec1') !== 0) {
    throw new Error('The keyring\'s identity entry is not a readable key');
  }
  return parsed;
}

// The whole identity rebuilt from the private fields alone: the npub follows from the nsec.
// Stored fields the derivation does not give (a mnemonic) are kept.
async function identityFromPrivateFields(priv) {
  var derived = await identityFromNsec(priv.nsec);
  if (!isRecord(derived) || typeof derived.npub !== 'string' || !derived.npub) {
    throw new Error('The stored key gave no identity');
  }
  return joinIdentity(splitIdentity(derived).pub, priv);
}

// The npub a private key gives, or '' when the page cannot tell: the key module's own
// derivation (reached without waiting, or by importing it), else in desktop mode the native
// command, which also reads the nsec form of records the native commands made.
async function npubOfNsec(nsec) {
  var nostr = window.NostrID;
  if (!nostr) {
    try {
      nostr = await import(new URL('identity.js', document.baseURI).href);
    } catch (e) {
      nostr = null;
    }
  }
  try {
    if (nostr && typeof nostr.fromNsec === 'function') return String(nostr.fromNsec(nsec).npub || '');
  } catch (e) { /* not in this module's form; the native command may know it */ }
  if (!IS_NATIVE) return '';
  try {
    var derived = await nativeInvoke('derive_identity_from_nsec', { nsec: nsec });
    return isRecord(derived) && typeof derived.npub === 'string' ? derived.npub : '';
  } catch (e) {
    return '';
  }
}

// The stored public record joined with the keyring's private fields, once the nsec is known
// to give the stored npub. A pair that does not belong together rejects with an error
// marked `keyMismatch`, and nothing is joined or written: using it would sign as one
// identity while showing another, and saving it would lose whichever half is right.
async function joinCheckedIdentity(pub, priv) {
  var derived = await npubOfNsec(priv.nsec);
  if (derived && derived !== pub.npub) {
    var err = new Error('The private key in the keyring does not belong to this device\'s npub ' +
      String(pub.npub).slice(0, 16) + '…; it was not used and nothing was changed.');
    err.keyMismatch = true;
    throw err;
  }
  return joinIdentity(pub, priv);
}

function storePublicRecord(pub) {
  if (!store.set('identity', pub)) {
    throw new Error('The identity could not be written to this page\'s storage');
  }
}

// --- Keyring trouble ---------------------------------------------------------------------

// When the keyring cannot be read or written, the identity lives on in memory and the page
// says so until a retry succeeds. Retries run on a one-shot timer that re-arms itself,
// when the window regains focus and when the user presses "Try again".
let IDENTITY_RETRY_MS = 30000;
let _keyringTrouble = null;   // {kind: 'unsaved' | 'unread', text}
let _keyringRetryTimer = null;

function keyringNoticeText(trouble) {
  if (trouble.kind === 'mismatch') {
    return trouble.text + ' Restore the right key from a backup or from the archived keys in Profile.';
  }
  if (isKeyringLockedError(trouble.text)) {
    return 'The keyring is locked. Your identity is kept in memory only and nothing was written to the keyring.' +
      ' Unlock the keyring, then press Try again.';
  }
  if (trouble.kind === 'unread') {
    return 'Your private key could not be read from the keyring: ' + trouble.text +
      ' Unlock the keyring, then press Try again.';
  }
  return 'Your identity key is not saved yet: ' + trouble.text +
    ' It is kept in memory while Quenvik retries; unlock the keyring, or make a backup in Profile.';
}

function showKeyringNotice() {
  var notice = byId('keyring-notice');
  if (!notice) return;
  notice.hidden = !_keyringTrouble;
  setText('keyring-notice-text', _keyringTrouble ? keyringNoticeText(_keyringTrouble) : '');
}

export function noteKeyringTrouble(kind, err) {
  // The keyring's own words, without the wrapping a save adds for toasts.
  var text = (err && err.keyringText) || errorText(err);
  _keyringTrouble = { kind: kind, text: text || 'the keyring did not answer' };
  showKeyringNotice();
  if (_keyringRetryTimer === null) {
    _keyringRetryTimer = setTimeout(function () {
      _keyringRetryTimer = null;
      retryIdentityKeyring();
    }, IDENTITY_RETRY_MS);
  }
}

export function clearKeyringTrouble() {
  _keyringTrouble = null;
  if (_keyringRetryTimer !== null) {
    clearTimeout(_keyringRetryTimer);
    _keyringRetryTimer = null;
  }
  showKeyringNotice();
}

function keyringTrouble() {
  return _keyringTrouble;
}

// Takes over the identity the keyring holds (it always wins over one made in memory).
export async function adoptStoredIdentity(priv) {
  var identity = await identityFromPrivateFields(priv);
  state.identity = identity;
  storePublicRecord(splitIdentity(identity).pub);
  return identity;
}

let _retrying = null;

// Tries again what the keyring refused: saving an identity kept in memory, or reading the
// private key of a stored identity. Resolves true when nothing is left to do.
export function retryIdentityKeyring() {
  if (_retrying) return _retrying;
  _retrying = retryOnce().then(function (done) { _retrying = null; return done; });
  return _retrying;
}

async function retryOnce() {
  var trouble = _keyringTrouble;
  var identity = state.identity;
  if (!trouble || !IS_NATIVE) return true;
  if (!identity) {
    clearKeyringTrouble();
    return true;
  }
  try {
    if (trouble.kind === 'unread' || !identity.nsec) {
      var priv = await readPrivateFields();
      if (!priv) throw new Error('The keyring holds no private key for this identity');
      state.identity = await joinCheckedIdentity(splitIdentity(identity).pub, priv);
    } else {
      await saveIdentity(identity);
    }
  } catch (err) {
    if (err && err.storedPrivateFields) {
      // The keyring held another identity all along: that one is the user's.
      try { await adoptStoredIdentity(err.storedPrivateFields); } catch (e) { noteKeyringTrouble(trouble.kind, e); return false; }
      clearKeyringTrouble();
      toast('Saved identity restored', 'The keyring already held your identity; it is in use again', 'info');
      callPart('loadProfile');
      callPart('loadWallet');
      return true;
    }
    noteKeyringTrouble(err && err.keyMismatch ? 'mismatch' : trouble.kind, err);
    return false;
  }
  clearKeyringTrouble();
  toast('Identity saved', 'Your key is now in the keyring', 'success');
  callPart('loadProfile');
  return true;
}

(function bindKeyringRetry() {
  if (typeof window.addEventListener !== 'function') return;
  window.addEventListener('focus', function () { if (_keyringTrouble) retryIdentityKeyring(); });
  // A call on the identity's entry ended after the page had given up on it: what the page
  // believes may be wrong now, so it looks again (a retry reads the entry first).
  window.addEventListener('keychain-late-outcome', function (event) {
    var detail = event && event.detail;
    if (detail && detail.account === KEYCHAIN_ENTRIES.identity && _keyringTrouble) retryIdentityKeyring();
  });
})();

// --- Loading, saving, removing -----------------------------------------------------------

// The saved identity, or null. In desktop mode the stored public record is joined with
// its private fields; a record that still carries them in storage (from an older version)
// is used as it is, and its private fields are moved into the credential store. When the
// public record is gone but the keyring still holds the private fields, the identity is
// rebuilt from them: a lost storage entry must never lead to a new key.
export async function loadIdentity() {
  var stored = store.get('identity');
  var hasRecord = isRecord(stored) && typeof stored.npub === 'string' && !!stored.npub;
  if (!IS_NATIVE) return hasRecord ? stored : null;

  if (!hasRecord) {
    var found;
    try {
      found = await readPrivateFields();
    } catch (err) {
      // Whether a key is stored is unknown. First start may make one in memory, but
      // saving it looks again and never replaces one the keyring turns out to hold.
      noteKeyringTrouble('unsaved', err);
      return null;
    }
    if (!found) return null;
    var rebuilt = await identityFromPrivateFields(found);
    if (!store.set('identity', splitIdentity(rebuilt).pub)) {
      console.warn('The rebuilt identity record could not be stored; the next start rebuilds it again.');
    }
    return rebuilt;
  }

  var parts = splitIdentity(stored);
  if (parts.hasPrivate) {
    try {
      await saveIdentity(stored);
    } catch (e) {
      // Left in storage rather than lost; the next start tries the move again.
      console.warn('Could not move the identity\'s private fields into the credential store:', e);
    }
    return stored;
  }

  try {
    var priv = await readPrivateFields();
    if (!priv) throw new Error('The keyring holds no private key for this identity');
    return await joinCheckedIdentity(parts.pub, priv);
  } catch (e) {
    if (e && e.keyMismatch) {
      noteKeyringTrouble('mismatch', e);
      return parts.pub;
    }
    // Without its private fields the identity is still this device's: it is shown by its
    // npub and never replaced by a new one because the store could not be read.
    noteKeyringTrouble('unread', e);
    return parts.pub;
  }
}

// Creates the private-fields entry. When the keyring turns out to hold one already, that
// one is read: the same key counts as saved, another key rejects with `storedPrivateFields`.
async function createPrivateFields(priv) {
  try {
    await keychainCreate(KEYCHAIN_ENTRIES.identity, JSON.stringify(priv));
  } catch (err) {
    if (!isEntryExistsError(err)) throw err;
    var stored = await readPrivateFields();
    if (stored && stored.nsec === priv.nsec) return;
    var kept = new Error('The keyring already holds another identity; it was kept and nothing was replaced');
    kept.storedPrivateFields = stored;
    throw kept;
  }
}

// Saves a record in both places. The credential store is written first, so storage never
// names an identity whose private fields were not kept. Before writing, the store is read:
// when it already holds a different key, nothing is written and the call rejects with an
// error carrying `storedPrivateFields`, unless `opts.replace` says the user chose to
// replace it. Rejects when the store or storage refuses.
export async function saveIdentity(record, opts) {
  if (!IS_NATIVE) {
    storePublicRecord(record);
    return;
  }
  var parts = splitIdentity(record);
  if (parts.hasPrivate) {
    try {
      var existing = await readPrivateFields();
      if (existing && existing.nsec !== parts.priv.nsec && !(opts && opts.replace)) {
        var kept = new Error('The keyring already holds another identity; it was kept and nothing was replaced');
        kept.storedPrivateFields = existing;
        throw kept;
      }
      if (!existing) {
        // Nothing was stored a moment ago: the entry is created, never replaced, so a key
        // that turns up meanwhile (another window, a keyring that was locked) is kept.
        await createPrivateFields(parts.priv);
      } else if (existing.nsec !== parts.priv.nsec || JSON.stringify(existing) !== JSON.stringify(parts.priv)) {
        // The same key with other fields, or a replacement the user chose.
        await keychainSet(KEYCHAIN_ENTRIES.identity, JSON.stringify(parts.priv));
      }
    } catch (e) {
      if (e && e.storedPrivateFields) throw e;
      var refused = new Error('The keyring did not accept the identity: ' + errorText(e));
      refused.keyringText = errorText(e);
      throw refused;
    }
  }
  storePublicRecord(parts.pub);
}

// Removes the saved identity from both places, the keyring first. Only a missing entry
// counts as removed; any other failure rejects and leaves storage as it was, so the page
// never claims a key is gone while the keyring still holds it.
export async function removeIdentity() {
  if (IS_NATIVE) {
    try {
      await keychainDelete(KEYCHAIN_ENTRIES.identity);
    } catch (err) {
      if (!isNoEntryError(err)) throw new Error('The keyring did not remove the key: ' + errorText(err));
    }
  }
  store.del('identity');
  clearKeyringTrouble();
}
