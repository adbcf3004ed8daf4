// The frame's own operations: run modes, tabs, sheets, toasts, amounts and the sidebar.
// Every function looks its elements up by id and skips the ones a page does not have, so
// the same script serves the main window, the standalone wallet window and embedded pages.

function byId(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  var el = byId(id);
  if (el) el.textContent = text;
}

// Calls a page-global function of another screen when that screen's script is on the
// page. Failures are logged, never thrown into the frame, so one broken screen cannot stop
// navigation or start-up.
function callPart(name) {
  var fn = window[name];
  if (typeof fn !== 'function') return undefined;
  var args = Array.prototype.slice.call(arguments, 1);
  try {
    var result = fn.apply(window, args);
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
function isEmbedded() {
  try {
    var flag = queryParam('embed');
    return flag === '1' || flag === 'true' || window.self !== window.top;
  } catch (e) {
    return true;
  }
}

function isQvWalletStandalone() {
  try { return new URL(window.location.href).searchParams.get('qvwallet') === '1'; } catch (e) { return false; }
}

// The "New tab" button of embedded pages: the same address, unframed, without an opener.
function openInNewTab() {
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

var TAB_LOADERS = {
  ai: 'initAI',
  wallet: 'loadWallet',
  ramp: 'loadRamp',
  pool: 'loadPool',
  profile: 'loadProfile',
  dev: 'loadDev',
};

function switchTab(tab) {
  if (!state.advanced && GATED_TABS.indexOf(tab) >= 0) {
    toast('Advanced Mode is off', 'Open Profile and toggle Advanced Mode to demo extra wallets. qv-wallet stays live.', 'info');
    tab = 'ai';
  }
  state.tab = tab;
  var panels = document.querySelectorAll('.tab-content');
  for (var i = 0; i < panels.length; i++) {
    panels[i].classList.toggle('active', panels[i].id === 'tab-' + tab);
  }
  var buttons = document.querySelectorAll('.nav-btn[data-tab]');
  for (var j = 0; j < buttons.length; j++) {
    var on = buttons[j].getAttribute('data-tab') === tab;
    buttons[j].classList.toggle('active', on);
    if (on) buttons[j].setAttribute('aria-current', 'page'); else buttons[j].removeAttribute('aria-current');
  }
  // Each entry reloads the tab, also when it was already shown, so it never shows stale data.
  if (TAB_LOADERS[tab]) callPart(TAB_LOADERS[tab]);
}

// Command-K / Control-K jumps to the chat.
function onShortcutKey(event) {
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

function openSheet(id) {
  var overlay = byId(id);
  if (overlay) overlay.classList.add('open');
}

function closeSheet(id) {
  var overlay = byId(id);
  if (overlay) overlay.classList.remove('open');
}

// A click on the dimmed overlay itself, not on its sheet, closes it.
function onSheetOverlayClick(event) {
  var target = event.target;
  if (target && target.classList && target.classList.contains('sheet-overlay') && target.id) {
    closeSheet(target.id);
  }
}

// --- Toasts -----------------------------------------------------------------------------

var TOAST_ICONS = { success: '✓', error: '✕', info: '◈', warn: '⚠' };
var TOAST_FADE_MS = 3500;
var TOAST_REMOVE_MS = 3900;

function toast(title, subtitle, type) {
  var stack = byId('toasts');
  if (!stack) return;
  var kind = Object.prototype.hasOwnProperty.call(TOAST_ICONS, type) ? type : 'info';
  var sub = subtitle === undefined || subtitle === null ? '' : String(subtitle);

  var el = document.createElement('div');
  el.className = 'toast toast-' + kind;
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');

  var icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.setAttribute('aria-hidden', 'true');
  icon.textContent = TOAST_ICONS[kind];
  el.appendChild(icon);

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
  el.appendChild(body);
  stack.appendChild(el);

  setTimeout(function () { el.classList.add('toast-leaving'); }, TOAST_FADE_MS);
  setTimeout(function () { if (el.parentNode) el.parentNode.removeChild(el); }, TOAST_REMOVE_MS);
}

// --- Amounts ----------------------------------------------------------------------------

// Minor units to a display amount with two decimals and US grouping: 1234567 → "1.23".
function fmtAmount(amount, decimals) {
  var places = decimals === undefined ? 6 : Number(decimals);
  if (!isFinite(places)) places = 6;
  var value = Number(amount);
  if (!isFinite(value)) value = 0;
  return (value / Math.pow(10, places)).toLocaleString('en-US', {
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  });
}

// --- Sidebar ----------------------------------------------------------------------------

function setSidebarCollapsed(collapsed) {
  var sidebar = byId('chat-sidebar');
  if (!sidebar) return;
  sidebar.classList.toggle('collapsed', collapsed);
  var head = byId('sidebar-logo-wrap');
  if (head) head.title = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
}

function toggleSidebar() {
  var sidebar = byId('chat-sidebar');
  if (!sidebar) return;
  var collapsed = !sidebar.classList.contains('collapsed');
  setSidebarCollapsed(collapsed);
  store.set('sidebarCollapsed', collapsed);
}

function restoreSidebarState() {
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

function toggleVersionInfo(event) {
  if (event && typeof event.stopPropagation === 'function') event.stopPropagation();
  var pop = byId('version-pop');
  if (!pop) return;
  setVersionPopover(pop.hidden);
}

function onDocumentClickForVersion(event) {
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
function hideLayer(id) {
  var el = byId(id);
  if (!el) return;
  el.classList.remove('open');
  el.style.display = 'none';
  el.style.pointerEvents = 'none';
  el.setAttribute('aria-hidden', 'true');
}

// --- Desktop title bar ------------------------------------------------------------------

var DRAG_EXCLUDED = 'button, a, input, select, textarea, label, [role="switch"], [role="button"], .swatch';

// The title bar's centre moves the window. Controls inside the title bar keep their clicks.
function onTitlebarMouseDown(event) {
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
