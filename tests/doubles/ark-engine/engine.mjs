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
  // What a payment answers once sent: 'paid' (settled at once) or 'inProgress' (the swap is
  // funded and the payment still on its way), as the engine answers.
  payResult: 'paid',
  mnemonics: 0,
};
const calls = [];
// Background claims still waiting; tests release them with `releaseClaims()`. endedClaims
// counts the claims that have answered or failed since.
const waitingClaims = [];

window.__arkEngine = {
  script,
  calls,
  inits: 0,
  releaseClaims() { while (waitingClaims.length) waitingClaims.shift()(); },
  pendingClaims: () => waitingClaims.length,
  endedClaims: 0,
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

// The amount in whole sats that an invoice's human-readable part asks for (BOLT 11:
// ln + network + amount with its multiplier), 0 for an invoice without one, or null when
// the text is not an invoice at all. The data part is not checked: the double's own invoices
// are not bech32.
const MULTIPLIER_MSAT = { m: 100000000n, u: 100000n, n: 100n };
function invoiceSats(invoice) {
  const match = /^ln(bc|tb|tbs|bcrt)(\d*)([munp]?)1[0-9a-z]+$/.exec(invoice.toLowerCase());
  if (!match) return null;
  if (!match[2]) return 0;
  const msat = match[3] === 'p' ? BigInt(match[2]) / 10n : BigInt(match[2]) * (match[3] ? MULTIPLIER_MSAT[match[3]] : 100000000000n);
  return Number(msat / 1000n);
}

class DoubleWallet {
  constructor(args) { this.args = args; this.closed = false; }
  async sync() { await step('sync', { db: this.args.dbName }); }
  async balance() { await step('balance', { db: this.args.dbName }); return { ...script.balance }; }
  async newAddress() { await step('newAddress', { db: this.args.dbName }); return `tark1double${calls.length}`; }
  async bolt11Invoice(args) {
    // The engine's own refusals come before anything is asked of the swap service.
    if (!Number.isInteger(args?.amountSats) || args.amountSats <= 0) throw new Error('An invoice needs a whole number of sats above zero');
    await step('bolt11Invoice', { args });
    // 10 nano-bitcoin are one sat.
    return { invoice: `lntbs${args.amountSats * 10}n1double`, paymentHash: 'ab'.repeat(32), amountSats: args.amountSats };
  }
  async tryClaimLightningReceive(args) {
    calls.push({ op: 'tryClaimLightningReceive', args });
    try {
      await new Promise((r) => waitingClaims.push(r));
      if (script.fail.tryClaimLightningReceive) throw new Error(script.fail.tryClaimLightningReceive);
      return { paymentHash: args.paymentHash };
    } finally {
      window.__arkEngine.endedClaims += 1;
    }
  }
  async isInvoicePaid(hash) { await step('isInvoicePaid', { hash }); return !!script.paid[hash]; }
  async payLightningInvoice(args) {
    const invoice = typeof args?.invoice === 'string' ? args.invoice.trim() : '';
    if (!invoice) throw new Error('A Lightning invoice is required');
    const sats = invoiceSats(invoice);
    if (sats === null) throw new Error('This is not a valid Lightning invoice: no invoice prefix');
    if (!sats) throw new Error('The Ark wallet cannot pay an invoice without an amount; ask for an invoice with an amount');
    if (args.amountSats !== undefined && args.amountSats !== sats) throw new Error(`The invoice asks for ${sats} sats, not ${args.amountSats}`);
    await step('payLightningInvoice', { args });
    if (script.payResult === 'inProgress') {
      return { type: 'inProgress', send: { txid: 'txid-double', amountSats: sats, payment_hash: 'cd'.repeat(32) } };
    }
    return { type: 'paid', payment_hash: 'cd'.repeat(32), preimage: 'ef'.repeat(32) };
  }
  async sendArkoorPayment(address, amount) {
    if (!Number.isInteger(amount) || amount <= 0) throw new Error('An amount of whole sats above zero is required');
    await step('sendArkoorPayment', { address, amount });
    return 'txid-double';
  }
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
