// The encrypted backup in the real program (a test build): a backup made on one computer
// (a home folder, its node and its Ark wallet) is restored on another with its passphrase,
// and brings back the same npub, the same Ark receive address and the same node seed. The
// keyring daemon is shared by every start of the session, so the first computer's entries
// are removed before the second starts, as on a new computer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startArkDouble } from '../../doubles/ark/launch.mjs';
import { buildDir, launch, makeHome, removeHome } from './lib/driver.mjs';
import { portOpen, stopDoubles } from './lib/node-double.mjs';

const DOUBLE = resolve(dirname(fileURLToPath(import.meta.url)), '../../doubles/phoenixd/phoenixd');
const NODE_PORT = 9740;
const PASSPHRASE = 'plum harbour seventeen lanterns';
const ENTRIES = ['identity-private', 'bark-mnemonic'];
const ARCHIVE_PREFIXES = ['nostrIdentityArchive_', 'barkMnemonicArchive_'];
const started = "window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";

async function until(check, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function requireTestBuild() {
  const cache = join(buildDir, 'CMakeCache.txt');
  if (!existsSync(cache) || !/^QUENVIK_TEST_HOOKS:BOOL=ON$/m.test(readFileSync(cache, 'utf8'))) {
    throw new Error(`${buildDir} is not a test build; run these tests on build-test/ (make test-desktop)`);
  }
}

const seedOf = (home) => readFileSync(join(home, '.phoenix', 'seed.dat'), 'utf8');
const keyringGet = (app, key) => app.run('return await nativeInvoke("keychain_get", arguments[0]);', { service: 'app.quenvik.desktop', key });

// One computer: a home folder with its node and the program, its keyring entries cleared
// first so that it starts as a new computer does.
async function startComputer(ark, prefix) {
  const home = makeHome(prefix);
  const startLog = join(home, 'node-starts.txt');
  const app = await launch({
    home,
    env: { QUENVIK_PHOENIXD_CANDIDATES: DOUBLE, PHOENIXD_DOUBLE_START_LOG: startLog, QUENVIK_TEST_ARK_SERVER: ark.base },
  });
  await app.waitFor(started, 20000);
  await app.run(`for (const key of arguments[0]) {
      try { await nativeInvoke('keychain_delete', { service: 'app.quenvik.desktop', key }); } catch (e) { /* none stored */ }
    }
    localStorage.clear();`, ENTRIES);
  await app.navigate();
  await app.waitFor(`${started} && state.identity && state.identity.npub && window.Bark`, 20000);
  await until(() => existsSync(join(home, '.phoenix', 'seed.dat')) && portOpen(NODE_PORT), 'the node and its seed');
  return { home, startLog, app };
}

async function stopComputer(computer) {
  if (!computer) return;
  try {
    await computer.app.run(`for (const key of arguments[0]) {
        try { await nativeInvoke('keychain_delete', { service: 'app.quenvik.desktop', key }); } catch (e) { /* none stored */ }
      }
      for (const prefix of arguments[1]) {
        for (const key of await nativeInvoke('keychain_list', { service: 'app.quenvik.desktop', prefix })) {
          await nativeInvoke('keychain_delete', { service: 'app.quenvik.desktop', key });
        }
      }`, ENTRIES, ARCHIVE_PREFIXES);
    await computer.app.close();
  } finally {
    stopDoubles(computer.startLog);
    await until(async () => !(await portOpen(NODE_PORT)), 'the node to stop', 10000).catch(() => {});
    removeHome(computer.home);
  }
}

// Opens the restore sheet from the Profile and gives it a text and a passphrase.
async function openBackup(app, text, passphrase) {
  const button = '#profile-has-identity [data-click="openRestoreSheet"]';
  await app.execute("switchTab('profile'); document.querySelector(arguments[0]).scrollIntoView({ block: 'center', behavior: 'instant' });", [button]);
  await app.click(button);
  await app.waitFor("document.getElementById('restore-sheet-overlay').classList.contains('open')");
  // The text goes in at once: typing hundreds of characters key by key adds nothing here.
  await app.execute("document.getElementById('restore-text-input').value = arguments[0];", [text]);
  await app.type('#restore-passphrase-input', passphrase);
  await app.click('#restore-check-btn');
  return app.waitFor(`(() => {
      const result = document.getElementById('restore-result').textContent;
      const npub = document.getElementById('restore-npub').textContent;
      return result && result !== 'Opening…' ? { error: result } : npub ? { npub } : null;
    })()`, 30000);
}

describe('a backup made on one computer restores everything on another', () => {
  let ark;
  let first;
  let second;
  const made = {};

  before(async () => {
    requireTestBuild();
    assert.equal(await portOpen(NODE_PORT), false, `something already listens on 127.0.0.1:${NODE_PORT}`);
    ark = await startArkDouble();
  });

  after(async () => {
    await stopComputer(first);
    await stopComputer(second);
    await ark?.stop();
  });

  test('the first computer makes an encrypted backup through the passphrase dialog', async () => {
    first = await startComputer(ark, 'quenvik-backup-a-');
    const { app, home } = first;
    made.npub = await app.execute('return state.identity.npub;');
    const address = await app.run('return await Bark.newAddress();');
    assert.match(String(address.value), /^tark1/, JSON.stringify(address));
    made.address = address.value;
    made.arkSeed = (await keyringGet(app, 'bark-mnemonic')).value;
    made.nsec = await app.execute('return state.identity.nsec;');
    made.nodeSeed = seedOf(home);
    assert.equal(made.nodeSeed.split(' ').length, 12, 'the node wrote its seed at its first start');

    // The node wallet panel shows the node's words only after the user agrees.
    // A declined question ends the handler before it asks the program anything, within the
    // click itself, so the empty field is read after it has run.
    await app.execute("openQvWallet(); window.confirm = () => false; document.getElementById('qvw-seed-btn').click();");
    assert.equal(await app.execute("return document.getElementById('qvw-seed-words').textContent;"), '');
    await app.execute("window.confirm = () => true; document.getElementById('qvw-seed-btn').click();");
    await app.waitFor(`document.getElementById('qvw-seed-words').textContent === ${JSON.stringify(made.nodeSeed)}`);
    await app.execute('closeQvWallet();');
    assert.equal(await app.execute("return document.getElementById('qvw-seed-words').textContent;"), '', 'closing the panel hides them');

    await app.execute('profileBackup();');
    await app.waitFor("document.getElementById('passphrase-sheet-overlay').classList.contains('open')");
    await app.type('#passphrase-input', PASSPHRASE);
    await app.type('#passphrase-repeat-input', PASSPHRASE);
    await app.click('#passphrase-ok-btn');
    const downloads = join(home, 'Downloads');
    const name = await until(() => existsSync(downloads) && readdirSync(downloads).find((f) => f.startsWith('quenvik-backup-')), 'the backup file');
    made.text = readFileSync(join(downloads, name), 'utf8');
    assert.match(made.text, /^Quenvik encrypted backup 1 /);
    assert.ok(made.text.includes(`npub: ${made.npub}\n`), 'the npub is readable');
    for (const secret of [made.nsec, made.arkSeed, made.nodeSeed, ...made.arkSeed.split(' ').slice(0, 2), made.nodeSeed.split(' ').slice(0, 2).join(' ')]) {
      assert.ok(!made.text.includes(secret), `the backup holds "${secret.slice(0, 12)}…" in the clear`);
    }
    await stopComputer(first);
    first = null;
  });

  test('on a new computer a wrong passphrase, a damaged file and another program\'s file change nothing', async () => {
    second = await startComputer(ark, 'quenvik-backup-b-');
    const { app, home } = second;
    const before = { npub: await app.execute('return state.identity.npub;'), identity: await keyringGet(app, 'identity-private'), node: seedOf(home) };
    assert.notEqual(before.npub, made.npub);
    const damaged = made.text.replace(/(ark-seed: [0-9a-f]{40})([0-9a-f])/, (m, head, c) => head + (c === '0' ? '1' : '0'));
    assert.notEqual(damaged, made.text);
    const cases = [
      [made.text, 'not the passphrase', /^Wrong passphrase/],
      [damaged, PASSPHRASE, /^This backup file is damaged/],
      ['-----BEGIN PGP MESSAGE-----\n\nhQEMA5xyz\n-----END PGP MESSAGE-----\n', PASSPHRASE, /^This is not a Quenvik backup/],
    ];
    for (const [text, passphrase, error] of cases) {
      const opened = await openBackup(app, text, passphrase);
      assert.match(String(opened.error), error);
      await app.execute("closeSheet('restore-sheet-overlay');");
    }
    assert.equal(await app.execute('return state.identity.npub;'), before.npub);
    assert.deepEqual(await keyringGet(app, 'identity-private'), before.identity);
    assert.equal(seedOf(home), before.node);
    assert.deepEqual(await app.run(`return await nativeInvoke('keychain_list', { service: 'app.quenvik.desktop', prefix: 'nostrIdentityArchive_' });`), { value: [] });
  });

  test('with the passphrase it brings back the same npub, Ark address and node seed', async () => {
    const { app, home } = second;
    const replaced = await app.execute('return state.identity.npub;');
    const opened = await openBackup(app, made.text, PASSPHRASE);
    assert.equal(opened.npub, made.npub, 'the npub is shown before anything is stored');
    await app.click('#restore-confirm-btn');
    const result = await app.waitFor(`(() => { const t = document.getElementById('restore-result').textContent;
      return t && t !== 'Restoring…' ? t : null; })()`, 60000);
    assert.match(result, /^Identity restored: npub1/);
    assert.match(result, /Node seed restored/);
    await app.waitFor(`state.identity && state.identity.npub === ${JSON.stringify(made.npub)}`, 15000);
    assert.equal(seedOf(home), made.nodeSeed);
    const kept = readdirSync(join(home, '.phoenix')).filter((f) => /^seed-\d{4}-\d{2}-\d{2}-\d{6}(-\d+)?\.dat$/.test(f));
    assert.equal(kept.length, 1, 'the fresh seed was moved aside under a dated name');
    await until(() => portOpen(NODE_PORT), 'the node to start again');
    assert.deepEqual(await app.run('return await Bark.newAddress();'), { value: made.address });
    // What the second computer held is archived, never dropped.
    const archives = await app.run(`return await nativeInvoke('keychain_list', { service: 'app.quenvik.desktop', prefix: 'nostrIdentityArchive_' });`);
    assert.equal(archives.value.length, 1);
    const archived = await keyringGet(app, archives.value[0]);
    assert.equal(JSON.parse(archived.value).npub, replaced);

    // And after a restart the program finds the restored identity.
    await app.navigate();
    await app.waitFor(`${started} && state.identity && state.identity.npub === ${JSON.stringify(made.npub)}`, 20000);
  });
});
