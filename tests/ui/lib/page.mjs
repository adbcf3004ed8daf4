// Imports the page's modules with small fakes of the browser objects they touch set on the
// global object, so tests run the real code rather than a copy of it. Each page gets freshly
// evaluated modules (see ui-loader.mjs); one page at a time owns the global fakes.
import { register } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

register('./ui-loader.mjs', import.meta.url);

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '../../../ui');
// The chat's modules, in the order its area loads them.
export const CHAT_SCRIPTS = ['js/chat/on-device.js', 'js/chat/cloud-key.js', 'js/chat/local-models.js', 'js/chat/composer.js', 'js/chat/replies.js', 'js/chat/streams.js', 'js/chat/sending.js', 'js/chat/sessions.js', 'js/chat/history.js', 'js/chat/conversation.js', 'js/chat/chat-export.js', 'js/chat/usage.js'];
export const SHELL_SCRIPTS = ['js/frame/bridge.js', 'js/frame/dom.js', 'js/frame/platform.js', 'js/frame/store.js', 'js/frame/api.js', 'js/frame/state.js', 'js/frame/shell.js', 'js/frame/themes.js', 'js/chat/difficulty.js'];

export class FakeStorage {
  constructor(entries = {}) { this.map = new Map(Object.entries(entries)); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
  clear() { this.map.clear(); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
}

class FakeClassList {
  constructor() { this.set = new Set(); }
  add(...c) { c.forEach((x) => this.set.add(x)); }
  remove(...c) { c.forEach((x) => this.set.delete(x)); }
  contains(c) { return this.set.has(c); }
  toggle(c, force) {
    const on = force === undefined ? !this.set.has(c) : !!force;
    on ? this.set.add(c) : this.set.delete(c);
    return on;
  }
}

export class FakeElement {
  constructor(id = '', tagName = 'div') {
    this.id = id;
    this.tagName = tagName.toUpperCase();
    this.nodeType = 1;
    this._text = '';
    this.style = {};
    this.attributes = {};
    this.classList = new FakeClassList();
    this.hidden = false;
    this.value = '';
    this.children = [];
    this.parentNode = null;
    this.listeners = {};
  }
  // Text set on an element replaces its children, as in a browser; reading it joins the
  // text of the children.
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set textContent(v) { this._text = String(v); this.children.forEach((c) => { c.parentNode = null; }); this.children = []; }
  get firstChild() { return this.children[0] || null; }
  get className() { return [...this.classList.set].join(' '); }
  set className(v) { this.classList.set = new Set(String(v).split(/\s+/).filter(Boolean)); }
  appendChild(child) { return this.insertBefore(child, null); }
  insertBefore(child, before) {
    if (child.parentNode) child.parentNode.removeChild(child);
    const at = before ? this.children.indexOf(before) : -1;
    if (at >= 0) this.children.splice(at, 0, child); else this.children.push(child);
    child.parentNode = this;
    return child;
  }
  removeChild(child) {
    this.children = this.children.filter((c) => c !== child);
    child.parentNode = null;
    return child;
  }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  // Only the ".class" form, searched depth first, which is all the page scripts ask for.
  querySelector(selector) {
    const cls = selector.startsWith('.') ? selector.slice(1) : null;
    for (const child of this.children) {
      if (!child.classList) continue;
      if (cls && child.classList.contains(cls)) return child;
      const found = child.querySelector(selector);
      if (found) return found;
    }
    return null;
  }
  get dataset() { return (this._dataset ||= {}); }
  setAttribute(k, v) { this.attributes[k] = String(v); if (k === 'id') this.id = String(v); }
  getAttribute(k) { return Object.prototype.hasOwnProperty.call(this.attributes, k) ? this.attributes[k] : null; }
  removeAttribute(k) { delete this.attributes[k]; }
}

function findInTree(nodes, id) {
  for (const node of nodes) {
    for (const child of node.children || []) {
      if (child.id === id) return child;
      const found = findInTree([child], id);
      if (found) return found;
    }
  }
  return null;
}

// A Response-like object for the fake fetch.
export function fakeResponse(status, bodyText) {
  return {
    status,
    ok: status >= 200 && status < 300,
    text: async () => bodyText,
    json: async () => JSON.parse(bodyText),
  };
}

// The global values a page replaced, restored before the next page sets its own.
let _pageCount = 0;
let _replaced = new Map();

function setPageGlobals(values) {
  for (const [name, original] of _replaced) {
    if (original) Object.defineProperty(globalThis, name, original); else delete globalThis[name];
  }
  _replaced = new Map();
  for (const [name, value] of Object.entries(values)) {
    if (!_replaced.has(name)) _replaced.set(name, Object.getOwnPropertyDescriptor(globalThis, name));
    Object.defineProperty(globalThis, name, { value, writable: true, configurable: true, enumerable: true });
  }
}

// Gives the process its own globals back (timers, fetch, …), for a test that talks to a real
// server after it built a page.
export function leavePage() {
  setPageGlobals({});
}

// Builds a page. `elements` are ids that exist on the fake page; `fetch` receives (url, init)
// and returns a fakeResponse; `window` adds page globals (qvHost, Clerk…); `scripts` are the
// page's modules to import, in order. `ctx` reads a module's export, or else a global, by
// name; setting a name a module exports puts the value in the module's place.
export async function loadPage({ storage = {}, hostname = '127.0.0.1', search = '', elements = [], fetch, window: extra = {}, scripts = SHELL_SCRIPTS } = {}) {
  const byId = new Map(elements.map((id) => [id, new FakeElement(id)]));
  const documentElement = new FakeElement('html');
  const fetchCalls = [];
  const globals = {
    // What the identity and wallet modules announce is the page's own.
    NostrID: undefined,
    Bark: undefined,
    console,
    URL,
    URLSearchParams,
    setTimeout: () => 0,
    clearTimeout: () => {},
    localStorage: new FakeStorage(storage),
    location: { hostname, search, href: `http://${hostname}/app/${search}`, pathname: '/app/' },
    document: {
      documentElement,
      // Elements the scripts built and attached under a page element are found too.
      getElementById: (id) => byId.get(id) || findInTree([...byId.values()], id),
      querySelectorAll: () => [],
      querySelector: () => null,
      addEventListener: () => {},
      createElement: (tag) => new FakeElement('', tag),
      createTextNode: (text) => ({ nodeType: 3, textContent: String(text), parentNode: null }),
    },
    fetch: async (url, init = {}) => {
      fetchCalls.push({ url, init });
      if (!fetch) throw new Error('no fetch in this test');
      return fetch(url, init);
    },
    ...extra,
  };
  setPageGlobals({ ...globals, window: globalThis, self: globalThis, top: globalThis });

  const page = ++_pageCount;
  const modules = [];
  for (const script of scripts) {
    modules.push(await import(`${pathToFileURL(join(UI, script)).href}?page=${page}`));
  }
  // Each area's entry registers the handlers its modules offer, as the page's entry has it
  // do; the entries of the areas the test loads are loaded after the scripts.
  const areas = [...new Set(scripts.map((s) => s.match(/^js\/([a-z]+)\//)).filter(Boolean).map((m) => m[1]))];
  for (const area of areas) {
    await import(`${pathToFileURL(join(UI, 'js', area, 'index.js')).href}?page=${page}`);
  }
  const owners = (name) => modules.filter((m) => typeof name === 'string' && name !== '__setBinding' && Object.prototype.hasOwnProperty.call(m, name));
  const ctx = new Proxy(globalThis, {
    has: (target, name) => owners(name).length > 0,
    get: (target, name) => {
      if (name === Symbol.unscopables) return undefined;
      const found = owners(name);
      return found.length ? found[found.length - 1][name] : target[name];
    },
    set: (target, name, value) => {
      const found = owners(name);
      if (found.length) {
        found.forEach((m) => m.__setBinding(name, value));
      } else {
        if (!_replaced.has(name)) _replaced.set(name, Object.getOwnPropertyDescriptor(globalThis, name));
        target[name] = value;
      }
      // The frame calls other screens' functions by name (callPart): a stand-in for one of
      // them, or for one of a screen the page lacks, is what the frame finds too.
      const shell = modules.find((m) => typeof m.registerParts === 'function');
      if (shell && typeof value === 'function' && (!found.length || shell.pagePart(name))) shell.registerParts({ [name]: value });
      return true;
    },
  });
  // Evaluates an expression or assignment with the page's names in scope.
  const evaluate = new Function('scope', 'source', 'with (scope) { return eval(source); }');
  return {
    ctx,
    modules,
    el: (id) => byId.get(id),
    fetchCalls,
    run: (code) => evaluate(ctx, code),
  };
}
