// The real program through WebDriver: its window, and the bridge between page and program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { launch, APP_URL } from './lib/driver.mjs';

describe('main window and bridge', () => {
  let app;
  let openerLog;
  before(async () => {
    // Addresses the program hands to the system browser are recorded here instead.
    const scratch = mkdtempSync(join(tmpdir(), 'quenvik-opener-'));
    openerLog = join(scratch, 'opened.txt');
    const opener = join(scratch, 'opener.sh');
    writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${openerLog}"\n`);
    chmodSync(opener, 0o755);
    app = await launch({ env: { QUENVIK_OPENER: opener } });
    await app.navigate();
  });
  after(async () => app && app.close());

  test('opens at 1100 x 740 and refuses to shrink below 820 x 600', async () => {
    const rect = await app.windowRect();
    assert.equal(rect.width, 1100);
    assert.equal(rect.height, 740);
    const small = await app.setWindowRect({ width: 500, height: 400 });
    assert.ok(small.width >= 820 && small.height >= 600, JSON.stringify(small));
    const large = await app.setWindowRect({ width: 1300, height: 900 });
    assert.equal(large.width, 1300);
    assert.equal(large.height, 900);
    assert.equal(await app.execute('return document.title'), 'Quenvik');
  });

  test('a failing command rejects with a bare string', async () => {
    const cases = [
      ["nativeInvoke('automation_echo', {fail: 'Grid API error'})", 'Grid API error'],
      ["nativeInvoke('no_such_command', {})", /no_such_command/],
      ["nativeInvoke('save_backup_text', {})", /save_backup_text.*contents/],
      ["nativeInvoke('save_backup_text', {contents: 42})", /contents/],
    ];
    for (const [call, expected] of cases) {
      const out = await app.run(`return await ${call};`);
      assert.equal(out.isString, true, call);
      assert.equal(out.rejected?.message, undefined);
      if (expected instanceof RegExp) assert.match(out.rejected, expected, call);
      else assert.equal(out.rejected, expected, call);
    }
    const ok = await app.run("return await nativeInvoke('automation_echo', {value: {z: 1, a: [2]}})");
    assert.deepEqual(ok, { value: { z: 1, a: [2] } });
  });

  test('events from a worker reach every listener in order, and page events reach the page', async () => {
    const out = await app.run(`
      const seen = [[], []];
      const stops = await Promise.all([0, 1].map((i) =>
        window.qvHost.listen('burst', (e) => seen[i].push(e.payload))));
      const count = await nativeInvoke('automation_emit', {event: 'burst', count: 2000});
      const echoed = new Promise((resolve) => window.qvHost.listen('dock-back-x', (e) => resolve(e.payload)));
      await window.qvHost.emit('dock-back-x', {card: 'x'});
      const payload = await echoed;
      stops.forEach((stop) => stop());
      // A listener added now receives the next three; once it has them all, the stopped
      // listeners would have had theirs too.
      const late = [];
      const gotLate = new Promise((resolve) => window.qvHost.listen('burst', (e) => { late.push(e.payload); if (late.length === 3) resolve(); }));
      await nativeInvoke('automation_emit', {event: 'burst', count: 3});
      await gotLate;
      return { count, seen, payload, late };`);
    const { count, seen, payload, late } = out.value;
    assert.deepEqual(late, [0, 1, 2]);
    assert.equal(count, 2000);
    const expected = Array.from({ length: 2000 }, (_, i) => i);
    assert.deepEqual(seen[0], expected);  // the 3 sent after unlisten never arrive
    assert.deepEqual(seen[1], expected);
    assert.deepEqual(payload, { card: 'x' });
  });

  test('save_backup_text writes each text to a new dated file in the Downloads folder', async () => {
    const out = await app.run(`return [await nativeInvoke('save_backup_text', {contents: 'one\\ntwo\\nthree'}),
      await nativeInvoke('save_backup_text', {contents: 'again'})];`);
    const [first, second] = out.value;
    for (const path of [first, second]) {
      assert.equal(dirname(path), join(app.home, 'Downloads'));
      assert.match(basename(path), /^quenvik-backup-\d{4}-\d{2}-\d{2}-\d{6}(-\d+)?\.txt$/);
      assert.equal(statSync(path).mode & 0o777, 0o600);
    }
    assert.notEqual(first, second);
    assert.equal(readFileSync(first, 'utf8'), 'one\ntwo\nthree');
    assert.equal(readFileSync(second, 'utf8'), 'again');
  });

  test('secrets round-trip through the desktop keyring, and generated keys restore from their nsec', async () => {
    const out = await app.run(`
      const service = 'quenvik-e2e', key = 'k-' + Date.now();
      await nativeInvoke('keychain_set', {service, key, value: 'first'});
      await nativeInvoke('keychain_set', {service, key, value: 'sécret ✓'});
      const got = await nativeInvoke('keychain_get', {service, key});
      await nativeInvoke('keychain_delete', {service, key});
      const missing = await nativeInvoke('keychain_get', {service, key}).then(() => null, (e) => e);
      const made = await nativeInvoke('generate_nostr_keys', {});
      const back = await nativeInvoke('derive_identity_from_nsec', {nsec: made.nsec});
      const wrong = await nativeInvoke('derive_identity_from_nsec', {nsec: made.npub}).then(() => null, (e) => e);
      return { got, missing, keys: Object.keys(made), words: made.mnemonic.split(' ').length, same: back.npub === made.npub, wrong };`);
    const r = out.value;
    assert.equal(r.got, 'sécret ✓');
    assert.equal(typeof r.missing, 'string');
    assert.match(r.missing, /No entry/);
    assert.deepEqual(r.keys, ['nsec', 'npub', 'mnemonic']);
    assert.equal(r.words, 12);
    assert.equal(r.same, true);
    assert.equal(r.wrong, 'Expected nsec key');
  });

  test('a link to another origin opens in the system browser, not in the window', async () => {
    await app.execute(`const a = document.createElement('a'); a.href = 'https://example.com/away';
      a.id = 'qv-test-away'; a.textContent = 'away'; a.style = 'position:fixed;left:300px;top:300px;z-index:99999';
      document.body.appendChild(a);`);
    await app.click('#qv-test-away');
    // The opener's shell creates the file before it writes the line: wait for the line.
    const logged = () => (existsSync(openerLog) ? readFileSync(openerLog, 'utf8').trim() : '');
    for (let i = 0; i < 100 && !logged(); i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(logged(), 'https://example.com/away');
    assert.equal(await app.url(), APP_URL);
  });

  test('page scripts cannot read the clipboard, and copy only on a click', async () => {
    await app.waitFor("(document.getElementById('wallet-npub')?.textContent || '').startsWith('npub1')", 15000);
    const npub = await app.execute("return document.getElementById('wallet-npub').textContent");
    await app.click('#wallet-npub');
    const settle = (call) => app.run(`return await ${call}.then((v) => ({ v }), (e) => ({ e: String(e) }));`);
    // Without a click a script can neither overwrite what the user copied nor read it.
    const write = await settle("navigator.clipboard.writeText('written-by-script')");
    assert.ok(write.value.e, JSON.stringify(write.value));
    const read = await settle('navigator.clipboard.readText()');
    assert.ok(read.value.e, JSON.stringify(read.value));
    // The user's own paste (Ctrl+V) brings back what the click copied.
    await app.execute(`const f = document.createElement('input'); f.id = 'qv-test-paste';
      f.style = 'position:fixed;left:300px;top:380px;z-index:99999'; document.body.appendChild(f);`);
    await app.type('#qv-test-paste', '\uE009v');
    assert.equal(await app.execute("return document.getElementById('qv-test-paste').value"), npub);

    // A text the click has to fetch first (an archived key from the keyring) still gets
    // there: the click asks for the write at once, with the text to follow.
    await app.execute(`const b = document.createElement('button'); b.id = 'qv-test-late'; b.textContent = 'late';
      b.style = 'position:fixed;left:300px;top:420px;z-index:99999';
      b.onclick = () => { window.__late = writeClipboard(nativeInvoke('automation_echo', { value: 'read-after-the-click' })); };
      document.body.appendChild(b); document.getElementById('qv-test-paste').value = '';`);
    await app.click('#qv-test-late');
    assert.deepEqual(await app.run('return await window.__late;'), { value: true });
    await app.type('#qv-test-paste', '\uE009v');
    assert.equal(await app.execute("return document.getElementById('qv-test-paste').value"), 'read-after-the-click');
  });

  test('the page knows its platform and reads its window', async () => {
    const rect = await app.windowRect();
    const out = await app.run(`
      const w = window.qvHost.currentWindow();
      return { platform: window.qvHost.platform, label: w.label, inner: await w.innerSize(),
        maximized: await w.isMaximized(), scale: await w.scaleFactor(),
        position: await w.outerPosition(), title: await w.setTitle('Quenvik') };`);
    const v = out.value;
    assert.equal(v.platform, 'linux');
    assert.equal(v.label, 'main');
    assert.deepEqual(v.inner, { width: rect.width, height: rect.height });
    assert.equal(v.maximized, false);
    assert.equal(v.scale, 1);
    assert.deepEqual(Object.keys(v.position), ['x', 'y']);
    assert.equal(v.title, null);
  });
});

// Pages that are not the program's own must never be shown in its windows: whatever sends
// the window elsewhere, the address ends in the system browser (or nowhere) and the foreign
// server never even gets a request, so it can never see the bridge, an event or an answer.
describe('foreign pages', () => {
  let app, openerLog, server, foreign;
  const requests = [];
  const opened = () => (existsSync(openerLog) ? readFileSync(openerLog, 'utf8').trim().split('\n') : []);
  async function waitOpened(address) {
    for (let i = 0; i < 200; i++) {
      if (opened().includes(address)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`${address} never reached the system browser; it got ${JSON.stringify(opened())}`);
  }
  // Proves the window is still the same document of the program, with its bridge.
  async function stillHome() {
    assert.equal(await app.url(), APP_URL);
    assert.equal(await app.execute('return window.__home === true && typeof window.qvHost'), 'object');
  }

  before(async () => {
    const scratch = mkdtempSync(join(tmpdir(), 'quenvik-opener-'));
    openerLog = join(scratch, 'opened.txt');
    const opener = join(scratch, 'opener.sh');
    writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${openerLog}"\n`);
    chmodSync(opener, 0o755);
    // The foreign page would report what it sees, if it were ever loaded.
    server = createServer((req, res) => {
      requests.push(req.url);
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><script>fetch('/report?bridge=' + typeof window.qvHost)</script>`);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    foreign = `http://127.0.0.1:${server.address().port}`;
    app = await launch({ env: { QUENVIK_OPENER: opener } });
    await app.navigate();
    await app.execute('window.__home = true;');
  });
  after(async () => {
    server?.close();
    if (app) await app.close();
  });

  // A real click on a link the test puts into the page: a navigation with a user gesture.
  async function clickLink(address) {
    await app.execute(`document.getElementById('qv-test-link')?.remove();
      const a = document.createElement('a'); a.id = 'qv-test-link'; a.href = arguments[0];
      a.textContent = 'link'; a.style = 'position:fixed;left:300px;top:340px;z-index:99999';
      document.body.appendChild(a);`, [address]);
    await app.click('#qv-test-link');
  }

  test('an outside address goes to the system browser only after a user gesture', async () => {
    await app.execute(`location.href = '${foreign}/by-script';`);
    await app.execute(`location.href = 'mailto:someone@example.com';`);
    // The later click shows that the window has decided about the two before it.
    await clickLink(`${foreign}/by-link`);
    await waitOpened(`${foreign}/by-link`);
    assert.deepEqual(opened(), [`${foreign}/by-link`]);
    await stillHome();
  });

  test('data: navigation is refused and never handed on', async () => {
    await app.execute(`location.href = 'data:text/html,<script>parent.postMessage(typeof qvHost)</script>';`);
    await clickLink(`${foreign}/after-data`);
    await waitOpened(`${foreign}/after-data`);
    assert.ok(!opened().some((line) => line.startsWith('data:')), JSON.stringify(opened()));
    await stillHome();
  });

  test('window.open opens outside addresses only after a user gesture, never as a program window', async () => {
    await app.execute(`window.open('${foreign}/no-gesture', '_blank');`);
    await app.execute(`const b = document.createElement('button'); b.id = 'qv-test-open';
      b.textContent = 'open'; b.style = 'position:fixed;left:300px;top:300px;z-index:99999';
      b.onclick = () => window.open('${foreign}/by-window-open', '_blank', 'noopener');
      document.body.appendChild(b);`);
    await app.click('#qv-test-open');
    await waitOpened(`${foreign}/by-window-open`);
    assert.ok(!opened().includes(`${foreign}/no-gesture`), JSON.stringify(opened()));
    assert.equal((await app.windowHandles()).length, 1);
    await stillHome();
  });

  test('the foreign server never got a request', () => {
    assert.deepEqual(requests, []);
  });
});

// Commands the page has no use for are gone, and the ones it uses refuse whatever it never
// sends, before anything leaves the program. A recording listener stands for every peer:
// the Grid API's address and an HTTP proxy through which any non-local request would go.
describe('refused calls', () => {
  let app, server, recorder;
  const seen = [];
  before(async () => {
    server = createServer((req, res) => {
      seen.push(`${req.method} ${req.url}`);
      req.resume();
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('recorded');
    });
    server.on('connect', (req, socket) => {
      seen.push(`CONNECT ${req.url}`);
      socket.destroy();
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    recorder = `http://127.0.0.1:${server.address().port}`;
    // The driver reaches the program over loopback, which the proxy must not take.
    app = await launch({ env: { http_proxy: recorder, no_proxy: 'localhost,127.0.0.1,::1' } });
    await app.navigate();
  });
  after(async () => {
    server?.close();
    if (app) await app.close();
  });

  test('each is rejected with a text and nothing reaches a peer', async () => {
    const chat = (endpoint) => ['cerebras_stream', { messages: [{ role: 'user', content: 'hi' }], model: 'm',
      apiKey: 'sk-secret', endpoint, streamId: null }];
    const keyRefused = /only over https/;
    const cases = [
      [['grid_request', { method: 'GET', path: '/customers', body: null, clientId: 'id', clientSecret: 'secret',
        baseUrl: recorder }], /^Command grid_request not found$/],
      [chat('http://quenvik-refused.invalid/v1'), keyRefused],
      [chat('http://192.0.2.1/v1'), keyRefused],
      [chat('http://localhost.quenvik-refused.invalid/v1'), keyRefused],
      [chat('ftp://127.0.0.1/v1'), keyRefused],
    ];
    const wrong = [];
    for (const [[command, args], expected] of cases) {
      const out = await app.run('return await nativeInvoke(arguments[0], arguments[1]);', command, args);
      if (!out.isString || !expected.test(out.rejected)) wrong.push({ command, args, out });
    }
    assert.deepEqual(wrong, []);
    // The page's own requests to its configured hosts pass the proxy too; none of them
    // is a call of this table.
    assert.deepEqual(seen.filter((line) => /customers|chat\/completions|quenvik-refused|192\.0\.2\.1/.test(line)), []);
  });
});
