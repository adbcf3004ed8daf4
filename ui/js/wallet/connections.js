// Wallet Connect in the node wallet panel: the Connections card (making a connection for an
// app, the list of connections with their use of the budget, revoking one), the state of the
// relays the service uses, the prompt that asks the user about a payment above a connection's
// limit, and the app's name on the payments a connection made.
//
// The service itself lives in the desktop program. The page keeps nothing of it: the
// connection string, which holds the app's secret, is held in this module only while it is
// on screen, and nothing of Wallet Connect is written to page storage or logged.

import { byId, el, errorText, fillElement, fmtSats, setResultLine, setText, writeClipboard } from '../frame/dom.js';
import { IS_NATIVE, nativeInvoke, onProgramEvent } from '../frame/bridge.js';
import { callPart, pageKind, toast } from '../frame/shell.js';
import { renderQr } from '../frame/qr.js';

// What an app may be allowed to do, in the order of the create form's boxes (whose ids are
// "nwc-method-" + id); the list shows a connection's methods with these words.
export let NWC_METHODS = [
  { id: 'pay_invoice', label: 'Pay invoices' },
  { id: 'make_invoice', label: 'Make invoices' },
  { id: 'lookup_invoice', label: 'Look up invoices' },
  { id: 'get_balance', label: 'Read the balance' },
  { id: 'get_info', label: 'Read the node info' },
  { id: 'list_transactions', label: 'List payments' },
];

let PERIOD_WORDS = { daily: 'today', weekly: 'this week', monthly: 'this month' };
let DAY_MS = 86400000;

export let NWC_TEXT = {
  noMethods: 'Choose at least one thing the app may do.',
  badBudget: 'Enter the budget as a whole number of sats, or choose No budget.',
  badAskAbove: 'Enter the amount above which you are asked as a whole number of sats, or leave it empty never to be asked.',
  browserOnly: 'Wallet Connect runs in the desktop program.',
  creating: 'Creating the connection…',
  noUri: 'The program made the connection but answered no connection string; revoke it and make another.',
  copyFailed: 'The page may not write to the clipboard here: select the text and copy it.',
  empty: 'No connections yet. Make one for each app, so that each has its own budget and can be revoked on its own.',
  notRunning: 'Wallet Connect is not running.',
  noRelays: 'No relay is set up.',
  timedOut: 'Payment request timed out',
};

// The current time; tests put a clock of their own in its place.
export function nwcNow() {
  return Date.now();
}

function wholeNumber(value) {
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : null;
}

// A typed amount of whole sats, or null when it is not one.
function typedSats(text) {
  var t = String(text === undefined || text === null ? '' : text).trim();
  if (!/^\d+$/.test(t)) return null;
  var n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

function fieldValue(id) {
  var node = byId(id);
  return node && node.value !== undefined && node.value !== null ? String(node.value) : '';
}

function showElement(id, shown) {
  var node = byId(id);
  if (node) node.style.display = shown ? '' : 'none';
}

// --- Wording ------------------------------------------------------------------------------

let DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
let MONTH_NAMES = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A moment in the user's own time zone, short: "Mon 3 Feb, 01:00", with the year when it is
// not the current one.
export function nwcWhenText(ms, now) {
  var d = new Date(ms);
  var today = new Date(now === undefined ? nwcNow() : now);
  var pad = function (n) { return String(n).padStart(2, '0'); };
  var text = DAY_NAMES[d.getDay()] + ' ' + d.getDate() + ' ' + MONTH_NAMES[d.getMonth()];
  if (d.getFullYear() !== today.getFullYear()) text += ' ' + d.getFullYear();
  return text + ', ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
}

// "active", "expired" or "revoked".
export function connectionState(c, now) {
  if (c.revoked === true) return 'revoked';
  var expires = wholeNumber(c.expiresAt);
  return expires !== null && expires <= now ? 'expired' : 'active';
}

// What the connection has spent of its budget this period and when the budget renews:
// "1,200 of 10,000 sats this week · renews Mon 3 Feb, 01:00".
export function connectionUsageText(c, now) {
  var budget = wholeNumber(c.budgetSats);
  var period = PERIOD_WORDS[c.budgetPeriod];
  if (budget === null || !period) return 'No budget';
  var used = wholeNumber(c.usedSats) || 0;
  var text = fmtSats(used) + ' of ' + fmtSats(budget) + ' sats ' + period;
  if (used >= budget) text += ' (all used)';
  var renews = wholeNumber(c.renewsAt);
  if (renews !== null) text += ' · renews ' + nwcWhenText(renews, now);
  return text;
}

export function connectionAskText(c) {
  var above = wholeNumber(c.askAboveSats);
  if (above === null) return 'Pays without asking you';
  return above === 0 ? 'Asks you before every payment' : 'Asks you before paying more than ' + fmtSats(above) + ' sats';
}

export function connectionMethodsText(methods) {
  var list = Array.isArray(methods) ? methods : [];
  if (!list.length) return 'May do nothing';
  return list.map(function (id) {
    var known = NWC_METHODS.find(function (m) { return m.id === id; });
    return known ? known.label : String(id);
  }).join(' · ');
}

export function connectionTimesText(c, now) {
  var last = wholeNumber(c.lastUsedAt);
  var expires = wholeNumber(c.expiresAt);
  var used = last !== null ? 'Last used ' + nwcWhenText(last, now) : 'Not used yet';
  var expiry = expires === null ? 'No expiry' : (expires <= now ? 'Expired ' : 'Expires ') + nwcWhenText(expires, now);
  return used + ' · ' + expiry;
}

// --- Browser or desktop -------------------------------------------------------------------

function applyMode() {
  showElement('nwc-browser-note', !IS_NATIVE);
  showElement('nwc-desktop', IS_NATIVE);
  showElement('nwc-refresh-btn', IS_NATIVE);
}

// --- Loading ------------------------------------------------------------------------------

// Loads may overlap (an event during a refresh); only the newest of each kind paints.
let _seq = { status: 0, list: 0, payments: 0 };
let _connections = [];
let _relays = new Map();
let _statusProblem = '';

// Everything the card shows, read afresh: on every refresh of the panel and from its button.
// A page without the card (a window that does not show the panel) asks for nothing.
export async function refreshConnections() {
  if (!byId('qvw-connections')) return;
  applyMode();
  if (!IS_NATIVE) return;
  await Promise.all([loadStatus(), loadConnections(), loadConnectionPayments()]);
}

async function loadStatus() {
  var seq = ++_seq.status;
  var answer;
  try {
    answer = await nativeInvoke('nwc_status', {});
  } catch (e) {
    if (seq !== _seq.status) return;
    _statusProblem = errorText(e);
    drawRelays();
    return;
  }
  if (seq !== _seq.status) return;
  _statusProblem = answer && answer.running === false ? NWC_TEXT.notRunning : '';
  _relays = new Map();
  var relays = answer && Array.isArray(answer.relays) ? answer.relays : [];
  relays.forEach(noteRelayState);
  drawRelays();
}

function noteRelayState(relay) {
  if (!relay || typeof relay.url !== 'string' || !relay.url) return;
  _relays.set(relay.url, {
    connected: relay.connected === true,
    error: typeof relay.error === 'string' && relay.error ? relay.error : '',
  });
}

export function onRelayState(relay) {
  // A relay that reports is the running service's.
  _statusProblem = '';
  noteRelayState(relay);
  drawRelays();
}

function drawRelays() {
  var box = byId('nwc-relays');
  if (!box) return;
  if (_statusProblem) {
    fillElement(box, el('div', { class: 'nwc-relay', 'data-state': 'error' }, _statusProblem));
    return;
  }
  var rows = [];
  _relays.forEach(function (relay, url) {
    var state = relay.connected ? 'connected' : (relay.error ? 'error' : 'connecting');
    var words = relay.connected ? 'connected' : (relay.error || 'connecting…');
    rows.push(el('div', { class: 'nwc-relay', 'data-state': state, 'data-url': url }, 'Relay ' + url + ': ' + words));
  });
  if (!rows.length) rows.push(el('div', { class: 'nwc-relay', 'data-state': 'error' }, NWC_TEXT.noRelays));
  fillElement(box, rows);
}

async function loadConnections() {
  var seq = ++_seq.list;
  var answer;
  try {
    answer = await nativeInvoke('nwc_list', {});
  } catch (e) {
    if (seq === _seq.list) setResultLine('nwc-list-result', errorText(e), 'bad');
    return;
  }
  if (seq !== _seq.list) return;
  _connections = (answer && Array.isArray(answer.connections) ? answer.connections : [])
    .filter(function (c) { return c && typeof c === 'object' && typeof c.id === 'string'; });
  drawConnections();
}

function connectionRow(c, now) {
  var state = connectionState(c, now);
  var name = typeof c.name === 'string' && c.name ? c.name : 'Unnamed app';
  return el('div', { class: 'nwc-row', 'data-connection-id': c.id, 'data-state': state },
    el('div', { class: 'nwc-row-head' },
      el('div', { class: 'nwc-row-name' }, name),
      state === 'active' ? null : el('span', { class: 'chip nwc-chip-' + state }, state === 'revoked' ? 'Revoked' : 'Expired'),
      state === 'revoked' ? null : el('button', {
        type: 'button',
        class: 'btn btn-sm btn-danger nwc-revoke',
        'aria-label': 'Revoke the connection for ' + name,
        onclick: function () { nwcRevoke(c.id); },
      }, 'Revoke')),
    el('div', { class: 'nwc-row-line nwc-usage' }, connectionUsageText(c, now)),
    el('div', { class: 'nwc-row-line nwc-ask' }, connectionAskText(c)),
    el('div', { class: 'nwc-row-line nwc-methods-text' }, connectionMethodsText(c.methods)),
    el('div', { class: 'nwc-row-line nwc-times' }, connectionTimesText(c, now)),
    typeof c.relay === 'string' && c.relay ? el('div', { class: 'nwc-row-line nwc-row-relay mono' }, c.relay) : null);
}

function drawConnections() {
  var list = byId('nwc-list');
  if (!list) return;
  var now = nwcNow();
  var rows = _connections.map(function (c) { return connectionRow(c, now); });
  fillElement(list, rows.length ? rows : el('div', { class: 'history-empty' }, NWC_TEXT.empty));
}

// --- The app's name in the payment history --------------------------------------------------

let _appByHash = new Map();

async function loadConnectionPayments() {
  var seq = ++_seq.payments;
  var answer;
  try {
    answer = await nativeInvoke('nwc_payments', {});
  } catch (e) {
    if (seq === _seq.payments) setResultLine('nwc-payments-result', errorText(e), 'bad');
    return;
  }
  if (seq !== _seq.payments) return;
  setResultLine('nwc-payments-result', '');
  var names = new Map();
  (answer && Array.isArray(answer.payments) ? answer.payments : []).forEach(function (p) {
    if (p && typeof p.paymentHash === 'string' && p.paymentHash && typeof p.name === 'string' && p.name) {
      names.set(p.paymentHash.toLowerCase(), p.name);
    }
  });
  var changed = names.size !== _appByHash.size;
  names.forEach(function (name, hash) { if (_appByHash.get(hash) !== name) changed = true; });
  _appByHash = names;
  // The history may have been drawn before the names were known.
  if (changed) callPart('qvwRedrawHistory');
}

// The name of the app whose connection made the payment with this hash, or ''.
export function connectionAppName(paymentHash) {
  if (typeof paymentHash !== 'string' || !paymentHash) return '';
  return _appByHash.get(paymentHash.toLowerCase()) || '';
}

// A payment or invoice an app made also changes the wallet's balance and history: the whole
// panel is read again then, this card with it.
export function onConnectionsChanged(payload) {
  if (!byId('qvw-connections') || !IS_NATIVE) return Promise.resolve();
  if (payload && payload.payments === true) return Promise.resolve(callPart('refreshQvWallet'));
  return Promise.all([loadConnections(), loadConnectionPayments()]);
}

// --- Creating a connection --------------------------------------------------------------------

// The create form read into the command's arguments, or {error} with what to fix.
export function readCreateForm(now) {
  var period = fieldValue('nwc-budget-period');
  var budgetSats = null;
  var budgetPeriod = null;
  if (PERIOD_WORDS[period]) {
    budgetSats = typedSats(fieldValue('nwc-budget-sats'));
    if (budgetSats === null || budgetSats < 1) return { error: NWC_TEXT.badBudget };
    budgetPeriod = period;
  }
  var askAboveSats = null;
  if (fieldValue('nwc-ask-above').trim() !== '') {
    askAboveSats = typedSats(fieldValue('nwc-ask-above'));
    if (askAboveSats === null) return { error: NWC_TEXT.badAskAbove };
  }
  var methods = NWC_METHODS.filter(function (m) {
    var box = byId('nwc-method-' + m.id);
    return !!(box && box.checked);
  }).map(function (m) { return m.id; });
  if (!methods.length) return { error: NWC_TEXT.noMethods };
  var days = Number(fieldValue('nwc-expiry'));
  var relay = fieldValue('nwc-relay').trim();
  return {
    args: {
      name: fieldValue('nwc-name').trim(),
      relay: relay || null,
      methods: methods,
      budgetSats: budgetSats,
      budgetPeriod: budgetPeriod,
      askAboveSats: askAboveSats,
      expiresAt: Number.isSafeInteger(days) && days > 0 ? now + days * DAY_MS : null,
    },
  };
}

// Without a budget there is no amount to type.
export function nwcBudgetPeriodChanged() {
  var amount = byId('nwc-budget-sats');
  if (amount) amount.disabled = !PERIOD_WORDS[fieldValue('nwc-budget-period')];
}

// The connection string on screen, for the copy button, until it is hidden again.
let _shownUri = '';
let _shownFor = '';
let _creating = false;

function showCreatedUri(uri, name) {
  _shownUri = uri;
  _shownFor = name;
  setText('nwc-created-name', name);
  setText('nwc-created-uri', uri);
  renderQr(byId('nwc-created-qr'), uri);
  setResultLine('nwc-copy-result', '');
  showElement('nwc-created', true);
}

// Takes the connection string off the screen; it cannot be shown again.
export function nwcForgetUri() {
  _shownUri = '';
  _shownFor = '';
  setText('nwc-created-uri', '');
  setText('nwc-created-name', '');
  var qr = byId('nwc-created-qr');
  if (qr) qr.textContent = '';
  setResultLine('nwc-copy-result', '');
  showElement('nwc-created', false);
}

export function nwcCopyUri() {
  if (!_shownUri) return Promise.resolve(false);
  var name = _shownFor;
  return writeClipboard(_shownUri).then(function (copied) {
    if (copied) setResultLine('nwc-copy-result', 'Copied. Paste it only into ' + name + '.', 'good');
    else setResultLine('nwc-copy-result', NWC_TEXT.copyFailed, 'bad');
    return copied;
  });
}

// Makes a connection from the form and shows its connection string, once. Answers whether
// a connection was made.
export async function nwcCreate() {
  if (!IS_NATIVE) {
    setResultLine('nwc-create-result', NWC_TEXT.browserOnly, 'bad');
    return false;
  }
  // A second click while the first is under way must not make a second connection.
  if (_creating) return false;
  var form = readCreateForm(nwcNow());
  if (form.error) {
    setResultLine('nwc-create-result', form.error, 'bad');
    return false;
  }
  nwcForgetUri();
  _creating = true;
  var button = byId('nwc-create-btn');
  if (button) button.disabled = true;
  setResultLine('nwc-create-result', NWC_TEXT.creating, 'accent');
  var answer;
  try {
    answer = await nativeInvoke('nwc_create', form.args);
  } catch (e) {
    setResultLine('nwc-create-result', errorText(e), 'bad');
    return false;
  } finally {
    _creating = false;
    if (button) button.disabled = false;
  }
  var uri = answer && typeof answer.uri === 'string' ? answer.uri : '';
  var made = answer && answer.connection && typeof answer.connection.name === 'string' ? answer.connection.name : form.args.name;
  if (uri) {
    showCreatedUri(uri, made);
    setResultLine('nwc-create-result', 'Connection made for ' + made + '.', 'good');
    var name = byId('nwc-name');
    if (name) name.value = '';
  } else {
    setResultLine('nwc-create-result', NWC_TEXT.noUri, 'bad');
  }
  await loadConnections();
  return !!uri;
}

// --- Revoking -----------------------------------------------------------------------------

export function revokeQuestion(name) {
  return 'Revoke the connection for ' + name + '? The app can no longer use this wallet: its next request is refused.';
}

// Asks first; answers whether the connection was revoked.
export async function nwcRevoke(id) {
  if (!IS_NATIVE) return false;
  var found = _connections.find(function (c) { return c.id === id; });
  var name = found && typeof found.name === 'string' && found.name ? found.name : 'this app';
  if (!window.confirm(revokeQuestion(name))) return false;
  try {
    await nativeInvoke('nwc_revoke', { id: String(id) });
  } catch (e) {
    setResultLine('nwc-list-result', errorText(e), 'bad');
    return false;
  }
  setResultLine('nwc-list-result', 'The connection for ' + name + ' is revoked.', 'good');
  await loadConnections();
  return true;
}

// --- Asking the user before a payment ---------------------------------------------------------

// The requests waiting for an answer, by request id: { request, card, countdown, line, timer }.
let _approvals = new Map();

// The program's main window and the standalone wallet window ask; embedded pages and pop-out
// panels never do.
function asksHere() {
  var kind = pageKind();
  return kind === 'main' || kind === 'wallet';
}

function readApprovalRequest(payload) {
  var p = payload && typeof payload === 'object' ? payload : {};
  if (typeof p.requestId !== 'string' || !p.requestId) return null;
  var amount = wholeNumber(p.amountSat);
  var expiresAt = typeof p.expiresAt === 'number' && isFinite(p.expiresAt) ? p.expiresAt : null;
  // A request that cannot be read is not offered: unanswered, it times out and pays nothing.
  if (amount === null || amount < 0 || expiresAt === null) return null;
  return {
    requestId: p.requestId,
    name: typeof p.name === 'string' && p.name ? p.name : 'An app',
    amountSat: amount,
    description: typeof p.description === 'string' ? p.description : '',
    expiresAt: expiresAt,
  };
}

function approvalsRoot() {
  var root = byId('nwc-approvals');
  if (root) return root;
  if (!document.body) return null;
  root = el('div', { id: 'nwc-approvals', class: 'nwc-approvals', 'aria-live': 'assertive' });
  document.body.appendChild(root);
  return root;
}

export function approvalTitle(request) {
  return request.name + ' asks to pay ' + fmtSats(request.amountSat) + ' sats';
}

export function showApprovalRequest(payload) {
  if (!asksHere()) return;
  var request = readApprovalRequest(payload);
  if (!request || _approvals.has(request.requestId) || request.expiresAt <= nwcNow()) return;
  var root = approvalsRoot();
  if (!root) return;
  var id = request.requestId;
  var title = approvalTitle(request);
  var countdown = el('div', { class: 'nwc-approval-countdown' });
  var line = el('div', { class: 'result-line nwc-approval-result', role: 'status' });
  var decline = el('button', { type: 'button', class: 'btn nwc-decline', onclick: function () { nwcApprove(id, false); } }, 'Decline');
  var approve = el('button', { type: 'button', class: 'btn btn-primary nwc-approve', onclick: function () { nwcApprove(id, true); } }, 'Approve');
  var close = el('button', { type: 'button', class: 'btn nwc-close', style: { display: 'none' }, onclick: function () { closeApproval(id); } }, 'Close');
  var card = el('div', { class: 'nwc-approval', role: 'alertdialog', 'aria-label': title, tabindex: '-1', 'data-request-id': id },
    el('div', { class: 'kicker' }, 'Wallet Connect · payment request'),
    el('div', { class: 'nwc-approval-title' }, title),
    el('div', { class: 'nwc-approval-description' }, request.description || 'The app gave no description.'),
    countdown,
    line,
    el('div', { class: 'field-row field-row-end' }, close, decline, approve));
  _approvals.set(id, { request: request, card: card, countdown: countdown, line: line, buttons: [decline, approve], close: close, timer: null });
  root.appendChild(card);
  root.classList.add('open');
  root.setAttribute('aria-hidden', 'false');
  // The prompt takes the focus, not its Approve button: a key pressed for something else must
  // never approve a payment.
  if (typeof card.focus === 'function') card.focus();
  tickApproval(id);
}

function tickApproval(id) {
  var entry = _approvals.get(id);
  if (!entry) return;
  var left = entry.request.expiresAt - nwcNow();
  if (left <= 0) {
    closeApproval(id);
    toast(NWC_TEXT.timedOut, entry.request.name + ': nothing was paid.', 'info');
    return;
  }
  entry.countdown.textContent = Math.ceil(left / 1000) + ' s left to answer. Unanswered, nothing is paid.';
  // The next tick comes when the whole seconds shown change.
  entry.timer = setTimeout(function () { tickApproval(id); }, left % 1000 || 1000);
}

function closeApproval(id) {
  var entry = _approvals.get(id);
  if (!entry) return;
  if (entry.timer) clearTimeout(entry.timer);
  _approvals.delete(id);
  if (entry.card.parentNode) entry.card.parentNode.removeChild(entry.card);
  var root = byId('nwc-approvals') || entry.card.parentNode;
  if (root && !_approvals.size) {
    root.classList.remove('open');
    root.setAttribute('aria-hidden', 'true');
  }
}

// The request is over: answered here or in another window, or timed out in the program.
export function endApprovalRequest(payload) {
  var id = payload && typeof payload.requestId === 'string' ? payload.requestId : '';
  var entry = _approvals.get(id);
  if (!entry) return;
  closeApproval(id);
  if (payload.outcome === 'timed out') toast(NWC_TEXT.timedOut, entry.request.name + ': nothing was paid.', 'info');
}

// Answers a waiting request. Answers whether the program took the answer; when it did not,
// the prompt shows why and offers only to close, as the request can then only time out.
export async function nwcApprove(requestId, approve) {
  var entry = _approvals.get(requestId);
  if (entry) {
    entry.buttons.forEach(function (b) { b.disabled = true; });
    entry.line.textContent = approve ? 'Approving…' : 'Declining…';
  }
  try {
    await nativeInvoke('nwc_approve', { requestId: String(requestId), approve: approve === true });
  } catch (e) {
    entry = _approvals.get(requestId);
    if (entry) {
      entry.line.textContent = errorText(e);
      entry.line.setAttribute('data-tone', 'bad');
      entry.buttons.forEach(function (b) { b.style.display = 'none'; });
      entry.close.style.display = '';
    }
    return false;
  }
  closeApproval(requestId);
  return true;
}

// --- Events from the program ------------------------------------------------------------------

onProgramEvent('nwc-approval-request', showApprovalRequest);
onProgramEvent('nwc-approval-ended', endApprovalRequest);
onProgramEvent('nwc-changed', onConnectionsChanged);
onProgramEvent('nwc-relay-state', onRelayState);
