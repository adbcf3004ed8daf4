// The bundled Ark wallet engine behind the real wallet bridge, in Chromium, against the Ark
// server and esplora doubles. The page keeps its configured server addresses; the browser
// hands every request for them to the local double, so nothing leaves the machine.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { arkAddressScript as addressScript, startArkDouble } from '../../doubles/ark/launch.mjs';
import { launchChromium, startDouble } from './lib/harness.mjs';

const SIGNET = { server: 'https://mutinynet.arkade.sh', esplora: 'https://mempool.mutinynet.arkade.sh/api' };

let backend;
let ark;
let browser;
let page;
let app;

// Forwards a request for one of the configured servers to the double, keeping the rest of
// its path; a dropped connection at the double reaches the page as a failed request.
async function forward(route, from, to) {
  const url = route.request().url().replace(from, to);
  try {
    const response = await route.fetch({ url });
    await route.fulfill({ response, headers: { ...response.headers(), 'access-control-allow-origin': '*' } });
  } catch {
    await route.abort('connectionrefused');
  }
}

before(async () => {
  backend = await startDouble();
  ark = await startArkDouble();
  browser = await launchChromium();
  page = await browser.newPage();
  app = `${backend.base}/app/`;
  await page.route(`${SIGNET.server}/**`, (route) => forward(route, SIGNET.server, ark.base));
  await page.route(`${SIGNET.esplora}/**`, (route) => forward(route, SIGNET.esplora, `${ark.base}/api`));
  await page.route('**/app/__bark.html', (route) => route.fulfill({
    contentType: 'text/html',
    body: '<!doctype html><meta charset="utf-8"><script type="module" src="bark.js"></script>',
  }));
});

after(async () => {
  await browser?.close();
  await ark?.stop();
  await backend?.stop();
});

beforeEach(() => ark.control({ reset: true }));

// A fresh page with empty storage and no wallet databases.
async function freshPage() {
  await page.goto(new URL('favicon.png', app).href);
  await page.evaluate(async () => {
    localStorage.clear();
    for (const db of await indexedDB.databases()) {
      await new Promise((r) => { const q = indexedDB.deleteDatabase(db.name); q.onsuccess = q.onerror = q.onblocked = r; });
    }
  });
  await reload();
}

async function reload() {
  await page.goto(new URL('__bark.html', app).href);
  await page.waitForFunction(() => window.Bark, null, { timeout: 20000 });
}

const run = (expr) => page.evaluate(`(async () => { try { return { ok: await (${expr}) }; } catch (e) { return { error: e && e.message || String(e) }; } })()`);

const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem('qv_' + k)), key);

describe('Ark engine against the doubles', () => {
  test('create, then reopen after a reload: same seed, same address, and the open path', async () => {
    await freshPage();
    const first = await run('Bark.newAddress()');
    assert.match(first.ok, /^tark1[02-9ac-hj-np-z]+$/);
    assert.equal(await stored('barkCreated_signet'), true);
    const seed = await stored('barkMnemonic');
    assert.equal(seed.split(' ').length, 12);
    const requests = await ark.requests();
    assert.equal(requests[0], 'GET /v1/info');

    await reload();
    assert.deepEqual(await run('Bark.newAddress()'), first);
    assert.equal(await stored('barkMnemonic'), seed);

    // A lost flag with the database still there: creating refuses, opening takes over.
    await page.evaluate(() => localStorage.removeItem('qv_barkCreated_signet'));
    await reload();
    assert.deepEqual(await run('Bark.newAddress()'), first);
    assert.equal(await stored('barkCreated_signet'), true);
  });

  test('balance fields come from the scripted virtual outputs and boarding coins', async () => {
    await freshPage();
    const script = await addressScript((await run('Bark.newAddress()')).ok);
    await ark.control({
      vtxos: [
        { script, amount: 1000, txid: '1'.repeat(64) },
        { script, amount: 200, preconfirmed: true, txid: '2'.repeat(64) },
        { script, amount: 70, swept: true, txid: '3'.repeat(64) },
        { script, amount: 999, spent: true, spentBy: 'f'.repeat(64), txid: '4'.repeat(64) },
        { script: `5120${'9'.repeat(64)}`, amount: 4000, txid: '7'.repeat(64) },
      ],
      boarding: [{ value: 5000, confirmed: false }, { value: 2000, confirmed: true, txid: '5'.repeat(64) }],
    });
    const balance = await run('Bark.balance()');
    assert.deepEqual(balance, { ok: {
      spendableSats: 1200,
      pendingInRoundSats: 0,
      pendingExitSats: 70,
      pendingLightningSendSats: 0,
      claimableLightningReceiveSats: 0,
      pendingBoardSats: 7000,
    } });
  });

  test('history lists a received output as an incoming movement', async () => {
    await freshPage();
    const script = await addressScript((await run('Bark.newAddress()')).ok);
    await ark.control({ vtxos: [{ script, amount: 1500, preconfirmed: true, txid: '6'.repeat(64) }] });
    await run('Bark.sync()');
    const history = await run('Bark.history()');
    assert.ok(history.ok, history.error);
    assert.equal(history.ok.length, 1);
    const [movement] = history.ok;
    assert.equal(movement.intendedBalanceSats, 1500);
    assert.equal(movement.effectiveBalanceSats, 1500);
    assert.equal(movement.subsystemKind, 'receive');
    assert.equal(movement.subsystemName, 'offchain');
    assert.equal(movement.status, 'pending', 'a preconfirmed output is not settled yet');
    assert.ok(!Number.isNaN(Date.parse(movement.createdAt)));
  });

  test('a server that is away: the engine\'s message reaches the caller, and the next call succeeds once it is back', async () => {
    await freshPage();
    await ark.control({ down: true });
    const result = await run('Bark.newAddress()');
    assert.deepEqual(result, { error: 'Arkade server info is unavailable and no cached snapshot exists' });
    assert.ok((await ark.requests()).includes('GET /v1/info'), 'the engine did try the server');
    assert.equal(await stored('barkCreated_signet'), null);
    await ark.control({ down: false });
    assert.match((await run('Bark.newAddress()')).ok, /^tark1/);
  });

  test('another seed gets a database of its own: neither wallet is overwritten and each reopens', async () => {
    await freshPage();
    const first = await run('Bark.newAddress()');
    const firstSeed = await stored('barkMnemonic');
    const useSeed = (m, created) => page.evaluate(([m, created]) => {
      localStorage.setItem('qv_barkMnemonic', JSON.stringify(m));
      if (!created) localStorage.removeItem('qv_barkCreated_signet');
    }, [m, created]);
    await useSeed('abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about', false);
    await reload();
    const second = await run('Bark.newAddress()');
    assert.ok(first.ok && second.ok, JSON.stringify({ first, second }));
    assert.notEqual(second.ok, first.ok);
    const names = await page.evaluate(async () => (await indexedDB.databases()).map((d) => d.name));
    assert.ok(names.includes('bark-signet'), names.join());
    assert.ok(names.some((n) => /^bark-signet-[0-9a-f]{16}$/.test(n)), names.join());

    // Back to the first seed, which now finds the created flag: its own wallet opens.
    await useSeed(firstSeed, true);
    await reload();
    assert.deepEqual(await run('Bark.newAddress()'), first);
  });

  test('an identity switch closes the open wallet: the receive address then belongs to the new seed', async () => {
    const known = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));
    await freshPage();
    await page.evaluate((identity) => {
      localStorage.setItem('qv_identity', JSON.stringify(identity));
      localStorage.setItem('qv_hasLaunched', 'true');
    }, { nsec: known.nsec, npub: known.npub });
    await page.goto(app);
    const addressShown = () => page.evaluate(() => {
      const text = document.getElementById('wallet-address').textContent;
      return /^tark1/.test(text) ? text : null;
    });
    await page.waitForFunction(() => /^tark1/.test(document.getElementById('wallet-address').textContent), null, { timeout: 20000 });
    const before = await addressShown();
    const oldSeed = await stored('barkMnemonic');
    assert.equal((await run('Bark.newAddress()')).ok, before, 'the open wallet gives the same address again');

    const other = await page.evaluate(() => NostrID.generate());
    await page.evaluate(() => switchTab('profile'));
    await page.click('text=Attach different nsec');
    await page.check('#switch-confirm-check');
    await page.fill('#switch-nsec-input', other.nsec);
    await page.click('#switch-continue-btn');
    await page.waitForFunction((npub) => state.identity.npub === npub, other.npub, { timeout: 20000 });
    await page.waitForFunction((old) => /^tark1/.test(document.getElementById('wallet-address').textContent)
      && document.getElementById('wallet-address').textContent !== old, before, { timeout: 20000 });

    const after = await addressShown();
    const newSeed = await stored('barkMnemonic');
    assert.ok(newSeed && newSeed !== oldSeed, 'the next opening made a new seed');
    assert.notEqual(after, before);
    assert.equal((await run('Bark.newAddress()')).ok, after);
    const archived = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('qv_barkMnemonicArchive_'))
      .map((k) => JSON.parse(localStorage.getItem(k))));
    assert.deepEqual(archived, [oldSeed]);

    // A fresh page opens the new seed's wallet, which gives the address Receive showed.
    await reload();
    assert.equal(await stored('barkMnemonic'), newSeed);
    assert.deepEqual(await run('Bark.newAddress()'), { ok: after });
  });

  test('a closed engine wallet gives no address or invoice; a fresh opening of its seed does', async () => {
    await freshPage();
    const outcome = await page.evaluate(async ([server, esplora]) => {
      const { Wallet, generateMnemonic } = await import('./vendor/ark-engine.js');
      const args = { mnemonic: generateMnemonic(), dbName: 'bark-closed-test',
        config: { serverAddress: server, esploraAddress: esplora, network: 'Signet' } };
      const wallet = await Wallet.create({ ...args, forceRescan: false });
      const address = await wallet.newAddress();
      await wallet.close();
      const refused = [];
      for (const call of [() => wallet.newAddress(), () => wallet.bolt11Invoice({ amountSats: 500 })]) {
        try { await call(); refused.push(null); } catch (e) { refused.push(e.message); }
      }
      const again = await Wallet.open(args);
      return { address, refused, reopened: await again.newAddress() };
    }, [SIGNET.server, SIGNET.esplora]);
    assert.deepEqual(outcome.refused, Array(2).fill('This wallet was closed; open it again to receive'));
    assert.equal(outcome.reopened, outcome.address);
  });
});
