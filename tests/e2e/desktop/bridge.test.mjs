// The real program through WebDriver: its window, and the bridge between page and program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
      await nativeInvoke('automation_emit', {event: 'burst', count: 3});
      await new Promise((r) => setTimeout(r, 100));
      return { count, seen, payload };`);
    const { count, seen, payload } = out.value;
    assert.equal(count, 2000);
    const expected = Array.from({ length: 2000 }, (_, i) => i);
    assert.deepEqual(seen[0], expected);  // the 3 sent after unlisten never arrive
    assert.deepEqual(seen[1], expected);
    assert.deepEqual(payload, { card: 'x' });
  });

  test('save_backup_text writes the three lines to the Downloads folder', async () => {
    const out = await app.run("return await nativeInvoke('save_backup_text', {contents: 'one\\ntwo\\nthree'})");
    const path = join(app.home, 'Downloads', 'quenvik-backup.txt');
    assert.equal(out.value, path);
    assert.equal(readFileSync(path, 'utf8'), 'one\ntwo\nthree');
    assert.equal(statSync(path).mode & 0o777, 0o600);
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
      document.body.appendChild(a); a.click();`);
    for (let i = 0; i < 100 && !existsSync(openerLog); i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(readFileSync(openerLog, 'utf8').trim(), 'https://example.com/away');
    assert.equal(await app.url(), APP_URL);
  });

  test('a page of another origin cannot invoke commands', async () => {
    const server = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title><p>remote page</p>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      await app.navigate(`http://127.0.0.1:${server.address().port}/`);
      const out = await app.run(`
        const tries = [];
        if (window.qvHost) {
          tries.push(window.qvHost.invoke('save_backup_text', {contents: 'stolen'}).then(() => 'answered', (e) => 'rejected: ' + e));
          tries.push(window.qvHost.invoke('automation_echo', {value: 1}).then(() => 'answered', (e) => 'rejected: ' + e));
        }
        const timeout = new Promise((r) => setTimeout(() => r('no answer'), 1500));
        return Promise.all(tries.map((t) => Promise.race([t, timeout])));`);
      for (const result of out.value) assert.equal(result, 'no answer');
      const backup = join(app.home, 'Downloads', 'quenvik-backup.txt');
      assert.ok(!existsSync(backup) || readFileSync(backup, 'utf8') !== 'stolen');
    } finally {
      server.close();
      await app.navigate();
    }
  });
});
