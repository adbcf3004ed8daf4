/*
 * Builds the script that gives a page its host object, and tells whether an address is one of the
 * program's own pages. In the page, a call gets an id, leaves as JSON in a qvhost:post event and
 * waits in a map; answers and events come back as an array in a qvhost:answer event, and the
 * matching promise or listeners are served from it. The ready message goes out at
 * DOMContentLoaded. The address check keeps no state and does not depend on the script.
 */
#include "bridge/page_script.h"

#include <nlohmann/json.hpp>

#include "config.h"

namespace qv {

namespace {

// The first line makes a second run in the same document do nothing, so waiting calls and the id
// counter survive. In a batch, k is r for an answer, e for an event and c for a press of the close
// control. Handler sets are copied before the loop, so a handler may add or remove handlers while
// it runs, and one that throws does not stop the rest. The three placeholders stand without quotes
// because each is replaced by a complete JavaScript string literal.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.qvHostCore) return;
  const pending = new Map();
  const listeners = new Map();
  const closeHandlers = new Set();
  let nextId = 1;
  const post = (message) => {
    document.dispatchEvent(new CustomEvent('qvhost:post', { detail: JSON.stringify(message) }));
  };
  const deliver = (batch) => {
    for (const m of batch) {
      if (m.k === 'r') {
        const call = pending.get(m.id);
        if (!call) continue;
        pending.delete(m.id);
        if (m.ok) call.resolve(m.v); else call.reject(m.v);
      } else if (m.k === 'e') {
        const set = listeners.get(m.event);
        if (!set) continue;
        for (const handler of Array.from(set)) {
          try { handler({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
        }
      } else if (m.k === 'c') {
        // The close control of this window was pressed. A page that stopped listening
        // still lets its window close.
        if (closeHandlers.size === 0) { windowCall('destroy').catch(() => {}); continue; }
        for (const handler of Array.from(closeHandlers)) {
          try { handler(); } catch (err) { console.error(err); }
        }
      }
    }
  };
  // Calls that are answered by id: commands and window operations.
  const call = (message, failure) => new Promise((resolve, reject) => {
    const id = nextId++;
    try {
      post(Object.assign({ id }, message));
    } catch (err) {
      // Arguments that are not JSON (a cycle, a BigInt) never leave the page.
      reject(failure + ': ' + (err && err.message ? err.message : String(err)));
      return;
    }
    // The answer comes back asynchronously, so the call is known before it arrives.
    pending.set(id, { resolve, reject });
  });
  const host = {
    platform: __PLATFORM__,
    drawing: __DRAWING__,
    invoke(cmd, args) {
      return call({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args },
        'invalid args for command ' + cmd);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => host.unlisten(name, handler));
    },
    unlisten(event, handler) {
      const set = listeners.get(String(event));
      if (set) set.delete(handler);
    },
    emit(event, payload) {
      post({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload });
      return Promise.resolve();
    },
    currentWindow() { return currentWindow; },
    // Opens a pop-out panel window on one of the program's own pages. Resolves with
    // {label}; rejects with the program's reason when the window cannot be created.
    openPanelWindow(options) {
      const o = options || {};
      return windowCall('openPanel', { label: String(o.label), url: String(o.url), title: String(o.title || ''),
        width: o.width, height: o.height, minWidth: o.minWidth, minHeight: o.minHeight });
    },
    // Closes a panel window for good (no close request reaches its page).
    closePanelWindow(label) { return windowCall('closePanel', { label: String(label) }); },
    // Under automation only: presses the close control of the window with this label.
    requestWindowClose(label) { return windowCall('requestClose', { label: String(label) }); },
  };
  const windowCall = (op, extra) => call(Object.assign({ kind: 'window', op }, extra), 'window.' + op);
  // Sizes and positions are in logical pixels; scaleFactor() gives the device pixel ratio.
  const currentWindow = Object.freeze({
    label: __LABEL__,
    setTitle(title) { return windowCall('setTitle', { title: String(title) }); },
    startDragging() { return windowCall('startDragging'); },
    innerSize() { return windowCall('innerSize'); },
    outerSize() { return windowCall('outerSize'); },
    innerPosition() { return windowCall('innerPosition'); },
    outerPosition() { return windowCall('outerPosition'); },
    isMaximized() { return windowCall('isMaximized'); },
    toggleMaximize() { return windowCall('toggleMaximize'); },
    scaleFactor() { return windowCall('scaleFactor'); },
    // Panel windows: from now on the close control calls the handler instead of closing the
    // window; the page then closes it with destroy(). Resolves with the removal function.
    onCloseRequested(handler) {
      if (typeof handler !== 'function') return Promise.reject('onCloseRequested needs a handler');
      return windowCall('interceptClose').then(() => {
        closeHandlers.add(handler);
        return () => { closeHandlers.delete(handler); };
      });
    },
    destroy() { return windowCall('destroy'); },
  });
  Object.defineProperty(window, 'qvHostCore', { value: Object.freeze({ deliver }) });
  Object.defineProperty(window, 'qvHost', { value: Object.freeze(host) });
  document.addEventListener('qvhost:answer', (event) => {
    if (typeof event.detail === 'string') deliver(JSON.parse(event.detail));
  });
  document.addEventListener('DOMContentLoaded', () => post({ kind: 'ready' }), { once: true });
})();
)JS";

// substr cuts the count to the text's length, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Each placeholder occurs once in the script and is replaced by its first match, with a count that
// must equal its length. If one is renamed in the script but not here, find returns npos and
// replace throws std::out_of_range.
std::string page_bridge_script(std::string_view window_label, Drawing drawing) {
    std::string script = kBridgeScript;
    // dump adds the quotes and escapes, so a label a"b becomes "a\"b" and cannot end the literal
    // early. It throws when the label is not valid UTF-8.
    const std::string label = nlohmann::json(std::string(window_label)).dump();
    script.replace(script.find("__LABEL__"), 9, label);
    const std::string platform = nlohmann::json(std::string(config::kPlatform)).dump();
    // The platform and drawing placeholders stand before the label in the script, so the search
    // meets them first even if the label, already filled in, contains the same text.
    script.replace(script.find("__PLATFORM__"), 12, platform);
    script.replace(script.find("__DRAWING__"), 11, drawing == Drawing::Plain ? "\"plain\"" : "\"accelerated\"");
    return script;
}

bool is_trusted_page(std::string_view uri, bool allow_dev_server) {
    if (starts_with(uri, std::string(config::kAppOrigin) + "/")) return true;
    // The development server's origin counts only when the caller allows it; otherwise its pages
    // are treated like any foreign address.
    return allow_dev_server && starts_with(uri, std::string(config::kDevServerOrigin) + "/");
}

}  // namespace qv
