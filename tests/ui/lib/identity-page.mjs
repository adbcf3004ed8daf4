// A page with the identity, key, onboarding and Profile scripts, a controllable clock,
// captured toasts and, in desktop mode, a host whose credential store lives in memory.
import { CHAT_SCRIPTS, loadPage, SHELL_SCRIPTS } from './page.mjs';

export const IDENTITY_SCRIPTS = [...SHELL_SCRIPTS, 'js/identity/keys.js', 'js/chat/chat-stream.js', ...CHAT_SCRIPTS, 'js/identity/identity-store.js', 'js/identity/onboarding.js', 'js/account/profile.js', 'js/account/account.js'];

export const MASK = '••••••••';

// A manual clock: timers run only when the test advances time.
export class Clock {
  constructor() { this.now = 0; this.timers = []; this.nextId = 1; }
  setTimeout = (fn, ms = 0) => { const id = this.nextId++; this.timers.push({ id, at: this.now + ms, fn }); return id; };
  clearTimeout = (id) => { this.timers = this.timers.filter((t) => t.id !== id); };
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.now = next.at;
      next.fn();
    }
    this.now = end;
  }
}

// The desktop program's bridge as far as these scripts use it. `fail` maps a command name
// to the bare text it rejects with.
export class FakeHost {
  constructor({ keychain = {}, fail = {}, answers = {} } = {}) {
    this.keychain = new Map(Object.entries(keychain));
    this.fail = fail;
    this.answers = answers;
    this.calls = [];
  }
  entryName(args) { return `${args.service}/${args.key}`; }
  invoke = async (cmd, args) => {
    this.calls.push({ cmd, args });
    if (this.fail[cmd] !== undefined) throw this.fail[cmd];
    const name = args && this.entryName(args);
    switch (cmd) {
      case 'keychain_set': this.keychain.set(name, args.value); return null;
      case 'keychain_create':
        // Create-only, as the program's command: anything stored under the name is kept.
        if (this.keychain.has(name)) throw `An entry already exists in the credential store for ${name}; it was kept and nothing was written`;
        this.keychain.set(name, args.value);
        return null;
      case 'keychain_get':
        if (!this.keychain.has(name)) throw `No entry in the credential store for ${name}`;
        return this.keychain.get(name);
      case 'keychain_delete':
        if (!this.keychain.delete(name)) throw `No entry in the credential store for ${name}`;
        return null;
      default:
        if (cmd in this.answers) return this.answers[cmd](args);
        throw `Unknown command: ${cmd}`;
    }
  };
  // The entry by its short name (the part after the service).
  entry(key) {
    for (const [name, value] of this.keychain) if (name.endsWith(`/${key}`)) return value;
    return undefined;
  }
}

class Events {
  constructor() { this.handlers = new Map(); }
  addEventListener = (type, fn) => { if (!this.handlers.has(type)) this.handlers.set(type, new Set()); this.handlers.get(type).add(fn); };
  removeEventListener = (type, fn) => { this.handlers.get(type)?.delete(fn); };
  fire(type) { for (const fn of [...(this.handlers.get(type) || [])]) fn({ type }); }
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((r) => setImmediate(r));

export async function identityPage({ host, storage = {}, elements = [], fetch, search = '', window: extra = {}, scripts = IDENTITY_SCRIPTS } = {}) {
  const clock = new Clock();
  const events = new Events();
  const toasts = [];
  const page = await loadPage({
    storage,
    search,
    elements,
    fetch,
    scripts,
    window: {
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      addEventListener: events.addEventListener,
      removeEventListener: events.removeEventListener,
      ...(host ? { qvHost: { invoke: host.invoke } } : {}),
      ...extra,
    },
  });
  page.ctx.toast = (title, sub = '', type = 'info') => toasts.push({ title, sub, type });
  page.ctx.console = { ...console, warn: () => {} };
  const stored = (key) => {
    const raw = page.ctx.localStorage.getItem(`qv_${key}`);
    return raw === null ? undefined : JSON.parse(raw);
  };
  return { ...page, clock, events, toasts, stored, state: () => page.run('state') };
}
