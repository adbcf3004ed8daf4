// The Ark wallet bridge in the real program: the bundled engine loads under the program's
// content-security policy, and the wallet's seed is made in the session's keyring, appears
// in no page storage and is read back after a restart. No Ark server is reachable here, so
// the opening itself fails; the seed is made before it, by design.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { arkAddressScript, startArkDouble } from '../../doubles/ark/launch.mjs';
import { launch, makeHome, removeHome } from './lib/driver.mjs';
import { requireTestBuild } from './lib/test-build.mjs';
import { assertNoSecretsOnDisk } from './lib/secrets-on-disk.mjs';

requireTestBuild();

const started = "window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";
const SEED = { service: 'app.quenvik.desktop', key: 'bark-mnemonic' };

let app;
let home;

// The keyring outlives this file, and other files read the wallet seed's entry (the backup
// text includes it), so the entry is removed again before the program closes. With `scan`,
// the program's files are then searched for the seed and the identity's key.
async function stop({ scan = false } = {}) {
  if (!app) return;
  const secrets = await app.execute(`return [window.Bark ? Bark.mnemonic() : '',
    (state.identity && state.identity.nsec) || '', (state.identity && state.identity.privkeyHex) || ''];`);
  await app.run(`try { await nativeInvoke('keychain_delete', arguments[0]); } catch (e) { /* none stored */ }`, SEED);
  await app.close();
  app = null;
  try {
    if (scan) {
      assert.equal(secrets[0].split(' ').length, 12, 'the test made a seed');
      assertNoSecretsOnDisk(home, secrets);
    }
  } finally {
    removeHome(home);
  }
}

async function start(env = {}) {
  home = makeHome('quenvik-bark-');
  app = await launch({ env, home });
  await app.navigate();
  await app.waitFor(started, 15000);
  await app.run(`try { await nativeInvoke('keychain_delete', arguments[0]); } catch (e) { /* none stored */ }
    localStorage.clear();`, SEED);
  await app.navigate();
  await app.waitFor('window.Bark', 15000);
}

const storage = () => app.execute(
  'const out = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); out[k] = localStorage.getItem(k); } return out;');

describe('without a reachable Ark server', () => {
  before(() => start());
  after(() => stop());

  test('the seed is made in the keyring, never in page storage, and survives a restart', async () => {
    // The wallet tab opens the wallet as the page starts, so the seed may exist already.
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

  test('once the program has closed, none of its files holds the seed or the identity key', () => stop({ scan: true }));
});

// A test build names the Ark double; the page's policy and the bridge both take it.
describe('against the Ark double', () => {
  let ark;
  before(async () => {
    ark = await startArkDouble();
    await start({ QUENVIK_TEST_ARK_SERVER: ark.base });
  });
  after(async () => {
    await stop();
    await ark?.stop();
  });

  test('create, balance from scripted outputs, and the same wallet after a restart', async (t) => {
    const hook = await app.run('return await nativeInvoke("automation_ark_server", {});');
    assert.equal(hook.value, ark.base, 'the program does not take the Ark double\'s address');
    const first = await app.run('return await Bark.newAddress();');
    assert.match(first.value ?? String(first.rejected), /^tark1/);
    assert.equal((await storage()).qv_barkCreated_signet, 'true');
    await ark.control({ vtxos: [{ script: await arkAddressScript(first.value), amount: 2500, txid: '1'.repeat(64) }] });
    const balance = await app.run('return await Bark.balance();');
    assert.equal(balance.value?.spendableSats, 2500, JSON.stringify(balance));

    await app.navigate();
    await app.waitFor('window.Bark', 15000);
    assert.deepEqual(await app.run('return await Bark.newAddress();'), first);
    const requests = await ark.requests();
    assert.ok(requests.includes('GET /v1/info'), requests.join());
  });

  // The engine keeps the wallet in IndexedDB; the seed and the keys made from it stay out.
  test('once the program has closed, none of its files holds the seed or the identity key', () => stop({ scan: true }));
});
