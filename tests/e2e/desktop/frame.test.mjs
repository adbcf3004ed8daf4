// The frame's identity and run-mode faults in the real program with the session's keyring:
// a lost identity record comes back from the keyring, a removal the keyring refuses is not
// reported as done, and the standalone wallet window stays what it was opened as.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP_URL, launch, makeHome, removeHome } from './lib/driver.mjs';

const started = "window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";

async function keyringIdentity(app) {
  const out = await app.run('return await keychainGet(KEYCHAIN_ENTRIES.identity);');
  return out.rejected === undefined ? JSON.parse(out.value) : null;
}

const lastToast = (app) => app.execute(`const t = [...document.querySelectorAll('#toasts .toast')].pop();
  return t ? { title: t.querySelector('.toast-title').textContent, sub: t.querySelector('.toast-sub')?.textContent ?? '' } : null;`);

describe('frame faults in the program window', () => {
  let home;
  let app;

  async function restart() {
    await app.close();
    app = await launch({ home });
    await app.navigate();
    await app.waitFor(started, 15000);
  }

  before(async () => {
    home = makeHome('quenvik-frame-');
    app = await launch({ home });
    await app.navigate();
    await app.waitFor(started, 15000);
    // The keyring outlives this file: start with no identity anywhere.
    await app.run('try { await keychainDelete(KEYCHAIN_ENTRIES.identity); } catch (e) { /* none */ }');
    await app.execute('localStorage.clear()');
  });

  after(async () => {
    await app?.close();
    removeHome(home);
  });

  test('the stored identity record is lost while the keyring keeps the key: a restart brings back the same npub', async () => {
    await app.navigate();
    await app.waitFor(started + ' && state.identity && state.identity.nsec', 15000);
    const first = await app.execute('return state.identity');
    assert.equal((await keyringIdentity(app)).nsec, first.nsec);

    await app.execute("localStorage.removeItem('qv_identity')");
    await restart();
    await app.waitFor('state.identity && state.identity.nsec', 15000);
    const back = await app.execute('return { identity: state.identity, stored: JSON.parse(localStorage.getItem("qv_identity")) }');
    assert.equal(back.identity.npub, first.npub);
    assert.equal(back.identity.nsec, first.nsec);
    assert.equal(back.stored.npub, first.npub, 'the public record is written again');
    assert.equal(back.stored.nsec, undefined);
    assert.equal((await keyringIdentity(app)).nsec, first.nsec, 'the key in the keyring is the same');
  });

  test('a removal the keyring refuses is reported and keeps the identity; a missing entry counts as removed', async () => {
    const before = await app.execute('return state.identity');
    await app.execute('window.confirm = () => true');
    // An entry name the credential store refuses makes the real delete fail with its own text.
    await app.execute("window.__entry = KEYCHAIN_ENTRIES.identity; KEYCHAIN_ENTRIES.identity = 'identity-private\\u0000'");
    await app.run('await confirmDeleteIdentity();');
    await app.execute('KEYCHAIN_ENTRIES.identity = window.__entry');
    const refused = await lastToast(app);
    assert.equal(refused.title, 'Identity not deleted');
    assert.match(refused.sub, /NUL character/);
    assert.equal(await app.execute('return state.identity && state.identity.npub'), before.npub);
    assert.equal(JSON.parse(await app.execute("return localStorage.getItem('qv_identity')")).npub, before.npub);
    assert.equal((await keyringIdentity(app)).nsec, before.nsec);

    // The entry is already gone from the keyring: that is a removal, and it says so.
    await app.run('await keychainDelete(KEYCHAIN_ENTRIES.identity);');
    await app.run('await confirmDeleteIdentity();');
    assert.equal((await lastToast(app)).title, 'Identity deleted');
    assert.equal(await app.execute('return state.identity'), null);
    assert.equal(await app.execute("return localStorage.getItem('qv_identity')"), null);
  });

  test('the standalone wallet window keeps its mode after a deep link, makes no identity and never closes its panel', async () => {
    await app.run('try { await keychainDelete(KEYCHAIN_ENTRIES.identity); } catch (e) { /* none */ }');
    await app.execute('localStorage.clear()');
    await app.navigate(`${APP_URL}?qvwallet=1&tab=ai&q=hi`);
    await app.waitFor("document.getElementById('qv-wallet-overlay').classList.contains('open')", 15000);
    // The panel's first refresh has answered, so start-up has run its course.
    await app.waitFor("document.getElementById('qvw-status').textContent !== ''", 30000);
    const seen = await app.execute(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      return { kind: pageKind(), search: location.search, open: document.getElementById('qv-wallet-overlay').classList.contains('open'),
        identity: state.identity, chat: document.getElementById('chat-input').value }`);
    assert.deepEqual(seen, { kind: 'wallet', search: '?qvwallet=1&tab=ai&q=hi', open: true, identity: null, chat: '' });
    assert.equal(await keyringIdentity(app), null, 'the wallet window made no identity');
  });
});
