// A stand-in for the bundled Ark wallet engine (ui/vendor/ark-engine.js) with the same
// exports and operations. Tests serve it in place of the real module and script it through
// `window.__arkEngine`: which databases hold a wallet, which operations fail and with what
// text, what the operations answer, and how long they take. Every call is logged.
const script = {
  // dbName -> the seed whose wallet it holds.
  databases: {},
  // operation name -> error text (create, open, sync, balance, bolt11Invoice, ...).
  fail: {},
  // operation name -> milliseconds to wait before answering.
  delay: {},
  initError: null,
  balance: {
    spendableSats: 0, pendingInRoundSats: 0, pendingExitSats: 0,
    pendingLightningSendSats: 0, claimableLightningReceiveSats: 0, pendingBoardSats: 0,
  },
  history: [],
  claimed: [],
  paid: {},
  mnemonics: 0,
};
const calls = [];
// Background claims still waiting; tests release them with `releaseClaims()`.
const waitingClaims = [];

window.__arkEngine = {
  script,
  calls,
  inits: 0,
  releaseClaims() { while (waitingClaims.length) waitingClaims.shift()(); },
  pendingClaims: () => waitingClaims.length,
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function step(name, detail) {
  calls.push({ op: name, ...detail });
  if (script.delay[name]) await sleep(script.delay[name]);
  if (script.fail[name]) throw new Error(script.fail[name]);
}

export default async function init(url) {
  window.__arkEngine.inits += 1;
  calls.push({ op: 'init', url: String(url) });
  if (script.initError) throw new Error(script.initError);
}

export function generateMnemonic() {
  script.mnemonics += 1;
  return `abandon ability able about above absent absorb abstract absurd abuse access accident ${script.mnemonics}`;
}

class DoubleWallet {
  constructor(args) { this.args = args; this.closed = false; }
  async sync() { await step('sync', { db: this.args.dbName }); }
  async balance() { await step('balance', { db: this.args.dbName }); return { ...script.balance }; }
  async newAddress() { await step('newAddress', { db: this.args.dbName }); return `tark1double${calls.length}`; }
  async bolt11Invoice(args) {
    await step('bolt11Invoice', { args });
    return { invoice: `lntbs${args.amountSats}n1double`, paymentHash: 'ab'.repeat(32), amountSats: args.amountSats };
  }
  async tryClaimLightningReceive(args) {
    calls.push({ op: 'tryClaimLightningReceive', args });
    await new Promise((r) => waitingClaims.push(r));
    if (script.fail.tryClaimLightningReceive) throw new Error(script.fail.tryClaimLightningReceive);
    return { paymentHash: args.paymentHash };
  }
  async isInvoicePaid(hash) { await step('isInvoicePaid', { hash }); return !!script.paid[hash]; }
  async payLightningInvoice(args) {
    await step('payLightningInvoice', { args });
    return { type: 'paid', payment_hash: 'cd'.repeat(32), preimage: 'ef'.repeat(32) };
  }
  async sendArkoorPayment(address, amount) { await step('sendArkoorPayment', { address, amount }); return 'txid-double'; }
  async tryClaimAllLightningReceives(args) { await step('tryClaimAllLightningReceives', { args }); return script.claimed; }
  async history() { await step('history', {}); return script.history; }
  async maintenance() { await step('maintenance', {}); }
  async close() { this.closed = true; await step('close', { db: this.args.dbName }); }
}

export const Wallet = {
  async create(args) {
    await step('create', { args });
    if (script.databases[args.dbName]) throw Object.assign(new Error(`A wallet already exists in ${args.dbName}`), { code: 'WALLET_EXISTS' });
    script.databases[args.dbName] = args.mnemonic;
    return new DoubleWallet(args);
  },
  async open(args) {
    await step('open', { args });
    if (!script.databases[args.dbName]) throw Object.assign(new Error(`No wallet has been created in ${args.dbName}`), { code: 'WALLET_ABSENT' });
    return new DoubleWallet(args);
  },
};
