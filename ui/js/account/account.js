// The signed-in account's background work. Account linking and feedback build on this
// script; for now it holds the heartbeat that tells the backend a device is in use.

import { APP_VERSION, currentApiBase, state } from '../frame/state.js';
import { api, apiFetch, backendErrorMessage, clerkSessionToken, readJsonBody } from '../frame/api.js';
import { callPart, closeSheet, openSheet, sheetBody, toast } from '../frame/shell.js';
import { byId, el, errorText, fillElement, setResultLine } from '../frame/dom.js';

// Background work: callers don't wait for it, its failures are ignored, and nothing is
// sent without an identity.
export function heartbeatAccount(event, extra) {
  var identity = state.identity;
  if (!identity || !identity.npub) return Promise.resolve();
  var body = { npub: identity.npub, event: event || 'ping', extra: extra || {}, ts: Date.now() };
  return api('/account/heartbeat', { method: 'POST', body: body }).then(function () {}, function () {});
}

// --- Sign-in state ----------------------------------------------------------------------

// The sign-in SDK's state as this page last saw it. `user` is the SDK's user object or
// null; `loaded` turns true once the SDK has finished loading.
export let clerk = { user: null, loaded: false };

let CLERK_SIGN_IN_APPEARANCE = { variables: { colorPrimary: '#FFE600', colorBackground: '#14141a' } };

export function clerkUser() {
  if (clerk.user) return clerk.user;
  try { return (window.Clerk && window.Clerk.user) || null; } catch (e) { return null; }
}

function clerkMetadata() {
  var user = clerkUser();
  var meta = user && user.publicMetadata;
  return meta && typeof meta === 'object' ? meta : {};
}

export function accountNpub() {
  var npub = clerkMetadata().npub;
  return typeof npub === 'string' && npub ? npub : '';
}

function deviceNpub() {
  return state.identity && typeof state.identity.npub === 'string' ? state.identity.npub : '';
}

// The administrator role: a signed-in account whose public metadata carries `admin` as
// the boolean true. Anything else (the text "true", 1, no account) gives no role.
export function isAdmin() {
  try {
    return !!clerkUser() && clerkMetadata().admin === true;
  } catch (e) {
    return false;
  }
}

function applyAdminUI() {
  var admin = isAdmin();
  var nodes = document.querySelectorAll('.admin-only');
  for (var i = 0; i < nodes.length; i++) nodes[i].style.display = admin ? '' : 'none';
}

export async function initClerk() {
  var sdk = window.Clerk;
  if (!sdk) return;
  try {
    if (typeof sdk.load === 'function') await sdk.load();
  } catch (err) {
    console.warn('The sign-in SDK did not load:', err);
    return;
  }
  clerk.loaded = true;
  clerk.user = sdk.user || null;
  if (typeof sdk.addListener === 'function') {
    sdk.addListener(function (change) {
      clerk.user = (change && change.user) || null;
      afterClerkChange();
    });
  }
  afterClerkChange();
}

function afterClerkChange() {
  renderClerkState();
  onClerkAuthChange();
  applyAdminUI();
}

function clerkSignIn() {
  var sdk = window.Clerk;
  if (!clerk.loaded || !sdk || typeof sdk.openSignIn !== 'function') {
    toast('Auth not configured', 'Add CLERK_PUBLISHABLE_KEY to env', 'warn');
    return;
  }
  sdk.openSignIn({ appearance: CLERK_SIGN_IN_APPEARANCE });
}

async function clerkSignOut() {
  var sdk = window.Clerk;
  if (!clerk.loaded || !sdk || typeof sdk.signOut !== 'function') return;
  try {
    await sdk.signOut();
  } catch (err) {
    toast('Sign out failed', errorText(err), 'error');
    return;
  }
  clerk.user = null;
  state.clerkNpubConflict = null;
  renderClerkState();
  applyAdminUI();
}

function onClerkAuthChange() {
  if (!clerkUser()) return;
  if (!deviceNpub()) {
    var linked = accountNpub();
    if (linked) {
      callPart('gateStep', 'import');
      toast('Account found', 'Linked to ' + linked.slice(0, 14) + '… — paste its nsec to restore', 'info');
    }
    return;
  }
  return syncClerkNpubLink();
}

// Links the device's npub to an account that has none. An account that already carries
// another npub is never overwritten here: the conflict is recorded and shown, and the
// user chooses.
export async function syncClerkNpubLink() {
  if (!clerkUser() || !deviceNpub()) return;
  var linked = accountNpub();
  var mine = deviceNpub();
  if (!linked) {
    try {
      await linkNpubToClerk(mine);
    } catch (e) {
      return;  // background work: the account stays unlinked until the next try
    }
    toast('Identity linked', 'Your npub is now tied to your account', 'success');
    await refreshClerkUser();
    renderClerkState();
    return;
  }
  state.clerkNpubConflict = linked !== mine ? linked : null;
  renderClerkState();
}

// Takes the SDK's current user again, so metadata the backend just changed is seen.
export async function refreshClerkUser() {
  var sdk = window.Clerk;
  try {
    if (sdk && sdk.user && typeof sdk.user.reload === 'function') await sdk.user.reload();
  } catch (e) { /* the old metadata stays */ }
  if (sdk && sdk.user) clerk.user = sdk.user;
}

export async function linkNpubToClerk(npub) {
  var token = await clerkSessionToken();
  if (!token) throw new Error('Not signed in');
  return apiFetch('/api/clerk/link-npub', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token },
    body: JSON.stringify({ npub: npub }),
  });
}

async function attachDeviceNpubToAccount() {
  var mine = deviceNpub();
  if (!mine) return;
  var question = "Replace the npub on your account with this device's npub?\n\n" +
    'Account: ' + accountNpub() + '\n' +
    'This device: ' + mine + '\n\n' +
    'The old npub stays valid on Nostr; your account follows the new one from now on.';
  if (!window.confirm(question)) return;
  try {
    await linkNpubToClerk(mine);
  } catch (err) {
    toast('Link failed', errorText(err), 'error');
    return;
  }
  state.clerkNpubConflict = null;
  await refreshClerkUser();
  toast('Account updated', "This device's npub is now linked", 'success');
  renderClerkState();
}

export function renderClerkState() {
  var section = byId('clerk-section');
  if (!section) return;
  var user = clerkUser();
  if (!user) {
    fillElement(section, [
      el('h2', { class: 'card-title' }, 'Account'),
      el('p', { class: 'card-note' }, 'Sign in with your e-mail to link this identity to an account and get support across devices.'),
      el('button', { type: 'button', class: 'btn btn-primary btn-block', onclick: function () { clerkSignIn(); } }, 'Sign in · Email OTP'),
    ]);
    return;
  }
  var email = user.primaryEmailAddress && typeof user.primaryEmailAddress.emailAddress === 'string' ? user.primaryEmailAddress.emailAddress : '';
  var linked = accountNpub();
  var mine = deviceNpub();
  var linkRow = null;
  if (state.clerkNpubConflict && mine && linked && linked !== mine) {
    linkRow = el('div', { class: 'status-strip clerk-conflict', role: 'alert' },
      el('div', null, '⚠ Your account is linked to a different npub (' + linked.slice(0, 14) + '…) than this device (' + mine.slice(0, 14) + '…).'),
      el('div', { class: 'identity-actions' },
        el('button', { type: 'button', class: 'btn btn-sm', onclick: function () { callPart('openSwitchNsecSheet'); } }, 'Use account identity — import its nsec'),
        el('button', { type: 'button', class: 'btn btn-sm', onclick: function () { attachDeviceNpubToAccount(); } }, "Attach this device's npub instead")));
  } else if (linked && linked === mine) {
    linkRow = el('div', { class: 'card-note clerk-linked' }, '🔗 npub linked to account: ' + linked.slice(0, 18) + '…');
  } else if (mine) {
    linkRow = el('button', { type: 'button', class: 'btn btn-sm', onclick: function () { syncClerkNpubLink(); } }, 'Link this npub to my account');
  }
  fillElement(section, [
    el('h2', { class: 'card-title' }, 'Account'),
    el('div', { class: 'identity-status' }, el('span', { class: 'dot dot-green', 'aria-hidden': 'true' }), 'Signed in · ' + email),
    linkRow,
    el('button', { type: 'button', class: 'btn btn-sm clerk-sign-out', onclick: function () { clerkSignOut(); } }, 'Sign out'),
  ]);
}

// --- Feedback ---------------------------------------------------------------------------

let FEEDBACK_CATEGORIES = ['General feedback', 'Bug report', 'Request a model', 'Request a workflow', 'Security concern', 'Support request'];
let FEEDBACK_SHORTCUTS = { models: 'Request a model', workflow: 'Request a workflow' };
let FEEDBACK_SENT_TEXT = "Sent! We'll respond within 24 hours.";

// The form is built once and then kept, so a message survives closing and reopening the
// sheet until it has been sent.
function ensureFeedbackForm() {
  if (byId('feedback-message')) return;
  var body = sheetBody('feedback-sheet-overlay');
  if (!body) return;
  fillElement(body, [
    el('p', { class: 'card-note' }, 'We respond within 24 hours. All feedback is welcome and helps shape the product.'),
    el('label', { class: 'field-label', for: 'feedback-category' }, 'Category'),
    el('select', { id: 'feedback-category', class: 'input' }, FEEDBACK_CATEGORIES.map(function (c) { return el('option', { value: c }, c); })),
    el('label', { class: 'field-label', for: 'feedback-message' }, 'Message'),
    el('textarea', { id: 'feedback-message', class: 'input feedback-message', rows: '5', placeholder: "Tell us what you think, what's broken, or what you'd love to see…" }),
    el('label', { class: 'field-label', for: 'feedback-npub' }, 'Your npub (optional — for follow-up)'),
    el('input', { id: 'feedback-npub', class: 'input', type: 'text', placeholder: 'npub1…', autocomplete: 'off', spellcheck: 'false' }),
    el('button', { type: 'button', class: 'btn btn-primary btn-block', onclick: function () { submitFeedback(); } }, 'Send Feedback'),
    el('div', { id: 'feedback-result', class: 'result-line', role: 'status' }),
    el('p', { class: 'card-note-small' }, 'Your feedback is private. Response within 24 hours.'),
  ]);
}

export function openFeedbackSheet(category) {
  ensureFeedbackForm();
  var select = byId('feedback-category');
  if (select && Object.prototype.hasOwnProperty.call(FEEDBACK_SHORTCUTS, category)) select.value = FEEDBACK_SHORTCUTS[category];
  var npubField = byId('feedback-npub');
  if (npubField && state.identity && state.identity.npub) npubField.value = state.identity.npub;
  openSheet('feedback-sheet-overlay');
}

// Sends the feedback and says so only when the backend took it. A message that did not
// arrive (no connection, a refused request) is not reported as sent: the sheet stays open
// with the message in it, and the result line says why, so the user can try again.
async function submitFeedback() {
  var select = byId('feedback-category');
  var messageField = byId('feedback-message');
  var npubField = byId('feedback-npub');
  var category = (select && select.value) || 'General';
  var message = messageField && typeof messageField.value === 'string' ? messageField.value.trim() : '';
  var npub = npubField && typeof npubField.value === 'string' ? npubField.value.trim() : '';
  if (!message) {
    setResultLine('feedback-result', 'Please write a message.', 'bad');
    return;
  }
  var versionNode = byId('app-version');
  var body = { category: category, message: message, npub: npub, appVersion: versionNode ? versionNode.textContent : APP_VERSION };
  setResultLine('feedback-result', 'Sending…', 'accent');
  var failure = '';
  try {
    var response = await fetch(currentApiBase() + '/api/feedback', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!response.ok) failure = backendErrorMessage(await readJsonBody(response), response.status, false);
  } catch (err) {
    failure = errorText(err) || 'no connection';
  }
  if (failure) {
    setResultLine('feedback-result', 'Could not send: ' + failure + '. Your message is kept — please try again.', 'bad');
    return;
  }
  setResultLine('feedback-result', FEEDBACK_SENT_TEXT, 'good');
  setTimeout(function () { closeSheet('feedback-sheet-overlay'); }, 2000);
}

// The account section shows its signed-out form until the SDK (if any) reports a user.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', function () { renderClerkState(); });
else renderClerkState();
