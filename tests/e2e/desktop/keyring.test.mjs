// The program against the tests' Secret Service on a private session bus: one that never
// answers (an unlock prompt that nobody can see), where the window keeps answering and a
// credential call fails after its limit; and a locked one that must not lose the keys it
// holds when the page's storage is gone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, launch, makeHome, removeHome } from './lib/driver.mjs';
import { assertNoSecretsOnDisk } from './lib/secrets-on-disk.mjs';

async function firstLine(child, what) {
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`${what} exited with ${code}`); }),
  ]);
  return line.trim();
}

describe('a keyring that never answers', () => {
  const LIMIT_MS = 1500;
  let bus, service, app, home;

  before(async () => {
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const address = await firstLine(bus, 'dbus-daemon');
    service = spawn(join(buildDir, 'quenvik-secret-service'), ['--silent'], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    assert.equal(await firstLine(service, 'the silent Secret Service'), 'ready');
    home = makeHome('quenvik-silent-');
    app = await launch({ home, env: { DBUS_SESSION_BUS_ADDRESS: address, QUENVIK_TEST_KEYRING_LIMIT_MS: String(LIMIT_MS) } });
    await app.navigate();
  });
  after(async () => {
    if (app) await app.close();
    service?.kill();
    bus?.kill();
    removeHome(home);
  });

  // The echo is timed on its own: it must answer in a small part of the keyring's limit,
  // not merely before the keyring. A second keyring call, made while the first one's job is
  // still stuck in the store, fails on its own limit rather than after waiting out both.
  test('other commands answer at once and the credential call fails after the limit', async () => {
    const out = await app.run(`
      const order = [];
      const t0 = performance.now();
      const stuck = nativeInvoke('keychain_set', {service: 'quenvik-e2e', key: 'k', value: 'v'})
        .then(() => 'stored', (e) => e).then((r) => { order.push('keychain'); return r; });
      const e0 = performance.now();
      const echo = await nativeInvoke('automation_echo', {value: 'alive'});
      const echoMs = performance.now() - e0;
      order.push('echo');
      const failure = await stuck;
      const elapsed = performance.now() - t0;
      const t1 = performance.now();
      const second = await nativeInvoke('keychain_get', {service: 'quenvik-e2e', key: 'k'}).then(() => 'answered', (e) => e);
      return { echo, echoMs, failure, order, elapsed, second, secondMs: performance.now() - t1 };`);
    const v = out.value;
    assert.equal(v.echo, 'alive');
    assert.deepEqual(v.order, ['echo', 'keychain']);
    assert.ok(v.echoMs < LIMIT_MS / 5, `the echo took ${v.echoMs} ms`);
    assert.equal(v.failure, 'The keyring did not answer: is it locked?');
    assert.ok(v.elapsed >= LIMIT_MS - 50, `failed after ${v.elapsed} ms`);
    assert.equal(v.second, 'The keyring did not answer: is it locked?');
    assert.ok(v.secondMs >= LIMIT_MS - 50 && v.secondMs < LIMIT_MS * 1.6,
      `the second call failed after ${v.secondMs} ms, its limit is ${LIMIT_MS} ms`);
  });

  // With no keyring to keep them, the identity made at start and the wallet's seed live in
  // memory only; nothing may fall back to a file.
  test('once the program has closed, none of its files holds the key or seed it kept in memory', async () => {
    await app.waitFor('state.identity && state.identity.nsec', 30000);
    const secrets = await app.execute(`return [state.identity.nsec, state.identity.privkeyHex || '',
      window.Bark ? Bark.mnemonic() : ''];`);
    await app.close();
    app = null;
    assertNoSecretsOnDisk(home, secrets);
  });
});

describe('a reinstall that meets a locked keyring', () => {
  // The identity and the wallet seed are in the keyring, the page's storage is gone (a new
  // data folder), and the keyring is locked: every read prompt is dismissed while a store
  // prompt would be accepted, so any store the program made would replace a real key.
  const IDENTITY = JSON.stringify({ nsec: 'nsec1keptkeptkept', privkeyHex: 'ab'.repeat(32) });
  const SEED = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
  const entry = (account, secret) => ({
    label: `app.quenvik.desktop (${account})`,
    attributes: { 'xdg:schema': 'app.quenvik.Credential', service: 'app.quenvik.desktop', account },
    secret,
  });
  let bus, service, app, dir, stateFile;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quenvik-locked-'));
    stateFile = join(dir, 'keyring.json');
    writeFileSync(stateFile, JSON.stringify({ locked: true, items: [entry('identity-private', IDENTITY), entry('bark-mnemonic', SEED)] }));
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const address = await firstLine(bus, 'dbus-daemon');
    service = spawn(join(buildDir, 'quenvik-secret-service'),
      ['--state', stateFile, '--locked', '--read-prompts=dismiss', '--store-prompts=accept'], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
    assert.equal(await firstLine(service, 'the Secret Service double'), 'ready');
    app = await launch({ env: { DBUS_SESSION_BUS_ADDRESS: address } });
    await app.navigate();
  });
  after(async () => {
    if (app) await app.close();
    service?.kill();
    bus?.kill();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the start replaces and deletes nothing, and the page says the keyring is locked', async () => {
    const out = await app.run(`
      const until = async (ok) => { for (let i = 0; i < 200 && !ok(); i++) await new Promise((r) => setTimeout(r, 50)); };
      await until(() => window.Bark && state.identity && !document.getElementById('keyring-notice').hidden);
      // A wallet operation needs the seed: it must fail rather than make a new one.
      const wallet = await window.Bark.balance(false).then(() => 'opened', (e) => String(e && e.message || e));
      const notice = document.getElementById('keyring-notice');
      return { hidden: notice.hidden, text: document.getElementById('keyring-notice-text').textContent, wallet };`);
    const v = out.value;
    assert.equal(v.hidden, false);
    assert.match(v.text, /^The keyring is locked\./);
    assert.match(v.wallet, /The keyring is locked/);

    const kept = JSON.parse(readFileSync(stateFile, 'utf8'));
    const byAccount = Object.fromEntries(kept.items.map((i) => [i.attributes.account, i.secret]));
    assert.equal(kept.items.length, 2, JSON.stringify(kept.items.map((i) => i.attributes.account)));
    assert.equal(byAccount['identity-private'], IDENTITY);
    assert.equal(byAccount['bark-mnemonic'], SEED);
  });
});
