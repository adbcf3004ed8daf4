// The identity key against a keyring that loses the public record, refuses, times out or
// holds another key: the page never replaces a stored key, never loses a new one silently
// and never reports a removal that did not happen.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { FakeHost, identityPage, settle } from './lib/identity-page.mjs';

const json = (value) => JSON.stringify(value);
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

const TIMEOUT = 'The keyring did not answer: is it locked?';
const OLD = { nsec: 'nsec1old', npub: 'npub1old', pubkeyHex: 'aa'.repeat(32), privkeyHex: 'bb'.repeat(32) };
const NEW = { nsec: 'nsec1new', npub: 'npub1new', pubkeyHex: 'cc'.repeat(32), privkeyHex: 'dd'.repeat(32) };
const KNOWN = { [OLD.nsec]: OLD, [NEW.nsec]: NEW };

// The key module: makes NEW, and derives each known record from its nsec.
let generated = 0;
const nostr = () => ({ generate: () => { generated += 1; return { ...NEW }; }, fromNsec: (nsec) => ({ ...KNOWN[nsec] }) });
const privateOf = (r) => json({ nsec: r.nsec, privkeyHex: r.privkeyHex });
const NOTICE = ['keyring-notice', 'keyring-notice-text'];
const writes = (host) => host.calls.filter((c) => c.cmd === 'keychain_set' || c.cmd === 'keychain_create');
const LOCKED = 'The keyring is locked';

async function desktop({ keychain = {}, fail = {}, storage = {}, confirm } = {}) {
  const host = new FakeHost({ keychain, fail });
  const page = await identityPage({
    host, storage, elements: NOTICE,
    window: { NostrID: nostr(), ...(confirm ? { confirm } : {}) },
  });
  page.el('keyring-notice').hidden = true;
  return { host, page };
}

async function start(page) {
  page.state().identity = await page.ctx.loadIdentity();
  await page.ctx.firstLaunchSetup();
  await settle();
}

describe('first start with the public record gone', () => {
  test('the keyring still holds the key: the same identity comes back and nothing is written to the keyring', async () => {
    const { host, page } = await desktop({ keychain: { 'app.quenvik.desktop/identity-private': privateOf(OLD) } });
    generated = 0;
    await start(page);
    assert.equal(generated, 0, 'no new identity is made');
    assert.deepEqual(plain(page.state().identity), OLD);
    assert.deepEqual(page.stored('identity'), { npub: OLD.npub, pubkeyHex: OLD.pubkeyHex });
    assert.deepEqual(writes(host), []);
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, OLD.nsec);
  });

  test('the keyring holds nothing: a new identity is made and saved in both places', async () => {
    const { host, page } = await desktop();
    await start(page);
    assert.equal(page.state().identity.npub, NEW.npub);
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, NEW.nsec);
    assert.equal(page.stored('identity').npub, NEW.npub);
    assert.equal(page.el('keyring-notice').hidden, true);
  });

  test('a keyring that is locked and holds the key: nothing is written, the page says it is locked, and unlocking brings the key back', async () => {
    // The keyring answers a read of its locked item with "locked", and would take a store
    // (its store prompt accepted): a store here would replace the user's real key.
    const { host, page } = await desktop({ keychain: { 'app.quenvik.desktop/identity-private': privateOf(OLD) }, fail: { keychain_get: LOCKED } });
    await start(page);
    assert.deepEqual(writes(host), [], 'nothing is written while the keyring is locked');
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, OLD.nsec);
    assert.equal(page.stored('identity'), undefined, 'storage names no identity the keyring lacks');
    assert.equal(page.el('keyring-notice').hidden, false);
    assert.match(page.el('keyring-notice-text').textContent, /^The keyring is locked\. Your identity is kept in memory only and nothing was written/);

    delete host.fail.keychain_get;
    page.clock.advance(30000);
    await settle(); await settle(); await settle();
    assert.deepEqual(writes(host), []);
    assert.equal(page.state().identity.npub, OLD.npub, 'the stored key wins');
    assert.equal(page.el('keyring-notice').hidden, true);
  });

  test('a key that turns up between the read and the write is kept: the first save only creates', async () => {
    // Another window stores its key right after this page found the keyring empty.
    const host = new FakeHost();
    const plainInvoke = host.invoke;
    let first = true;
    host.invoke = async (cmd, args) => {
      try {
        return await plainInvoke(cmd, args);
      } finally {
        if (cmd === 'keychain_get' && first) {
          first = false;
          host.keychain.set('app.quenvik.desktop/identity-private', privateOf(OLD));
        }
      }
    };
    const page = await identityPage({ host, elements: NOTICE, window: { NostrID: nostr() } });
    const refused = await page.ctx.saveIdentity(NEW).then(() => null, (e) => e);
    assert.equal(refused && refused.storedPrivateFields && refused.storedPrivateFields.nsec, OLD.nsec);
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, OLD.nsec);
    assert.equal(host.calls.some((c) => c.cmd === 'keychain_set'), false);
  });

  test('a locked keyring: the new identity is kept in memory, the page says why, and a retry saves it', async () => {
    const { host, page } = await desktop({ fail: { keychain_get: TIMEOUT, keychain_set: TIMEOUT } });
    await start(page);
    assert.equal(page.state().identity.nsec, NEW.nsec, 'usable for this session');
    assert.equal(page.stored('identity'), undefined, 'storage names no identity the keyring lacks');
    assert.equal(page.el('keyring-notice').hidden, false);
    assert.match(page.el('keyring-notice-text').textContent, /not saved yet: The keyring did not answer: is it locked\?/);
    assert.equal(page.toasts.at(-1).title, 'Identity not saved');

    // Still locked when the timer fires: nothing changes and it keeps trying.
    page.clock.advance(30000);
    await settle();
    assert.equal(page.el('keyring-notice').hidden, false);

    host.fail = {};
    page.clock.advance(30000);
    await settle(); await settle();
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, NEW.nsec);
    assert.equal(page.stored('identity').npub, NEW.npub);
    assert.equal(page.el('keyring-notice').hidden, true);
    assert.equal(page.toasts.at(-1).title, 'Identity saved');
  });

  test('a keyring that was locked and turns out to hold a key: that key wins, it is never overwritten', async () => {
    const { host, page } = await desktop({
      keychain: { 'app.quenvik.desktop/identity-private': privateOf(OLD) },
      fail: { keychain_get: TIMEOUT },
    });
    await start(page);
    assert.equal(page.state().identity.npub, NEW.npub);
    assert.deepEqual(writes(host), [], 'an unreadable keyring is never written over');

    host.fail = {};
    assert.equal(await page.ctx.retryIdentityKeyring(), true);
    assert.deepEqual(plain(page.state().identity), OLD);
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, OLD.nsec);
    assert.deepEqual(writes(host), []);
    assert.equal(page.stored('identity').npub, OLD.npub);
    assert.equal(page.el('keyring-notice').hidden, true);
  });

  test('a stored record whose private key cannot be read shows the npub, says so, and reads it once the keyring opens', async () => {
    const pub = { npub: OLD.npub, pubkeyHex: OLD.pubkeyHex };
    const { host, page } = await desktop({
      storage: { qv_identity: json(pub) },
      keychain: { 'app.quenvik.desktop/identity-private': privateOf(OLD) },
      fail: { keychain_get: TIMEOUT },
    });
    await start(page);
    assert.deepEqual(plain(page.state().identity), pub);
    assert.match(page.el('keyring-notice-text').textContent, /could not be read from the keyring: The keyring did not answer/);
    host.fail = {};
    await page.ctx.retryIdentityKeyring();
    assert.deepEqual(plain(page.state().identity), OLD);
    assert.deepEqual(writes(host), []);
  });
});

describe('saving never replaces another stored key', () => {
  test('an explicit save over a different key is refused and names the kept key; replace: true is needed', async () => {
    const { host, page } = await desktop({ keychain: { 'app.quenvik.desktop/identity-private': privateOf(OLD) } });
    await assert.rejects(page.ctx.saveIdentity(NEW), (err) => err.storedPrivateFields.nsec === OLD.nsec);
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, OLD.nsec);
    assert.equal(page.stored('identity'), undefined);
    await page.ctx.saveIdentity(NEW, { replace: true });
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, NEW.nsec);
  });

  test('a storage write that fails rejects instead of passing as saved', async () => {
    const { page } = await desktop();
    page.ctx.localStorage.setItem = () => { throw new Error('QuotaExceededError'); };
    await assert.rejects(page.ctx.saveIdentity(NEW), /could not be written to this page's storage/);
  });
});

describe('removing the identity', () => {
  const cases = [
    { name: 'removed', fail: {}, deleted: true, toast: 'Identity deleted' },
    { name: 'already gone from the keyring', keychain: {}, fail: {}, deleted: true, toast: 'Identity deleted' },
    { name: 'keyring does not answer', fail: { keychain_delete: TIMEOUT }, deleted: false, toast: 'Identity not deleted' },
    { name: 'keyring refuses', fail: { keychain_delete: 'Cannot delete: the collection is read-only' }, deleted: false, toast: 'Identity not deleted' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const keychain = c.keychain ?? { 'app.quenvik.desktop/identity-private': privateOf(OLD) };
      const { host, page } = await desktop({ keychain, fail: c.fail, storage: { qv_identity: json({ npub: OLD.npub }) }, confirm: () => true });
      page.state().identity = { ...OLD };
      await page.ctx.confirmDeleteIdentity();
      assert.equal(page.toasts.at(-1).title, c.toast);
      if (c.deleted) {
        assert.equal(page.state().identity, null);
        assert.equal(page.stored('identity'), undefined);
        assert.equal(host.entry('identity-private'), undefined);
      } else {
        assert.match(page.toasts.at(-1).sub, new RegExp(c.fail.keychain_delete.replace(/[?]/g, '\\?')));
        assert.equal(page.state().identity.nsec, OLD.nsec, 'the identity stays in use');
        assert.equal(page.stored('identity').npub, OLD.npub);
        assert.equal(JSON.parse(host.entry('identity-private')).nsec, OLD.nsec);
      }
    });
  }
});

test('a saved key found in storage is not moved over a keyring that cannot be read', async () => {
  const host = new FakeHost({ keychain: { 'app.quenvik.desktop/cerebras-api-key': 'csk-in-keyring' }, fail: { keychain_get: TIMEOUT } });
  const page = await identityPage({ host, storage: { qv_cerebrasKey: json('csk-legacy') } });
  assert.equal(await page.ctx.loadSavedCerebrasKey(), 'csk-legacy', 'usable for this session');
  assert.equal(host.entry('cerebras-api-key'), 'csk-in-keyring');
  assert.equal(page.stored('cerebrasKey'), 'csk-legacy', 'left where it was for a later start');
  assert.deepEqual(writes(host), []);
});

describe('a stored npub and a keyring key that do not belong together', () => {
  // The real key module derives the npub; the fixture key's npub is known from the shared
  // import cases, and the stored npub belongs to another key.
  async function realKeys() {
    // The module announces itself on the page's global object; these pages keep no listener.
    if (typeof globalThis.dispatchEvent !== 'function') globalThis.dispatchEvent = () => true;
    const module = await import(new URL('../../ui/identity.js', import.meta.url));
    const cases = JSON.parse(readFileSync(new URL('../native/identity_import_cases.json', import.meta.url)));
    return { module, fixture: { nsec: cases.nsec, npub: cases.npub }, other: module.generate() };
  }

  async function withRealModule(module, { keychain, storage }) {
    const host = new FakeHost({ keychain });
    const page = await identityPage({ host, storage, elements: NOTICE, window: { NostrID: { fromNsec: module.fromNsec, generate: module.generate } } });
    page.el('keyring-notice').hidden = true;
    return { host, page };
  }

  test('loading uses no private key, shows the error notice and writes nothing, also on a retry', async () => {
    const { module, fixture, other } = await realKeys();
    const storage = { qv_identity: json({ npub: other.npub, pubkeyHex: other.pubkeyHex }) };
    const { host, page } = await withRealModule(module, { keychain: { 'app.quenvik.desktop/identity-private': json({ nsec: fixture.nsec }) }, storage });
    const before = host.entry('identity-private');

    const loaded = plain(await page.ctx.loadIdentity());
    assert.deepEqual(loaded, { npub: other.npub, pubkeyHex: other.pubkeyHex }, 'no nsec joined to the wrong npub');
    assert.equal(page.el('keyring-notice').hidden, false);
    assert.match(page.el('keyring-notice-text').textContent, /does not belong to this device's npub npub1/);
    assert.ok(!page.el('keyring-notice-text').textContent.includes(fixture.nsec), 'the key is never shown');

    page.state().identity = loaded;
    page.clock.advance(30000);
    await settle();
    await settle();
    assert.equal(page.state().identity.nsec, undefined);
    assert.equal(page.el('keyring-notice').hidden, false);
    assert.deepEqual(writes(host), []);
    assert.equal(host.entry('identity-private'), before);
    assert.equal(page.ctx.localStorage.getItem('qv_identity'), storage.qv_identity);
  });

  test('a pair that belongs together is joined as before', async () => {
    const { module, fixture } = await realKeys();
    const { page } = await withRealModule(module, {
      keychain: { 'app.quenvik.desktop/identity-private': json({ nsec: fixture.nsec }) },
      storage: { qv_identity: json({ npub: fixture.npub }) },
    });
    assert.deepEqual(plain(await page.ctx.loadIdentity()), { nsec: fixture.nsec, npub: fixture.npub });
    assert.equal(page.el('keyring-notice').hidden, true);
  });
});
