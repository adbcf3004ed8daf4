// Keys this device has set aside: the Nostr identity and the Ark wallet seed that an
// identity switch replaced. Each is written once under a time-stamped name of its own and
// never removed, and the Profile lists them, so funds left with an old key stay reachable.
//
// Desktop mode keeps them in the credential store beside the live keys; browser mode keeps
// them in page storage, where the identity itself lives too.

import { KEYCHAIN_SERVICE, isNoEntryError, keychainCreate, keychainGet } from './keys.js';
import { IS_NATIVE, nativeInvoke } from '../frame/bridge.js';
import { STORE_PREFIX, store } from '../frame/store.js';
import { joinIdentity, readPrivateFields, splitIdentity } from './identity-store.js';
import { byId, el, errorText, fillElement, setResultLine, writeClipboard } from '../frame/dom.js';
import { toast } from '../frame/shell.js';

let IDENTITY_ARCHIVE_PREFIX = 'nostrIdentityArchive_';
let SEED_ARCHIVE_PREFIX = 'barkMnemonicArchive_';
let ARCHIVE_KINDS = [
  { prefix: IDENTITY_ARCHIVE_PREFIX, label: 'Nostr identity (nsec)' },
  { prefix: SEED_ARCHIVE_PREFIX, label: 'Bark wallet seed' },
];
let ARCHIVE_REVEAL_MS = 10000;
let ARCHIVE_MASK = '•••••••• · reveal for 10s';
let ARCHIVE_REVEAL_QUESTION = 'Show this archived key on screen? Anyone who sees it can take the identity or the funds it controls.';
let ARCHIVE_COPY_QUESTION = 'Copy this archived key to the clipboard? Any program you paste it into can take the identity or the funds it controls.';
let ARCHIVE_NO_LISTING = 'Archived keys cannot be listed: this version of Quenvik cannot search the keyring yet. They are still kept in the keyring under the service "' +
  KEYCHAIN_SERVICE + '".';

// Bumped on every listing, so a slow answer for an earlier one does not paint over a newer.
let _archiveListGeneration = 0;

// --- Writing ------------------------------------------------------------------------------

function archiveNameTaken(name) {
  if (!IS_NATIVE) return Promise.resolve(localStorage.getItem(STORE_PREFIX + name) !== null);
  return keychainGet(name).then(function () { return true; }, function (err) {
    if (isNoEntryError(err)) return false;
    throw err;
  });
}

// Writes `text` under the first free name `prefix` + milliseconds (moving on by one while a
// name is taken) and reads it back before resolving with the name, so the caller may remove
// the original only once the copy is known to be kept.
export async function writeArchiveEntry(prefix, text) {
  var stamp = Date.now();
  while (await archiveNameTaken(prefix + stamp)) stamp += 1;
  var name = prefix + stamp;
  if (IS_NATIVE) {
    // Created, never stored over: a name that another program took meanwhile fails here.
    await keychainCreate(name, text);
    if ((await keychainGet(name)) !== text) throw new Error('the keyring did not keep the archive');
  } else if (!store.set(name, text) || store.get(name) !== text) {
    throw new Error("this page's storage did not keep the archive");
  }
  return name;
}

// The private fields of the identity being replaced, as the store that holds them has them:
// in desktop mode the keyring's entry wins over the page's copy, because the keyring entry
// is what the switch overwrites. Null when no private key is kept anywhere.
async function identityToArchive(previous) {
  var record = previous && typeof previous === 'object' ? previous : {};
  var priv = null;
  if (IS_NATIVE) {
    try {
      priv = await readPrivateFields();
    } catch (err) {
      throw new Error('The current private key could not be read from the keyring, so it could not be archived: ' + errorText(err));
    }
  }
  if (!priv && typeof record.nsec === 'string' && record.nsec) priv = splitIdentity(record).priv;
  if (!priv) return null;
  // The public fields are written beside the key only when the page knows they belong
  // together, that is when its own record carries the same nsec.
  return joinIdentity(record.nsec === priv.nsec ? splitIdentity(record).pub : {}, priv);
}

// Archives the identity an identity switch is about to replace. Resolves with the archive's
// name, or null when there was no private key to keep; rejects, before anything is removed,
// when the archive could not be made.
export async function archiveCurrentIdentity(previous) {
  var record = await identityToArchive(previous);
  if (!record) return null;
  try {
    return await writeArchiveEntry(IDENTITY_ARCHIVE_PREFIX, JSON.stringify(record));
  } catch (err) {
    throw new Error('The old identity could not be archived: ' + errorText(err));
  }
}

// --- Listing ------------------------------------------------------------------------------

function archiveKind(name) {
  for (var i = 0; i < ARCHIVE_KINDS.length; i++) {
    var prefix = ARCHIVE_KINDS[i].prefix;
    if (name.indexOf(prefix) === 0 && /^\d+$/.test(name.slice(prefix.length))) {
      return { label: ARCHIVE_KINDS[i].label, stamp: Number(name.slice(prefix.length)), identity: prefix === IDENTITY_ARCHIVE_PREFIX };
    }
  }
  return null;
}

function storedArchiveNames(prefix) {
  var names = [];
  for (var i = 0; i < localStorage.length; i++) {
    var key = localStorage.key(i);
    if (key && key.indexOf(STORE_PREFIX + prefix) === 0) names.push(key.slice(STORE_PREFIX.length));
  }
  return names;
}

// Resolves with {names, notice}: every archive's name, newest first, and a text to show
// when the keyring could not be searched (the names found are then from page storage only).
async function listArchiveNames() {
  var names = [];
  var notice = '';
  for (var i = 0; i < ARCHIVE_KINDS.length; i++) {
    var prefix = ARCHIVE_KINDS[i].prefix;
    // Page storage is read in both modes: an older desktop version may have left one there.
    names = names.concat(storedArchiveNames(prefix));
    if (!IS_NATIVE || notice) continue;
    try {
      var listed = await nativeInvoke('keychain_list', { service: KEYCHAIN_SERVICE, prefix: prefix });
      if (Array.isArray(listed)) names = names.concat(listed.filter(function (n) { return typeof n === 'string'; }));
    } catch (err) {
      notice = /^Unknown command/i.test(errorText(err)) ? ARCHIVE_NO_LISTING
        : 'Archived keys could not be listed from the keyring: ' + errorText(err);
    }
  }
  var seen = {};
  names = names.filter(function (n) {
    if (seen[n] || !archiveKind(n)) return false;
    seen[n] = true;
    return true;
  });
  names.sort(function (a, b) { return archiveKind(b).stamp - archiveKind(a).stamp; });
  return { names: names, notice: notice };
}

function archiveDate(stamp) {
  var date = new Date(stamp);
  if (isNaN(date.getTime())) return '';
  return 'Archived ' + date.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function archiveRow(name) {
  var kind = archiveKind(name);
  var safeId = 'archive-' + name;
  return el('div', { class: 'archive-row', 'data-archive': name },
    el('div', { class: 'archive-row-head' },
      el('div', null,
        el('div', { class: 'archive-row-title' }, kind.label),
        el('div', { class: 'archive-row-date' }, archiveDate(kind.stamp))),
      el('div', { class: 'archive-row-actions' },
        el('button', { type: 'button', class: 'btn btn-sm', onclick: function () { revealArchive(name); } }, 'Reveal'),
        el('button', { type: 'button', class: 'btn btn-sm', onclick: function () { copyArchive(name); } }, 'Copy'))),
    el('div', { id: safeId + '-value', class: 'key-line mono archive-row-value', style: { color: 'var(--muted)' } }, ARCHIVE_MASK));
}

// Fills the Profile's card of archived keys. The card shows only when there is something
// to list or something to say.
export async function loadArchivesCard() {
  var card = byId('profile-archives-card');
  if (!card) return;
  var generation = ++_archiveListGeneration;
  var listing = await listArchiveNames();
  if (generation !== _archiveListGeneration) return;
  fillElement(byId('profile-archives-list'), listing.names.map(archiveRow));
  setResultLine('profile-archives-status', listing.notice, listing.notice ? 'bad' : '');
  card.style.display = listing.names.length || listing.notice ? '' : 'none';
}

// --- Reveal and copy ----------------------------------------------------------------------

// The secret of one archive as the user would type it back: the nsec of an identity (with
// its npub when known, for the caller to show beside it) or the seed phrase.
async function readArchive(name) {
  var kind = archiveKind(name);
  if (!kind) throw new Error('Not an archived key: ' + name);
  var text;
  if (IS_NATIVE && localStorage.getItem(STORE_PREFIX + name) === null) {
    text = await keychainGet(name);
  } else {
    text = store.get(name);
  }
  if (typeof text !== 'string' || !text) throw new Error('The archive ' + name + ' is empty');
  if (!kind.identity) return { secret: text, npub: '' };
  var record;
  try { record = JSON.parse(text); } catch (e) { record = null; }
  if (!record || typeof record.nsec !== 'string' || !record.nsec) throw new Error('The archive ' + name + ' holds no readable key');
  return { secret: record.nsec, npub: typeof record.npub === 'string' ? record.npub : '' };
}

function maskArchive(name) {
  var node = byId('archive-' + name + '-value');
  if (!node) return;
  node.textContent = ARCHIVE_MASK;
  node.style.color = 'var(--muted)';
}

// Asks `question` first; answers the archive once the user agreed and it could be read,
// else null (a read that fails is reported).
async function confirmAndReadArchive(question, name) {
  if (!window.confirm(question)) return null;
  try {
    return await readArchive(name);
  } catch (err) {
    toast('Could not read the archive', errorText(err), 'error');
    return null;
  }
}

// Every reveal starts its own timer and none is cancelled, so an archive never stays shown
// longer than 10 s after it was revealed.
export async function revealArchive(name) {
  var found = await confirmAndReadArchive(ARCHIVE_REVEAL_QUESTION, name);
  if (!found) return;
  var node = byId('archive-' + name + '-value');
  if (!node) return;
  node.textContent = found.npub ? found.secret + '  (' + found.npub + ')' : found.secret;
  node.style.color = 'var(--bad)';
  setTimeout(function () { maskArchive(name); }, ARCHIVE_REVEAL_MS);
}

// The clipboard is asked for before the key is read: the desktop program allows the write
// only while the click is handled, and the read from the keyring comes after it.
export async function copyArchive(name) {
  if (!window.confirm(ARCHIVE_COPY_QUESTION)) return;
  var failure = null;
  var secret = readArchive(name).then(function (found) { return found.secret; }, function (err) {
    failure = err;
    throw err;
  });
  var copied = await writeClipboard(secret);
  if (failure) toast('Could not read the archive', errorText(failure), 'error');
  else if (copied) toast('Copied', 'Archived key copied', 'success');
  else toast('Not copied', 'This page may not write to the clipboard', 'warn');
}
