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
