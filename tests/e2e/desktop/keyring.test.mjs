// The program on a session bus whose Secret Service never answers (an unlock prompt that
// nobody can see): the window keeps answering, and a credential call fails after its limit.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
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
    service = spawn(join(buildDir, 'quenvik-silent-secret-service'), [], {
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

  test('other commands answer at once and the credential call fails after the limit', async () => {
    const out = await app.run(`
      const order = [];
      const t0 = performance.now();
      const stuck = nativeInvoke('keychain_set', {service: 'quenvik-e2e', key: 'k', value: 'v'})
        .then(() => 'stored', (e) => e).then((r) => { order.push('keychain'); return r; });
      const echo = await nativeInvoke('automation_echo', {value: 'alive'});
      order.push('echo');
      const failure = await stuck;
      return { echo, failure, order, elapsed: performance.now() - t0 };`);
    const v = out.value;
    assert.equal(v.echo, 'alive');
    assert.deepEqual(v.order, ['echo', 'keychain']);
    assert.equal(v.failure, 'The keyring did not answer: is it locked?');
    assert.ok(v.elapsed >= LIMIT_MS - 50, `failed after ${v.elapsed} ms`);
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
