// Storage and the backend's base address.
//
// Every persistent UI value lives in local storage under "qv_" + key as JSON. The store
// never throws: an unreadable value counts as unset, because a damaged entry must not
// keep the page from starting.

import { IS_NATIVE } from './bridge.js';

export let STORE_PREFIX = 'qv_';

export let store = {
  get: function (key) {
    var raw;
    try { raw = window.localStorage.getItem(STORE_PREFIX + key); } catch (e) { return null; }
    if (raw === null || raw === undefined) return null;
    try { return JSON.parse(raw); } catch (e) { return null; }
  },
  // Answers whether the value was written. Most settings can be lost without harm, but
  // callers for which a lost write matters (the identity record) check the answer.
  set: function (key, value) {
    try {
      window.localStorage.setItem(STORE_PREFIX + key, JSON.stringify(value));
      return true;
    } catch (e) {
      console.warn('store.set failed for ' + key + ':', e);
      return false;
    }
  },
  del: function (key) {
    try { window.localStorage.removeItem(STORE_PREFIX + key); } catch (e) { /* nothing to remove */ }
  },
};

// The desktop program talks to the hosted backend unless the user pointed it elsewhere.
export let DESKTOP_API_BASE = 'https://api.quenvik.app';

// The base chosen when the page starts: a stored override wins; a page served from the
// local machine talks to its own server with relative paths; the desktop program uses the
// hosted backend; any other web page talks to the server that served it.
export function initialApiBase() {
  var stored = store.get('apiBase');
  if (typeof stored === 'string' && stored) return stored;
  var host = '';
  try { host = window.location.hostname; } catch (e) { host = ''; }
  if (host === 'localhost' || host === '127.0.0.1') return '';
  return IS_NATIVE ? DESKTOP_API_BASE : '';
}
