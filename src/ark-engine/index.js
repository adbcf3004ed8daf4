// The Ark wallet engine the page's wallet bridge talks to. It wraps the Ark SDK (wallet state,
// Ark server and esplora access) and its swap companion (Lightning through submarine and
// reverse swaps) behind the small set of operations the bridge uses. This file is bundled at
// build time into one minified ES module under ui/vendor/; it is not served as it is.
import {
  EsploraProvider,
  IndexedDBContractRepository,
  IndexedDBWalletRepository,
  MnemonicIdentity,
  RestArkProvider,
  RestIndexerProvider,
  Wallet as SdkWallet,
} from '@arkade-os/sdk';
import {
  ArkadeSwaps,
  BoltzSwapProvider,
  IndexedDbSwapRepository,
  decodeInvoice,
} from '@arkade-os/boltz-swap';
import { generateMnemonic as makePhrase, validateMnemonic } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';

// The settings key under which the wallet database records whose wallet it holds. The SDK
// has no notion of "creating" or "opening" a wallet (it rebuilds its state from the Ark
// server whenever asked), so the engine keeps this marker to tell the two apart and to
// refuse to mix two seeds in one database.
const OWNER_KEY = 'quenvikOwner';

// Engine network values and the SDK's swap network names. The signet row of the wallet
// uses the operator's signet-style test network, which the swap service calls "mutinynet".
const NETWORKS = {
  Bitcoin: { mainnet: true, swapNetwork: 'bitcoin' },
  Signet: { mainnet: false, swapNetwork: 'mutinynet' },
};

let initialised = null;

// Checks once that the page offers what the engine needs. The engine is plain script (no
// compiled module to fetch), so the module URL is only recorded for error texts.
export default function init(moduleUrl) {
  if (!initialised) {
    initialised = (async () => {
      if (!globalThis.indexedDB) throw new Error('The Ark wallet needs IndexedDB, which this page does not offer');
      if (!globalThis.crypto?.getRandomValues) throw new Error('The Ark wallet needs a secure random source, which this page does not offer');
      if (typeof globalThis.fetch !== 'function') throw new Error('The Ark wallet needs fetch, which this page does not offer');
      return { moduleUrl: moduleUrl ? String(moduleUrl) : '' };
    })();
  }
  return initialised;
}

// A fresh 12-word BIP-39 phrase from the platform's secure random source.
export function generateMnemonic() {
  return makePhrase(wordlist, 128);
}

function checkArgs(args) {
  if (!args || typeof args !== 'object') throw new Error('Wallet arguments are missing');
  const { mnemonic, config, dbName } = args;
  if (typeof mnemonic !== 'string' || !validateMnemonic(mnemonic.trim(), wordlist)) {
    throw new Error('The wallet seed is not a valid BIP-39 phrase');
  }
  if (!config || typeof config !== 'object') throw new Error('Wallet configuration is missing');
  const network = NETWORKS[config.network];
  if (!network) throw new Error(`Unknown wallet network: ${config.network}`);
  for (const key of ['serverAddress', 'esploraAddress']) {
    if (typeof config[key] !== 'string' || !/^https?:\/\//.test(config[key])) {
      throw new Error(`Wallet configuration needs an http(s) ${key}`);
    }
  }
  if (typeof dbName !== 'string' || !dbName) throw new Error('Wallet database name is missing');
  return { phrase: mnemonic.trim(), config, network, dbName };
}

// Refusals that only say which of create and open applies carry a code, so that a caller
// trying one after the other can report the failure that explains the problem.
function walletStateError(code, message) {
  const err = new Error(message);
  err.code = code;
  return err;
}

function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The database a seed's wallet lives in. The network's database belongs to the first seed
// that made a wallet in it; another seed (after the identity was replaced, for example) gets
// a database of its own beside it, named after its key, so neither wallet's records are ever
// overwritten and each seed reopens its own.
async function ownedDatabase(dbName, owner) {
  for (const name of [dbName, `${dbName}-${owner.slice(0, 16)}`]) {
    const walletRepository = new IndexedDBWalletRepository(name);
    const state = (await walletRepository.getWalletState()) || {};
    const recorded = state.settings?.[OWNER_KEY];
    if (!recorded || recorded === owner) return { name, walletRepository, recorded };
  }
  throw new Error(`The wallet database ${dbName} belongs to another seed`);
}

// Builds the SDK wallet for a checked argument record. `mode` is "create" or "open":
// creating refuses a database that already holds a wallet, opening refuses one that holds
// none; neither touches a database that belongs to another seed.
async function build(args, mode) {
  const { phrase, config, network, dbName: networkDb } = checkArgs(args);
  const identity = MnemonicIdentity.fromMnemonic(phrase, { isMainnet: network.mainnet });
  const owner = toHex(await identity.xOnlyPublicKey());
  const { name: dbName, walletRepository, recorded } = await ownedDatabase(networkDb, owner);
  const contractRepository = new IndexedDBContractRepository(dbName);
  if (mode === 'create' && recorded) throw walletStateError('WALLET_EXISTS', `A wallet already exists in ${dbName}`);
  if (mode === 'open' && !recorded) throw walletStateError('WALLET_ABSENT', `No wallet has been created in ${dbName}`);

  const arkProvider = new RestArkProvider(config.serverAddress);
  const sdkWallet = await SdkWallet.create({
    identity,
    arkProvider,
    indexerProvider: new RestIndexerProvider(config.serverAddress),
    onchainProvider: new EsploraProvider(config.esploraAddress),
    storage: { walletRepository, contractRepository },
  });
  if (mode === 'create') {
    const now = (await walletRepository.getWalletState()) || {};
    await walletRepository.saveWalletState({ ...now, settings: { ...(now.settings || {}), [OWNER_KEY]: owner } });
    if (args.forceRescan) await sdkWallet.clearSyncCursor();
  }
  return new Wallet(sdkWallet, { arkProvider, config, network, dbName });
}

const REVERSE_CLAIMABLE = new Set(['transaction.mempool', 'transaction.confirmed']);
const REVERSE_DONE = new Set(['invoice.settled', 'transaction.claimed']);
const SUBMARINE_PENDING = new Set(['swap.created', 'invoice.set', 'invoice.pending', 'invoice.paid',
  'transaction.mempool', 'transaction.confirmed', 'transaction.claim.pending']);

function reverseHash(swap) {
  return swap.request?.preimageHash || swap.preimageHash || '';
}

export class Wallet {
  #sdk;
  #options;
  #swaps = null;
  #closed = false;

  constructor(sdkWallet, options) {
    this.#sdk = sdkWallet;
    this.#options = options;
  }

  static create(args) { return build(args, 'create'); }
  static open(args) { return build(args, 'open'); }

  // Lightning goes through swaps, which need their own service; it is set up on first use
  // so that a wallet without Lightning activity makes no request to that service.
  #lightning() {
    if (this.#swaps) return this.#swaps;
    const { config, network, dbName } = this.#options;
    const swapProvider = new BoltzSwapProvider({ network: network.swapNetwork, apiUrl: config.swapAddress || undefined });
    this.#swaps = new ArkadeSwaps({
      wallet: this.#sdk,
      swapProvider,
      swapManager: false,
      swapRepository: new IndexedDbSwapRepository(`${dbName}-swaps`),
    });
    return this.#swaps;
  }

  async #swapList() {
    // Until the first Lightning operation no swap exists, and none is looked up.
    if (!this.#swaps && !this.#options.config.swapAddress) return [];
    try {
      return await this.#lightning().getSwapHistory();
    } catch {
      return [];
    }
  }

  async sync() {
    const manager = await this.#sdk.getContractManager();
    await manager.refreshVtxos();
  }

  // The six balance fields, derived from the SDK's balance record and the stored swaps:
  // - spendableSats: `available`, the settled and preconfirmed virtual outputs not locked
  //   by a settlement intent;
  // - pendingInRoundSats: settled + preconfirmed − available, the outputs locked by an
  //   intent of a round that has not finished;
  // - pendingExitSats: `recoverable` + `pendingRecovery`, outputs that can no longer be
  //   spent off-chain and wait to be recovered;
  // - pendingBoardSats: `boarding.total`, on-chain coins at the boarding address that are
  //   not yet settled into the Ark;
  // - pendingLightningSendSats: the amounts of outgoing swaps that have not reached an end;
  // - claimableLightningReceiveSats: the amounts of paid incoming swaps not yet claimed.
  async balance() {
    const b = await this.#sdk.getBalance();
    const swaps = await this.#swapList();
    let sending = 0;
    let claimable = 0;
    for (const swap of swaps) {
      if (swap.type === 'submarine' && SUBMARINE_PENDING.has(swap.status)) {
        sending += Number(swap.request?.invoiceAmount ?? swap.response?.expectedAmount ?? 0) || 0;
      } else if (swap.type === 'reverse' && REVERSE_CLAIMABLE.has(swap.status)) {
        claimable += Number(swap.response?.onchainAmount ?? swap.request?.invoiceAmount ?? 0) || 0;
      }
    }
    const locked = Math.max(0, b.settled + b.preconfirmed - b.available);
    return {
      spendableSats: b.available,
      pendingInRoundSats: locked,
      pendingExitSats: b.recoverable + b.pendingRecovery,
      pendingLightningSendSats: sending,
      claimableLightningReceiveSats: claimable,
      pendingBoardSats: b.boarding.total,
    };
  }

  // A closed wallet hands out nothing to be paid to: its seed may have been archived since,
  // and a payment to it would land where the page no longer looks.
  #refuseIfClosed() {
    if (this.#closed) throw new Error('This wallet was closed; open it again to receive');
  }

  async newAddress() {
    this.#refuseIfClosed();
    return this.#sdk.getAddress();
  }

  async bolt11Invoice({ amountSats, description } = {}) {
    this.#refuseIfClosed();
    if (!Number.isInteger(amountSats) || amountSats <= 0) throw new Error('An invoice needs a whole number of sats above zero');
    const made = await this.#lightning().createLightningInvoice({ amount: amountSats, description });
    return { invoice: made.invoice, paymentHash: made.paymentHash, amountSats };
  }

  async #reverseSwap(paymentHash) {
    const swaps = await this.#swapList();
    return swaps.find((s) => s.type === 'reverse' && reverseHash(s) === paymentHash) || null;
  }

  // Claims the incoming payment of one invoice. With `wait` the call follows the swap until
  // the payer has paid and the funds are claimed; without it, it claims only what is
  // claimable right now and answers null otherwise.
  async tryClaimLightningReceive({ paymentHash, wait } = {}) {
    const swap = await this.#reverseSwap(paymentHash);
    if (!swap) throw new Error(`No invoice with payment hash ${paymentHash}`);
    if (wait) {
      const result = await this.#lightning().waitAndClaim(swap);
      return { paymentHash, txid: result?.txid ?? null };
    }
    if (!REVERSE_CLAIMABLE.has(swap.status)) return null;
    await this.#lightning().claimVHTLC(swap);
    return { paymentHash };
  }

  async isInvoicePaid(paymentHash) {
    const swap = await this.#reverseSwap(paymentHash);
    return !!swap && (REVERSE_CLAIMABLE.has(swap.status) || REVERSE_DONE.has(swap.status));
  }

  // Pays through a submarine swap. The swap service needs the amount inside the invoice,
  // so an invoice without one cannot be paid here, and an amount that differs from the
  // invoice's is refused rather than silently ignored.
  async payLightningInvoice({ invoice, wait, amountSats } = {}) {
    if (typeof invoice !== 'string' || !invoice.trim()) throw new Error('A Lightning invoice is required');
    let decoded;
    try {
      decoded = decodeInvoice(invoice.trim());
    } catch (err) {
      throw new Error(`This is not a valid Lightning invoice: ${err?.message || err}`);
    }
    const invoiceSats = Number(decoded.amountSats || 0);
    if (!invoiceSats) throw new Error('The Ark wallet cannot pay an invoice without an amount; ask for an invoice with an amount');
    if (amountSats !== undefined && amountSats !== invoiceSats) {
      throw new Error(`The invoice asks for ${invoiceSats} sats, not ${amountSats}`);
    }
    const sent = await this.#lightning().sendLightningPayment({ invoice: invoice.trim(), waitFor: wait ? 'settled' : 'funded' });
    if (sent.preimage) return { type: 'paid', payment_hash: decoded.paymentHash, preimage: sent.preimage };
    return { type: 'inProgress', send: { txid: sent.txid, amountSats: sent.amount, payment_hash: decoded.paymentHash } };
  }

  sendArkoorPayment(address, amountSats) {
    if (!Number.isInteger(amountSats) || amountSats <= 0) throw new Error('An amount of whole sats above zero is required');
    return this.#sdk.sendBitcoin({ address, amount: amountSats });
  }

  async tryClaimAllLightningReceives({ wait } = {}) {
    const claimed = [];
    for (const swap of await this.#swapList()) {
      if (swap.type !== 'reverse') continue;
      const hash = reverseHash(swap);
      if (REVERSE_CLAIMABLE.has(swap.status) || (wait && !REVERSE_DONE.has(swap.status))) {
        const result = await this.tryClaimLightningReceive({ paymentHash: hash, wait });
        if (result) claimed.push(result);
      }
    }
    return claimed;
  }

  // Movements, in the SDK's order, from its transaction history: `intendedBalanceSats` and
  // `effectiveBalanceSats` are the transaction's amount, negative for a sent one;
  // `status` is "successful" once settled and "pending" before; the subsystem is named by
  // the SDK's tag (boarding, offchain, lightning...) and the kind by the direction.
  async history() {
    const rows = await this.#sdk.getTransactionHistory();
    return rows.map((tx) => {
      const signed = tx.type === 'SENT' ? -Math.abs(tx.amount) : Math.abs(tx.amount);
      return {
        status: tx.settled ? 'successful' : 'pending',
        subsystemName: tx.tag || (tx.key.boardingTxid ? 'boarding' : 'arkoor'),
        subsystemKind: tx.type === 'SENT' ? 'send' : 'receive',
        intendedBalanceSats: signed,
        effectiveBalanceSats: signed,
        createdAt: new Date(tx.createdAt).toISOString(),
        txid: tx.key.arkTxid || tx.key.commitmentTxid || tx.key.boardingTxid || '',
      };
    });
  }

  // Renews outputs that are close to expiry and settles confirmed boarding coins, which is
  // what keeps an Ark wallet's funds from expiring.
  async maintenance() {
    const manager = await this.#sdk.getVtxoManager();
    if (typeof manager.renewVtxos === 'function') await manager.renewVtxos();
  }

  async close() {
    this.#closed = true;
    const swaps = this.#swaps;
    this.#swaps = null;
    if (swaps) await swaps.dispose().catch(() => {});
    await this.#sdk.dispose();
  }
}
