// The wallet tab and the developer tab in the real program, against the Ark double: the
// tab connects, the backup text carries the wallet seed the keyring holds, and the network
// switch asks before the main network and then reopens the wallet on that network's own
// database with the same seed. (That the seed is made in the keyring, appears in no page
// storage and survives a restart is covered by bark.test.mjs.)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startArkDouble } from '../../doubles/ark/launch.mjs';
import { launch } from './lib/driver.mjs';
import { requireTestBuild } from './lib/test-build.mjs';

requireTestBuild();

const SEED = { service: 'app.quenvik.desktop', key: 'bark-mnemonic' };
const CONFIRM = 'Switch the Bark wallet to Bitcoin mainnet? Real funds will be at stake — make sure your Bark seed phrase is backed up (Profile → Backup).';
const started = "window.Bark && window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";
const status = "document.getElementById('bark-status-text').textContent";

const MUTINYNET_FORFEIT = 'tb1pmfr3p9j00pfxjh0zmgp99y8zftmd3s5pmedqhyptwy6lm87hf5ssk79hv2';

let app;
let ark;

// The same taproot output as a main-network address.
async function mainnetAddress(address) {
  const { bech32m } = await import('@scure/base');
  return bech32m.encode('bc', bech32m.decode(address).words);
}

// Keeps the promise of each call of the page's network switch handler, however the call
// comes, so the test can wait until a click's handler has ended.
const WATCH_SWITCH = `
  const shell = await import(new URL('js/frame/shell.js', document.baseURI).href);
  const handler = shell.pagePart('toggleBarkNetwork');
  window.__switchRuns = [];
  shell.registerParts({ toggleBarkNetwork: (...args) => {
    const result = handler(...args);
    window.__switchRuns.push(Promise.resolve(result).then(() => {}, () => {}));
    return result;
  } });`;

async function alertText() {
  for (let i = 0; i < 100; i++) {
    try { return await app.command('GET', '/alert/text'); } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  throw new Error('no confirmation dialog appeared');
}

const storage = () => app.execute(
  'const out = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); out[k] = localStorage.getItem(k); } return out;');

// Makes a backup through the Profile's button with an empty passphrase: the dialog warns
// first, and only once the warning is ticked is the plain form written.
async function plainBackup(app) {
  await app.execute('window.__backupDone = profileBackup();');
  await app.waitFor("document.getElementById('passphrase-sheet-overlay').classList.contains('open')");
  assert.equal(await app.execute("return document.getElementById('passphrase-ok-btn').disabled;"), true, 'not without the warning');
  await app.execute("document.getElementById('passphrase-empty-check').click();");
  await app.execute("document.getElementById('passphrase-ok-btn').click();");
  return app.run('return await window.__backupDone;');
}

describe('wallet tab against the Ark double', () => {
  before(async () => {
    ark = await startArkDouble();
    app = await launch({ env: { QUENVIK_TEST_ARK_SERVER: ark.base } });
    await app.navigate();
    await app.waitFor(started, 20000);
    await app.run(`try { await nativeInvoke('keychain_delete', arguments[0]); } catch (e) { /* none stored */ }
      localStorage.clear(); localStorage.setItem('qv_advanced', 'true'); localStorage.setItem('qv_hasLaunched', 'true');`, SEED);
    await app.navigate();
    await app.waitFor(started, 20000);
  });
  after(async () => {
    if (app) {
      await app.run(`try { await nativeInvoke('keychain_delete', arguments[0]); } catch (e) { /* none stored */ }`, SEED);
      await app.close();
    }
    await ark?.stop();
  });

  test('the tab connects, and the backup text carries the seed the keyring holds', async (t) => {
    const hook = await app.run('return await nativeInvoke("automation_ark_server", {});');
    assert.equal(hook.value, ark.base, 'the program does not take the Ark double\'s address');
    await app.waitFor(`${status}.startsWith('Connected') || ${status}.startsWith('Bark offline')`, 20000);
    assert.equal(await app.execute(`return ${status};`), 'Connected · Signet · test · self-custodial, keys never leave this device');
    assert.match(await app.execute("return document.getElementById('wallet-address').textContent;"), /^tark1/);

    const seed = await app.execute('return Bark.mnemonic();');
    assert.equal(seed.split(' ').length, 12);
    assert.equal((await app.run('return await nativeInvoke("keychain_get", arguments[0]);', SEED)).value, seed);
    for (const [key, value] of Object.entries(await storage())) assert.ok(!value.includes(seed), `${key} holds the seed`);

    const out = await plainBackup(app);
    assert.equal(out.rejected, undefined, JSON.stringify(out));
    const path = await app.execute("return [...document.querySelectorAll('#toasts .toast')].pop().querySelector('.toast-sub').textContent;");
    assert.ok(readFileSync(path, 'utf8').split('\n').includes(`bark wallet seed (BIP39): ${seed}`));
  });

  test('the network switch asks before the main network; declining changes nothing, accepting reopens the wallet there', async (t) => {
    const hook = await app.run('return await nativeInvoke("automation_ark_server", {});');
    assert.equal(hook.value, ark.base, 'the program does not take the Ark double\'s address');
    await app.waitFor(`${status}.startsWith('Connected')`, 20000);
    const seed = await app.execute('return Bark.mnemonic();');
    await app.execute("switchTab('dev');");
    await app.waitFor("document.getElementById('bark-network-text').textContent !== ''");
    assert.equal(await app.execute("return document.getElementById('bark-mainnet-toggle').getAttribute('aria-checked');"), 'false');
    // The backup's toast may still cover the switch.
    await app.execute("document.getElementById('toasts').textContent = ''; document.getElementById('bark-mainnet-toggle').scrollIntoView({block: 'center', behavior: 'instant'});");

    // The switch's handler is waited for to its end: whatever a declined switch would change,
    // it has changed by then.
    await app.run(WATCH_SWITCH);
    await app.click('#bark-mainnet-toggle');
    assert.equal(await alertText(), CONFIRM);
    await app.command('POST', '/alert/dismiss', {});
    assert.equal((await app.run('await Promise.all(window.__switchRuns); return window.__switchRuns.length;')).value, 1);
    assert.equal(await app.execute("return localStorage.getItem('qv_barkNetwork');"), null);
    assert.equal(await app.execute("return document.getElementById('bark-mainnet-toggle').getAttribute('aria-checked');"), 'false');
    assert.equal(await app.execute("return document.getElementById('bark-network-icon').textContent;"), '🧪');
    assert.equal(await app.execute('return Bark.networkKey();'), 'signet');

    // Both networks are served by the one double here; from now on it answers as the main
    // network's operator does, so the engine accepts a main-network wallet.
    await ark.control({ info: { network: 'bitcoin', forfeitAddress: await mainnetAddress(MUTINYNET_FORFEIT) } });
    await app.click('#bark-mainnet-toggle');
    assert.equal(await alertText(), CONFIRM);
    await app.command('POST', '/alert/accept', {});
    await app.waitFor("document.getElementById('bark-network-icon').textContent === '₿'");
    assert.equal(await app.execute("return JSON.parse(localStorage.getItem('qv_barkNetwork'));"), 'bitcoin');
    // The wallet tab reloads: the main network's wallet opens on its own database, with the
    // same seed.
    await app.waitFor("document.getElementById('bark-network-chip').textContent === 'Bitcoin · mainnet'");
    await app.waitFor(`${status}.startsWith('Connected') || ${status}.startsWith('Bark offline')`, 20000);
    assert.equal(await app.execute(`return ${status};`), 'Connected · Bitcoin · mainnet · self-custodial, keys never leave this device');
    assert.equal(await app.execute("return localStorage.getItem('qv_barkCreated_bitcoin');"), 'true');
    const databases = await app.run('return typeof indexedDB.databases === "function" ? (await indexedDB.databases()).map((d) => d.name) : null;');
    assert.ok(Array.isArray(databases.value), 'the web view lists its databases');
    assert.ok(databases.value.includes('bark-bitcoin') && databases.value.includes('bark-signet'), databases.value.join());
    assert.equal(await app.execute('return Bark.mnemonic();'), seed);

    // Back to signet asks nothing.
    await app.execute("document.getElementById('toasts').textContent = '';");
    await app.click('#bark-mainnet-toggle');
    await app.waitFor("document.getElementById('bark-network-icon').textContent === '🧪'");
    assert.equal(await app.execute("return JSON.parse(localStorage.getItem('qv_barkNetwork'));"), 'signet');
  });
});
