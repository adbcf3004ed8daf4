// Archived keys: the old identity kept by a switch, and the Profile's list of every archived
// identity and seed with reveal and copy behind a confirmation.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost, IDENTITY_SCRIPTS, identityPage, settle } from './lib/identity-page.mjs';

const SCRIPTS = [...IDENTITY_SCRIPTS, 'js/identity/identity-switch.js', 'js/identity/archives.js'];
const OLD = { nsec: 'nsec1old', npub: 'npub1old', pubkeyHex: 'ab'.repeat(32), privkeyHex: 'cd'.repeat(32) };
const OLD_PRIVATE = JSON.stringify({ nsec: OLD.nsec, privkeyHex: OLD.privkeyHex });
const SEED = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const T1 = 1765700000000;
const T2 = 1765800000000;
const ELEMENTS = ['profile-archives-card', 'profile-archives-list', 'profile-archives-status'];

// The keyring listing the other branch of the program adds: sorted names by prefix.
function listing(host) {
  return ({ service, prefix }) => [...host.keychain.keys()]
    .filter((n) => n.startsWith(`${service}/${prefix}`)).map((n) => n.slice(service.length + 1)).sort();
}

async function archivePage({ host, storage = {}, confirmAnswer = true } = {}) {
  const copied = [];
  const asked = [];
  const page = await identityPage({
    host,
    storage,
    elements: ELEMENTS,
    scripts: SCRIPTS,
    window: {
      confirm: (q) => { asked.push(q); return confirmAnswer; },
      navigator: { clipboard: { writeText: async (t) => { copied.push(t); } } },
    },
  });
  return { ...page, copied, asked };
}

const rows = (page) => page.el('profile-archives-list').children.map((row) => ({
  name: row.getAttribute('data-archive'),
  title: row.querySelector('.archive-row-title').textContent,
  value: row.querySelector('.archive-row-value').textContent,
}));

function valueOf(page, name) {
  return page.el('profile-archives-list').children.find((r) => r.getAttribute('data-archive') === name)
    .querySelector('.archive-row-value').textContent;
}

describe('archiving the identity a switch replaces', () => {
  test('desktop mode keeps the keyring\'s private key under a free time-stamped name and reads it back', async () => {
    const host = new FakeHost({ keychain: {
      'app.quenvik.desktop/identity-private': OLD_PRIVATE,
      [`app.quenvik.desktop/nostrIdentityArchive_${T1}`]: 'an earlier archive',
    } });
    const page = await archivePage({ host });
    page.run(`Date.now = () => ${T1}`);
    // The page's copy has lost its nsec (the keyring was unreadable at start): the keyring's
    // entry is what a switch overwrites, so that is what is kept.
    const name = await page.ctx.archiveCurrentIdentity({ npub: OLD.npub });
    assert.equal(name, `nostrIdentityArchive_${T1 + 1}`);
    assert.deepEqual(JSON.parse(host.entry(name)), { nsec: OLD.nsec, privkeyHex: OLD.privkeyHex });
    assert.equal(host.entry(`nostrIdentityArchive_${T1}`), 'an earlier archive');
    const order = host.calls.filter((c) => c.args.key === name).map((c) => c.cmd);
    assert.deepEqual(order, ['keychain_get', 'keychain_create', 'keychain_get'], 'looked for, created, read back');

    // With the page's full record the npub is written beside the key.
    const full = await page.ctx.archiveCurrentIdentity(OLD);
    assert.deepEqual(JSON.parse(host.entry(full)), OLD);
  });

  test('browser mode keeps the whole record in page storage', async () => {
    const page = await archivePage();
    page.run(`Date.now = () => ${T2}`);
    const name = await page.ctx.archiveCurrentIdentity(OLD);
    assert.equal(name, `nostrIdentityArchive_${T2}`);
    assert.deepEqual(JSON.parse(page.stored(name)), { nsec: OLD.nsec, npub: OLD.npub, pubkeyHex: OLD.pubkeyHex, privkeyHex: OLD.privkeyHex });
  });

  test('a keyring that cannot be read, refuses or loses the write makes the archive fail, and nothing is claimed kept', async () => {
    const cases = [
      { fail: { keychain_get: 'The keyring is locked' }, error: /^The current private key could not be read from the keyring, so it could not be archived: The keyring is locked$/ },
      { fail: { keychain_create: 'The keyring is locked' }, error: /^The old identity could not be archived: The keyring is locked$/ },
    ];
    for (const c of cases) {
      const host = new FakeHost({ keychain: { 'app.quenvik.desktop/identity-private': OLD_PRIVATE }, fail: c.fail });
      const page = await archivePage({ host });
      await assert.rejects(page.ctx.archiveCurrentIdentity(OLD), (e) => c.error.test(e.message));
    }
    // A store that answers the write but keeps something else.
    const host = new FakeHost({ keychain: { 'app.quenvik.desktop/identity-private': OLD_PRIVATE } });
    const write = host.invoke;
    host.invoke = async (cmd, args) => write(cmd, cmd === 'keychain_create' ? { ...args, value: 'mangled' } : args);
    const page = await archivePage({ host });
    await assert.rejects(page.ctx.archiveCurrentIdentity(OLD), { message: 'The old identity could not be archived: the keyring did not keep the archive' });
  });

  test('without any private key there is nothing to archive', async () => {
    const page = await archivePage({ host: new FakeHost() });
    assert.equal(await page.ctx.archiveCurrentIdentity({ npub: OLD.npub }), null);
  });
});

describe('the Profile\'s list of archived keys', () => {
  function desktopHost(extra = {}) {
    const host = new FakeHost({ keychain: {
      [`app.quenvik.desktop/nostrIdentityArchive_${T1}`]: JSON.stringify({ nsec: OLD.nsec, npub: OLD.npub }),
      [`app.quenvik.desktop/barkMnemonicArchive_${T2}`]: SEED,
      'app.quenvik.desktop/barkMnemonicArchive_notastamp': 'ignored',
      'app.quenvik.desktop/bark-mnemonic': 'the live seed is no archive',
    }, ...extra });
    host.answers.keychain_list = listing(host);
    return host;
  }

  test('desktop mode lists identities and seeds from the keyring, newest first, masked', async () => {
    const page = await archivePage({ host: desktopHost() });
    await page.ctx.loadArchivesCard();
    assert.equal(page.el('profile-archives-card').style.display, '');
    assert.deepEqual(rows(page).map((r) => [r.name, r.title, r.value]), [
      [`barkMnemonicArchive_${T2}`, 'Bark wallet seed', '•••••••• · reveal for 10s'],
      [`nostrIdentityArchive_${T1}`, 'Nostr identity (nsec)', '•••••••• · reveal for 10s'],
    ]);
    assert.equal(page.el('profile-archives-status').textContent, '');
  });

  test('reveal asks first; declined shows and reads nothing; accepted shows the key and hides it after 10 s', async () => {
    const host = desktopHost();
    const declined = await archivePage({ host, confirmAnswer: false });
    await declined.ctx.loadArchivesCard();
    host.calls.length = 0;
    await declined.ctx.revealArchive(`nostrIdentityArchive_${T1}`);
    assert.equal(declined.asked.length, 1);
    assert.deepEqual(host.calls, [], 'nothing read from the keyring');
    assert.equal(valueOf(declined, `nostrIdentityArchive_${T1}`), '•••••••• · reveal for 10s');

    const page = await archivePage({ host });
    await page.ctx.loadArchivesCard();
    await page.ctx.revealArchive(`nostrIdentityArchive_${T1}`);
    assert.match(page.asked[0], /archived key/);
    assert.equal(valueOf(page, `nostrIdentityArchive_${T1}`), `${OLD.nsec}  (${OLD.npub})`);
    await page.ctx.revealArchive(`barkMnemonicArchive_${T2}`);
    assert.equal(valueOf(page, `barkMnemonicArchive_${T2}`), SEED);
    page.clock.advance(9999);
    assert.equal(valueOf(page, `barkMnemonicArchive_${T2}`), SEED);
    page.clock.advance(1);
    assert.equal(valueOf(page, `nostrIdentityArchive_${T1}`), '•••••••• · reveal for 10s');
    assert.equal(valueOf(page, `barkMnemonicArchive_${T2}`), '•••••••• · reveal for 10s');
  });

  test('copy asks first and puts the nsec or the seed on the clipboard', async () => {
    const declined = await archivePage({ host: desktopHost(), confirmAnswer: false });
    await declined.ctx.copyArchive(`barkMnemonicArchive_${T2}`);
    assert.deepEqual(declined.copied, []);

    const page = await archivePage({ host: desktopHost() });
    await page.ctx.copyArchive(`barkMnemonicArchive_${T2}`);
    await page.ctx.copyArchive(`nostrIdentityArchive_${T1}`);
    assert.deepEqual(page.copied, [SEED, OLD.nsec]);
    assert.deepEqual(page.toasts.map((t) => t.title), ['Copied', 'Copied']);
  });

  test('an archive that cannot be read says so and shows nothing', async () => {
    const host = desktopHost();
    const page = await archivePage({ host });
    await page.ctx.loadArchivesCard();
    host.fail.keychain_get = 'The keyring is locked';
    await page.ctx.revealArchive(`nostrIdentityArchive_${T1}`);
    assert.deepEqual(page.toasts.at(-1).title, 'Could not read the archive');
    assert.equal(page.toasts.at(-1).sub, 'The keyring is locked');
    assert.equal(valueOf(page, `nostrIdentityArchive_${T1}`), '•••••••• · reveal for 10s');
    await page.ctx.copyArchive(`nostrIdentityArchive_${T1}`);
    assert.deepEqual(page.toasts.at(-1), page.toasts.at(-2));
    assert.deepEqual(page.copied, []);
  });

  test('a program without the keyring listing, or a locked keyring, shows a notice instead of an empty card', async () => {
    const cases = [
      { fail: { keychain_list: 'Unknown command: keychain_list' }, notice: /cannot search the keyring yet/ },
      { fail: { keychain_list: 'The keyring is locked' }, notice: /^Archived keys could not be listed from the keyring: The keyring is locked$/ },
    ];
    for (const c of cases) {
      const host = desktopHost({ fail: c.fail });
      const page = await archivePage({ host, storage: { [`qv_barkMnemonicArchive_${T1}`]: JSON.stringify('left in storage by an older version') } });
      await page.ctx.loadArchivesCard();
      assert.equal(page.el('profile-archives-card').style.display, '');
      assert.match(page.el('profile-archives-status').textContent, c.notice);
      assert.deepEqual(rows(page).map((r) => r.name), [`barkMnemonicArchive_${T1}`], 'what storage holds is still listed');
      assert.equal(host.calls.filter((x) => x.cmd === 'keychain_list').length, 1, 'asked once, not once per kind');
    }
  });

  test('browser mode lists the archives in page storage; with none the card stays hidden', async () => {
    const page = await archivePage({ storage: {
      [`qv_barkMnemonicArchive_${T1}`]: JSON.stringify(SEED),
      [`qv_nostrIdentityArchive_${T2}`]: JSON.stringify(JSON.stringify(OLD)),
      qv_barkMnemonic: JSON.stringify('live seed'),
    } });
    await page.ctx.loadArchivesCard();
    assert.deepEqual(rows(page).map((r) => r.title), ['Nostr identity (nsec)', 'Bark wallet seed']);
    await page.ctx.revealArchive(`barkMnemonicArchive_${T1}`);
    assert.equal(valueOf(page, `barkMnemonicArchive_${T1}`), SEED);

    const empty = await archivePage({ storage: { qv_barkMnemonic: JSON.stringify('live seed') } });
    await empty.ctx.loadArchivesCard();
    assert.equal(empty.el('profile-archives-card').style.display, 'none');
    await settle();
  });
});
