// A real Nostr Wallet Connect client from npm, the one web apps and agents embed, for tests
// that drive a wallet service through the relay double.
//
//   const client = await connectClient(uri, { timeoutMs: 5000 });
//   const { balance } = await client.getBalance();   // any of the client's own methods
//   await client.request('some_method', {});          // a method the client has no call for
//   await client.close();
//
// The client keeps its own behaviour; the harness only adds two things a test needs:
//
// - Node 20 has no global WebSocket, and the client's bundled Nostr library takes the
//   global one when it is first loaded. So the `ws` package is made the global WebSocket
//   before the client is imported (a Node that has one keeps its own).
// - Every call has a time limit. The limit is handed to the client as its own reply time
//   limit, so a wallet that never answers makes the client fail as it would for an app (a
//   Nip47ReplyTimeoutError) instead of after its default of 10 or 60 s, and it leaves no
//   timer behind to keep the test process alive. A second, slightly longer limit around each
//   call catches anything else that could hang (connecting, publishing, the wallet's info).
//
// Wallet errors arrive as Nip47WalletError with the wallet's `code` and `message`.
import { WebSocket } from 'ws';

if (typeof globalThis.WebSocket === 'undefined') globalThis.WebSocket = WebSocket;

const sdk = await import('@getalby/sdk/nwc');
export const {
  NWCClient, Nip47Error, Nip47WalletError, Nip47TimeoutError, Nip47ReplyTimeoutError, Nip47PublishError,
} = sdk;

// The client's calls that send a request (or read the wallet's info), each given the limit.
const CALLS = ['getWalletServiceInfo', 'getInfo', 'getBalance', 'getBudget', 'payInvoice', 'payKeysend',
  'makeInvoice', 'lookupInvoice', 'listTransactions', 'signMessage', 'request'];
// Time the outer limit leaves for connecting and publishing beyond the reply limit.
const OUTER_MARGIN_MS = 2000;

function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function waitClosed(socket, ms) {
  if (!socket || socket.readyState === WebSocket.CLOSED) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { socket.terminate?.(); resolve(); }, ms);
    socket.addEventListener('close', () => { clearTimeout(timer); resolve(); });
  });
}

// A client for the connection string `uri` (nostr+walletconnect://<wallet pubkey>?relay=…
// &secret=…), connected to at least one of its relays. Rejects when none can be reached
// within the limit.
export async function connectClient(uri, { timeoutMs = 10_000 } = {}) {
  const client = new NWCClient({ nostrWalletConnectUrl: uri, requireSecret: true });

  // Every request goes through this one method of the client; the override keeps the
  // client's own result check and replaces only its reply time limit.
  const execute = client.executeNip47Request.bind(client);
  client.executeNip47Request = (method, params, validate, timeouts) =>
    execute(method, params, validate, { ...timeouts, replyTimeout: timeoutMs });

  // A request for any method by name, answered with whatever result the wallet sent.
  client.request = (method, params = {}) => client.executeNip47Request(method, params, () => true);

  for (const name of CALLS) {
    const call = client[name].bind(client);
    client[name] = (...args) => within(call(...args), timeoutMs + OUTER_MARGIN_MS, `${name}`);
  }

  // Closes the client's relay connections and waits until their sockets are gone.
  const closePool = client.close.bind(client);
  client.close = async () => {
    const sockets = [...client.pool.relays.values()].map((relay) => relay.ws);
    closePool();
    await Promise.all(sockets.map((socket) => waitClosed(socket, 2000)));
  };

  try {
    await within(Promise.any(client.relayUrls.map((url) => client.pool.ensureRelay(url))), timeoutMs,
      `connecting to ${client.relayUrls.join(', ')}`);
  } catch (error) {
    await client.close();
    throw error instanceof AggregateError ? new Error(`no relay of ${uri.replace(/secret=[0-9a-f]+/, 'secret=…')} answered`) : error;
  }
  return client;
}
