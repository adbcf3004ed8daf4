// Replacing the identity in the real program: the old Ark wallet seed is archived in the
// session's keyring beside an earlier archive (never over it), the seed entry and the created
// flags are gone, the new identity's private key is in the keyring, and no seed or nsec is
// in page storage, also after a restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launch, makeHome, removeHome } from './lib/driver.mjs';
import { assertNoSecretsOnDisk } from './lib/secrets-on-disk.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
const NEW = { nsec: cases.nsec, npub: cases.npub };
const SERVICE = 'app.quenvik.desktop';
const STAMP = 1765700000000;
const EARLIER_ARCHIVE = 'an earlier archived seed';
const started = "window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";
// Every entry this file may leave in the keyring, which outlives the file.
const ENTRIES = ['identity-private', 'bark-mnemonic', ...[0, 1, 2, 10].flatMap((n) => [`barkMnemonicArchive_${STAMP + n}`, `nostrIdentityArchive_${STAMP + n}`])];

const storage = (app) => app.execute(
  'const out = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); out[k] = localStorage.getItem(k); } return out;');

async function keyring(app, key) {
  const out = await app.run('return await nativeInvoke("keychain_get", arguments[0]);', { service: SERVICE, key });
  return out.rejected === undefined ? out.value : null;
}

async function clearEntries(app) {
  await app.run(`for (const key of arguments[0]) {
    try { await nativeInvoke('keychain_delete', { service: arguments[1], key }); } catch (e) { /* none stored */ }
  }`, ENTRIES, SERVICE);
}

async function restart(app) {
  await app.navigate();
  await app.waitFor(started, 15000);
  await app.waitFor('window.Bark && state.identity && state.identity.nsec', 15000);
}

describe('identity switch in the desktop program', () => {
  let app;
  let home;

  before(async () => {
    home = makeHome('quenvik-switch-');
    app = await launch({ home });
    await app.navigate();
    await app.waitFor(started, 15000);
    await clearEntries(app);
    await app.execute('localStorage.clear()');
    await restart(app);
  });

  after(async () => {
    if (app) await clearEntries(app);
    await app?.close();
    removeHome(home);
  });

  let old;
  let seed;

  // Opens the sheet, types the new nsec with the warning confirmed, and waits for the toast.
  async function switchTo(nsec, stamp, toastTitle) {
    await app.execute("switchTab('profile');");
    await app.waitFor("document.querySelector('[data-click=openSwitchNsecSheet]').getClientRects().length > 0");
    await app.execute("document.querySelector('[data-click=openSwitchNsecSheet]').click();");
    await app.waitFor("document.getElementById('switch-nsec-sheet-overlay').classList.contains('open')");
    await app.waitFor("document.getElementById('switch-history').textContent !== 'Loading…'", 20000);
    await app.execute('const t = arguments[0]; Date.now = () => t;', [stamp]);
    await app.execute("document.getElementById('switch-confirm-check').click();");
    await app.execute("document.getElementById('switch-nsec-input').value = arguments[0];", [nsec]);
    await app.execute("document.getElementById('switch-continue-btn').click();");
    await app.waitFor(`[...document.querySelectorAll('#toasts .toast-title')].some((n) => n.textContent === ${JSON.stringify(toastTitle)})`, 15000);
  }

  test('a switch whose new identity cannot be stored puts the old key and seed back', async () => {
    old = await app.execute('return state.identity');
    assert.notEqual(old.npub, NEW.npub);
    // The bridge makes its seed on the first opening, even though no Ark server answers here.
    await app.run('try { await Bark.newAddress(); } catch (e) { /* no server */ }');
    seed = await app.execute('return Bark.mnemonic();');
    assert.equal(seed.split(' ').length, 12);
    await app.run(`await nativeInvoke('keychain_set', { service: arguments[0], key: arguments[1], value: arguments[2] });
      localStorage.setItem('qv_barkCreated_signet', 'true'); localStorage.setItem('qv_barkCreated_bitcoin', 'true');`,
    SERVICE, `barkMnemonicArchive_${STAMP}`, EARLIER_ARCHIVE);

    await app.execute(`const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === 'qv_identity') throw new DOMException('quota exceeded', 'QuotaExceededError');
        return setItem.call(this, key, value);
      };`);
    await switchTo(NEW.nsec, STAMP + 10, 'Switch failed');
    assert.equal(await app.execute('return state.identity.npub'), old.npub);
    assert.equal(JSON.parse(await keyring(app, 'identity-private')).nsec, old.nsec, 'the old key is back in the keyring');
    assert.equal(await keyring(app, 'bark-mnemonic'), seed);
    assert.equal(await keyring(app, `barkMnemonicArchive_${STAMP + 10}`), seed, 'the archive made on the way stays');
    assert.equal(JSON.parse(await keyring(app, `nostrIdentityArchive_${STAMP + 10}`)).nsec, old.nsec, 'so does the old identity\'s');
    await app.waitFor(`Bark.mnemonic() === ${JSON.stringify(seed)}`);
    const stored = await storage(app);
    assert.equal(stored.qv_barkCreated_signet, 'true');
    assert.equal(JSON.parse(stored.qv_identity).npub, old.npub);

    // A fresh page, without the refusing storage, for the next test.
    await restart(app);
    assert.equal(await app.execute('return state.identity.npub'), old.npub);
  });

  test('archives the seed in the keyring and leaves no seed or nsec in page storage', async () => {
    assert.ok(seed, 'the test before made the seed');
    await switchTo(NEW.nsec, STAMP, 'Identity replaced');

    assert.equal(await app.execute('return state.identity.npub'), NEW.npub);
    assert.equal(await keyring(app, `barkMnemonicArchive_${STAMP}`), EARLIER_ARCHIVE, 'an earlier archive is never overwritten');
    assert.equal(await keyring(app, `barkMnemonicArchive_${STAMP + 1}`), seed);
    assert.deepEqual(JSON.parse(await keyring(app, `nostrIdentityArchive_${STAMP}`)), old, 'the old identity is archived whole');
    // The old seed's entry is gone; the wallet tab, reloaded for the new identity, may
    // already have made that identity's own seed in its place.
    assert.notEqual(await keyring(app, 'bark-mnemonic'), seed, 'the old seed entry is gone');
    assert.equal(JSON.parse(await keyring(app, 'identity-private')).nsec, NEW.nsec);
    await app.waitFor(`Bark.mnemonic() !== ${JSON.stringify(seed)}`);
    assert.equal(await app.execute("return document.getElementById('switch-nsec-input').value"), '');

    const secrets = [seed.split(' ').slice(0, 3).join(' '), NEW.nsec, old.nsec, old.privkeyHex];
    const checkStorage = async () => {
      const current = await app.execute('return Bark.mnemonic();');
      if (current) secrets.push(current.split(' ').slice(0, 3).join(' '));
      const stored = await storage(app);
      assert.deepEqual(Object.keys(stored).filter((k) => k.startsWith('qv_barkCreated_')), []);
      assert.equal(JSON.parse(stored.qv_identity).npub, NEW.npub);
      for (const [key, value] of Object.entries(stored)) {
        for (const secret of secrets) assert.equal(value.includes(secret), false, `${key} holds a secret`);
      }
      const session = await app.execute('return Object.keys(sessionStorage).map((k) => sessionStorage.getItem(k)).join(" ")');
      for (const secret of secrets) assert.equal(session.includes(secret), false, 'sessionStorage holds a secret');
    };
    await checkStorage();

    // After a restart the new identity comes back from the keyring, and the wallet never
    // goes back to the archived seed.
    await restart(app);
    assert.equal(await app.execute('return state.identity.npub'), NEW.npub);
    assert.notEqual(await app.execute('return Bark.mnemonic();'), seed);
    await checkStorage();
  });

  test('once the program has closed, none of its files holds a key or a seed it handled', async () => {
    const secrets = [seed, old.nsec, old.privkeyHex, NEW.nsec, await app.execute('return state.identity.privkeyHex || ""'),
      await app.execute('return Bark.mnemonic();')];
    await clearEntries(app);
    await app.close();
    app = null;
    assertNoSecretsOnDisk(home, secrets);
  });
});
