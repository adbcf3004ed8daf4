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
