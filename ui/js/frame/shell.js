// The frame's own operations: run modes, tabs, sheets, toasts and the sidebar.
// Every function looks its elements up by id and skips the ones a page does not have, so
// the same script serves the main window, the standalone wallet window and embedded pages.
//
// How a screen plugs into the frame:
// - Its tab is one row of TABS below (id, sidebar button, loader, Advanced Mode gate,
//   deep link). The loader receives {tab, generation, isCurrent()} and must not paint
//   a result once isCurrent() is false; a throw or rejection shows in the tab's error line.
// - Native calls go through nativeInvoke, events through nativeListen / nativeEmit
//   (bridge.js); both work in browser mode too, with in-page events.
// - Shared helpers live in dom.js: errorText, el() (build elements without HTML),
//   setResultLine, writeClipboard, fmtSats, fmtAmount, safeHttpUrl, openExternal.
//   Machine-dependent wording comes from platformText (platform.js).
// - A screen calls another screen's function only through callPart(name, ...); the
//   screen offers it with registerParts({...}) in its module.
// - Start-up (app.js) runs per page kind (RUN_MODES.kind); a screen that needs a step at
//   start adds it there for the page kinds that show it.
// - A handler named in the markup must exist (a test reads the markup and checks them all).

import { byId, el, errorText } from './dom.js';
import { state } from './state.js';
import { store } from './store.js';
import { IS_NATIVE } from './bridge.js';

// The functions one screen offers the others and the markup by name: each screen's module
// registers its own when it is evaluated. A screen calls another screen's function only
// through callPart, so the screens need not import each other.
let _parts = Object.create(null);

export function registerParts(table) {
  for (const name of Object.keys(table)) {
    if (typeof table[name] !== 'function') throw new Error('Part ' + name + ' is not a function');
    _parts[name] = table[name];
  }
}

export function pagePart(name) {
  return Object.prototype.hasOwnProperty.call(_parts, name) ? _parts[name] : undefined;
}

// Calls a registered function of another screen. Failures are logged, never thrown into
// the frame, so one broken screen cannot stop navigation or start-up.
export function callPart(name) {
  var fn = pagePart(name);
  if (typeof fn !== 'function') return undefined;
  var args = Array.prototype.slice.call(arguments, 1);
  try {
    var result = fn.apply(undefined, args);
    if (result && typeof result.then === 'function') {
      return result.then(null, function (err) { console.warn(name + ' failed:', err); });
    }
    return result;
  } catch (err) {
    console.warn(name + ' failed:', err);
    return undefined;
  }
}

function queryParam(name) {
  try { return new URLSearchParams(window.location.search).get(name); } catch (e) { return null; }
}

// A page that cannot tell whether it is framed counts as embedded: showing the sign-in
// gate inside someone else's page is the worse mistake.
function detectEmbedded() {
  try {
    var flag = queryParam('embed');
    return flag === '1' || flag === 'true' || window.self !== window.top;
  } catch (e) {
    return true;
  }
}

function detectPageKind(embedded) {
  var root = document.documentElement;
  var declared = root && typeof root.getAttribute === 'function' ? root.getAttribute('data-page') : null;
  if (declared === 'panel') return 'panel';
  if (queryParam('qvwallet') === '1') return 'wallet';
  return embedded ? 'embed' : 'main';
}

// The run modes are read once, while the scripts are evaluated, and kept: the deep link
// later rewrites the address, and a mode read again from it would change under the page
// (the sign-in gate appearing in an embedded page, Escape closing the standalone wallet).
// `kind` is "main" (the full window), "wallet" (the standalone node wallet window),
// "embed" (a page framed by another site) or "panel" (a pop-out panel page).
let RUN_MODES = (function () {
  var embedded = detectEmbedded();
  return Object.freeze({ embedded: embedded, kind: detectPageKind(embedded) });
})();

export function isEmbedded() {
  return RUN_MODES.embedded;
}

export function isQvWalletStandalone() {
  return RUN_MODES.kind === 'wallet';
}

export function pageKind() {
  return RUN_MODES.kind;
}

// The "New tab" button of embedded pages: the same address, unframed, without an opener.
export function openInNewTab() {
  var url;
  try {
    url = new URL(window.location.href);
    url.searchParams.delete('embed');
  } catch (e) {
    return;
  }
  window.open(url.toString(), '_blank', 'noopener,noreferrer');
}

// --- Tabs -------------------------------------------------------------------------------

// The one table of tabs. Each row: the tab's id (its panel is "tab-" + id), the sidebar
// button that switches to it (its data-tab; null when only a deep link reaches the tab),
// the loader (a registered part) called on every entry, how Advanced Mode gates it while off
// ("hidden": not shown, switching lands on the AI tab; "blurred": shown blurred and not
// reachable; null: always usable) and whether a landing-page deep link may open it.
// A new tab is one row here plus its panel and its script.
let TABS = [
  { id: 'ai', nav: 'ai', loader: 'initAI', gate: 'blurred', deepLink: true },
  { id: 'wallet', nav: 'wallet', loader: 'loadWallet', gate: null, deepLink: true },
  { id: 'ramp', nav: 'ramp', loader: 'loadRamp', gate: 'hidden', deepLink: true },
  { id: 'pool', nav: 'pool', loader: 'loadPool', gate: 'hidden', deepLink: true },
  { id: 'profile', nav: 'profile', loader: 'loadProfile', gate: null, deepLink: true },
  { id: 'dev', nav: null, loader: 'loadDev', gate: 'hidden', deepLink: true },
];

function tabEntry(id) {
  for (var i = 0; i < TABS.length; i++) if (TABS[i].id === id) return TABS[i];
  return null;
}

function tabIdsWhere(test) {
  var ids = [];
  for (var i = 0; i < TABS.length; i++) if (test(TABS[i])) ids.push(TABS[i].id);
  return ids;
}

// Tabs that Advanced Mode keeps out of reach while it is off.
export let GATED_TABS = tabIdsWhere(function (t) { return t.gate === 'hidden'; });

export function tabAllowsDeepLink(id) {
  var entry = tabEntry(id);
  return !!(entry && entry.deepLink);
}

function setInert(node, inert) {
  if (!node) return;
  if (inert) node.setAttribute('inert', ''); else node.removeAttribute('inert');
}

// Applies the table's gates to the markup: hidden tabs and their buttons are not shown
// while Advanced Mode is off (the stylesheet keys on the class), and they and a blurred
// tab's button are inert, so neither the pointer nor the keyboard reaches them.
export function applyTabGates(advancedOn) {
  for (var i = 0; i < TABS.length; i++) {
    var entry = TABS[i];
    var panel = byId('tab-' + entry.id);
    var button = entry.nav ? document.querySelector('.nav-btn[data-tab="' + entry.nav + '"]') : null;
    var off = entry.gate !== null && !advancedOn;
    // A blurred tab's own panel stays focusable: Control-K and a deep link put the focus
    // into the chat input there. Its sidebar button is out of reach like the hidden ones.
    setInert(panel, off && entry.gate === 'hidden');
    setInert(button, off);
    if (entry.gate === 'hidden') {
      if (panel) panel.classList.add('advanced-only');
      if (button) button.classList.add('advanced-only');
    }
  }
}

// Every load of a tab gets a generation number. A loader is handed {tab, generation,
// isCurrent()}: it checks isCurrent() before it paints what it fetched, and a promise it
// returns may fulfil with a paint function, which the frame runs only while that load is
// still the newest. A loader that fails shows its error in its tab, unless a newer load
// has taken over meanwhile.
export let _tabGeneration = 0;

function isCurrentTabLoad(generation) {
  return generation === _tabGeneration;
}

let TAB_ERROR_PREFIX = 'This tab could not load: ';

// The error line of each tab that has shown one, by tab id.
let _tabErrorLines = {};

function tabErrorLine(tab, create) {
  var line = _tabErrorLines[tab] || null;
  if (line || !create) return line;
  var panel = byId('tab-' + tab);
  if (!panel) return null;
  line = el('div', { id: 'tab-error-' + tab, class: 'result-line tab-error', role: 'alert' });
  panel.insertBefore(line, panel.firstChild || null);
  _tabErrorLines[tab] = line;
  return line;
}

function showTabError(tab, generation, err) {
  if (!isCurrentTabLoad(generation)) return;
  console.warn('Loading the ' + tab + ' tab failed:', err);
  var line = tabErrorLine(tab, true);
  if (!line) return;
  line.textContent = TAB_ERROR_PREFIX + (errorText(err) || 'unknown error');
  line.style.color = 'var(--bad)';
  line.hidden = false;
}

function clearTabError(tab) {
  var line = tabErrorLine(tab, false);
  if (line && line.parentNode) line.parentNode.removeChild(line);
  delete _tabErrorLines[tab];
}

function runTabLoader(entry, generation) {
  clearTabError(entry.id);
  var loader = pagePart(entry.loader);
  if (typeof loader !== 'function') return undefined;
  var load = { tab: entry.id, generation: generation, isCurrent: function () { return isCurrentTabLoad(generation); } };
  var result;
  try {
    result = loader(load);
  } catch (err) {
    showTabError(entry.id, generation, err);
    return undefined;
  }
  if (!result || typeof result.then !== 'function') return result;
  return result.then(function (paint) {
    if (!isCurrentTabLoad(generation) || typeof paint !== 'function') return;
    try { paint(); } catch (err) { showTabError(entry.id, generation, err); }
  }, function (err) {
    showTabError(entry.id, generation, err);
  });
}

export function switchTab(tab) {
  var entry = tabEntry(tab);
  if (!entry) return;
  if (!state.advanced && entry.gate === 'hidden') {
    toast('Advanced Mode is off', 'Open Profile and toggle Advanced Mode to demo extra wallets. qv-wallet stays live.', 'info');
    entry = tabEntry('ai');
  }
  tab = entry.id;
  state.tab = tab;
  var panels = document.querySelectorAll('.tab-content');
  for (var i = 0; i < panels.length; i++) {
    panels[i].classList.toggle('active', panels[i].id === 'tab-' + tab);
  }
  var buttons = document.querySelectorAll('.nav-btn[data-tab]');
  for (var j = 0; j < buttons.length; j++) {
    var on = buttons[j].getAttribute('data-tab') === entry.nav;
    buttons[j].classList.toggle('active', on);
    if (on) buttons[j].setAttribute('aria-current', 'page'); else buttons[j].removeAttribute('aria-current');
  }
  // Each entry reloads the tab, also when it was already shown, so it never shows stale data.
  return runTabLoader(entry, ++_tabGeneration);
}

// Command-K / Control-K jumps to the chat.
export function onShortcutKey(event) {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return;
  if (String(event.key).toLowerCase() !== 'k') return;
  event.preventDefault();
  switchTab('ai');
  setTimeout(function () {
    var input = byId('chat-input');
    if (input) input.focus();
  }, 100);
}

// --- Sheets -----------------------------------------------------------------------------

export function openSheet(id) {
  var overlay = byId(id);
  if (overlay) overlay.classList.add('open');
}

export function closeSheet(id) {
  var overlay = byId(id);
  if (overlay) overlay.classList.remove('open');
}

// The body of a sheet whose content a script draws, or null when the page has no such sheet.
export function sheetBody(id) {
  var overlay = byId(id);
  return overlay ? overlay.querySelector('.sheet-body') : null;
}

// A click on the dimmed overlay itself, not on its sheet, closes it.
export function onSheetOverlayClick(event) {
  var target = event.target;
  if (target && target.classList && target.classList.contains('sheet-overlay') && target.id) {
    closeSheet(target.id);
  }
}

// --- Toasts -----------------------------------------------------------------------------

let TOAST_ICONS = { success: '✓', error: '✕', info: '◈', warn: '⚠' };
let TOAST_FADE_MS = 3500;
let TOAST_REMOVE_MS = 3900;

export function toast(title, subtitle, type) {
  var stack = byId('toasts');
  if (!stack) return;
  var kind = Object.prototype.hasOwnProperty.call(TOAST_ICONS, type) ? type : 'info';
  var sub = subtitle === undefined || subtitle === null ? '' : String(subtitle);

  var node = document.createElement('div');
  node.className = 'toast toast-' + kind;
  node.setAttribute('role', kind === 'error' ? 'alert' : 'status');

  var icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.setAttribute('aria-hidden', 'true');
  icon.textContent = TOAST_ICONS[kind];
  node.appendChild(icon);

  var body = document.createElement('div');
  body.className = 'toast-body';
  var head = document.createElement('div');
  head.className = 'toast-title';
  head.textContent = title === undefined || title === null ? '' : String(title);
  body.appendChild(head);
  if (sub !== '') {
    var line = document.createElement('div');
    line.className = 'toast-sub';
    line.textContent = sub;
    body.appendChild(line);
  }
  node.appendChild(body);
  stack.appendChild(node);

  setTimeout(function () { node.classList.add('toast-leaving'); }, TOAST_FADE_MS);
  setTimeout(function () { if (node.parentNode) node.parentNode.removeChild(node); }, TOAST_REMOVE_MS);
}

// --- Sidebar ----------------------------------------------------------------------------

function setSidebarCollapsed(collapsed) {
  var sidebar = byId('chat-sidebar');
  if (!sidebar) return;
  sidebar.classList.toggle('collapsed', collapsed);
  var head = byId('sidebar-logo-wrap');
  if (head) head.title = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
}

export function toggleSidebar() {
  var sidebar = byId('chat-sidebar');
  if (!sidebar) return;
  var collapsed = !sidebar.classList.contains('collapsed');
  setSidebarCollapsed(collapsed);
  store.set('sidebarCollapsed', collapsed);
}

export function restoreSidebarState() {
  if (store.get('sidebarCollapsed') === true) setSidebarCollapsed(true);
}

// --- Version popover --------------------------------------------------------------------

function setVersionPopover(open) {
  var pop = byId('version-pop');
  if (!pop) return;
  pop.hidden = !open;
  var button = byId('titlebar-version');
  if (button) button.setAttribute('aria-expanded', open ? 'true' : 'false');
}

export function toggleVersionInfo(event) {
  if (event && typeof event.stopPropagation === 'function') event.stopPropagation();
  var pop = byId('version-pop');
  if (!pop) return;
  setVersionPopover(pop.hidden);
}

export function onDocumentClickForVersion(event) {
  var pop = byId('version-pop');
  if (!pop || pop.hidden) return;
  var button = byId('titlebar-version');
  var target = event.target;
  if (pop.contains(target) || (button && button.contains(target))) return;
  setVersionPopover(false);
}

// --- Layers hidden at start -------------------------------------------------------------

// The sign-in gate and the welcome dialog start hidden, click-through and out of the
// accessibility tree; the onboarding script shows them explicitly when it must.
export function hideLayer(id) {
  var el = byId(id);
  if (!el) return;
  el.classList.remove('open');
  el.style.display = 'none';
  el.style.pointerEvents = 'none';
  el.setAttribute('aria-hidden', 'true');
}

// --- Desktop title bar ------------------------------------------------------------------

let DRAG_EXCLUDED = 'button, a, input, select, textarea, label, [role="switch"], [role="button"], .swatch';

// The title bar's centre moves the window. Controls inside the title bar keep their clicks.
export function onTitlebarMouseDown(event) {
  if (!IS_NATIVE || event.button !== 0) return;
  var target = event.target;
  if (!target || !target.closest || !target.closest('.titlebar-center')) return;
  if (target.closest(DRAG_EXCLUDED)) return;
  var host = window.qvHost;
  if (!host || typeof host.currentWindow !== 'function') return;
  try {
    var win = host.currentWindow();
    if (win && typeof win.startDragging === 'function') {
      event.preventDefault();
      var started = win.startDragging();
      if (started && typeof started.catch === 'function') started.catch(function () {});
    }
  } catch (e) { /* the window just stays where it is */ }
}
