// Pop-out panels of the main window: a card leaves its slot for a window of its own (the
// desktop program) or for a frame floating over the page (a browser, or when the program
// cannot open the window), and a placeholder keeps its slot until it comes back.
//
// _floatWindows: card id -> {win, frame, placeholder, home}. `win` is the panel window's
// handle ({label}) once it is open, `frame` the floating frame, `home` where the card sat,
// so a card always finds its way back even if its placeholder was removed meanwhile.
// A card id is present exactly while that card is out.

import { store } from './store.js';
import { state } from './state.js';
import { IS_NATIVE, nativeListen } from './bridge.js';
import { byId, el, errorText } from './dom.js';


export let _floatWindows = {};
// Card id -> the function that removes the card's "dock-back-" listener.
export let _nativeWinUnlisten = {};

let PANEL_WINDOW_SIZE = { width: 700, height: 580, minWidth: 420, minHeight: 340 };
// The frame never hides under the title bar, and keeps this margin to the window's edges.
let FLOAT_MIN_TOP = 48;
let FLOAT_MARGIN = 20;

function panelQueryText(cardId, title, icon) {
  return '?id=' + encodeURIComponent(cardId) + '&title=' + encodeURIComponent(title || '') +
    '&icon=' + encodeURIComponent(icon || '');
}

// The page a panel window shows: the program's own panel.html, or, while the page talks to
// a backend on this machine, that server's panel page.
function panelPageUrl(cardId, title, icon) {
  var query = panelQueryText(cardId, title, icon);
  var stored = store.get('apiBase');
  var base = typeof stored === 'string' && stored ? stored
    : (typeof state !== 'undefined' && state && typeof state.apiBase === 'string' ? state.apiBase : '');
  if (base.indexOf('http://localhost') === 0) return base.replace(/\/app\/?$/, '') + '/panel' + query;
  return new URL('panel.html' + query, window.location.href).toString();
}

function canOpenPanelWindow() {
  return IS_NATIVE && !!window.qvHost && typeof window.qvHost.openPanelWindow === 'function';
}

export function popout(cardId, title, icon) {
  if (_floatWindows[cardId]) {
    dockPanel(cardId);
    return;
  }
  var card = byId(cardId);
  if (!card || !card.parentNode) return;

  var placeholder = el('div', {
    id: 'ph-' + cardId,
    class: 'float-placeholder',
    role: 'button',
    tabindex: '0',
    title: 'Snap back',
    onclick: function () { dockPanel(cardId); },
    onkeydown: function (event) {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        dockPanel(cardId);
      }
    },
  },
  el('span', { class: 'float-placeholder-icon', 'aria-hidden': 'true', text: icon || '' }),
  el('span', { class: 'float-placeholder-title', text: title || '' }),
  el('span', { class: 'float-placeholder-caption', text: '↙ click to snap back' }));
  var home = { parent: card.parentNode, next: card.nextSibling };
  card.parentNode.insertBefore(placeholder, card);
  card.style.display = 'none';
  var entry = { win: null, frame: null, placeholder: placeholder, home: home };
  _floatWindows[cardId] = entry;

  if (canOpenPanelWindow()) return openPanelWindow(cardId, title, icon, entry);
  _floatInWindow(cardId, title, icon);
  return undefined;
}

// Opens the card's panel window. The "dock-back-" listener is in place before the window
// exists, so a panel closed at once still brings the card back. When the window cannot be
// created the card floats in this window instead, its placeholder still in its slot.
function openPanelWindow(cardId, title, icon, entry) {
  var label = 'panel-' + cardId;
  var stillOut = function () { return _floatWindows[cardId] === entry; };
  return nativeListen('dock-back-' + cardId, function () {
    if (stillOut()) dockPanel(cardId);
  }).then(function (unlisten) {
    if (!stillOut()) {
      unlisten();
      return undefined;
    }
    _nativeWinUnlisten[cardId] = unlisten;
    return window.qvHost.openPanelWindow({
      label: label,
      url: panelPageUrl(cardId, title, icon),
      title: title || '',
      width: PANEL_WINDOW_SIZE.width,
      height: PANEL_WINDOW_SIZE.height,
      minWidth: PANEL_WINDOW_SIZE.minWidth,
      minHeight: PANEL_WINDOW_SIZE.minHeight,
    }).then(function () {
      // Docked while the window was being made: it has nothing left to show.
      if (!stillOut()) {
        closePanelWindow(label);
        return;
      }
      entry.win = { label: label };
    }, function (err) {
      if (!stillOut()) return;
      console.warn('The panel window could not be opened; the card floats instead:', errorText(err));
      dropDockBackListener(cardId);
      _floatInWindow(cardId, title, icon);
    });
  }, function (err) {
    if (!stillOut()) return;
    console.warn('The panel window could not be opened; the card floats instead:', errorText(err));
    _floatInWindow(cardId, title, icon);
  });
}

function closePanelWindow(label) {
  try {
    var closing = window.qvHost.closePanelWindow(label);
    if (closing && typeof closing.catch === 'function') closing.catch(function () { /* already gone */ });
  } catch (e) { /* already gone */ }
}

function dropDockBackListener(cardId) {
  var unlisten = _nativeWinUnlisten[cardId];
  delete _nativeWinUnlisten[cardId];
  if (typeof unlisten === 'function') {
    try { unlisten(); } catch (e) { /* the listener is gone either way */ }
  }
}

// Where a frame of the given size and place ends up once pulled into a window of the given
// size: at least FLOAT_MARGIN from the right and bottom edges, then from the left edge, and
// never above FLOAT_MIN_TOP. The left and top rules win on a window too small for the frame.
function clampFloatFrame(left, top, width, height, viewWidth, viewHeight) {
  if (left + width > viewWidth - FLOAT_MARGIN) left = viewWidth - width - FLOAT_MARGIN;
  if (top + height > viewHeight - FLOAT_MARGIN) top = viewHeight - height - FLOAT_MARGIN;
  if (left < FLOAT_MARGIN) left = FLOAT_MARGIN;
  if (top < FLOAT_MIN_TOP) top = FLOAT_MIN_TOP;
  return { left: left, top: top };
}

function _floatInWindow(cardId, title, icon) {
  var card = byId(cardId);
  if (!card) return null;
  card.style.display = '';
  var rect = card.getBoundingClientRect();
  var left = Math.max(40, rect.left - 20);
  var top = Math.max(60, rect.top - 30);
  var width = Math.max(520, rect.width + 40);
  var height = Math.max(400, rect.height + 60);

  var dock = el('button', {
    type: 'button',
    class: 'float-win-dock',
    title: 'Snap back into app',
    'aria-label': 'Snap back into app',
    onclick: function () { dockPanel(cardId); },
  }, '↙');
  var bar = el('div', { class: 'float-win-bar', id: 'fwbar-' + cardId },
    el('span', { class: 'float-win-icon', 'aria-hidden': 'true', text: icon || '' }),
    el('span', { class: 'float-win-title', text: title || '' }),
    el('span', { class: 'float-win-tag', text: 'floating' }),
    dock);
  var body = el('div', { class: 'float-win-body', id: 'fwbody-' + cardId });
  var frame = el('div', {
    class: 'float-win',
    id: 'float-' + cardId,
    role: 'dialog',
    'aria-label': title || cardId,
    style: { left: left + 'px', top: top + 'px', width: width + 'px', height: height + 'px' },
  }, bar, body);
  document.body.appendChild(frame);

  body.appendChild(card);
  card.style.height = '100%';
  card.style.overflowY = 'auto';
  card.style.borderRadius = '0';
  card.style.border = 'none';
  card.style.boxShadow = 'none';
  card.style.margin = '0';

  makeFloatDraggable(frame, bar);

  var entry = _floatWindows[cardId];
  if (!entry) {
    entry = { win: null, frame: null, placeholder: byId('ph-' + cardId), home: null };
    _floatWindows[cardId] = entry;
  }
  entry.frame = frame;

  var pulled = clampFloatFrame(left, top, frame.offsetWidth || width, frame.offsetHeight || height,
    window.innerWidth, window.innerHeight);
  frame.style.left = pulled.left + 'px';
  frame.style.top = pulled.top + 'px';
  return frame;
}

// The frame follows the mouse while its bar is held; presses on the bar's buttons do not
// drag. The top stops at FLOAT_MIN_TOP so the bar can always be reached again.
function makeFloatDraggable(frame, bar) {
  bar.addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    if (event.target && typeof event.target.closest === 'function' && event.target.closest('button')) return;
    event.preventDefault();
    var startX = event.clientX;
    var startY = event.clientY;
    var startLeft = parseFloat(frame.style.left) || 0;
    var startTop = parseFloat(frame.style.top) || 0;
    function move(e) {
      frame.style.left = (startLeft + (e.clientX - startX)) + 'px';
      frame.style.top = Math.max(FLOAT_MIN_TOP, startTop + (e.clientY - startY)) + 'px';
    }
    function release() {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', release);
    }
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', release);
  });
}

export function dockPanel(cardId) {
  var entry = _floatWindows[cardId];
  if (!entry) return;
  delete _floatWindows[cardId];

  var card = byId(cardId);
  var placeholder = entry.placeholder && entry.placeholder.parentNode ? entry.placeholder : byId('ph-' + cardId);
  if (card) {
    card.style.cssText = '';
    if (placeholder && placeholder.parentNode) {
      placeholder.parentNode.insertBefore(card, placeholder);
    } else if (entry.home && entry.home.parent && entry.home.parent.isConnected) {
      var next = entry.home.next && entry.home.next.parentNode === entry.home.parent ? entry.home.next : null;
      entry.home.parent.insertBefore(card, next);
    }
    playDockAnimation(card);
  }
  if (placeholder && placeholder.parentNode) placeholder.parentNode.removeChild(placeholder);

  if (entry.win) closePanelWindow(entry.win.label);
  dropDockBackListener(cardId);

  var frame = entry.frame;
  if (frame) {
    frame.classList.add('float-win-closing');
    setTimeout(function () {
      if (frame.parentNode) frame.parentNode.removeChild(frame);
    }, 220);
  }
}

function playDockAnimation(card) {
  card.classList.remove('dock-animate');
  // Reading the layout restarts the animation when the class comes straight back.
  void card.offsetWidth;
  card.classList.add('dock-animate');
  var done = function () {
    card.classList.remove('dock-animate');
    card.removeEventListener('animationend', done);
  };
  card.addEventListener('animationend', done);
}
