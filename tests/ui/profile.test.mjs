// Where the identity and the saved keys are kept, and the Profile's own operations.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeResponse } from './lib/page.mjs';
import { FakeHost, identityPage, MASK, settle } from './lib/identity-page.mjs';

const WEB_RECORD = { nsec: 'nsec1web', npub: 'npub1web', pubkeyHex: 'ab'.repeat(32), privkeyHex: 'cd'.repeat(32) };
const NATIVE_RECORD = { nsec: 'nsec1nat', npub: 'npub1nat', mnemonic: 'abandon ability able about above absent absorb abstract absurd abuse access accident' };

const json = (value) => JSON.stringify(value);
// Records made inside the page have its own prototypes; compare their plain JSON form.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

describe('identity record in desktop mode', () => {
  test('a stored record with private fields is used as it is and its private fields move to the keyring', async () => {
    for (const record of [WEB_RECORD, NATIVE_RECORD]) {
      const host = new FakeHost();
      const page = await identityPage({ host, storage: { qv_identity: json(record) } });
      assert.deepEqual(plain(await page.ctx.loadIdentity()), record);
      const stored = page.stored('identity');
      for (const field of ['nsec', 'privkeyHex', 'mnemonic']) assert.equal(field in stored, false, `${field} left in storage`);
      assert.equal(stored.npub, record.npub);
      const kept = JSON.parse(host.entry('identity-private'));
      assert.deepEqual({ ...stored, ...kept }, record);

      // The next start joins the two halves back into the same record, in the same order.
      const next = await identityPage({ host, storage: { qv_identity: json(stored) } });
      assert.deepEqual(Object.entries(plain(await next.ctx.loadIdentity())), Object.entries(record));
    }
  });

  test('when the keyring refuses the move, the record stays in storage rather than being lost', async () => {
    const host = new FakeHost({ fail: { keychain_set: 'The keyring is locked', keychain_create: 'The keyring is locked' } });
    const page = await identityPage({ host, storage: { qv_identity: json(WEB_RECORD) } });
    assert.deepEqual(plain(await page.ctx.loadIdentity()), WEB_RECORD);
    assert.deepEqual(page.stored('identity'), WEB_RECORD);
  });

  test('an unreadable keyring keeps the stored identity: no new one is made over it', async () => {
    const pub = { npub: 'npub1kept', pubkeyHex: 'ef'.repeat(32) };
    const made = [];
    const host = new FakeHost({
      fail: { keychain_get: 'The keyring is locked' },
      answers: { generate_nostr_keys: () => { made.push('native'); return NATIVE_RECORD; } },
    });
    const NostrID = { generate: () => { made.push('page'); return WEB_RECORD; } };
    const page = await identityPage({ host, storage: { qv_identity: json(pub) }, elements: ['keyring-notice', 'keyring-notice-text'], window: { NostrID } });
    page.el('keyring-notice').hidden = true;
    page.state().identity = await page.ctx.loadIdentity();
    assert.deepEqual(plain(page.state().identity), pub);
    await page.ctx.firstLaunchSetup();
    await settle();
    assert.deepEqual(page.stored('identity'), pub);
    assert.ok(host.calls.some((c) => c.cmd === 'keychain_get'), 'the keyring was asked');
    assert.deepEqual(host.calls.filter((c) => /^keychain_(set|create|delete)$/.test(c.cmd)), [], 'nothing is written to an unreadable keyring');
    assert.deepEqual(made, [], 'no new key is made');
    assert.equal(page.el('keyring-notice').hidden, false);
    assert.match(page.el('keyring-notice-text').textContent, /The keyring is locked/);

    // Its Profile says why the nsec cannot be shown, and a backup refuses to go without it.
    const profile = await identityPage({ host, storage: { qv_identity: json(pub) }, elements: ['profile-nsec-display'] });
    profile.state().identity = await profile.ctx.loadIdentity();
    profile.ctx.revealProfileNsec();
    assert.match(profile.el('profile-nsec-display').textContent, /unavailable/);
    await assert.rejects(profile.ctx.backupIdentity(), /private key/);
  });

  test('saving writes the keyring first; a refusal rejects and leaves storage untouched', async () => {
    const host = new FakeHost();
    const page = await identityPage({ host });
    await page.ctx.saveIdentity(WEB_RECORD);
    assert.deepEqual(page.stored('identity'), { npub: WEB_RECORD.npub, pubkeyHex: WEB_RECORD.pubkeyHex });
    assert.deepEqual(JSON.parse(host.entry('identity-private')), { nsec: WEB_RECORD.nsec, privkeyHex: WEB_RECORD.privkeyHex });

    await page.ctx.removeIdentity();
    assert.equal(page.stored('identity'), undefined);
    assert.equal(host.entry('identity-private'), undefined);

    const refusing = new FakeHost({ fail: { keychain_set: 'denied', keychain_create: 'denied' } });
    const other = await identityPage({ host: refusing });
    await assert.rejects(other.ctx.saveIdentity(WEB_RECORD), /denied/);
    assert.equal(other.stored('identity'), undefined);
  });

  test('browser mode keeps the whole record in storage', async () => {
    const page = await identityPage();
    await page.ctx.saveIdentity(NATIVE_RECORD);
    assert.deepEqual(page.stored('identity'), NATIVE_RECORD);
    assert.deepEqual(plain(await page.ctx.loadIdentity()), NATIVE_RECORD);
  });
});

describe('saved keys', () => {
  test('desktop mode moves keys found in storage into the keyring and removes them', async () => {
    const cases = [
      { name: 'current location', storage: { qv_cerebrasKey: json('csk-a') }, keychain: {}, key: 'csk-a' },
      { name: 'older location', storage: { 'qv_profile-cerebras-key': json('csk-b') }, keychain: {}, key: 'csk-b' },
      { name: 'both: the current one wins', storage: { qv_cerebrasKey: json('csk-a'), 'qv_profile-cerebras-key': json('csk-b') }, keychain: {}, key: 'csk-a' },
      { name: 'keyring wins over a stale copy', storage: { qv_cerebrasKey: json('csk-old') }, keychain: { 'app.quenvik.desktop/cerebras-api-key': 'csk-new' }, key: 'csk-new' },
      { name: 'the mask is no key', storage: { qv_cerebrasKey: json(MASK) }, keychain: {}, key: '' },
    ];
    for (const c of cases) {
      const host = new FakeHost({ keychain: c.keychain });
      const page = await identityPage({ host, storage: c.storage });
      assert.equal(await page.ctx.loadSavedCerebrasKey(), c.key, c.name);
      assert.equal(host.entry('cerebras-api-key'), c.key || undefined, c.name);
      if (c.key) {
        assert.equal(page.stored('cerebrasKey'), undefined, c.name);
        assert.equal(page.stored('profile-cerebras-key'), undefined, c.name);
      }
    }
  });

  test('browser mode reads storage, the older location only as a fallback, and moves nothing', async () => {
    const page = await identityPage({ storage: { 'qv_profile-cerebras-key': json('csk-b') } });
    assert.equal(await page.ctx.loadSavedCerebrasKey(), 'csk-b');
    assert.equal(page.stored('profile-cerebras-key'), 'csk-b');
  });

  test('the connection chip follows the saved key and the operator key', async () => {
    const elements = ['cerebras-status-chip', 'cerebras-status-chip-dot', 'cerebras-status-chip-label'];
    const cases = [
      [{ cerebrasKey: 'csk-a', cerebrasEnabled: false }, 'Your key · Connected', '#31c48d'],
      [{ cerebrasKey: '', cerebrasEnabled: true }, 'Operator key · Connected', '#31c48d'],
      [{ cerebrasKey: '', cerebrasEnabled: false }, 'Not connected', ''],
    ];
    for (const [fields, label, color] of cases) {
      const page = await identityPage({ elements });
      Object.assign(page.state(), fields);
      page.ctx._updateCerebrasStatusChip();
      assert.equal(page.el('cerebras-status-chip-label').textContent, label);
      assert.equal(page.el('cerebras-status-chip').style.color, color);
      assert.equal(page.el('cerebras-status-chip-dot').style.animation, color ? 'pulse 2s ease infinite' : 'none');
    }
  });

  test('saveCerebrasKey takes the first real key of the two inputs and warns when there is none', async () => {
    const elements = ['cerebras-key-input', 'profile-cerebras-key', 'cerebras-key-status'];
    const page = await identityPage({ elements });
    page.el('cerebras-key-input').value = MASK;
    page.el('profile-cerebras-key').value = '   ';
    await page.ctx.saveCerebrasKey();
    assert.equal(page.toasts.at(-1).title, 'No key entered');
    assert.equal(page.stored('cerebrasKey'), undefined);

    page.el('profile-cerebras-key').value = '  csk-typed ';
    await page.ctx.saveCerebrasKey();
    assert.equal(page.stored('cerebrasKey'), 'csk-typed');
    assert.equal(page.toasts.at(-1).title, 'Company Cerebras key saved');
    assert.deepEqual([page.el('cerebras-key-input').value, page.el('profile-cerebras-key').value], [MASK, MASK]);
  });
});

describe('saveAllSettings', () => {
  const elements = ['api-base-input', 'profile-cerebras-key', 'cerebras-endpoint', 'profile-openrouter-key', 'cerebras-key-status'];
  const fill = (page, values) => { for (const [id, v] of Object.entries(values)) page.el(id).value = v; };

  test('browser mode: the mask and empty fields keep what is stored; real values are saved', async () => {
    const page = await identityPage({ elements, storage: { qv_apiBase: json('https://override.test'), qv_cerebrasKey: json('csk-old'), qv_openrouterKey: json('sk-or-old') } });
    page.state().cerebrasKey = 'csk-old';
    fill(page, { 'api-base-input': '', 'profile-cerebras-key': MASK, 'cerebras-endpoint': ' https://ep.test/v1 ', 'profile-openrouter-key': MASK });
    await page.ctx.saveAllSettings();
    assert.equal(page.stored('apiBase'), 'https://override.test');
    assert.equal(page.stored('cerebrasKey'), 'csk-old');
    assert.equal(page.stored('openrouterKey'), 'sk-or-old');
    assert.equal(page.stored('cerebrasEndpoint'), 'https://ep.test/v1');
    assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Settings saved', sub: 'Company Cerebras key stored on this device', type: 'success' });

    fill(page, { 'api-base-input': 'https://new.test', 'profile-cerebras-key': 'csk-new', 'profile-openrouter-key': 'sk-or-new' });
    await page.ctx.saveAllSettings();
    assert.equal(page.stored('apiBase'), 'https://new.test');
    assert.equal(page.state().apiBase, 'https://new.test');
    assert.equal(page.stored('cerebrasKey'), 'csk-new');
    assert.equal(page.stored('openrouterKey'), 'sk-or-new');
    assert.deepEqual([page.el('profile-cerebras-key').value, page.el('profile-openrouter-key').value], [MASK, MASK]);
  });

  test('the key status shows under the AI tab strip and in the Profile card alike', async () => {
    const page = await identityPage({ elements: [...elements, 'profile-cerebras-key-status'] });
    await page.ctx.restoreCerebrasKey();
    const lines = () => ['cerebras-key-status', 'profile-cerebras-key-status'].map((id) => page.el(id).textContent);
    const [missing] = lines();
    assert.match(missing, /csk-/);
    assert.deepEqual(lines(), [missing, missing]);
    fill(page, { 'profile-cerebras-key': 'csk-new' });
    await page.ctx.saveAllSettings();
    const [saved] = lines();
    assert.notEqual(saved, missing);
    assert.deepEqual(lines(), [saved, saved]);
    assert.ok(page.el('profile-cerebras-key-status').classList.contains('key-status-saved'));
  });

  test('desktop mode: keys go to the keyring only', async () => {
    const host = new FakeHost();
    const page = await identityPage({ host, elements });
    fill(page, { 'profile-cerebras-key': 'csk-new', 'profile-openrouter-key': 'sk-or-new', 'cerebras-endpoint': '' });
    await page.ctx.saveAllSettings();
    assert.equal(host.entry('cerebras-api-key'), 'csk-new');
    assert.equal(host.entry('openrouter-api-key'), 'sk-or-new');
    assert.deepEqual(Object.keys(Object.fromEntries(page.ctx.localStorage.map)), []);
    assert.equal(page.toasts.at(-1).title, 'Settings saved');
  });

  test('the OpenRouter field shows the mask and says a key is saved; saving the mask never replaces the key', async () => {
    const host = new FakeHost({ keychain: { 'app.quenvik.desktop/openrouter-api-key': 'sk-or-saved' } });
    const page = await identityPage({ host, elements: [...elements, 'profile-openrouter-status'] });
    page.ctx.loadProfile();
    await settle(); await settle();
    assert.equal(page.el('profile-openrouter-key').value, MASK, 'the key itself never enters the page');
    assert.equal(page.el('profile-openrouter-status').textContent, 'An OpenRouter key is saved. Paste a new key to replace it.');
    for (const typed of [MASK, ` ${MASK} `, '']) {
      page.el('profile-openrouter-key').value = typed;
      await page.ctx.saveAllSettings();
      assert.equal(host.entry('openrouter-api-key'), 'sk-or-saved', JSON.stringify(typed));
      assert.equal(page.el('profile-openrouter-status').textContent, 'An OpenRouter key is saved. Paste a new key to replace it.');
    }
    assert.equal(host.calls.filter((c) => c.cmd === 'keychain_set').length, 0);
  });

  test('desktop mode: a key the keyring refuses is reported, not announced as saved', async () => {
    const host = new FakeHost({ fail: { keychain_set: 'The keyring is locked', keychain_create: 'The keyring is locked' } });
    const page = await identityPage({ host, elements });
    fill(page, { 'profile-cerebras-key': 'csk-new' });
    await page.ctx.saveAllSettings();
    assert.deepEqual(page.toasts.map((t) => t.title), ['Key not saved']);
    assert.match(page.toasts[0].sub, /The keyring is locked/);
    assert.equal(page.state().cerebrasKey, '');
    assert.equal(page.el('profile-cerebras-key').value, '');
  });
});

describe('Profile identity card', () => {
  const elements = ['profile-no-identity', 'profile-has-identity', 'profile-npub', 'profile-nsec-display', 'profile-mnemonic', 'profile-mnemonic-row', 'import-nsec-input'];

  test('loadProfile shows one of the two blocks, and "—" for a record without mnemonic', async () => {
    const page = await identityPage({ elements });
    page.ctx.loadProfile();
    assert.deepEqual([page.el('profile-no-identity').style.display, page.el('profile-has-identity').style.display], ['', 'none']);

    page.state().identity = NATIVE_RECORD;
    page.ctx.loadProfile();
    assert.deepEqual([page.el('profile-no-identity').style.display, page.el('profile-has-identity').style.display], ['none', '']);
    assert.equal(page.el('profile-npub').textContent, NATIVE_RECORD.npub);
    assert.equal(page.el('profile-nsec-display').textContent, '•••••••• · click to reveal for 10s');
    assert.equal(page.el('profile-mnemonic').textContent, NATIVE_RECORD.mnemonic);

    page.state().identity = WEB_RECORD;
    page.ctx.loadProfile();
    assert.equal(page.el('profile-mnemonic').textContent, '—');
    await settle();
  });

  test('a revealed nsec goes back to the mask 10 s after the first click', async () => {
    const page = await identityPage({ elements });
    page.state().identity = WEB_RECORD;
    const shown = () => page.el('profile-nsec-display').textContent;
    page.ctx.revealProfileNsec();
    assert.equal(shown(), WEB_RECORD.nsec);
    page.clock.advance(6000);
    page.ctx.revealProfileNsec();
    page.clock.advance(3999);
    assert.equal(shown(), WEB_RECORD.nsec);
    page.clock.advance(1);
    assert.equal(shown(), '•••••••• (click to reveal for 10s)');
    assert.equal(page.el('profile-nsec-display').style.color, 'var(--muted)');
  });

  test('importNsec refuses text without the nsec1 prefix before the key code sees it', async () => {
    const seen = [];
    const NostrID = { fromNsec: (n) => { seen.push(n); if (n === 'nsec1bad') throw new Error('Invalid bech32 checksum'); return WEB_RECORD; } };
    const page = await identityPage({ elements, window: { NostrID } });
    for (const input of ['', 'npub1abc', 'NSEC1ABC']) {
      page.el('import-nsec-input').value = input;
      await page.ctx.importNsec();
      assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Invalid nsec', sub: 'Must start with nsec1', type: 'warn' }, input);
    }
    page.el('import-nsec-input').value = 'nsec1bad';
    await page.ctx.importNsec();
    assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Import failed', sub: 'Invalid bech32 checksum', type: 'error' });
    assert.equal(page.state().identity, null);

    page.el('import-nsec-input').value = '\n nsec1good  ';
    await page.ctx.importNsec();
    assert.deepEqual(seen, ['nsec1bad', 'nsec1good']);
    assert.deepEqual(page.stored('identity'), WEB_RECORD);
    assert.equal(page.el('import-nsec-input').value, '');
    assert.equal(page.toasts.at(-1).title, 'Identity imported');
    await settle();
  });

  test('generateIdentity stores the new record, or shows "Error" with the message', async () => {
    let fail = true;
    const NostrID = { generate: () => { if (fail) throw new Error('no random source'); return WEB_RECORD; } };
    const page = await identityPage({ elements, window: { NostrID } });
    await page.ctx.generateIdentity();
    assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Error', sub: 'no random source', type: 'error' });
    fail = false;
    await page.ctx.generateIdentity();
    assert.deepEqual(page.stored('identity'), WEB_RECORD);
    assert.equal(page.el('profile-npub').textContent, WEB_RECORD.npub);
    await settle();
  });
});

test('downloadMacApp goes to the configured address, or says none is published', async () => {
  const elements = ['dmg-download-btn', 'download-mac-status'];
  const page = await identityPage({ elements, storage: { qv_downloadUrl: json('https://dl.test/Quenvik.dmg') } });
  page.ctx.downloadMacApp();
  assert.equal(page.ctx.location.href, 'https://dl.test/Quenvik.dmg');
  assert.equal(page.el('dmg-download-btn').getAttribute('href'), 'https://dl.test/Quenvik.dmg');
  assert.equal(page.toasts.at(-1).title, 'Downloading Quenvik');

  const none = await identityPage({ elements });
  none.run("DEFAULT_DOWNLOAD_URL = ''");
  const before = none.ctx.location.href;
  none.ctx.downloadMacApp();
  assert.equal(none.ctx.location.href, before);
  assert.equal(none.el('download-mac-status').textContent, 'Download URL not yet configured.');
  assert.deepEqual(none.toasts.at(-1), { title: 'Download not ready', sub: 'No DMG is published yet.', type: 'info' });
});

test('fallbacks: without the key module, desktop asks the program and the browser asks the backend', async () => {
  const host = new FakeHost({ answers: { generate_nostr_keys: () => NATIVE_RECORD, derive_identity_from_nsec: (a) => ({ ...NATIVE_RECORD, nsec: a.nsec }) } });
  const desktop = await identityPage({ host });
  const made = desktop.ctx.createIdentity();
  await settle();
  desktop.clock.advance(4999);
  await settle();
  assert.equal(host.calls.length, 0, 'waits the full 5 s for the module');
  desktop.clock.advance(1);
  assert.deepEqual(plain(await made), NATIVE_RECORD);
  const imported = desktop.ctx.identityFromNsec('nsec1x');
  await settle();
  desktop.clock.advance(5000);
  assert.equal((await imported).nsec, 'nsec1x');

  const requests = [];
  const browser = await identityPage({ fetch: async (url, init) => { requests.push({ url, init }); return fakeResponse(200, json(WEB_RECORD)); } });
  const web = browser.ctx.identityFromNsec('nsec1y');
  await settle();
  browser.clock.advance(5000);
  assert.deepEqual(plain(await web), WEB_RECORD);
  assert.equal(requests[0].url, '/api/identity/from-nsec');
  assert.equal(requests[0].init.body, json({ nsec: 'nsec1y' }));

  // A module that announces itself before the limit is used at once.
  const late = await identityPage({ host });
  const waiting = late.ctx.createIdentity();
  await settle();
  late.ctx.NostrID = { generate: () => WEB_RECORD };
  late.events.fire('nostrid-ready');
  assert.deepEqual(plain(await waiting), WEB_RECORD);
});
