// Requests to the backend: `api` for its JSON endpoints under "/api", `apiFetch` for
// callers that encode their own body and headers. Both fail with the backend's own message
// where it gives one.

import { currentApiBase } from './state.js';

// The signed-in account's session token, or null. Sign-in is optional, so any failure
// simply means the request goes out without a token.
export async function clerkSessionToken() {
  try {
    var clerk = window.Clerk;
    if (clerk && clerk.session && typeof clerk.session.getToken === 'function') {
      var token = await clerk.session.getToken();
      return token || null;
    }
  } catch (e) { /* no token */ }
  return null;
}

// Error pages are often HTML; such a body counts as an empty record.
export async function readJsonBody(response) {
  var text;
  try { text = await response.text(); } catch (e) { return {}; }
  try { return JSON.parse(text); } catch (e) { return {}; }
}

function firstNonEmptyText(values) {
  for (var i = 0; i < values.length; i++) {
    if (typeof values[i] === 'string' && values[i] !== '') return values[i];
  }
  return '';
}

// The message of a failed answer. `api` also accepts `detail.reason`; `apiFetch` does not,
// because its callers use endpoints whose reasons are internal codes.
export function backendErrorMessage(body, status, withReason) {
  var record = body && typeof body === 'object' ? body : {};
  var detail = record.detail && typeof record.detail === 'object' ? record.detail : {};
  var candidates = withReason
    ? [detail.message, detail.reason, record.error]
    : [detail.message, record.error];
  return firstNonEmptyText(candidates) || ('Error ' + status);
}

export async function api(path, opts) {
  opts = opts || {};
  var headers = { 'Content-Type': 'application/json' };
  var token = await clerkSessionToken();
  if (token) headers.Authorization = 'Bearer ' + token;
  var init = { method: opts.method || 'GET', headers: headers };
  if (opts.body !== undefined) init.body = JSON.stringify(opts.body);
  var response = await fetch(currentApiBase() + '/api' + path, init);
  var data = await readJsonBody(response);
  if (!response.ok) throw new Error(backendErrorMessage(data, response.status, true));
  return data;
}

export async function apiFetch(path, opts) {
  opts = opts || {};
  var init = {};
  for (var key in opts) if (Object.prototype.hasOwnProperty.call(opts, key)) init[key] = opts[key];
  var headers = { 'Content-Type': 'application/json' };
  var given = opts.headers || {};
  for (var name in given) {
    if (!Object.prototype.hasOwnProperty.call(given, name)) continue;
    // Header names are case-insensitive; the caller's spelling replaces ours.
    if (name.toLowerCase() === 'content-type') delete headers['Content-Type'];
    headers[name] = given[name];
  }
  init.headers = headers;
  var response = await fetch(currentApiBase() + path, init);
  var data = await readJsonBody(response);
  if (!response.ok) throw new Error(backendErrorMessage(data, response.status, false));
  return data;
}
