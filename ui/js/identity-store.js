// The device identity: making and importing it with fallbacks, and keeping its record.
//
// The key module (identity.js) runs after this script, so it is reached only through its
// "nostrid-ready" event. In desktop mode the record's private fields live in the
// credential store as one JSON entry, and storage holds only the public part.

var NOSTR_READY_TIMEOUT_MS = 5000;
var IDENTITY_PRIVATE_FIELDS = ['nsec', 'privkeyHex', 'mnemonic'];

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

async function createIdentity() {
  var nostr = await nostrReady();
  if (nostr) return nostr.generate();
  if (IS_NATIVE) return nativeInvoke('generate_nostr_keys', {});
  return apiFetch('/api/identity/generate', { method: 'POST' });
}

// Callers have already trimmed the text and checked its "nsec1" prefix.
async function identityFromNsec(nsec) {
  var nostr = await nostrReady();
  if (nostr) return nostr.fromNsec(nsec);
  if (IS_NATIVE) return nativeInvoke('derive_identity_from_nsec', { nsec: nsec });
  return apiFetch('/api/identity/from-nsec', { method: 'POST', body: JSON.stringify({ nsec: nsec }) });
}

function isRecord(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// Splits a record into its public part and its private fields, keeping field order.
function splitIdentity(record) {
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
function joinIdentity(pub, priv) {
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

async function readPrivateFields() {
  var text = await keychainGet(KEYCHAIN_ENTRIES.identity);
  var parsed = JSON.parse(text);
  if (!isRecord(parsed)) throw new Error('The stored private fields are not a record');
  return parsed;
}

// The saved identity, or null. In desktop mode the stored public record is joined with
// its private fields; a record that still carries them in storage (from an older version)
// is used as it is, and its private fields are moved into the credential store.
async function loadIdentity() {
  var stored = store.get('identity');
  if (!isRecord(stored) || typeof stored.npub !== 'string' || !stored.npub) return null;
  if (!IS_NATIVE) return stored;

  var parts = splitIdentity(stored);
  if (parts.hasPrivate) {
    try {
      await keychainSet(KEYCHAIN_ENTRIES.identity, JSON.stringify(parts.priv));
      store.set('identity', parts.pub);
    } catch (e) {
      // Left in storage rather than lost; the next start tries the move again.
      console.warn('Could not move the identity\'s private fields into the credential store:', e);
    }
    return stored;
  }

  try {
    return joinIdentity(parts.pub, await readPrivateFields());
  } catch (e) {
    // Without its private fields the identity is still this device's: it is shown by its
    // npub and never replaced by a new one because the store could not be read.
    console.warn('The identity\'s private fields could not be read:', e);
    return parts.pub;
  }
}

// Saves a record in both places. The credential store is written first, so storage never
// names an identity whose private fields were not kept. Rejects when the store refuses.
async function saveIdentity(record) {
  if (!IS_NATIVE) {
    store.set('identity', record);
    return;
  }
  var parts = splitIdentity(record);
  if (parts.hasPrivate) {
    try {
      await keychainSet(KEYCHAIN_ENTRIES.identity, JSON.stringify(parts.priv));
    } catch (e) {
      throw new Error('The keyring did not accept the identity: ' + String(e && e.message ? e.message : e));
    }
  }
  store.set('identity', parts.pub);
}

// Removes the saved identity from both places. A missing credential-store entry is fine:
// there is then nothing left to remove.
async function removeIdentity() {
  store.del('identity');
  if (!IS_NATIVE) return;
  try { await keychainDelete(KEYCHAIN_ENTRIES.identity); } catch (e) { /* nothing stored */ }
}
