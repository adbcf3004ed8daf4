// The page's wrapper of the native command bridge.
//
// The desktop program injects its bridge object before any page script runs, so its
// presence is what tells desktop mode from browser mode. Everything that needs the native
// side goes through nativeInvoke and keeps a browser-mode fallback of its own.

function detectNative() {
  return !!(window.qvHost || window.qvHostCore);
}

var IS_NATIVE = detectNative();

// Hands the command to the host unchanged. A desktop rejection is the command's bare error
// text (not an Error), so callers that show `err.message` find none; that is deliberate and
// matches what every caller of the bridge expects.
function nativeInvoke(cmd, args) {
  if (!IS_NATIVE) {
    return Promise.reject(new Error('Native bridge is not available: the page runs in web mode.'));
  }
  return window.qvHost.invoke(cmd, args === undefined ? {} : args);
}
