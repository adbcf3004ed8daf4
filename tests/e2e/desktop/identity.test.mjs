// The device identity and the saved keys in the real program: first start, backup,
// removal, import, settings and a restart on the same home folder. Secrets must live in
// the session's keyring and never in page storage.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { launch, makeHome, removeHome } from './lib/driver.mjs';
import { assertNoSecretsOnDisk } from './lib/secrets-on-disk.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
const KNOWN = { nsec: cases.nsec, npub: cases.npub };
const CLOUD_KEY = 'csk-e2e-cloud-7f3a9c';
const OPENROUTER_KEY = 'sk-or-e2e-router-51d0';
const LEGACY_CLOUD_KEY = 'csk-e2e-legacy-c4e2';

const started = "window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";

// The keyring outlives this test file, so every entry the page uses starts out removed.
async function clearKeyring(app) {
  await app.run(`for (const key of Object.values(KEYCHAIN_ENTRIES)) {
    try { await keychainDelete(key); } catch (e) { /* nothing stored */ }
  }`);
}

async function keyringValue(app, entry) {
  const out = await app.run('return await keychainGet(KEYCHAIN_ENTRIES[arguments[0]]);', entry);
  return out.rejected === undefined ? out.value : null;
}

const storage = (app) => app.execute(
  'const out = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); out[k] = localStorage.getItem(k); } return out;');

const lastToast = (app) => app.execute(`const t = [...document.querySelectorAll('#toasts .toast')].pop();
  return t ? { title: t.querySelector('.toast-title').textContent, sub: t.querySelector('.toast-sub')?.textContent ?? '' } : null;`);

async function restart(app) {
  await app.navigate();
  await app.waitFor(started, 15000);
}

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

describe('identity and keys in the desktop program', () => {
  let home;
  let app;
  const seen = new Set();  // every secret the page has held during the test
  // Secrets the test itself writes into page storage, as an older version did. The page
  // moves them out, but WebKit's storage database keeps the removed bytes in its free pages
  // and journal until it is compacted, which the page cannot ask for; they are left out of
  // the on-disk search, which covers what this version writes.
  const planted = new Set();

  before(async () => {
    home = makeHome('quenvik-identity-');
    app = await launch({ home });
    await app.navigate();
    await app.waitFor(started, 15000);
    await clearKeyring(app);
    await app.execute('localStorage.clear()');
  });

  after(async () => {
    await app?.close();
    removeHome(home);
  });

  test('the first start makes an identity: public record in storage, private fields in the keyring', async () => {
    await restart(app);
    await app.waitFor('state.identity && state.identity.nsec', 15000);
    const page = await app.execute(`return { identity: state.identity, tab: document.querySelector('.tab-content.active').id,
      gateShown: getComputedStyle(document.getElementById('login-gate')).display !== 'none',
      welcomeShown: getComputedStyle(document.getElementById('welcome-overlay')).display !== 'none' }`);
    assert.match(page.identity.nsec, /^nsec1/);
    assert.match(page.identity.npub, /^npub1/);
    assert.equal(page.tab, 'tab-wallet');
    assert.equal(page.gateShown, false);
    assert.equal(page.welcomeShown, false);

    const stored = await storage(app);
    assert.deepEqual(Object.keys(JSON.parse(stored.qv_identity)).sort(), ['npub', 'pubkeyHex']);
    assert.equal(JSON.parse(stored.qv_identity).npub, page.identity.npub);
    assert.equal(stored.qv_hasLaunched, 'true');

    const privateFields = JSON.parse(await keyringValue(app, 'identity'));
    assert.deepEqual(privateFields, { nsec: page.identity.nsec, privkeyHex: page.identity.privkeyHex });
    seen.add(page.identity.nsec).add(page.identity.privkeyHex);
  });

  test('a backup without a passphrase writes the plain lines owner-only and toasts the path', async () => {
    const out = await plainBackup(app);
    assert.equal(out.rejected, undefined);
    const toastShown = await lastToast(app);
    assert.equal(toastShown.title, 'Backup saved');
    const path = toastShown.sub;
    assert.ok(path.startsWith(home), path);
    assert.equal(statSync(path).mode & 0o777, 0o600);

    const identity = await app.execute('return state.identity');
    // The wallet tab's load at start makes the Ark wallet's seed, so the backup carries it.
    const seed = await app.execute('return window.Bark ? Bark.mnemonic() : "";');
    const lines = readFileSync(path, 'utf8').split('\n');
    assert.deepEqual(lines, [
      'Quenvik Identity Backup',
      '',
      `nsec: ${identity.nsec}`,
      `npub: ${identity.npub}`,
      'mnemonic: ',
      `bark wallet seed (BIP39): ${seed || '(not yet generated — open the Wallet tab once)'}`,
      // No node runs in this test, so it has made no seed yet.
      'node wallet seed (BIP39): (none yet — the node makes it at its first start)',
      '',
      'KEEP THIS SAFE. Anyone with your nsec controls your Nostr identity, and anyone with the Bark seed controls your bitcoin.',
    ]);
  });

  test('removal after confirmation clears both places, and the next start makes a new identity', async () => {
    const before = await app.execute('return state.identity.npub');
    await app.execute('window.confirm = () => false');
    await app.run('await confirmDeleteIdentity();');
    assert.equal(await app.execute('return state.identity.npub'), before, 'declining changes nothing');

    await app.execute('window.confirm = () => true');
    await app.run('await confirmDeleteIdentity();');
    assert.equal(await app.execute('return state.identity'), null);
    assert.equal((await storage(app)).qv_identity, undefined);
    assert.equal(await keyringValue(app, 'identity'), null);
    assert.equal((await storage(app)).qv_hasLaunched, 'true', 'the launch flag stays');

    await restart(app);
    await app.waitFor('state.identity && state.identity.nsec', 15000);
    const fresh = await app.execute('return state.identity');
    assert.notEqual(fresh.npub, before);
    seen.add(fresh.nsec).add(fresh.privkeyHex);
  });

  test('import: an npub is refused, an nsec with surrounding spaces is taken', async () => {
    await app.execute('window.confirm = () => true');
    await app.run("await confirmDeleteIdentity(); switchTab('profile');");
    assert.equal(await app.execute("return document.getElementById('profile-no-identity').style.display"), '');

    await app.execute("document.getElementById('import-nsec-input').value = arguments[0]", [KNOWN.npub]);
    await app.run('await importNsec();');
    assert.deepEqual(await lastToast(app), { title: 'Invalid nsec', sub: 'Must start with nsec1' });
    assert.equal(await app.execute('return state.identity'), null);

    await app.execute("document.getElementById('import-nsec-input').value = arguments[0]", [`  ${KNOWN.nsec}\n`]);
    await app.run('await importNsec();');
    assert.deepEqual(await lastToast(app), { title: 'Identity imported', sub: 'Wallet derived from nsec' });
    const page = await app.execute(`return { identity: state.identity, npubShown: document.getElementById('profile-npub').textContent,
      input: document.getElementById('import-nsec-input').value }`);
    assert.equal(page.identity.npub, KNOWN.npub);
    assert.equal(page.npubShown, KNOWN.npub);
    assert.equal(page.input, '');
    assert.equal(JSON.parse(await keyringValue(app, 'identity')).nsec, KNOWN.nsec);
    seen.add(KNOWN.nsec).add(page.identity.privkeyHex);
  });

  test('settings: keys go to the keyring and the fields show the mask', async () => {
    await app.execute(`document.getElementById('profile-cerebras-key').value = arguments[0];
      document.getElementById('profile-openrouter-key').value = arguments[1];`, [CLOUD_KEY, OPENROUTER_KEY]);
    await app.run('await saveAllSettings();');
    assert.equal((await lastToast(app)).title, 'Settings saved');
    assert.equal(await keyringValue(app, 'cerebras'), CLOUD_KEY);
    assert.equal(await keyringValue(app, 'openrouter'), OPENROUTER_KEY);
    const fields = await app.execute(`return [document.getElementById('profile-cerebras-key').value,
      document.getElementById('profile-openrouter-key').value, state.cerebrasKey]`);
    assert.deepEqual(fields, ['••••••••', '••••••••', CLOUD_KEY]);
    seen.add(CLOUD_KEY).add(OPENROUTER_KEY);

    // Saving again with the mask in both fields keeps the saved keys.
    await app.run('await saveAllSettings();');
    assert.equal(await keyringValue(app, 'cerebras'), CLOUD_KEY);
    assert.equal(await keyringValue(app, 'openrouter'), OPENROUTER_KEY);
  });

  test('after a restart on the same home everything is back and no secret is in storage', async () => {
    // An older version kept the whole record and the cloud key in storage; the restart must
    // move both into the keyring.
    const full = await app.execute('return state.identity');
    await app.run(`await keychainDelete(KEYCHAIN_ENTRIES.identity); await keychainDelete(KEYCHAIN_ENTRIES.cerebras);
      await keychainDelete(KEYCHAIN_ENTRIES.openrouter);`);
    await app.execute(`localStorage.setItem('qv_identity', JSON.stringify(arguments[0]));
      localStorage.setItem('qv_cerebrasKey', JSON.stringify(arguments[1]));
      localStorage.setItem('qv_openrouterKey', JSON.stringify(arguments[2]));`, [full, LEGACY_CLOUD_KEY, OPENROUTER_KEY]);
    seen.add(LEGACY_CLOUD_KEY);
    planted.add(full.nsec).add(full.privkeyHex).add(LEGACY_CLOUD_KEY).add(OPENROUTER_KEY);

    await app.close();
    app = await launch({ home });
    await restart(app);
    await app.waitFor("state.cerebrasKey !== '' && state.identity && state.identity.nsec", 15000);

    const page = await app.execute('return { identity: state.identity, cloudKey: state.cerebrasKey, gate: document.getElementById(\'login-gate\').classList.contains(\'open\') }');
    assert.equal(page.identity.nsec, KNOWN.nsec);
    assert.equal(page.identity.npub, KNOWN.npub);
    assert.equal(page.cloudKey, LEGACY_CLOUD_KEY);
    assert.equal(page.gate, false);
    assert.equal(await keyringValue(app, 'cerebras'), LEGACY_CLOUD_KEY);
    assert.equal(JSON.parse(await keyringValue(app, 'identity')).nsec, KNOWN.nsec);

    assert.equal(await keyringValue(app, 'openrouter'), OPENROUTER_KEY);

    // The scan runs before the Profile is ever opened: start-up alone must have moved them.
    const stored = await storage(app);
    assert.ok(stored.qv_identity, 'the public record is stored');
    for (const [key, value] of Object.entries(stored)) {
      for (const secret of seen) {
        assert.equal(value.includes(secret), false, `${key} holds a secret`);
      }
    }

    await app.execute("switchTab('profile')");
    // The Profile reads the saved key from the keyring; its status line says when it has.
    await app.waitFor("document.getElementById('profile-openrouter-status').textContent !== ''");
    assert.equal(await app.execute("return document.getElementById('profile-openrouter-key').value"), '••••••••');
  });

  test('once the program has closed, none of its files holds a key or the wallet seed', async () => {
    const identity = await app.execute('return state.identity');
    seen.add(identity.nsec).add(identity.privkeyHex);
    const seed = await app.execute('return window.Bark ? Bark.mnemonic() : ""');
    await app.close();
    app = null;
    assertNoSecretsOnDisk(home, [...seen, seed].filter((secret) => !planted.has(secret)));
    // The same search finds the public npub, which page storage does keep: it reaches the
    // files where a secret would be.
    assert.throws(() => assertNoSecretsOnDisk(home, [identity.npub]), /holds secret 1 \(npub1/);
  });
});
