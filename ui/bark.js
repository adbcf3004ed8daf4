// The page's bridge to the self-custodial Ark wallet. It owns the wallet's seed and the
// chosen network, opens or creates the engine's wallet for that network on first use and
// offers the rest of the page a few asynchronous operations through window.Bark. It talks to
// no backend: the engine reaches the Ark server, the esplora API and the swap service of the
// chosen network directly, and the seed never leaves the device.
//
// The entry module loads it on its own at the end of start-up; callers wait for
// window.Bark or the "bark-ready" event. If the engine cannot be loaded this module never
// runs and callers fall back after their time limit.
import initEngine, { generateMnemonic, Wallet } from './vendor/ark-engine.js';
import { nativeInvoke } from './js/frame/bridge.js';

// The networks, with every server address the wallet talks to. These are the only place the
// page names them; the program's content-security policy allows exactly these origins.
const NETWORKS = {
  signet: Object.freeze({
    label: 'Signet · test',
    network: 'Signet',
    serverAddress: 'https://mutinynet.arkade.sh',
    esploraAddress: 'https://mempool.mutinynet.arkade.sh/api',
    swapAddress: 'https://api.boltz.mutinynet.arkade.sh',
  }),
  bitcoin: Object.freeze({
    label: 'Bitcoin · mainnet',
    network: 'Bitcoin',
    serverAddress: 'https://arkade.computer',
    esploraAddress: 'https://mempool.arkade.sh/api',
    swapAddress: 'https://api.boltz.exchange',
  }),
};

const STORAGE_PREFIX = 'qv_';
const KEYCHAIN_SERVICE = 'app.quenvik.desktop';
const KEYCHAIN_SEED = 'bark-mnemonic';
// The credential store answers a read of an absent entry with this text; any other failure
// means the store could not be read, which must never be taken as "no seed yet".
const KEYCHAIN_ABSENT = 'No entry in the credential store';
// A create-only write that found the name taken (locked or not) and kept what was there.
const KEYCHAIN_EXISTS = 'An entry already exists in the credential store';
const DEFAULT_DESCRIPTION = 'Quenvik';

function storeGet(key) {
  try {
    const raw = localStorage.getItem(STORAGE_PREFIX + key);
    return raw === null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}

function storeSet(key, value) {
  localStorage.setItem(STORAGE_PREFIX + key, JSON.stringify(value));
}

function storeDel(key) {
  try { localStorage.removeItem(STORAGE_PREFIX + key); } catch { /* nothing to remove */ }
}

const IS_NATIVE = !!(window.qvHost || window.qvHostCore);

function invokeNative(cmd, args) {
  return nativeInvoke(cmd, args);
}

const errorText = (err) => (err && err.message) || String(err);

function isAbsent(err) {
  return errorText(err).startsWith(KEYCHAIN_ABSENT);
}

// --- The seed ------------------------------------------------------------------------------
// Desktop mode keeps the seed in the credential store and a copy in memory so that
// `mnemonic` stays synchronous. `desktopSeedError` holds why the store could not be read;
// while it is set no seed is made, because a new one would hide the real one.
let desktopSeed = '';
let desktopSeedError = null;

async function keychainRead(key) {
  try {
    const value = await invokeNative('keychain_get', { service: KEYCHAIN_SERVICE, key });
    return typeof value === 'string' ? value : '';
  } catch (err) {
    if (isAbsent(err)) return '';
    throw err;
  }
}

// Seeds and their archives are only ever created: a write never replaces a stored seed.
function keychainCreate(key, value) {
  return invokeNative('keychain_create', { service: KEYCHAIN_SERVICE, key, value });
}

function isTaken(err) {
  return errorText(err).startsWith(KEYCHAIN_EXISTS);
}

// Reads the stored seed once at start. A seed an earlier version left in page storage is
// moved into the credential store; when the store already holds a different seed, the
// legacy one is archived beside it rather than dropped, and storage is cleared only after
// the store has taken it.
async function loadDesktopSeed() {
  try {
    desktopSeed = await keychainRead(KEYCHAIN_SEED);
  } catch (err) {
    desktopSeedError = `The wallet seed could not be read from the keyring: ${errorText(err)}`;
    return;
  }
  const legacy = storeGet('barkMnemonic');
  if (typeof legacy !== 'string' || !legacy.trim()) return;
  try {
    if (!desktopSeed) {
      try {
        await keychainCreate(KEYCHAIN_SEED, legacy);
        desktopSeed = legacy;
      } catch (err) {
        if (!isTaken(err)) throw err;
        // A seed was stored meanwhile: it wins, and the legacy one is archived beside it.
        desktopSeed = await keychainRead(KEYCHAIN_SEED);
        if (desktopSeed !== legacy) await keychainCreate(`barkMnemonicArchive_${Date.now()}`, legacy);
      }
    } else if (legacy !== desktopSeed) {
      await keychainCreate(`barkMnemonicArchive_${Date.now()}`, legacy);
    }
    storeDel('barkMnemonic');
  } catch {
    // The store refused it: keep the legacy seed where it is and use it for now.
    if (!desktopSeed) desktopSeed = legacy;
  }
}

function storedSeed() {
  if (IS_NATIVE) return desktopSeed;
  const seed = storeGet('barkMnemonic');
  return typeof seed === 'string' ? seed : '';
}

async function getOrCreateSeed() {
  if (IS_NATIVE && desktopSeedError) throw new Error(desktopSeedError);
  const existing = storedSeed();
  if (existing) return existing;
  const phrase = generateMnemonic();
  if (IS_NATIVE) {
    // Created, never stored over: when a seed turns up meanwhile (or the keyring holds one
    // it would not show), that seed is the wallet's and the new phrase is dropped.
    try {
      await keychainCreate(KEYCHAIN_SEED, phrase);
    } catch (err) {
      if (!isTaken(err)) throw err;
      const current = await keychainRead(KEYCHAIN_SEED);
      if (!current) throw new Error('The keyring holds a wallet seed that could not be read');
      desktopSeed = current;
      return current;
    }
    desktopSeed = phrase;
  } else {
    storeSet('barkMnemonic', phrase);
  }
  return phrase;
}

// --- Engine and wallet ---------------------------------------------------------------------
let engineReady = null;
let openWallet = null;
let openNetwork = null;
// The opening under way, shared by every caller that arrives while it runs, and a counter
// that `setNetwork` moves on so an opening that finishes after a switch is not kept.
let opening = null;
let generation = 0;
// The desktop seed being read again after "bark-seed-removed"; openings wait for it.
let seedReload = null;

function networkKey() {
  return storeGet('barkNetwork') === 'bitcoin' ? 'bitcoin' : 'signet';
}

function ensureEngine() {
  if (!engineReady) engineReady = Promise.resolve().then(() => initEngine(new URL('./vendor/ark-engine.js', import.meta.url)));
  return engineReady;
}

function letGo() {
  const wallet = openWallet;
  openWallet = null;
  openNetwork = null;
  if (wallet) {
    try {
      Promise.resolve(wallet.close()).catch(() => {});
    } catch { /* a failed close changes nothing here */ }
  }
}

function openingArgs(net, seed, forCreate) {
  const row = NETWORKS[net];
  const args = {
    mnemonic: seed,
    config: {
      serverAddress: row.serverAddress,
      esploraAddress: row.esploraAddress,
      swapAddress: row.swapAddress,
      network: row.network,
      includeHistory: true,
      includeTransactions: true,
    },
    dbName: `bark-${net}`,
  };
  if (forCreate) args.forceRescan = false;
  return args;
}

function isWalletStateRefusal(err) {
  return !!err && (err.code === 'WALLET_ABSENT' || err.code === 'WALLET_EXISTS');
}

async function openFor(net) {
  await ensureEngine();
  if (openWallet) letGo();
  // After the seed was replaced, the desktop memory copy is read again first, so the
  // opening never uses the seed that was just archived.
  if (seedReload) await seedReload;
  const seed = await getOrCreateSeed();
  const flag = `barkCreated_${net}`;
  const [first, second] = storeGet(flag)
    ? [() => Wallet.open(openingArgs(net, seed, false)), () => Wallet.create(openingArgs(net, seed, true))]
    // Without the flag, create first; the database may still hold a wallet from an earlier
    // run whose flag was lost, and then opening takes over.
    : [() => Wallet.create(openingArgs(net, seed, true)), () => Wallet.open(openingArgs(net, seed, false))];
  let wallet;
  try {
    wallet = await first();
  } catch (firstError) {
    try {
      wallet = await second();
    } catch (secondError) {
      // The second error is the answer, unless it only says that the fallback did not
      // apply (no wallet to open, or one already there): then the first error is the one
      // that tells the user what went wrong, for example that the server is away.
      throw isWalletStateRefusal(secondError) ? firstError : secondError;
    }
  }
  storeSet(flag, true);
  return wallet;
}

async function ensureWallet() {
  for (;;) {
    const net = networkKey();
    if (openWallet && openNetwork === net) return openWallet;
    if (!opening || opening.net !== net) {
      const started = { net, generation };
      started.promise = (async () => {
        if (opening && opening !== started) await opening.promise.catch(() => {});
        return openFor(net);
      })();
      opening = started;
    }
    const current = opening;
    let wallet;
    try {
      wallet = await current.promise;
    } finally {
      if (opening === current) opening = null;
    }
    if (current.generation === generation && networkKey() === current.net) {
      if (openWallet !== wallet) {
        openWallet = wallet;
        openNetwork = current.net;
      }
      return wallet;
    }
    // The network changed while this wallet was opening: let it go and open the current one.
    if (openWallet !== wallet) {
      try { Promise.resolve(wallet.close()).catch(() => {}); } catch { /* ignored */ }
    }
  }
}

function setNetwork(key) {
  if (!Object.prototype.hasOwnProperty.call(NETWORKS, key)) {
    return Promise.reject(new Error(`Unknown network: ${key}`));
  }
  storeSet('barkNetwork', key);
  generation += 1;
  letGo();
  return Promise.resolve();
}

// Lets go of the open wallet without changing the network: the next operation opens the
// wallet of the seed stored then. An opening still under way is not kept either.
function close() {
  generation += 1;
  letGo();
  return Promise.resolve();
}

async function withWallet(operation) {
  const wallet = await ensureWallet();
  return operation(wallet);
}

const Bark = Object.freeze({
  NETWORKS,
  networkKey,
  networkLabel: () => NETWORKS[networkKey()].label,
  setNetwork,
  close,
  mnemonic: () => storedSeed(),
  sync: () => withWallet(async (w) => { await w.sync(); }),
  balance: (sync = true) => withWallet(async (w) => {
    if (sync) {
      try { await w.sync(); } catch { /* a stale balance beats none */ }
    }
    return w.balance();
  }),
  newAddress: () => withWallet((w) => w.newAddress()),
  createInvoice: (amountSats, description) => withWallet(async (w) => {
    const invoice = await w.bolt11Invoice({ amountSats, description: description || DEFAULT_DESCRIPTION });
    // Claiming waits for the payer; it runs on in the background and its failure is left
    // for the next claim of pending receives.
    try {
      Promise.resolve(w.tryClaimLightningReceive({ paymentHash: invoice.paymentHash, wait: true })).catch(() => {});
    } catch { /* ignored as well */ }
    return invoice;
  }),
  isInvoicePaid: (paymentHash) => withWallet((w) => w.isInvoicePaid(paymentHash)),
  payInvoice: (invoice, amountSats) => withWallet((w) => {
    const args = { invoice, wait: true };
    if (amountSats) args.amountSats = amountSats;
    return w.payLightningInvoice(args);
  }),
  sendToArkAddress: (address, amountSats) => withWallet((w) => w.sendArkoorPayment(address, amountSats)),
  claimPendingReceives: () => withWallet((w) => w.tryClaimAllLightningReceives({ wait: false })),
  history: () => withWallet((w) => w.history()),
  maintenance: () => withWallet(async (w) => { await w.maintenance(); }),
});

// A test build driven by WebDriver may name a local Ark double for both networks (it serves
// the Ark API at its root and the esplora API under /api). Ordinary runs never ask.
async function applyTestServer() {
  if (!navigator.webdriver) return;
  let base = null;
  try {
    base = await invokeNative('automation_ark_server', {});
  } catch {
    return;
  }
  if (typeof base !== 'string' || !base) return;
  for (const key of Object.keys(NETWORKS)) {
    NETWORKS[key] = Object.freeze({ ...NETWORKS[key], serverAddress: base, esploraAddress: `${base}/api`, swapAddress: `${base}/swap` });
  }
}

// When the identity is replaced, the page archives the wallet seed and deletes its keyring
// entry, then fires "bark-seed-removed"; the memory copy follows the keyring again, so the
// next opening makes a new seed instead of reusing the archived one.
async function reloadDesktopSeed() {
  try {
    desktopSeed = await keychainRead(KEYCHAIN_SEED);
    desktopSeedError = null;
  } catch (err) {
    desktopSeed = '';
    desktopSeedError = `The wallet seed could not be read from the keyring: ${errorText(err)}`;
  }
}

// The open wallet belongs to the seed that was just archived (or put back): it is closed,
// so Receive never hands out an address of a seed the page no longer shows, and the next
// operation opens the wallet of the seed stored now.
function onSeedRemoved() {
  if (IS_NATIVE) {
    const reload = reloadDesktopSeed().finally(() => { if (seedReload === reload) seedReload = null; });
    seedReload = reload;
  }
  close();
}

if (IS_NATIVE) {
  await applyTestServer();
  await loadDesktopSeed();
  // A call on the seed's entry ended after the page had given up on it, so the memory copy
  // may be wrong: it follows the keyring again.
  window.addEventListener('keychain-late-outcome', (event) => {
    if (event && event.detail && event.detail.account === KEYCHAIN_SEED) reloadDesktopSeed();
  });
}
window.addEventListener('bark-seed-removed', onSeedRemoved);
Object.freeze(NETWORKS);
window.Bark = Bark;
window.dispatchEvent(new Event('bark-ready'));
