// The Ark wallet bridge in the real program: the bundled engine loads under the program's
// content-security policy, and the wallet's seed is made in the session's keyring, appears
// in no page storage and is read back after a restart. No Ark server is reachable here, so
// the opening itself fails; the seed is made before it, by design.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/driver.mjs';

const started = "window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";
const SEED = { service: 'app.quenvik.desktop', key: 'bark-mnemonic' };

let app;

before(async () => {
  app = await launch();
  await app.navigate();
  await app.waitFor(started, 15000);
  await app.run(`try { await nativeInvoke('keychain_delete', arguments[0]); } catch (e) { /* none stored */ }`, SEED);
  await app.navigate();
  await app.waitFor('window.Bark', 15000);
});

after(() => app?.close());

const storage = () => app.execute(
  'const out = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); out[k] = localStorage.getItem(k); } return out;');

test('the seed is made in the keyring, never in page storage, and survives a restart', async () => {
  assert.equal(await app.execute('return Bark.mnemonic();'), '');
  assert.equal(await app.execute('return Bark.networkLabel();'), 'Signet · test');
  await app.execute(`window.__blocked = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__blocked.push(e.blockedURI));`);
  const opened = await app.run('return await Bark.newAddress();');
  assert.ok(opened.rejected !== undefined, 'no Ark server can be reached from the test machine');
  // The failure is the network's, not the policy's: the configured server is allowed.
  assert.deepEqual(await app.execute('return window.__blocked;'), []);

  const seed = await app.execute('return Bark.mnemonic();');
  assert.equal(seed.split(' ').length, 12);
  const keyring = await app.run('return await nativeInvoke("keychain_get", arguments[0]);', SEED);
  assert.equal(keyring.value, seed);
  for (const [key, value] of Object.entries(await storage())) {
    assert.ok(!value.includes(seed.split(' ').slice(0, 3).join(' ')), `${key} holds the seed`);
  }
  assert.equal((await storage()).qv_barkCreated_signet, undefined, 'a failed opening sets no flag');

  await app.navigate();
  await app.waitFor('window.Bark', 15000);
  assert.equal(await app.execute('return Bark.mnemonic();'), seed);
});
