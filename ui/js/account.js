// The signed-in account's background work. Account linking and feedback build on this
// script; for now it holds the heartbeat that tells the backend a device is in use.

// Background work: callers don't wait for it, its failures are ignored, and nothing is
// sent without an identity.
function heartbeatAccount(event, extra) {
  var identity = state.identity;
  if (!identity || !identity.npub) return Promise.resolve();
  var body = { npub: identity.npub, event: event || 'ping', extra: extra || {}, ts: Date.now() };
  return api('/account/heartbeat', { method: 'POST', body: body }).then(function () {}, function () {});
}

// The administrator role: the signed-in account's public metadata carries `admin` as the
// boolean true. Anything else (the text "true", 1, a missing account) gives no role.
function isAdmin() {
  try {
    var user = window.Clerk && window.Clerk.user;
    var meta = user && user.publicMetadata;
    return !!meta && meta.admin === true;
  } catch (e) {
    return false;
  }
}

// --- Feedback ---------------------------------------------------------------------------

var FEEDBACK_CATEGORIES = ['General feedback', 'Bug report', 'Request a model', 'Request a workflow', 'Security concern', 'Support request'];
var FEEDBACK_SHORTCUTS = { models: 'Request a model', workflow: 'Request a workflow' };
var FEEDBACK_SENT_TEXT = "Sent! We'll respond within 24 hours.";

function feedbackSheetBody() {
  var overlay = byId('feedback-sheet-overlay');
  return overlay ? overlay.querySelector('.sheet-body') : null;
}

// The form is built once and then kept, so a message survives closing and reopening the
// sheet until it has been sent.
function ensureFeedbackForm() {
  if (byId('feedback-message')) return;
  var body = feedbackSheetBody();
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

function openFeedbackSheet(category) {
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
