// Connecting a Grid account to this device from the Profile: an e-mail address, a
// one-time code sent to it, and the code typed back. A setup in progress is kept under
// the pending keys (so it survives a restart); only a verified code stores the customer
// id and e-mail the ramp tab reads. All calls go to the backend through `apiFetch`.

import { store } from '../frame/store.js';
import { byId, errorText, setText } from '../frame/dom.js';
import { apiFetch } from '../frame/api.js';
import { callPart, pagePart, toast } from '../frame/shell.js';
import { state } from '../frame/state.js';

let GRID_PENDING_KEYS = ['gridPendingCustomerId', 'gridPendingEmail', 'gridPendingAuthMethodId'];
let GRID_STEPS = ['email', 'otp', 'done'];

function isGridConnected() {
  var id = store.get('gridCustomerId');
  var email = store.get('gridEmail');
  return typeof id === 'string' && id !== '' && typeof email === 'string' && email !== '';
}

export function showGridStep(step) {
  for (var i = 0; i < GRID_STEPS.length; i++) {
    var node = byId('grid-step-' + GRID_STEPS[i]);
    if (node) node.classList.toggle('active', GRID_STEPS[i] === step);
  }
}

export function gridConnectedMeta(customerId, email) {
  return 'Account: ' + email + ' · ID: ' + String(customerId).slice(0, 16) + '…';
}

export function loadGridAccountState() {
  if (!isGridConnected()) {
    showGridStep('email');
    return;
  }
  var customerId = store.get('gridCustomerId');
  var email = store.get('gridEmail');
  setText('grid-connected-meta', gridConnectedMeta(customerId, email));
  setText('grid-connected-label', 'Grid account connected · ' + email);
  var badge = byId('tier3-badge');
  if (badge) {
    badge.textContent = 'Connected';
    badge.classList.remove('chip-yellow');
    badge.classList.add('chip-green');
  }
  showGridStep('done');
}

function setGridButton(id, busy, idleLabel, busyLabel) {
  var button = byId(id);
  if (!button) return;
  button.disabled = busy;
  button.textContent = busy ? busyLabel : idleLabel;
}

// The authentication method id of a credentials answer: the first entry's id, or the
// answer's own id.
export function gridAuthMethodId(answer) {
  var record = answer && typeof answer === 'object' ? answer : {};
  var list = Array.isArray(record.credentials) ? record.credentials : [];
  if (list.length && list[0] && typeof list[0].id === 'string' && list[0].id) return list[0].id;
  return typeof record.id === 'string' && record.id ? record.id : null;
}

function jsonPost(path, body) {
  return apiFetch(path, { method: 'POST', body: JSON.stringify(body) });
}

export async function startGridSetup() {
  var input = byId('grid-email-input');
  var email = input && typeof input.value === 'string' ? input.value.trim() : '';
  if (!email || email.indexOf('@') < 0) {
    toast('Enter a valid email', '', 'warn');
    return;
  }
  setGridButton('grid-email-btn', true, 'Connect', 'Sending…');
  try {
    var customer = await jsonPost('/api/customers', { firstName: 'Quenvik', lastName: 'User', email: email, type: 'INDIVIDUAL' });
    var customerId = customer && customer.id;
    if (typeof customerId !== 'string' || !customerId) throw new Error('Could not create Grid account');
    store.set('gridPendingCustomerId', customerId);
    store.set('gridPendingEmail', email);
    var credentials = await apiFetch('/api/credentials?accountId=' + encodeURIComponent(customerId));
    var authMethodId = gridAuthMethodId(credentials);
    if (authMethodId) {
      await jsonPost('/api/challenge', { authMethodId: authMethodId });
      store.set('gridPendingAuthMethodId', authMethodId);
    }
    setText('grid-otp-email-label', email);
    showGridStep('otp');
    toast('Code sent', 'Check ' + email + ' for your 6-digit code', 'success');
  } catch (err) {
    toast('Error', errorText(err) || 'Could not create Grid account', 'error');
  } finally {
    setGridButton('grid-email-btn', false, 'Connect', 'Sending…');
  }
}

export async function verifyGridOtp() {
  var input = byId('grid-otp-input');
  var code = input && typeof input.value === 'string' ? input.value.trim() : '';
  if (code.length < 4) {
    toast('Enter the code from your email', '', 'warn');
    return;
  }
  setGridButton('grid-otp-btn', true, 'Verify', 'Verifying…');
  try {
    var customerId = store.get('gridPendingCustomerId');
    var email = store.get('gridPendingEmail');
    var authMethodId = store.get('gridPendingAuthMethodId');
    // Without all three pending values a verified code could not be stored whole.
    if (!authMethodId || typeof customerId !== 'string' || !customerId || typeof email !== 'string' || !email) {
      throw new Error('No pending auth session — restart');
    }
    var npub = state.identity && typeof state.identity.npub === 'string' ? state.identity.npub : '';
    await jsonPost('/api/verify', { authMethodId: authMethodId, otp: code, clientPublicKey: npub });
    store.set('gridCustomerId', customerId);
    store.set('gridEmail', email);
    for (var i = 0; i < GRID_PENDING_KEYS.length; i++) store.del(GRID_PENDING_KEYS[i]);
    if (input) input.value = '';
    // The profile load shows the done step; a page without the profile shows it directly.
    if (typeof pagePart('loadProfile') === 'function') callPart('loadProfile'); else loadGridAccountState();
    callPart('loadRamp');
    toast('Grid connected', 'Fiat ramp features are now active', 'success');
  } catch (err) {
    toast('Verification failed', errorText(err), 'error');
  } finally {
    setGridButton('grid-otp-btn', false, 'Verify', 'Verifying…');
  }
}

export function resetGridSetup() {
  for (var i = 0; i < GRID_PENDING_KEYS.length; i++) store.del(GRID_PENDING_KEYS[i]);
  showGridStep('email');
}
