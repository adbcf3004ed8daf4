// Drives the real quenvik program through WebKitWebDriver (W3C WebDriver over HTTP).
// Each session gets its own home folder, so storage, keyring data and downloads never
// leak between tests.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const buildDir = resolve(process.env.QUENVIK_BUILD_DIR || 'build');
export const binary = join(buildDir, 'quenvik');
export const APP_URL = 'quenvik://app/index.html';

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// A loopback port on which nothing listens for as long as the test holds it: taken below
// the system's range for automatic ports (32768 and up), so no program is handed it, and
// locked through the same lock files as the native tests' reserved ports, so no other test
// takes it either. release() gives it back.
export async function reservedClosedPort() {
  const first = 20000, count = 12768;
  const start = (process.pid * 7919 + Date.now()) % count;
  for (let i = 0; i < count; i++) {
    const port = first + (start + i) % count;
    // flock holds the lock itself (-o keeps it from the command) until it and its process
    // group are ended.
    const holder = spawn('flock', ['-n', '-o', `/tmp/qv-test-port-${port}.lock`, 'sh', '-c', 'echo held; exec sleep 3600'],
      { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
    const held = await new Promise((done) => {
      holder.stdout.once('data', () => done(true));
      holder.once('exit', () => done(false));
    });
    if (!held) continue;
    const release = () => { try { process.kill(-holder.pid, 'SIGTERM'); } catch { /* already gone */ } };
    if (await bindable(port)) return { port, release };
    release();
  }
  throw new Error('no loopback port could be reserved');
}

function bindable(port) {
  return new Promise((done) => {
    const server = createServer();
    server.once('error', () => done(false));
    server.listen(port, '127.0.0.1', () => server.close(() => done(true)));
  });
}

async function waitForDriver(base, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${base}/status`);
      if (res.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

// The driver may answer before the program it ended is quite gone. A program holds its data
// folder's lock until its very end, so once that lock is free (waiting at most ten seconds) a
// restart on the same home cannot find the old program still there and be refused.
function programEnded(home) {
  const lock = join(home, '.local/share/quenvik/instance.lock');
  if (!existsSync(lock)) return Promise.resolve();
  return new Promise((done) => execFile('flock', ['--wait', '10', lock, 'true'], () => done()));
}

export class Session {
  constructor(base, id, child, home) {
    Object.assign(this, { base, id, child, home });
  }

  async command(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await res.json();
    if (!res.ok) {
      const v = data.value || {};
      throw new Error(`${method} ${path}: ${v.error}: ${v.message}`);
    }
    return data.value;
  }

  async navigate(url = APP_URL) {
    const done = await this.command('POST', '/url', { url });
    await this.pageStarted();
    return done;
  }

  // The program's pages are module scripts: the driver may report a page loaded before its
  // modules have run, and the page functions tests call exist only from then on. Waits (at
  // most 15 s) until the document has loaded and, on one of the program's own pages, its
  // bridge wrapper is there; a page that never gets there is left to the test to judge.
  async pageStarted() {
    try {
      await this.waitFor(`document.readyState === 'complete' &&
        (!location.href.startsWith('quenvik://app/') || typeof window.nativeInvoke === 'function')`, 15000);
    } catch { /* the test sees whatever the window shows */ }
  }
  url() { return this.command('GET', '/url'); }
  // Runs a function body in the page; `arguments` are the args.
  execute(script, args = []) { return this.command('POST', '/execute/sync', { script, args }); }
  // Runs an async function body in the page and returns what it resolves with. A
  // rejection comes back as {rejected: value} so tests can look at what the page got.
  async run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      const fn = async function() { ${body} };
      fn.apply(null, Array.from(arguments).slice(0, -1)).then(
        (value) => done({ value }),
        (error) => done({ rejected: error, isString: typeof error === 'string' }));`;
    return this.command('POST', '/execute/async', { script, args });
  }
  windowRect() { return this.command('GET', '/window/rect'); }
  windowHandles() { return this.command('GET', '/window/handles'); }
  // A real click on the element the selector finds, which the page sees as a user gesture.
  async click(selector) {
    const found = await this.command('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(found)[0];
    return this.command('POST', `/element/${id}/click`, {});
  }
  async element(selector) {
    const found = await this.command('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }
  // Types text into the element the selector finds, key by key, as a person would.
  async type(selector, text) {
    return this.command('POST', `/element/${await this.element(selector)}/value`, { text });
  }
  setWindowRect(rect) { return this.command('POST', '/window/rect', rect); }
  // The window's picture as PNG bytes. Without accelerated compositing (a computer with no
  // graphics device) the engine answers a screenshot only once the page draws again, so a
  // page that holds still would never answer: while the picture is taken, a one-pixel
  // mark in the top-left corner changes colour every frame, and it is gone afterwards.
  async screenshotPng() {
    await this.execute(`if (!document.getElementById('qv-shot-tick')) {
      const tick = document.createElement('div');
      tick.id = 'qv-shot-tick';
      tick.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;z-index:2147483647;pointer-events:none';
      document.documentElement.appendChild(tick);
      tick.animate([{ backgroundColor: 'rgba(0,0,0,0.02)' }, { backgroundColor: 'rgba(0,0,0,0.03)' }],
        { duration: 100, iterations: Infinity });
    }`);
    try {
      return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
    } finally {
      await this.execute("document.getElementById('qv-shot-tick')?.remove();");
    }
  }

  async screenshot(file) {
    writeFileSync(file, await this.screenshotPng());
  }
  setTimeouts(t) { return this.command('POST', '/timeouts', t); }

  async waitFor(expression, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.execute(`return (${expression});`);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${expression}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' });
    } catch { /* the driver may already be gone */ }
    this.child.kill('SIGTERM');
    await new Promise((r) => (this.child.exitCode !== null ? r() : this.child.once('exit', r)));
    await programEnded(this.home);
    if (!process.env.QUENVIK_KEEP_HOME && !this.keepHome) removeHome(this.home);
  }
}

// A home folder for tests that start the program again on the same data (a restart): pass
// it to launch(), and remove it with removeHome() once done.
export function makeHome(prefix = 'quenvik-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// WebKit's helper processes can still be writing caches for a moment after the program is
// gone, so removal retries, and a folder left in the temp folder is no test failure.
export function removeHome(home) {
  if (!home) return;
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 200 });
  } catch (e) {
    console.warn(`could not remove ${home}: ${e.message}`);
  }
}

// The environment a program started by a test runs in: the test session's display, bus and
// keyring, and folders of its own under `home`. `env` adds to it.
export function programEnv(home, env = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    // The page's storage (local storage, IndexedDB) and the program's instance lock live
    // under the program's data folder, so each start gets its own unless it reuses a `home`;
    // the session's keyring daemon keeps its own folder and is shared by every start.
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DOWNLOAD_DIR: join(home, 'Downloads'),
    // A test build searches only these node candidates; none exists unless a test
    // names its double, so no test starts a real node of this machine.
    QUENVIK_PHOENIXD_CANDIDATES: join(home, 'no-node', 'phoenixd'),
    ...env,
  };
}

// Starts the program under WebDriver. `env` adds to the program's environment; `program`
// runs another copy of the program (one installed into a temporary folder, for example).
// A `home` given by the caller survives close(), so a test can start the program again on
// the same folder (a restart); the caller removes it.
export async function launch({ env = {}, args = [], home, program = binary } = {}) {
  const keepHome = Boolean(home);
  home = home || makeHome();
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: programEnv(home, env),
    stdio: ['ignore', 'ignore', process.env.QUENVIK_E2E_VERBOSE ? 'inherit' : 'ignore'],
  });
  const base = `http://127.0.0.1:${port}`;
  await waitForDriver(base, child);
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: program, args: ['--automation', ...args] },
        },
      },
    }),
  });
  const data = await res.json();
  if (!res.ok) {
    child.kill();
    throw new Error(`new session failed: ${JSON.stringify(data.value)}`);
  }
  const session = new Session(base, data.value.sessionId, child, home);
  session.keepHome = keepHome;
  session.capabilities = data.value.capabilities;
  await session.setTimeouts({ script: 60000 });
  await session.pageStarted();
  return session;
}
