// Small page helpers every screen shares: element lookup and building, error texts,
// result lines, the clipboard, amounts and outside addresses. Loaded first, so any script
// may use them. Nothing here writes HTML: text always goes in as text.

import { IS_NATIVE, nativeInvoke } from './bridge.js';

export function byId(id) {
  return document.getElementById(id);
}

export function setText(id, text) {
  var node = byId(id);
  if (node) node.textContent = text === undefined || text === null ? '' : String(text);
}

// The text of a failure. Native commands reject with a bare text, thrown errors carry a
// message, and anything else is shown as it reads.
export function errorText(err) {
  if (err === undefined || err === null) return '';
  if (typeof err === 'string') return err;
  if (typeof err.message === 'string' && err.message) return err.message;
  return String(err);
}

// --- Building elements ------------------------------------------------------------------

let LINK_ATTRIBUTES = ['href', 'src', 'action', 'formaction'];

// el('div', {class: 'row', onclick: fn}, 'text', child, [more, children]). Strings become
// text nodes, so a caller never needs innerHTML; a link attribute whose address is not
// http, https, mailto or on this page's own origin is left out rather than set.
export function el(tag, attrs) {
  var node = document.createElement(tag);
  var given = attrs || {};
  for (var name in given) {
    if (!Object.prototype.hasOwnProperty.call(given, name)) continue;
    var value = given[name];
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class' || name === 'className') {
      node.className = String(value);
    } else if (name === 'text') {
      node.textContent = String(value);
    } else if (name === 'style' && typeof value === 'object') {
      for (var prop in value) if (Object.prototype.hasOwnProperty.call(value, prop)) node.style[prop] = value[prop];
    } else if (name.slice(0, 2) === 'on' && typeof value === 'function') {
      node.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (name === 'innerHTML' || name === 'outerHTML') {
      throw new Error('el() sets no HTML; pass text or child elements');
    } else if (LINK_ATTRIBUTES.indexOf(name.toLowerCase()) >= 0) {
      var safe = safeLinkUrl(value);
      if (safe) node.setAttribute(name, safe);
    } else {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  appendChildren(node, Array.prototype.slice.call(arguments, 2));
  return node;
}

function appendChildren(node, children) {
  for (var i = 0; i < children.length; i++) {
    var child = children[i];
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) appendChildren(node, child);
    else if (typeof child === 'object' && typeof child.nodeType === 'number') node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

// Replaces an element's content with the given children (text or elements).
export function fillElement(node, children) {
  if (!node) return;
  node.textContent = '';
  appendChildren(node, Array.isArray(children) ? children : [children]);
}

// --- Result lines -----------------------------------------------------------------------

// Colours a result line by what it reports. The tone is also kept as an attribute so the
// line's meaning does not depend on reading its colour back.
export let RESULT_TONES = { good: 'var(--good)', bad: 'var(--bad)', accent: 'var(--cyan)' };

export function setResultLine(id, text, tone) {
  var node = byId(id);
  if (!node) return;
  node.textContent = text === undefined || text === null ? '' : String(text);
  node.style.color = RESULT_TONES[tone] || '';
  if (tone) node.setAttribute('data-tone', tone); else node.removeAttribute('data-tone');
}

// --- Clipboard --------------------------------------------------------------------------

// Resolves true once the text is on the clipboard, false when the page may not write it.
// The desktop program lets the page write only while it handles a click, so a text that
// is still to be read (a promise) is handed over as a clipboard item that the write waits
// for, asked for at once.
export function writeClipboard(text) {
  try {
    var clipboard = navigator.clipboard;
    if (text && typeof text.then === 'function') {
      if (clipboard && typeof clipboard.write === 'function' && typeof ClipboardItem === 'function') {
        var blob = Promise.resolve(text).then(function (value) { return new Blob([String(value)], { type: 'text/plain' }); });
        return clipboard.write([new ClipboardItem({ 'text/plain': blob })]).then(function () { return true; }, function () { return false; });
      }
      return Promise.resolve(text).then(function (value) { return writeClipboard(String(value)); }, function () { return false; });
    }
    if (clipboard && typeof clipboard.writeText === 'function') {
      return clipboard.writeText(String(text)).then(function () { return true; }, function () { return false; });
    }
  } catch (e) { /* fall through */ }
  return Promise.resolve(false);
}

// --- Amounts ----------------------------------------------------------------------------

// Offers text as a file download: the page's own anchor download, which works in a browser
// and in the program's web view alike.
export function offerDownload(fileName, text, mime) {
  var blob = new Blob([text], { type: mime || 'application/json' });
  var url = URL.createObjectURL(blob);
  var link = el('a', { href: url, download: fileName, style: { display: 'none' } });
  document.body.appendChild(link);
  link.click();
  setTimeout(function () {
    if (link.parentNode) link.parentNode.removeChild(link);
    URL.revokeObjectURL(url);
  }, 1000);
}

let SAVE_KIND_MIME = { csv: 'text/csv;charset=utf-8', json: 'application/json', text: 'text/plain;charset=utf-8' };

// Saves a text the page made as a file of `kind` ('csv', 'json' or 'text'). The desktop
// program asks the user where in the system's save dialog and writes the whole file there
// or nothing; a browser offers it as a download. Answers { saved, name }: saved is false
// when the user cancelled the dialog, and name is the file's name as it was saved. A file
// that could not be written rejects with the reason.
export async function saveTextFile(fileName, text, kind) {
  if (IS_NATIVE) {
    var answer = await nativeInvoke('save_text_file', { name: fileName, text: text, kind: kind });
    var saved = !!(answer && answer.saved === true);
    return { saved: saved, name: saved && typeof answer.name === 'string' ? answer.name : fileName };
  }
  offerDownload(fileName, text, SAVE_KIND_MIME[kind] || SAVE_KIND_MIME.text);
  return { saved: true, name: fileName };
}

// Sats with the locale's digit grouping. A system without a configured locale (the POSIX
// "C" locale) groups no digits at all, which makes balances hard to read, so it gets the
// English grouping instead.
export function fmtSats(n) {
  var value = Number(n) || 0;
  var locale = '';
  try { locale = new Intl.NumberFormat().resolvedOptions().locale || ''; } catch (e) { locale = ''; }
  return /(^|-)posix$/i.test(locale) ? value.toLocaleString('en-US') : value.toLocaleString();
}

// Minor units to a display amount with two decimals and US grouping: 1234567 → "1.23".
export function fmtAmount(amount, decimals) {
  var places = decimals === undefined ? 6 : Number(decimals);
  if (!isFinite(places)) places = 6;
  var value = Number(amount);
  if (!isFinite(value)) value = 0;
  return (value / Math.pow(10, places)).toLocaleString('en-US', {
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  });
}

// --- Outside addresses ------------------------------------------------------------------

function resolvedUrl(value) {
  if (typeof value !== 'string' || value.trim() === '') return null;
  try { return new URL(value.trim(), window.location.href); } catch (e) { return null; }
}

// An address from outside the page (the backend's configuration, a user's field) as an
// absolute http or https address, or '' when it is anything else. A "javascript:" or
// "data:" address must never reach the page that holds the bridge.
export function safeHttpUrl(value) {
  var url = resolvedUrl(value);
  return url && (url.protocol === 'http:' || url.protocol === 'https:') ? url.href : '';
}

// For links the page builds itself: web and mail addresses, or any address on the page's
// own origin (the program's assets).
function safeLinkUrl(value) {
  var url = resolvedUrl(value);
  if (!url) return '';
  if (url.protocol === 'http:' || url.protocol === 'https:' || url.protocol === 'mailto:') return url.href;
  try { if (url.origin === window.location.origin && url.origin !== 'null') return url.href; } catch (e) { /* no origin */ }
  return '';
}

// Opens an outside web address. The desktop program hands every page-opened address on
// another origin to the system browser; a browser goes there itself. Answers whether the
// address was accepted.
export function openExternal(value) {
  var url = safeHttpUrl(value);
  if (!url) return false;
  if (IS_NATIVE) window.open(url, '_blank', 'noopener,noreferrer');
  else window.location.href = url;
  return true;
}
