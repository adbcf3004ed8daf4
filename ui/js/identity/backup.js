// The encrypted backup and its restore, and single keys as ncryptsec.
//
// In desktop mode the backup is put together and encrypted by the program from the
// credential store and the node's folder, and a restore is opened and stored there too: the
// page only asks for the passphrase and shows the npub, so no seed or private key passes
// through it. Browser mode has no credential store and keeps its plain backup download.

import { IS_NATIVE, nativeInvoke } from '../frame/bridge.js';
import { byId, el, errorText, fillElement, setResultLine, setText, writeClipboard } from '../frame/dom.js';
import { closeSheet, openSheet, sheetBody, callPart, toast } from '../frame/shell.js';
import { renderQr } from '../frame/qr.js';
import { state } from '../frame/state.js';
import { store } from '../frame/store.js';
import { identityFromNsec, loadIdentity } from './identity-store.js';

let PASSPHRASE_SHEET_ID = 'passphrase-sheet-overlay';
let RESTORE_SHEET_ID = 'restore-sheet-overlay';
let EMPTY_PASSPHRASE_WARNING = 'Without a passphrase the backup is plain text: anyone who opens the file, or the cloud folder it is kept in, gets your nsec and your seed words.';
let EMPTY_PASSPHRASE_CONFIRM = 'I understand: save this backup without a passphrase';
let PASSPHRASES_DIFFER = 'The two passphrases are not the same';
let NO_PASSPHRASE_SHEET = 'This window cannot ask for a passphrase: use the main window.';
let NEEDS_DESKTOP = 'Encrypted keys and restoring a backup need the Quenvik desktop program.';
let NODE_OUTCOMES = {
  restored: 'Node seed restored; the node was started again with it.',
  unchanged: 'The node already had this seed.',
  absent: 'The backup holds no node seed.',
};
let ARK_OUTCOMES = {
  restored: 'Ark wallet seed restored.',
  unchanged: 'The Ark wallet already had this seed.',
  absent: 'The backup holds no Ark wallet seed.',
};

// --- The passphrase dialog --------------------------------------------------------------

// A rough guess of how hard a passphrase is to guess, for the hint under the field.
export function passphraseStrength(text) {
  if (!text) return { level: 'none', text: '' };
  var pool = 0;
  if (/[a-z]/.test(text)) pool += 26;
  if (/[A-Z]/.test(text)) pool += 26;
  if (/[0-9]/.test(text)) pool += 10;
  if (/[^a-zA-Z0-9]/.test(text)) pool += 33;
  var bits = Array.from(text).length * Math.log2(Math.max(pool, 2));
  if (bits < 45) return { level: 'weak', text: 'Weak: easy to guess for anyone who gets the file. Use four or more words, or 14 characters or more.' };
  if (bits < 70) return { level: 'fair', text: 'Fair: a longer passphrase is safer for a backup kept in a cloud folder.' };
  return { level: 'strong', text: 'Strong.' };
}

var _pendingPassphrase = null;

function finishPassphrase(value) {
  var pending = _pendingPassphrase;
  _pendingPassphrase = null;
  ['passphrase-input', 'passphrase-repeat-input'].forEach(function (id) {
    var input = byId(id);
    if (input) input.value = '';
  });
  closeSheet(PASSPHRASE_SHEET_ID);
  if (pending) pending.resolve(value);
}

function syncPassphraseForm() {
  var pending = _pendingPassphrase;
  if (!pending) return;
  var first = byId('passphrase-input');
  var repeat = byId('passphrase-repeat-input');
  var value = first ? first.value : '';
  var strength = pending.confirm ? passphraseStrength(value) : { level: 'none', text: '' };
  var hint = byId('passphrase-strength');
  if (hint) {
    hint.textContent = strength.text;
    hint.setAttribute('data-level', strength.level);
  }
  var empty = value === '' && (!repeat || repeat.value === '');
  var warning = byId('passphrase-empty-warning');
  if (warning) warning.style.display = pending.allowEmpty && empty ? '' : 'none';
  var check = byId('passphrase-empty-check');
  var ok = byId('passphrase-ok-btn');
  var differs = pending.confirm && repeat && repeat.value !== value;
  setResultLine('passphrase-result', differs && repeat.value ? PASSPHRASES_DIFFER : '', differs ? 'bad' : '');
  if (ok) ok.disabled = differs || (empty && !(pending.allowEmpty && check && check.checked));
}

function ensurePassphraseForm() {
  if (byId('passphrase-input')) return;
  var body = sheetBody(PASSPHRASE_SHEET_ID);
  if (!body) return;
  fillElement(body, [
    el('p', { id: 'passphrase-lead', class: 'card-note' }),
    el('label', { class: 'field-label', for: 'passphrase-input' }, 'Passphrase'),
    el('input', { id: 'passphrase-input', class: 'input', type: 'password', autocomplete: 'new-password', spellcheck: 'false', oninput: syncPassphraseForm }),
    el('div', { id: 'passphrase-repeat-row' },
      el('label', { class: 'field-label', for: 'passphrase-repeat-input' }, 'The same passphrase again'),
      el('input', { id: 'passphrase-repeat-input', class: 'input', type: 'password', autocomplete: 'new-password', spellcheck: 'false', oninput: syncPassphraseForm }),
      el('div', { id: 'passphrase-strength', class: 'card-note', 'aria-live': 'polite' })),
    el('div', { id: 'passphrase-empty-warning', style: 'display:none' },
      el('div', { class: 'status-strip warn', role: 'alert' }, EMPTY_PASSPHRASE_WARNING),
      el('label', { class: 'gate-check' },
        el('input', { id: 'passphrase-empty-check', type: 'checkbox', onchange: syncPassphraseForm }),
        el('span', null, EMPTY_PASSPHRASE_CONFIRM))),
    el('div', { id: 'passphrase-result', class: 'result-line', role: 'status' }),
    el('button', { id: 'passphrase-ok-btn', type: 'button', class: 'btn btn-primary btn-block', onclick: function () {
      var input = byId('passphrase-input');
      finishPassphrase(input ? input.value : '');
    } }, 'Continue'),
    el('button', { type: 'button', class: 'btn btn-block', onclick: function () { finishPassphrase(null); } }, 'Cancel'),
  ]);
}

// Asks for a passphrase. `opts`: {title, lead, confirm (ask twice, with the strength hint),
// allowEmpty (an empty one only after the warning is ticked)}. Resolves with the text, or
// null when the user cancels.
export function askPassphrase(opts) {
  var options = opts || {};
  if (_pendingPassphrase) finishPassphrase(null);
  ensurePassphraseForm();
  // Pop-outs and embedded pages have no such sheet.
  if (!byId('passphrase-input')) return Promise.reject(new Error(NO_PASSPHRASE_SHEET));
  var overlay = byId(PASSPHRASE_SHEET_ID);
  var title = overlay ? overlay.querySelector('.sheet-title') : null;
  if (title) title.textContent = options.title || 'Passphrase';
  setText('passphrase-lead', options.lead || '');
  var repeatRow = byId('passphrase-repeat-row');
  if (repeatRow) repeatRow.style.display = options.confirm ? '' : 'none';
  var check = byId('passphrase-empty-check');
  if (check) check.checked = false;
  return new Promise(function (resolve) {
    _pendingPassphrase = { resolve: resolve, confirm: !!options.confirm, allowEmpty: !!options.allowEmpty };
    syncPassphraseForm();
    openSheet(PASSPHRASE_SHEET_ID);
    var input = byId('passphrase-input');
    if (input && typeof input.focus === 'function') input.focus();
  });
}

// --- Making a backup ------------------------------------------------------------------------

// The desktop backup: asks for the passphrase, then the program writes the file. Resolves
// with the saved path, or '' when the user cancelled.
export async function makeDesktopBackup() {
  if (!IS_NATIVE) throw new Error(NEEDS_DESKTOP);
  var passphrase = await askPassphrase({
    title: 'Make Backup',
    lead: 'The backup holds your identity, the Ark wallet seed and the node\'s seed, encrypted with this passphrase. Without it the file cannot be opened: keep it apart from the file.',
    confirm: true,
    allowEmpty: true,
  });
  if (passphrase === null) return '';
  var made = await nativeInvoke('make_backup', { passphrase: passphrase, logN: null });
  var path = made && typeof made.path === 'string' ? made.path : '';
  toast('Backup saved', path || 'Saved in your Downloads folder', 'success');
  return path;
}

// --- Restoring ------------------------------------------------------------------------------

var _restoreChecked = null;

function restoreText() {
  var area = byId('restore-text-input');
  return area ? String(area.value || '') : '';
}

function resetRestoreForm() {
  _restoreChecked = null;
  ['restore-text-input', 'restore-passphrase-input', 'restore-file-input'].forEach(function (id) {
    var input = byId(id);
    if (input) input.value = '';
  });
  var confirmBlock = byId('restore-confirm');
  if (confirmBlock) confirmBlock.style.display = 'none';
  setText('restore-npub', '');
  setText('restore-contents', '');
  setResultLine('restore-result', '');
}

function ensureRestoreForm() {
  if (byId('restore-text-input')) return;
  var body = sheetBody(RESTORE_SHEET_ID);
  if (!body) return;
  fillElement(body, [
    el('p', { class: 'card-note' }, 'Choose a backup file, or paste an ncryptsec, an nsec or your identity\'s seed words.'),
    el('input', { id: 'restore-file-input', class: 'input', type: 'file', accept: '.txt,text/plain', onchange: restoreFileChosen }),
    el('textarea', { id: 'restore-text-input', class: 'input mono', rows: '4', spellcheck: 'false', autocomplete: 'off', placeholder: 'ncryptsec1… · nsec1… · seed words' }),
    el('label', { class: 'field-label', for: 'restore-passphrase-input' }, 'Passphrase'),
    el('input', { id: 'restore-passphrase-input', class: 'input', type: 'password', autocomplete: 'off', spellcheck: 'false' }),
    el('button', { id: 'restore-check-btn', type: 'button', class: 'btn btn-primary btn-block', onclick: function () { checkRestore(); } }, 'Open backup'),
    el('div', { id: 'restore-confirm', style: 'display:none' },
      el('div', { class: 'field-label' }, 'This backup restores the identity'),
      el('div', { id: 'restore-npub', class: 'key-line key-line-accent mono' }),
      el('div', { id: 'restore-contents', class: 'card-note' }),
      el('button', { id: 'restore-confirm-btn', type: 'button', class: 'btn btn-danger btn-block', onclick: function () { confirmRestore(); } }, 'Restore this identity')),
    el('div', { id: 'restore-result', class: 'result-line', role: 'status' }),
    el('button', { type: 'button', class: 'btn btn-block', onclick: closeRestoreSheet }, 'Close'),
  ]);
}

export function openRestoreSheet() {
  if (!IS_NATIVE) {
    toast('Restore from backup', NEEDS_DESKTOP, 'warn');
    return;
  }
  ensureRestoreForm();
  resetRestoreForm();
  openSheet(RESTORE_SHEET_ID);
}

function closeRestoreSheet() {
  resetRestoreForm();
  closeSheet(RESTORE_SHEET_ID);
}

// A chosen file is read into the text field, where it can be looked at before opening.
export function restoreFileChosen() {
  var input = byId('restore-file-input');
  var file = input && input.files && input.files[0];
  if (!file) return;
  var reader = new FileReader();
  reader.onload = function () {
    var area = byId('restore-text-input');
    if (area) area.value = String(reader.result || '');
  };
  reader.onerror = function () { setResultLine('restore-result', 'The file could not be read', 'bad'); };
  reader.readAsText(file);
}

function contentsLine(seen) {
  var parts = ['the identity' + (seen.identitySeed ? ' with its seed words' : '')];
  if (seen.arkSeed) parts.push('the Ark wallet seed');
  if (seen.nodeSeed) parts.push('the node\'s seed');
  return 'It holds ' + parts.join(', ') + '. What this computer holds now is archived first.';
}

// Opens what was given with the passphrase and shows the npub it restores; nothing is
// stored yet.
export async function checkRestore() {
  var text = restoreText();
  var passphraseInput = byId('restore-passphrase-input');
  var passphrase = passphraseInput ? String(passphraseInput.value || '') : '';
  _restoreChecked = null;
  var confirmBlock = byId('restore-confirm');
  if (confirmBlock) confirmBlock.style.display = 'none';
  setResultLine('restore-result', 'Opening…');
  try {
    var seen = await nativeInvoke('inspect_backup', { text: text, passphrase: passphrase });
    _restoreChecked = { text: text, passphrase: passphrase, npub: seen.npub };
    setText('restore-npub', seen.npub);
    setText('restore-contents', contentsLine(seen));
    if (confirmBlock) confirmBlock.style.display = '';
    setResultLine('restore-result', '');
  } catch (err) {
    setResultLine('restore-result', errorText(err), 'bad');
  }
}

// The page takes the restored identity from the keyring as at a start, and the Ark wallet
// reopens with the restored seed.
async function adoptRestored() {
  store.del('identity');
  state.identity = await loadIdentity();
  window.dispatchEvent(new Event('bark-seed-removed'));
  callPart('loadProfile');
  callPart('loadWallet');
}

export async function confirmRestore() {
  var checked = _restoreChecked;
  if (!checked) return;
  var button = byId('restore-confirm-btn');
  if (button) button.disabled = true;
  setResultLine('restore-result', 'Restoring…');
  var outcome;
  try {
    outcome = await nativeInvoke('restore_backup', checked);
  } catch (err) {
    setResultLine('restore-result', errorText(err), 'bad');
    if (button) button.disabled = false;
    return;
  }
  if (button) button.disabled = false;
  try {
    await adoptRestored();
  } catch (err) {
    console.warn('The restored identity could not be loaded at once:', err);
  }
  var lines = ['Identity ' + (outcome.identity === 'unchanged' ? 'already in use' : 'restored') + ': ' + outcome.npub + '.'];
  lines.push(outcome.arkSeed === 'failed' ? outcome.arkText : ARK_OUTCOMES[outcome.arkSeed] || '');
  lines.push(outcome.nodeSeed === 'failed' || outcome.nodeSeed === 'kept' ? outcome.nodeText : NODE_OUTCOMES[outcome.nodeSeed] || '');
  var trouble = outcome.arkSeed === 'failed' || outcome.nodeSeed === 'failed' || outcome.nodeSeed === 'kept';
  setResultLine('restore-result', lines.filter(Boolean).join(' '), trouble ? 'bad' : 'good');
  _restoreChecked = null;
  var confirmBlock = byId('restore-confirm');
  if (confirmBlock) confirmBlock.style.display = 'none';
  toast(trouble ? 'Restored in part' : 'Backup restored', outcome.npub, trouble ? 'warn' : 'success');
}

// --- Single keys as ncryptsec ---------------------------------------------------------------

// The key a field was given: an nsec as it is, or the nsec an ncryptsec opens to with the
// passphrase asked for here. Resolves with null when the user cancels.
export async function nsecFromKeyText(text) {
  if (String(text).indexOf('ncryptsec1') !== 0) return text;
  if (!IS_NATIVE) throw new Error(NEEDS_DESKTOP);
  var passphrase = await askPassphrase({ title: 'Encrypted key', lead: 'Enter the passphrase this ncryptsec was made with.' });
  if (passphrase === null) return null;
  var record = await nativeInvoke('identity_from_ncryptsec', { ncryptsec: text, passphrase: passphrase });
  return record.nsec;
}

// The identity a key field holds (an nsec, or an ncryptsec opened with its passphrase).
// Resolves with null when the text is no key, which a toast says, or when the user cancels.
export async function identityFromKeyText(text) {
  if (text.indexOf('nsec1') !== 0 && text.indexOf('ncryptsec1') !== 0) {
    toast('Invalid nsec', 'Must start with nsec1', 'warn');
    return null;
  }
  var nsec = await nsecFromKeyText(text);
  return nsec === null ? null : await identityFromNsec(nsec);
}

export async function exportNcryptsec() {
  if (!IS_NATIVE) {
    toast('Export encrypted key', NEEDS_DESKTOP, 'warn');
    return;
  }
  var passphrase = await askPassphrase({
    title: 'Export encrypted key',
    lead: 'Your nsec is encrypted with this passphrase (NIP-49). Any Nostr program that reads ncryptsec can open it with the passphrase.',
    confirm: true,
  });
  if (!passphrase) return;
  try {
    var ncryptsec = await nativeInvoke('export_ncryptsec', { passphrase: passphrase, logN: null });
    var box = byId('profile-ncryptsec');
    if (box) box.style.display = '';
    setText('profile-ncryptsec-text', ncryptsec);
    renderQr(byId('profile-ncryptsec-qr'), ncryptsec);
  } catch (err) {
    toast('Export failed', errorText(err), 'error');
  }
}

export function copyNcryptsec() {
  var node = byId('profile-ncryptsec-text');
  var text = node ? node.textContent : '';
  if (!text) return;
  writeClipboard(text).then(function () { toast('ncryptsec copied', 'It opens only with its passphrase', 'success'); },
    function (err) { toast('Copy failed', errorText(err), 'error'); });
}
