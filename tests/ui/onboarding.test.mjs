// First start, the gate, deep links, the backup text and file, and the heartbeat.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeResponse } from './lib/page.mjs';
import { FakeHost, identityPage, settle } from './lib/identity-page.mjs';

const WEB_RECORD = { nsec: 'nsec1web', npub: 'npub1web', pubkeyHex: 'ab'.repeat(32), privkeyHex: 'cd'.repeat(32) };
const NATIVE_RECORD = { nsec: 'nsec1nat', npub: 'npub1nat', mnemonic: 'abandon ability able about above absent absorb abstract absurd abuse access accident' };
const json = (value) => JSON.stringify(value);
const plain = (value) => JSON.parse(JSON.stringify(value));

const WARNING = 'KEEP THIS SAFE. Anyone with your nsec controls your Nostr identity, and anyone with the Bark seed controls your bitcoin.';
const NO_SEED = '(not yet generated — open the Wallet tab once)';
const PHRASE = 'legal winner thank year wave sausage worth useful legal winner thank yellow';

// A backend that records every request and answers each path as told (default: 200 {}).
function backend(answers = {}) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, method: init.method, body: init.body === undefined ? undefined : JSON.parse(init.body) });
    const answer = answers[url];
    if (answer instanceof Error) throw answer;
    return answer || fakeResponse(200, '{}');
  };
  return { fetch, requests };
}

describe('backupText', () => {
  test('eight lines, no final line feed, for each kind of record and seed source', async () => {
    const cases = [
      { name: 'web record, no wallet yet', identity: WEB_RECORD, mnemonic: '', seed: NO_SEED },
      { name: 'native record keeps its mnemonic', identity: NATIVE_RECORD, mnemonic: NATIVE_RECORD.mnemonic, seed: NO_SEED },
      { name: 'browser mode reads the stored seed', identity: WEB_RECORD, mnemonic: '', seed: PHRASE, storage: { qv_barkMnemonic: json(PHRASE) } },
      { name: 'the wallet object wins over storage', identity: WEB_RECORD, mnemonic: '', seed: 'from the wallet', storage: { qv_barkMnemonic: json(PHRASE) }, bark: { mnemonic: () => 'from the wallet' } },
      { name: 'a wallet object without a seed yet', identity: WEB_RECORD, mnemonic: '', seed: NO_SEED, storage: { qv_barkMnemonic: json(PHRASE) }, bark: { mnemonic: () => '' } },
      { name: 'desktop mode never reads a seed from storage', identity: WEB_RECORD, mnemonic: '', seed: NO_SEED, storage: { qv_barkMnemonic: json(PHRASE) }, host: new FakeHost() },
    ];
    for (const c of cases) {
      const page = await identityPage({ storage: c.storage, host: c.host, window: c.bark ? { Bark: c.bark } : {} });
      page.state().identity = c.identity;
      const text = page.ctx.backupText();
      assert.equal(text, [
        'Quenvik Identity Backup', '', `nsec: ${c.identity.nsec}`, `npub: ${c.identity.npub}`,
        `mnemonic: ${c.mnemonic}`, `bark wallet seed (BIP39): ${c.seed}`, '', WARNING,
      ].join('\n'), c.name);
    }
    assert.equal((await identityPage()).ctx.backupText(), '', 'no identity, no text');
  });
});

describe('backupIdentity', () => {
  // The page with the passphrase sheet, as the main window has it.
  async function desktopPage(host) {
    const page = await identityPage({ host, elements: ['passphrase-sheet-overlay'] });
    const body = page.ctx.document.createElement('div');
    body.className = 'sheet-body';
    page.el('passphrase-sheet-overlay').appendChild(body);
    page.node = (id) => page.ctx.document.getElementById(id);
    page.state().identity = NATIVE_RECORD;
    return page;
  }
  const type = (page, id, value) => {
    page.node(id).value = value;
    (page.node(id).listeners.input || page.node(id).listeners.change || []).forEach((fn) => fn({}));
  };
  const press = (page, id) => page.node(id).listeners.click.forEach((fn) => fn({}));

  test('desktop mode asks for the passphrase twice and the program makes the file from the keyring', async () => {
    const dated = '/home/u/Downloads/quenvik-backup-2026-03-04-050607.txt';
    const host = new FakeHost({ answers: { make_backup: () => ({ path: dated, encrypted: true }) } });
    const page = await desktopPage(host);
    const made = page.ctx.backupIdentity();
    await settle();
    assert.equal(page.el('passphrase-sheet-overlay').classList.contains('open'), true);
    type(page, 'passphrase-input', 'correct horse battery staple');
    type(page, 'passphrase-repeat-input', 'correct horse battery stapler');
    assert.equal(page.node('passphrase-ok-btn').disabled, true, 'two different passphrases');
    assert.equal(page.node('passphrase-result').textContent, 'The two passphrases are not the same');
    type(page, 'passphrase-repeat-input', 'correct horse battery staple');
    assert.equal(page.node('passphrase-ok-btn').disabled, false);
    assert.match(page.node('passphrase-strength').textContent, /^Strong/);
    press(page, 'passphrase-ok-btn');
    assert.equal(await made, dated);
    // Only the passphrase goes to the program; the page sends no key or seed.
    assert.deepEqual(host.calls.filter((c) => c.cmd !== 'keychain_get').map((c) => c.cmd), ['make_backup']);
    assert.deepEqual(plain(host.calls.at(-1).args), { passphrase: 'correct horse battery staple', logN: null });
    assert.equal(page.node('passphrase-input').value, '', 'the passphrase leaves the field');
    assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Backup saved', sub: dated, type: 'success' });
  });

  test('an empty passphrase only after the warning is ticked; cancelling makes nothing', async () => {
    const host = new FakeHost({ answers: { make_backup: () => ({ path: '/d/b.txt', encrypted: false }) } });
    const page = await desktopPage(host);
    let made = page.ctx.backupIdentity();
    await settle();
    assert.equal(page.node('passphrase-ok-btn').disabled, true);
    assert.notEqual(page.node('passphrase-empty-warning').style.display, 'none');
    page.node('passphrase-empty-check').checked = true;
    page.node('passphrase-empty-check').listeners.change.forEach((fn) => fn({}));
    assert.equal(page.node('passphrase-ok-btn').disabled, false);
    press(page, 'passphrase-ok-btn');
    assert.equal(await made, '/d/b.txt');
    assert.equal(host.calls.at(-1).args.passphrase, '');

    made = page.ctx.backupIdentity();
    await settle();
    assert.equal(page.node('passphrase-empty-check').checked, false, 'the warning is ticked anew each time');
    type(page, 'passphrase-input', 'weak');
    assert.match(page.node('passphrase-strength').textContent, /^Weak/);
    page.el('passphrase-sheet-overlay').querySelector('.sheet-body').children.at(-1).listeners.click.forEach((fn) => fn({}));
    assert.equal(await made, '');
    assert.equal(host.calls.filter((c) => c.cmd === 'make_backup').length, 1);
  });

  test('failures: no identity, a bare rejection shown with its own text, a window without the sheet', async () => {
    const host = new FakeHost({ fail: { make_backup: 'Permission denied' } });
    const page = await desktopPage(host);
    page.state().identity = null;
    await assert.rejects(page.ctx.backupIdentity(), { message: 'No identity yet' });
    page.state().identity = NATIVE_RECORD;
    const shown = page.ctx.profileBackup();
    await settle();
    type(page, 'passphrase-input', 'pw');
    type(page, 'passphrase-repeat-input', 'pw');
    press(page, 'passphrase-ok-btn');
    await shown;
    assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Backup failed', sub: 'Permission denied', type: 'error' });

    const popout = await identityPage({ host: new FakeHost() });
    popout.state().identity = NATIVE_RECORD;
    await assert.rejects(popout.ctx.backupIdentity(), { message: 'This window cannot ask for a passphrase: use the main window.' });
  });
});

test('a backup file name carries the local date and time to the second', async () => {
  const page = await identityPage();
  const cases = [
    [new Date(2026, 2, 4, 5, 6, 7), 'quenvik-backup-2026-03-04-050607.txt'],
    [new Date(2025, 11, 31, 23, 59, 59), 'quenvik-backup-2025-12-31-235959.txt'],
  ];
  for (const [date, name] of cases) assert.equal(page.ctx.backupFileName(date), name);
});

describe('firstLaunchSetup', () => {
  const heartbeats = (requests) => requests.filter((r) => r.url === '/api/account/heartbeat').map((r) => r.body.event);

  test('a start with an identity sends "launch" and sets hasLaunched only when it was unset', async () => {
    for (const storage of [{}, { qv_hasLaunched: 'true' }]) {
      const api = backend();
      const page = await identityPage({ fetch: api.fetch, storage });
      page.state().identity = WEB_RECORD;
      await page.ctx.firstLaunchSetup();
      await settle();
      assert.deepEqual(heartbeats(api.requests), ['launch']);
      assert.equal(page.stored('hasLaunched'), true);
      const body = api.requests[0].body;
      assert.equal(body.npub, WEB_RECORD.npub);
      assert.equal(typeof body.ts, 'number');
      assert.deepEqual(plain(body.extra), {});
    }
  });

  test('a first start without one creates, adopts and announces it', async () => {
    const api = backend();
    const page = await identityPage({ fetch: api.fetch, window: { NostrID: { generate: () => WEB_RECORD } }, elements: ['login-gate'] });
    await page.ctx.firstLaunchSetup();
    await settle();
    assert.deepEqual(plain(page.state().identity), WEB_RECORD);
    assert.deepEqual(page.stored('identity'), WEB_RECORD);
    assert.equal(page.stored('hasLaunched'), true);
    assert.deepEqual(heartbeats(api.requests), ['identity-created']);
    assert.equal(page.el('login-gate').classList.contains('open'), false);
  });

  test('when key code and backend both fail, the gate shows in browser mode only', async () => {
    const cases = [
      { name: 'browser', gate: true },
      { name: 'embedded', search: '?embed=1', gate: false },
      { name: 'desktop', host: new FakeHost({ fail: { generate_nostr_keys: 'no random source' } }), gate: false },
      { name: 'answer without npub', answer: fakeResponse(200, json({ nsec: 'nsec1x' })), gate: true },
    ];
    for (const c of cases) {
      const api = backend({ '/api/identity/generate': c.answer || fakeResponse(502, '<html>Bad gateway</html>') });
      const page = await identityPage({ fetch: api.fetch, host: c.host, search: c.search, elements: ['login-gate', 'gate-choose', 'gate-created', 'gate-import'] });
      const done = page.ctx.firstLaunchSetup();
      await settle();
      page.clock.advance(5000);
      await done;
      assert.equal(page.el('login-gate').classList.contains('open'), c.gate, c.name);
      assert.equal(page.state().identity, null, c.name);
      assert.equal(page.stored('hasLaunched'), undefined, c.name);
      if (c.gate) assert.deepEqual([page.el('gate-choose').style.display, page.el('gate-import').style.display], ['', 'none'], c.name);
    }
  });
});

test('heartbeatAccount sends nothing without an identity and swallows failures', async () => {
  const api = backend({ '/api/account/heartbeat': new TypeError('Failed to fetch') });
  const page = await identityPage({ fetch: api.fetch });
  await page.ctx.heartbeatAccount('launch');
  assert.equal(api.requests.length, 0);
  page.state().identity = WEB_RECORD;
  await page.ctx.heartbeatAccount('topup', { sats: 500 });
  assert.deepEqual(plain(api.requests[0].body.extra), { sats: 500 });
  assert.equal(api.requests[0].method, 'POST');
});

describe('login gate', () => {
  const elements = ['login-gate', 'gate-choose', 'gate-created', 'gate-import', 'gate-npub', 'gate-nsec', 'gate-copy-btn',
    'gate-saved-check', 'gate-enter-btn', 'gate-nsec-input'];

  test('create holds the identity until the checkbox is ticked and the user enters', async () => {
    let made = 0;
    const NostrID = { generate: () => ({ ...WEB_RECORD, npub: `npub1made${++made}` }) };
    const page = await identityPage({ elements, window: { NostrID } });
    page.ctx.showLoginGate();
    await page.ctx.gateCreate();
    await page.ctx.gateCreate();
    assert.equal(page.el('gate-npub').textContent, 'npub1made2', 'a second create replaces the first');
    assert.equal(page.el('gate-created').style.display, '');
    assert.equal(page.stored('identity'), undefined, 'nothing stored before entering');

    const check = page.el('gate-saved-check');
    const enter = page.el('gate-enter-btn');
    assert.equal(enter.disabled, true);
    for (const ticked of [true, false, true]) {
      check.checked = ticked;
      page.ctx.gateSavedChanged();
      assert.equal(enter.disabled, !ticked);
    }
    await page.ctx.gateEnter();
    assert.equal(page.stored('identity').npub, 'npub1made2');
    assert.equal(page.el('login-gate').classList.contains('open'), false);
    assert.equal(page.stored('hasLaunched'), undefined, 'the gate never sets hasLaunched');
    assert.equal(page.toasts.at(-1).title, 'Welcome to Quenvik');
  });

  test('import trims, refuses a non-nsec, and keeps the gate open on failure', async () => {
    const NostrID = { fromNsec: (n) => { if (n !== 'nsec1good') throw new Error('Invalid bech32 checksum'); return WEB_RECORD; } };
    const page = await identityPage({ elements, window: { NostrID } });
    page.ctx.showLoginGate();
    page.ctx.gateStep('import');
    const input = page.el('gate-nsec-input');
    for (const [value, toastSeen] of [['npub1abc', ['Invalid nsec', 'Must start with nsec1']], ['nsec1bad', ['Import failed', 'Invalid bech32 checksum']]]) {
      input.value = value;
      await page.ctx.gateImport();
      assert.deepEqual([page.toasts.at(-1).title, page.toasts.at(-1).sub], toastSeen);
      assert.equal(page.el('login-gate').classList.contains('open'), true);
      assert.equal(input.value, value, 'the input is kept');
    }
    input.value = ' nsec1good';
    await page.ctx.gateImport();
    assert.deepEqual(page.stored('identity'), WEB_RECORD);
    assert.equal(page.el('login-gate').classList.contains('open'), false);
    assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Identity imported', sub: 'Welcome back', type: 'success' });
  });

  test('an ncryptsec is opened by the program with the passphrase asked for, a wrong one keeps the gate', async () => {
    const NostrID = { fromNsec: (n) => { if (n !== 'nsec1good') throw new Error('Invalid bech32 checksum'); return WEB_RECORD; } };
    const host = new FakeHost({ answers: { identity_from_ncryptsec: ({ ncryptsec, passphrase }) => {
      if (ncryptsec !== 'ncryptsec1sealed' || passphrase !== 'right') throw 'Wrong passphrase: the encrypted key could not be opened with it.';
      return { nsec: 'nsec1good', npub: WEB_RECORD.npub, mnemonic: '' };
    } } });
    const page = await identityPage({ host, elements: [...elements, 'passphrase-sheet-overlay'], window: { NostrID } });
    const body = page.ctx.document.createElement('div');
    body.className = 'sheet-body';
    page.el('passphrase-sheet-overlay').appendChild(body);
    const node = (id) => page.ctx.document.getElementById(id);
    page.ctx.showLoginGate();
    page.ctx.gateStep('import');
    for (const [passphrase, toastSeen, open] of [
      ['wrong', ['Import failed', 'Wrong passphrase: the encrypted key could not be opened with it.'], true],
      ['right', ['Identity imported', 'Welcome back'], false],
    ]) {
      page.el('gate-nsec-input').value = 'ncryptsec1sealed';
      const imported = page.ctx.gateImport();
      for (let i = 0; i < 5 && !node('passphrase-ok-btn'); i++) await settle();
      node('passphrase-input').value = passphrase;
      node('passphrase-input').listeners.input.forEach((fn) => fn({}));
      node('passphrase-ok-btn').listeners.click.forEach((fn) => fn({}));
      await imported;
      assert.deepEqual([page.toasts.at(-1).title, page.toasts.at(-1).sub], toastSeen);
      assert.equal(page.el('login-gate').classList.contains('open'), open);
    }
    // Desktop mode: the public part in storage, the key in the keyring.
    assert.equal(page.stored('identity').npub, WEB_RECORD.npub);
    assert.equal(JSON.parse(host.entry('identity-private')).nsec, WEB_RECORD.nsec);
  });
});

describe('applyDeepLink', () => {
  const elements = ['chat-input', 'receive-sheet-overlay', 'send-sheet-overlay'];

  test('runs the action 350 ms after switching, once', async () => {
    const page = await identityPage({ elements });
    let focused = 0;
    page.el('chat-input').focus = () => { focused += 1; };
    page.state().deepLink = { tab: 'ai', action: '', q: 'x'.repeat(3000) };
    page.ctx.applyDeepLink();
    assert.equal(page.state().tab, 'ai');
    assert.equal(page.state().deepLink, null);
    page.clock.advance(349);
    assert.equal(page.el('chat-input').value, '');
    page.clock.advance(1);
    assert.equal(page.el('chat-input').value.length, 2000);
    assert.equal(focused, 1);

    page.state().deepLink = { tab: 'wallet', action: 'receive', q: '' };
    page.ctx.applyDeepLink();
    page.clock.advance(350);
    assert.equal(page.el('receive-sheet-overlay').classList.contains('open'), true);
  });

  test('a tab outside the list is ignored; a gated tab lands on AI and still runs its action', async () => {
    const page = await identityPage({ elements });
    page.state().deepLink = { tab: 'settings', action: '', q: '' };
    page.ctx.applyDeepLink();
    assert.equal(page.state().tab, 'ai', 'the start value, untouched');
    assert.equal(page.state().deepLink, null);
    assert.equal(page.toasts.length, 0);

    page.state().deepLink = { tab: 'ramp', action: 'send', q: '' };
    page.ctx.applyDeepLink();
    assert.equal(page.toasts.at(-1).title, 'Advanced Mode is off');
    page.clock.advance(350);
    assert.equal(page.el('send-sheet-overlay').classList.contains('open'), true);
  });
});

test('confirmDeleteIdentity removes the identity only after consent and keeps the launch flag', async () => {
  const host = new FakeHost();
  let answer = false;
  const page = await identityPage({ host, storage: { qv_hasLaunched: 'true' }, window: { confirm: () => answer } });
  page.state().identity = WEB_RECORD;
  await page.ctx.saveIdentity(WEB_RECORD);
  await page.ctx.confirmDeleteIdentity();
  assert.equal(page.stored('identity').npub, WEB_RECORD.npub);
  answer = true;
  await page.ctx.confirmDeleteIdentity();
  assert.equal(page.state().identity, null);
  assert.equal(page.stored('identity'), undefined);
  assert.equal(host.entry('identity-private'), undefined);
  assert.equal(page.stored('hasLaunched'), true);
  assert.deepEqual(plain(page.toasts.at(-1)), { title: 'Identity deleted', sub: 'Generate a new one or import your nsec', type: 'info' });
});

test('the welcome dialog: closing writes the three flags; its backup makes an identity first', async () => {
  const host = new FakeHost({ answers: { make_backup: () => ({ path: '/tmp/quenvik-backup.txt', encrypted: true }) } });
  const page = await identityPage({ host, elements: ['welcome-overlay', 'welcome-backup-btn', 'passphrase-sheet-overlay'], window: { NostrID: { generate: () => WEB_RECORD } } });
  const body = page.ctx.document.createElement('div');
  body.className = 'sheet-body';
  page.el('passphrase-sheet-overlay').appendChild(body);
  const made = page.ctx.makeLaunchBackup();
  for (let i = 0; i < 5 && !page.ctx.document.getElementById('passphrase-ok-btn'); i++) await settle();
  for (const id of ['passphrase-input', 'passphrase-repeat-input']) {
    page.ctx.document.getElementById(id).value = 'a long enough passphrase';
    page.ctx.document.getElementById(id).listeners.input.forEach((fn) => fn({}));
  }
  page.ctx.document.getElementById('passphrase-ok-btn').listeners.click.forEach((fn) => fn({}));
  await made;
  assert.equal(host.entry('identity-private') !== undefined, true);
  assert.ok(host.calls.some((c) => c.cmd === 'make_backup'));
  for (const flag of ['sawWelcomeCopy', 'welcomeClosed', 'welcomeClosed-0.2.1']) assert.equal(page.stored(flag), true, flag);
  assert.equal(page.el('welcome-backup-btn').disabled, false);
});
