// Shared helpers for browser-mode end-to-end tests: the backend double in a child process
// and a headless Chromium with a fresh profile.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = resolve(here, '../../../..');
const SERVER = join(REPO_ROOT, 'tests/doubles/backend/server.mjs');

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Starts the backend double on a free port. Resolves once it printed "listening <port>".
export async function startDouble() {
  const child = spawn(process.execPath, [SERVER, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error('backend double did not start')), 10000);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`backend double exited with ${code}`)); });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = /^listening (\d+)$/.exec(line.trim());
      match ? resolvePort(Number(match[1])) : reject(new Error(`unexpected first line: ${line}`));
    });
  });
  lines.on('line', () => {});
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    async control(body) {
      const res = await fetch(`${base}/__control`, { method: 'POST', body: JSON.stringify(body) });
      if (!res.ok) throw new Error(`control failed: ${res.status} ${await res.text()}`);
      return res.json();
    },
    async requests() { return (await fetch(`${base}/__requests`)).json(); },
    async clearRequests() { await fetch(`${base}/__requests`, { method: 'DELETE' }); },
    async stop() {
      if (child.exitCode !== null) return;
      await new Promise((r) => { child.once('exit', r); child.kill('SIGTERM'); });
    },
  };
}

// Launches Chromium with its own throw-away profile. close() removes the profile too.
export async function launchChromium() {
  const userDataDir = await mkdtemp(join(tmpdir(), 'qv-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    headless: true,
    viewport: { width: 1100, height: 740 },
  });
  await confineToLoopback(context);
  await context.addInitScript(recordToasts);
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.on('pageerror', (err) => { page.__errors = (page.__errors || []).concat(String(err)); });
      return page;
    },
    async close() {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

// Loads the page and waits until start-up has switched to the wallet tab.
export async function openApp(page, url, { waitForWallet = true } = {}) {
  await page.goto(url);
  if (waitForWallet) await page.waitForFunction(() => window.state && window.state.tab === 'wallet', null, { timeout: 15000 });
}

// Sets storage for the app's origin before its scripts run, then loads it.
export async function openWithStorage(page, url, entries, options) {
  await page.goto(new URL('/favicon.png', url).href);
  await page.evaluate((pairs) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(pairs)) localStorage.setItem(k, v);
  }, entries);
  await openApp(page, url, options);
}

// Every page keeps a record of the toasts it showed, [title, subtitle] in order, so a test
// reads a toast however soon it went away again.
function recordToasts() {
  window.__toastsShown = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node.nodeType !== 1 || !node.classList.contains('toast') || node.parentNode?.id !== 'toasts') continue;
        window.__toastsShown.push([node.querySelector('.toast-title')?.textContent ?? '', node.querySelector('.toast-sub')?.textContent ?? '']);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

export const shownToasts = (page) => page.evaluate(() => window.__toastsShown);

// Keeps the promise of every call of the named page handlers, however the call comes (a
// click on the markup, another screen), so a test can wait until a handler has finished:
// whatever the handler was going to do, it has done by then.
export async function watchHandlers(page, names) {
  await page.evaluate(async (list) => {
    const shell = await import(new URL('js/frame/shell.js', document.baseURI).href);
    window.__handlerRuns = window.__handlerRuns || {};
    for (const name of list) {
      const handler = shell.pagePart(name);
      if (typeof handler !== 'function') throw new Error(`no page handler ${name}`);
      const runs = window.__handlerRuns[name] = [];
      shell.registerParts({ [name]: function (...args) {
        const result = handler.apply(this, args);
        runs.push(Promise.resolve(result).then(() => {}, () => {}));
        return result;
      } });
    }
  }, names);
}

// Calls a page handler by name as another screen does, and waits for it to end.
export async function callPagePart(page, name, ...args) {
  return page.evaluate(async ([n, a]) => {
    const shell = await import(new URL('js/frame/shell.js', document.baseURI).href);
    return shell.callPart(n, ...a);
  }, [name, args]);
}

// Resolves once the named handler has been called `count` times and every call has ended.
export async function handlerFinished(page, name, count = 1) {
  await page.waitForFunction(([n, c]) => window.__handlerRuns[n].length >= c, [name, count], { timeout: 10000 });
  await page.evaluate((n) => Promise.all(window.__handlerRuns[n]), name);
}

// The page's errors up to now. A sentinel error is thrown in the page in a task of its own
// and awaited: an error the page raised before it has been reported by then.
export async function pageErrorsSoFar(page) {
  const marker = `sentinel-${Math.random().toString(36).slice(2)}`;
  const arrived = page.waitForEvent('pageerror', { predicate: (err) => String(err).includes(marker), timeout: 10000 });
  await page.evaluate((m) => { setTimeout(() => { throw new Error(m); }, 0); }, marker);
  await arrived;
  const errors = page.__errors || [];
  page.__errors = errors.filter((e) => !e.includes(marker));
  return errors.slice(0, errors.findIndex((e) => e.includes(marker)));
}

// Replaces the page's timers with a manual clock: a timer runs only when the test advances
// the clock past it, so a test sees each step of something timed in order, however slow the
// machine is. restore() puts the real timers back; timers still waiting are dropped.
export async function installManualClock(page) {
  await page.evaluate(() => {
    const real = { setTimeout: window.setTimeout, clearTimeout: window.clearTimeout };
    let timers = [];
    let now = 0;
    // Far above the browser's own timer ids, so a timer the page set before the clock came
    // is still cleared by the real clearTimeout and never mistaken for one of these.
    let nextId = 1e9;
    window.__manualClock = {
      restore() { Object.assign(window, real); },
      advance(ms) {
        const end = now + ms;
        for (;;) {
          timers.sort((x, y) => x.at - y.at || x.id - y.id);
          if (!timers.length || timers[0].at > end) break;
          const next = timers.shift();
          now = next.at;
          next.fn(...next.args);
        }
        now = end;
      },
    };
    window.setTimeout = (fn, ms = 0, ...args) => { timers.push({ id: nextId, at: now + Math.max(0, Number(ms) || 0), fn, args }); return nextId++; };
    window.clearTimeout = (id) => {
      if (timers.some((t) => t.id === id)) timers = timers.filter((t) => t.id !== id);
      else real.clearTimeout.call(window, id);
    };
  });
  return {
    advance: (ms) => page.evaluate((m) => window.__manualClock.advance(m), ms),
    restore: () => page.evaluate(() => window.__manualClock.restore()),
  };
}

// Tests never reach the internet: everything but the local double is refused.
export async function confineToLoopback(context) {
  await context.route((url) => !/^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?\//.test(url.href) && !url.href.startsWith('data:'),
    (route) => route.abort('blockedbyclient'));
}

// One double and one headless Chromium page for a test file, handed to `use` once open;
// the double's state is reset before each test and both end after the file.
export function useBrowserSession(use) {
  let session;
  before(async () => {
    session = await openBrowserSession();
    use(session);
  });
  beforeEach(() => session.double.control({ reset: true }));
  after(() => session?.close());
}

async function openBrowserSession() {
  const double = await startDouble();
  const browser = await launchChromium();
  const page = await browser.newPage();
  return {
    double, browser, page, app: `${double.base}/app/`,
    async close() {
      await browser.close();
      await double.stop();
    },
  };
}
