// The page's wrapper of the native command bridge and its event channel.
//
// The desktop program injects its bridge object before any page script runs, so its
// presence is what tells desktop mode from browser mode. Everything that needs the native
// side goes through nativeInvoke, nativeListen and nativeEmit and keeps a browser-mode
// fallback of its own.

function detectNative() {
  // A worker has no window and no bridge.
  return typeof window !== 'undefined' && !!(window.qvHost || window.qvHostCore);
}

export let IS_NATIVE = detectNative();

// Start-up decides the run mode once more, when the program has had every chance to put
// its bridge object in place.
export function decideNativeMode() {
  IS_NATIVE = detectNative();
  return IS_NATIVE;
}

// The platform the page runs on: "macos" or "linux" in the desktop program (it says which
// through its bridge object; a program that does not say is the Linux build), "web" in a
// browser. User-visible wording that depends on the machine keys on this one value.
export function hostPlatform() {
  if (!IS_NATIVE) return 'web';
  var host = window.qvHost;
  var told = host && typeof host.platform === 'string' ? host.platform : '';
  return told === 'macos' ? 'macos' : 'linux';
}

// Whether the window draws without a graphics device (the program's software drawing):
// then large surfaces are drawn flat (styles.css, html.plain-drawing), since gradients and
// soft shadows under a growing reply cost more per frame than a fast stream leaves.
export function drawsPlain() {
  return IS_NATIVE && !!window.qvHost && window.qvHost.drawing === 'plain';
}

// Hands the command to the host unchanged. A desktop rejection is the command's bare error
// text (not an Error), so callers show it through errorText, which reads both kinds.
export function nativeInvoke(cmd, args) {
  if (!IS_NATIVE) {
    return Promise.reject(new Error('Native bridge is not available: the page runs in web mode.'));
  }
  return window.qvHost.invoke(cmd, args === undefined ? {} : args);
}

// Browser mode has no host to carry events, so they travel within the page. Handlers get
// the same {event, payload} record as in the desktop program and are called after the
// emitting code has run on, as they would be when the event came back from the host.
let _pageListeners = {};

function pageListenerSet(event) {
  var name = String(event);
  if (!Object.prototype.hasOwnProperty.call(_pageListeners, name)) _pageListeners[name] = [];
  return _pageListeners[name];
}

// Subscribes to an event. Resolves with the function that ends the subscription.
export function nativeListen(event, handler) {
  if (typeof handler !== 'function') return Promise.reject(new Error('nativeListen needs a handler'));
  if (IS_NATIVE) return window.qvHost.listen(String(event), handler);
  var list = pageListenerSet(event);
  var entry = { handler: handler };
  list.push(entry);
  return Promise.resolve(function unlisten() {
    var at = list.indexOf(entry);
    if (at >= 0) list.splice(at, 1);
  });
}

// Hands each payload of a program event to `fn`, in the desktop program only. A host that has
// no events (an older program, a test's stand-in) leaves the caller as it was.
export function onProgramEvent(name, fn) {
  if (!IS_NATIVE) return;
  try {
    Promise.resolve(nativeListen(name, function (event) { fn(event && event.payload); })).catch(function () {});
  } catch (e) { /* no events */ }
}

// Sends an event to every page of the program (desktop) or to this page's listeners
// (browser). Resolves once it has been handed on.
export function nativeEmit(event, payload) {
  var value = payload === undefined ? null : payload;
  if (IS_NATIVE) return window.qvHost.emit(String(event), value);
  var name = String(event);
  var list = pageListenerSet(name);
  var targets = list.slice();
  setTimeout(function () {
    for (var i = 0; i < targets.length; i++) {
      // A handler removed before delivery no longer hears the event.
      if (list.indexOf(targets[i]) < 0) continue;
      try { targets[i].handler({ event: name, payload: value }); } catch (err) { console.error(err); }
    }
  }, 0);
  return Promise.resolve();
}

// Under automation a test may put a wrapper in place of one of these (page-globals.js);
// every caller in the page then calls the wrapper.
export const bridgeReplacements = {
  nativeInvoke(fn) { nativeInvoke = fn; },
  nativeListen(fn) { nativeListen = fn; },
};
