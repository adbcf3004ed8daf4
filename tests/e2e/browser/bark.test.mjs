// The Ark wallet bridge (ui/bark.js) in Chromium, with the engine double served in place of
// the bundled engine: network choice, seed handling, the open/create fallbacks, network
// switches, the operations' arguments and the sharing of the first opening.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO_ROOT, launchChromium, pageErrorsSoFar, startDouble } from './lib/harness.mjs';

const ENGINE_DOUBLE = readFileSync(join(REPO_ROOT, 'tests/doubles/ark-engine/engine.mjs'), 'utf8');

let double;
let browser;
let page;
let app;
// What the test page sets before the bridge runs: the engine double's script and, for
// desktop mode, a stand-in of the host's bridge object with a keyring behind it.
let preset = {};

before(async () => {
  double = await startDouble();
  browser = await launchChromium();
  page = await browser.newPage();
  app = `${double.base}/app/`;
  await page.route('**/app/vendor/ark-engine.js', (route) =>
    route.fulfill({ contentType: 'text/javascript', body: `${ENGINE_DOUBLE}\nObject.assign(window.__arkEngine.script, window.__arkEnginePreset || {});` }));
  await page.route('**/app/__bark.html', (route) => route.fulfill({ contentType: 'text/html', body: testPage(preset) }));
});

after(async () => {
  await browser?.close();
  await double?.stop();
});

function testPage({ engine = {}, keyring = null }) {
  const host = keyring ? `
    window.__keyring = ${JSON.stringify(keyring)};
    window.__keyringCalls = [];
    window.qvHost = { invoke: async (cmd, args) => {
      window.__keyringCalls.push({ cmd, args });
      const k = window.__keyring;
      if (k.error) throw k.error;
      if (cmd === 'keychain_get') {
        if (!(args.key in k.entries)) throw 'No entry in the credential store for service "' + args.service + '" and key "' + args.key + '"';
        return k.entries[args.key];
      }
      if (cmd === 'keychain_set') { k.entries[args.key] = args.value; return null; }
      if (cmd === 'keychain_create') {
        if (args.key in k.entries) throw 'An entry already exists in the credential store for service "' + args.service + '" and key "' + args.key + '"; it was kept and nothing was written';
        k.entries[args.key] = args.value;
        return null;
      }
      if (cmd === 'keychain_delete') { delete k.entries[args.key]; return null; }
      throw 'Unknown command: ' + cmd;
    } };` : '';
  return `<!doctype html><meta charset="utf-8"><script>
    window.__arkEnginePreset = ${JSON.stringify(engine)};${host}
  </script><script type="module" src="bark.js"></script>`;
}

// Loads the bridge on a fresh page with the given storage entries (names without "qv_").
async function load(storage = {}, options = {}) {
  preset = options;
  await page.goto(new URL('favicon.png', app).href);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem('qv_' + k, JSON.stringify(v));
  }, storage);
  page.__errors = [];
  await page.goto(new URL('__bark.html', app).href);
  await page.waitForFunction(() => window.Bark, null, { timeout: 10000 });
}

const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem('qv_' + k)), key);
const calls = (op) => page.evaluate((o) => window.__arkEngine.calls.filter((c) => !o || c.op === o), op);
const run = (expr) => page.evaluate(`(async () => { try { return { ok: await (${expr}) }; } catch (e) { return { error: e && e.message || String(e) }; } })()`);

describe('network choice', () => {
  const cases = [
    { stored: undefined, key: 'signet', label: 'Signet · test', db: 'bark-signet', network: 'Signet' },
    { stored: 'signet', key: 'signet', label: 'Signet · test', db: 'bark-signet', network: 'Signet' },
    { stored: 'Bitcoin', key: 'signet', label: 'Signet · test', db: 'bark-signet', network: 'Signet' },
    { stored: 42, key: 'signet', label: 'Signet · test', db: 'bark-signet', network: 'Signet' },
    { stored: 'bitcoin', key: 'bitcoin', label: 'Bitcoin · mainnet', db: 'bark-bitcoin', network: 'Bitcoin' },
  ];
  for (const c of cases) {
    test(`stored ${JSON.stringify(c.stored)} selects ${c.key}`, async () => {
      await load(c.stored === undefined ? {} : { barkNetwork: c.stored });
      assert.equal(await page.evaluate(() => Bark.networkKey()), c.key);
      assert.equal(await page.evaluate(() => Bark.networkLabel()), c.label);
      assert.deepEqual(await run('Bark.balance()'), { ok: await page.evaluate(() => window.__arkEngine.script.balance) });
      const [create] = await calls('create');
      assert.equal(create.args.dbName, c.db);
      assert.equal(create.args.config.network, c.network);
      assert.equal(create.args.forceRescan, false);
      assert.equal(create.args.config.includeHistory, true);
      assert.equal(create.args.config.includeTransactions, true);
      const row = await page.evaluate((k) => Bark.NETWORKS[k], c.key);
      assert.equal(create.args.config.serverAddress, row.serverAddress);
      assert.equal(create.args.config.esploraAddress, row.esploraAddress);
    });
  }
});

describe('seed in browser mode', () => {
  test('mnemonic before any opening is empty and stores nothing; the first opening makes and keeps one', async () => {
    await load();
    assert.equal(await page.evaluate(() => Bark.mnemonic()), '');
    assert.equal(await stored('barkMnemonic'), null);
    assert.deepEqual(await calls(), []);
    await run('Bark.newAddress()');
    const seed = await stored('barkMnemonic');
    assert.ok(seed);
    assert.equal(await page.evaluate(() => Bark.mnemonic()), seed);
    assert.equal((await calls('create'))[0].args.mnemonic, seed);
  });

  test('a stored seed is used as it is and never replaced, and is kept even when opening fails', async () => {
    await load({ barkMnemonic: 'kept seed words' }, { engine: { fail: { create: 'create down', open: 'open down' } } });
    assert.deepEqual(await run('Bark.balance()'), { error: 'open down' });
    assert.equal(await stored('barkMnemonic'), 'kept seed words');
    await load({}, { engine: { fail: { create: 'create down', open: 'open down' } } });
    await run('Bark.balance()');
    assert.ok(await stored('barkMnemonic'), 'the seed is made and stored before the opening fails');
  });
});

describe('open and create fallbacks', () => {
  const cases = [
    { name: 'flag set, database missing: open fails, create runs', flag: true, databases: {}, order: ['open', 'create'] },
    { name: 'flag set, database present: open only', flag: true, databases: { 'bark-signet': 'x' }, order: ['open'] },
    { name: 'no flag, database present: create fails, open runs', flag: false, databases: { 'bark-signet': 'x' }, order: ['create', 'open'] },
    { name: 'no flag, no database: create only', flag: false, databases: {}, order: ['create'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await load(c.flag ? { barkCreated_signet: true } : {}, { engine: { databases: c.databases } });
      assert.ok('ok' in await run('Bark.newAddress()'));
      const order = (await calls()).filter((x) => x.op === 'open' || x.op === 'create').map((x) => x.op);
      assert.deepEqual(order, c.order);
      assert.equal(await stored('barkCreated_signet'), true);
    });
  }

  test('both failing: the second error reaches the caller, no flag, and the next call tries again', async () => {
    await load({}, { engine: { fail: { create: 'create refused', open: 'open refused' } } });
    assert.deepEqual(await run('Bark.newAddress()'), { error: 'open refused' });
    assert.equal(await stored('barkCreated_signet'), null);
    await page.evaluate(() => { window.__arkEngine.script.fail = {}; });
    assert.ok('ok' in await run('Bark.newAddress()'));
    assert.equal((await calls('create')).length, 2);
    assert.equal(await stored('barkCreated_signet'), true);

    await load({ barkCreated_signet: true }, { engine: { fail: { create: 'create refused', open: 'open refused' } } });
    assert.deepEqual(await run('Bark.newAddress()'), { error: 'create refused' });
  });

  test('when the fallback only finds no wallet to open, the first failure is the one reported', async () => {
    await load({}, { engine: { fail: { create: 'Network request failed: GET https://ark.example/v1/info' } } });
    assert.deepEqual(await run('Bark.newAddress()'), { error: 'Network request failed: GET https://ark.example/v1/info' });
    assert.deepEqual((await calls()).filter((c) => c.op === 'open' || c.op === 'create').map((c) => c.op), ['create', 'open']);
    assert.equal(await stored('barkCreated_signet'), null);
  });
});

describe('network switch', () => {
  test('switching reopens the other database with the same seed and closes the open wallet', async () => {
    await load();
    await run('Bark.balance()');
    const seed = await stored('barkMnemonic');
    assert.deepEqual(await run('Bark.setNetwork("bitcoin")'), { ok: undefined });
    assert.equal(await stored('barkNetwork'), 'bitcoin');
    assert.deepEqual((await calls('close')).map((c) => c.db), ['bark-signet']);
    await run('Bark.balance()');
    const creates = await calls('create');
    assert.deepEqual(creates.map((c) => c.args.dbName), ['bark-signet', 'bark-bitcoin']);
    assert.deepEqual(creates.map((c) => c.args.mnemonic), [seed, seed]);
    assert.equal(await stored('barkCreated_bitcoin'), true);

    await run('Bark.setNetwork("signet")');
    await run('Bark.balance()');
    const opens = await calls('open');
    assert.deepEqual(opens.map((c) => c.args.dbName), ['bark-signet']);
    assert.equal(opens[0].args.forceRescan, undefined);
  });

  test('the same key still lets go of the wallet; an unknown key changes nothing', async () => {
    await load({ barkNetwork: 'signet' });
    await run('Bark.newAddress()');
    await run('Bark.setNetwork("signet")');
    await run('Bark.newAddress()');
    assert.equal((await calls('open')).length, 1, 'reopened on next use');
    assert.deepEqual(await run('Bark.setNetwork("testnet")'), { error: 'Unknown network: testnet' });
    assert.equal(await stored('barkNetwork'), 'signet');
    assert.equal((await calls('close')).length, 1);
  });

  test('a switch while the first wallet is still opening keeps only the new network\'s wallet', async () => {
    await load({}, { engine: { delay: { create: 200 } } });
    const result = await page.evaluate(async () => {
      const first = Bark.balance();
      await Bark.setNetwork('bitcoin');
      await first;
      await Bark.balance();
      return window.__arkEngine.calls.filter((c) => c.op === 'create' || c.op === 'close' || c.op === 'balance')
        .map((c) => c.op + ':' + (c.args ? c.args.dbName : c.db));
    });
    assert.ok(result.includes('close:bark-signet'), result.join());
    assert.deepEqual(result.filter((x) => x.startsWith('balance')), ['balance:bark-bitcoin', 'balance:bark-bitcoin']);
  });
});

describe('operations', () => {
  test('an invoice without description asks for "Quenvik" and returns before the background claim ends', async () => {
    await load({}, { engine: { fail: { tryClaimLightningReceive: 'claim failed' } } });
    const result = await run('Bark.createInvoice(500)');
    assert.deepEqual(result.ok, { invoice: 'lntbs5000n1double', paymentHash: 'ab'.repeat(32), amountSats: 500 });
    assert.deepEqual((await calls('bolt11Invoice'))[0].args, { amountSats: 500, description: 'Quenvik' });
    const [claim] = await calls('tryClaimLightningReceive');
    assert.deepEqual(claim.args, { paymentHash: 'ab'.repeat(32), wait: true });
    assert.equal(await page.evaluate(() => window.__arkEngine.pendingClaims()), 1, 'the claim is still waiting');
    await page.evaluate(() => window.__arkEngine.releaseClaims());
    // Once the claim has failed, an error it would raise is reported before one the page
    // raises after it.
    await page.waitForFunction(() => window.__arkEngine.endedClaims === 1);
    assert.deepEqual(await pageErrorsSoFar(page), [], 'the failed claim is swallowed');

    await run('Bark.createInvoice(700, "Coffee")');
    assert.equal((await calls('bolt11Invoice'))[1].args.description, 'Coffee');
  });

  for (const [amount, expected] of [[undefined, undefined], [0, undefined], [2000, 2000]]) {
    test(`paying with amount ${amount} sends amountSats ${expected}`, async () => {
      await load();
      const arg = amount === undefined ? '' : `, ${amount}`;
      const result = await run(`Bark.payInvoice("lntbs20000n1double"${arg})`);
      assert.equal(result.ok.type, 'paid');
      const [pay] = await calls('payLightningInvoice');
      assert.deepEqual(pay.args, expected === undefined
        ? { invoice: 'lntbs20000n1double', wait: true }
        : { invoice: 'lntbs20000n1double', wait: true, amountSats: expected });
    });
  }

  test('the engine\'s refusals come back as its texts, and a payment still on its way says so', async () => {
    await load();
    const cases = [
      ['Bark.payInvoice("lntbs1double")', 'The Ark wallet cannot pay an invoice without an amount; ask for an invoice with an amount'],
      ['Bark.payInvoice("lntbs20000n1double", 3000)', 'The invoice asks for 2000 sats, not 3000'],
      ['Bark.payInvoice("not an invoice")', /^This is not a valid Lightning invoice/],
      ['Bark.createInvoice(1.5)', 'An invoice needs a whole number of sats above zero'],
      ['Bark.sendToArkAddress("tark1x", 0)', 'An amount of whole sats above zero is required'],
    ];
    for (const [call, text] of cases) {
      const { error } = await run(call);
      if (text instanceof RegExp) assert.match(error, text, call); else assert.equal(error, text, call);
    }
    assert.deepEqual(await calls('payLightningInvoice'), [], 'nothing refused reached the swap service');

    await page.evaluate(() => { window.__arkEngine.script.payResult = 'inProgress'; });
    const { ok } = await run('Bark.payInvoice("lntbs20000n1double")');
    assert.equal(ok.type, 'inProgress');
    assert.equal(ok.send.amountSats, 2000);
  });

  test('balance ignores a failing sync, and skips it when asked', async () => {
    const balance = { spendableSats: 1000, pendingInRoundSats: 0, pendingExitSats: 0,
      pendingLightningSendSats: 0, claimableLightningReceiveSats: 300, pendingBoardSats: 0 };
    await load({}, { engine: { balance, fail: { sync: 'esplora unreachable' } } });
    assert.deepEqual(await run('Bark.balance()'), { ok: balance });
    assert.equal((await calls('sync')).length, 1);
    assert.deepEqual(await run('Bark.sync()'), { error: 'esplora unreachable' }, 'a plain sync reports its failure');
    await run('Bark.balance(false)');
    assert.equal((await calls('sync')).length, 2);
  });

  test('other operations pass the engine\'s answers and failures through unchanged', async () => {
    await load({}, { engine: { claimed: [{ paymentHash: 'aa' }], history: [{ status: 'successful', intendedBalanceSats: -5 }], paid: { ff: true } } });
    assert.deepEqual(await run('Bark.claimPendingReceives()'), { ok: [{ paymentHash: 'aa' }] });
    assert.deepEqual((await calls('tryClaimAllLightningReceives'))[0].args, { wait: false });
    assert.deepEqual(await run('Bark.history()'), { ok: [{ status: 'successful', intendedBalanceSats: -5 }] });
    assert.deepEqual(await run('Bark.isInvoicePaid("ff")'), { ok: true });
    assert.deepEqual(await run('Bark.sendToArkAddress("tark1x", 42)'), { ok: 'txid-double' });
    assert.deepEqual((await calls('sendArkoorPayment'))[0], { op: 'sendArkoorPayment', address: 'tark1x', amount: 42 });
    await page.evaluate(() => { window.__arkEngine.script.fail.maintenance = 'round refused'; });
    assert.deepEqual(await run('Bark.maintenance()'), { error: 'round refused' });
  });

  test('two concurrent first callers share one opening and one engine initialisation', async () => {
    await load({}, { engine: { delay: { create: 100 } } });
    const results = await page.evaluate(() => Promise.all([Bark.balance(), Bark.newAddress(), Bark.history()]));
    assert.equal(results.length, 3);
    assert.equal((await calls('create')).length, 1);
    assert.equal((await calls('open')).length, 0);
    assert.equal(await page.evaluate(() => window.__arkEngine.inits), 1);
  });

  test('a failed engine initialisation fails every wallet operation with its error, once', async () => {
    await load({}, { engine: { initError: 'engine broken' } });
    assert.deepEqual(await run('Bark.balance()'), { error: 'engine broken' });
    assert.deepEqual(await run('Bark.newAddress()'), { error: 'engine broken' });
    assert.equal(await page.evaluate(() => window.__arkEngine.inits), 1);
    assert.equal(await page.evaluate(() => Bark.networkLabel()), 'Signet · test');
    assert.deepEqual(await run('Bark.setNetwork("bitcoin")'), { ok: undefined });
    assert.equal(await stored('barkMnemonic'), null, 'no seed made without an engine');
  });
});

describe('seed in desktop mode', () => {
  const SEED_KEY = 'bark-mnemonic';

  test('the first opening writes a new seed to the keyring and never to page storage', async () => {
    await load({}, { keyring: { entries: {} } });
    assert.equal(await page.evaluate(() => Bark.mnemonic()), '');
    await run('Bark.newAddress()');
    const keyring = await page.evaluate(() => window.__keyring.entries);
    assert.ok(keyring[SEED_KEY]);
    assert.equal(await page.evaluate(() => Bark.mnemonic()), keyring[SEED_KEY]);
    assert.equal(await stored('barkMnemonic'), null);
    assert.equal((await calls('create'))[0].args.mnemonic, keyring[SEED_KEY]);
  });

  test('a keyring seed is read once before "bark-ready" and used', async () => {
    await load({}, { keyring: { entries: { [SEED_KEY]: 'keyring seed' } } });
    assert.equal(await page.evaluate(() => Bark.mnemonic()), 'keyring seed');
    await run('Bark.newAddress()');
    await run('Bark.history()');
    const gets = (await page.evaluate(() => window.__keyringCalls)).filter((c) => c.cmd === 'keychain_get');
    assert.equal(gets.length, 1);
    assert.equal((await calls('create'))[0].args.mnemonic, 'keyring seed');
  });

  test('a legacy storage seed moves to an empty keyring and leaves storage', async () => {
    await load({ barkMnemonic: 'legacy seed' }, { keyring: { entries: {} } });
    assert.equal(await page.evaluate(() => window.__keyring.entries['bark-mnemonic']), 'legacy seed');
    assert.equal(await stored('barkMnemonic'), null);
    assert.equal(await page.evaluate(() => Bark.mnemonic()), 'legacy seed');
  });

  test('a legacy seed that differs from the keyring\'s is archived, not dropped, and the keyring seed stays', async () => {
    await load({ barkMnemonic: 'legacy seed' }, { keyring: { entries: { [SEED_KEY]: 'keyring seed' } } });
    const entries = await page.evaluate(() => window.__keyring.entries);
    assert.equal(entries[SEED_KEY], 'keyring seed');
    const archives = Object.entries(entries).filter(([k]) => k.startsWith('barkMnemonicArchive_'));
    assert.deepEqual(archives.map(([, v]) => v), ['legacy seed']);
    assert.equal(await stored('barkMnemonic'), null);
  });

  test('after the seed\'s entry is removed and "bark-seed-removed" fired, the next opening makes a new seed', async () => {
    await load({}, { keyring: { entries: { [SEED_KEY]: 'old seed' } } });
    await run('Bark.newAddress()');
    await page.evaluate(async () => {
      await window.qvHost.invoke('keychain_delete', { service: 'app.quenvik.desktop', key: 'bark-mnemonic' });
      window.dispatchEvent(new Event('bark-seed-removed'));
    });
    await page.waitForFunction(() => Bark.mnemonic() === '');
    await run('Bark.setNetwork("signet")');
    await run('Bark.newAddress()');
    const fresh = await page.evaluate(() => window.__keyring.entries['bark-mnemonic']);
    assert.ok(fresh && fresh !== 'old seed');
    assert.equal(await page.evaluate(() => Bark.mnemonic()), fresh);
  });

  test('an unreadable keyring makes no new seed: operations fail with the store\'s text', async () => {
    await load({}, { keyring: { entries: {}, error: 'The keyring is locked' } });
    assert.equal(await page.evaluate(() => Bark.mnemonic()), '');
    const result = await run('Bark.balance()');
    assert.match(result.error, /could not be read from the keyring: The keyring is locked/);
    const writes = (await page.evaluate(() => window.__keyringCalls))
      .filter((c) => c.cmd === 'keychain_set' || c.cmd === 'keychain_create');
    assert.deepEqual(writes, []);
    assert.deepEqual(await calls('create'), []);
  });
});
