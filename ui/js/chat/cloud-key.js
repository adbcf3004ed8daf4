// The user's cloud key in the AI tab and the Profile, and the chip that says whether chat
// goes to the cloud service with it.

import { byId, errorText, setText } from '../frame/dom.js';
import { state } from '../frame/state.js';
import { toast } from '../frame/shell.js';
import {
  CEREBRAS_KEY_MISSING_TEXT, CEREBRAS_KEY_PREFIX, KEY_MASK, isRealKey, loadSavedCerebrasKey,
  saveCerebrasKeyValue,
} from '../identity/keys.js';
import { platformText } from '../frame/platform.js';

// --- The cloud key ----------------------------------------------------------------------

let CEREBRAS_KEY_INPUTS = ['cerebras-key-input', 'profile-cerebras-key'];
// The key's one status, shown under the AI tab's key strip and in the Profile's key card.
let CEREBRAS_KEY_STATUSES = ['cerebras-key-status', 'profile-cerebras-key-status'];

// Shows the saved state of the cloud key: masked inputs and the status line.
export function showCerebrasKeyState() {
  var saved = !!state.cerebrasKey;
  for (var i = 0; i < CEREBRAS_KEY_INPUTS.length; i++) {
    var input = byId(CEREBRAS_KEY_INPUTS[i]);
    if (input) input.value = saved ? KEY_MASK : '';
  }
  for (var j = 0; j < CEREBRAS_KEY_STATUSES.length; j++) {
    setText(CEREBRAS_KEY_STATUSES[j], saved ? platformText('keySaved') : CEREBRAS_KEY_MISSING_TEXT);
    var status = byId(CEREBRAS_KEY_STATUSES[j]);
    if (status) status.classList.toggle('key-status-saved', saved);
  }
}

export async function restoreCerebrasKey() {
  try {
    state.cerebrasKey = (await loadSavedCerebrasKey()) || '';
  } catch (e) {
    // An unreadable store leaves the key known to this page as it was.
  }
  showCerebrasKeyState();
  _updateCerebrasStatusChip();
}

// The first of the two inputs that holds a real key, trimmed; or the empty text.
function enteredCerebrasKey() {
  for (var i = 0; i < CEREBRAS_KEY_INPUTS.length; i++) {
    var input = byId(CEREBRAS_KEY_INPUTS[i]);
    var value = input ? String(input.value || '').trim() : '';
    if (isRealKey(value)) return value;
  }
  return '';
}

export async function saveCerebrasKey() {
  var key = enteredCerebrasKey();
  if (!key) {
    toast('No key entered', 'Paste a key that begins with ' + CEREBRAS_KEY_PREFIX, 'warn');
    return;
  }
  state.cerebrasKey = key;
  try {
    await saveCerebrasKeyValue(key);
  } catch (e) {
    toast('Could not save key', errorText(e), 'error');
    return;
  }
  await restoreCerebrasKey();
  toast('Company Cerebras key saved', 'Pooled inference will use this key on this device', 'success');
}

let CHIP_CONNECTED = { background: 'rgba(49,196,141,.12)', border: '1px solid rgba(49,196,141,.3)', color: '#31c48d' };

export function _updateCerebrasStatusChip() {
  var chip = byId('cerebras-status-chip');
  var dot = byId('cerebras-status-chip-dot');
  var label = byId('cerebras-status-chip-label');
  var ownKey = !!state.cerebrasKey;
  var connected = ownKey || state.cerebrasEnabled === true;
  if (chip) {
    chip.style.background = connected ? CHIP_CONNECTED.background : '';
    chip.style.border = connected ? CHIP_CONNECTED.border : '';
    chip.style.color = connected ? CHIP_CONNECTED.color : '';
  }
  if (dot) {
    dot.style.background = connected ? '#31c48d' : 'var(--muted)';
    dot.style.animation = connected ? 'pulse 2s ease infinite' : 'none';
  }
  if (label) {
    label.textContent = !connected ? 'Not connected' : (ownKey ? 'Your key · Connected' : 'Operator key · Connected');
  }
}
