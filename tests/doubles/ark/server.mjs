// A local stand-in for an Ark operator's servers: the Ark server with its indexer (paths
// under /v1/) and an esplora chain-data API (paths under /api/), on one loopback port. It
// answers the requests the Ark SDK makes to open a wallet and read its address, balance and
// history, from a scripted set of virtual outputs and boarding coins, in the servers' own
// JSON shapes and error bodies. Control: POST /__control with {reset}, {info}, {vtxos},
// {boarding}, {down} (drop every connection, as a server that is away); GET /__requests.
import { createServer } from 'node:http';

// The x-only generator point serves as the operator's signing key: any valid key will do.
const SIGNER = '0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798';

function freshState() {
  return {
    info: {
      version: 'v0.8.0-double',
      signerPubkey: SIGNER,
      forfeitPubkey: SIGNER,
      forfeitAddress: 'tb1pmfr3p9j00pfxjh0zmgp99y8zftmd3s5pmedqhyptwy6lm87hf5ssk79hv2',
      // 144 OP_CSV OP_DROP <signer> OP_CHECKSIG: the unroll script of checkpoint outputs.
      checkpointTapscript: '029000b2752079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798ac',
      network: 'mutinynet',
      sessionDuration: '60',
      unilateralExitDelay: '605184',
      boardingExitDelay: '7776256',
      utxoMinAmount: '330',
      utxoMaxAmount: '-1',
      vtxoMinAmount: '1',
      vtxoMaxAmount: '-1',
      dust: '330',
      fees: { intentFee: {}, txFeeRate: '' },
      deprecatedSigners: [],
      serviceStatus: {},
      digest: 'double-digest',
      maxTxWeight: '40000',
      maxOpReturnOutputs: '3',
    },
    // Virtual outputs, each with the output script it pays (hex), as the indexer holds them.
    vtxos: [],
    // Boarding coins: {txid, vout, value, confirmed}, returned for any boarding address.
    boarding: [],
    down: false,
  };
}

let state = freshState();
const requests = [];

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'content-type': typeof body === 'string' ? 'text/plain' : 'application/json',
    'access-control-allow-origin': '*',
    'access-control-allow-headers': '*',
  });
  res.end(text);
}

// The gRPC gateway's error body.
const grpcError = (code, message) => ({ code, message, details: [] });

function vtxoRecord(v, script, index) {
  const now = Math.floor(Date.now() / 1000);
  return {
    outpoint: { txid: v.txid || String(index + 1).padStart(64, '0'), vout: v.vout ?? 0 },
    createdAt: String(v.createdAt ?? now - 3600),
    expiresAt: String(v.expiresAt ?? now + 30 * 86400),
    amount: String(v.amount),
    script,
    isPreconfirmed: !!v.preconfirmed,
    isSwept: !!v.swept,
    isUnrolled: false,
    isSpent: !!v.spent,
    spentBy: v.spentBy || '',
    settledBy: '',
    arkTxid: v.arkTxid || '',
    commitmentTxids: [v.commitmentTxid || 'c'.repeat(64)],
  };
}

function arkRoute(url, res) {
  const path = url.pathname;
  if (path === '/v1/info') return send(res, 200, state.info);
  if (path === '/v1/indexer/vtxos') {
    const scripts = url.searchParams.getAll('scripts');
    if (!scripts.length && !url.searchParams.getAll('outpoints').length) {
      return send(res, 400, grpcError(3, 'missing outpoints or scripts filter'));
    }
    let list = state.vtxos.map((v, i) => vtxoRecord(v, v.script, i)).filter((v) => scripts.includes(v.script));
    if (url.searchParams.get('spendableOnly') === 'true') list = list.filter((v) => !v.isSpent && !v.isSwept);
    if (url.searchParams.get('spentOnly') === 'true') list = list.filter((v) => v.isSpent);
    return send(res, 200, { vtxos: list, page: { current: 0, next: 0, total: list.length } });
  }
  if (path === '/v1/indexer/script/subscribe') return send(res, 200, { subscriptionId: 'double-subscription' });
  if (path === '/v1/indexer/script/unsubscribe') return send(res, 200, {});
  if (path.startsWith('/v1/indexer/script/subscription/') || path === '/v1/txs' || path === '/v1/batch/events') {
    // Event streams: keep the connection open with a heartbeat, as the server does.
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.write('{"result":{"heartbeat":{}}}\n');
    const timer = setInterval(() => res.write('{"result":{"heartbeat":{}}}\n'), 5000);
    res.on('close', () => clearInterval(timer));
    return undefined;
  }
  if (path.startsWith('/v1/indexer/virtualTx/')) return send(res, 200, { txs: [], page: { current: 0, next: 0, total: 0 } });
  return send(res, 404, grpcError(5, `Not Found: ${path}`));
}

function esploraRoute(url, res) {
  const path = url.pathname.slice('/api'.length);
  let m;
  if ((m = /^\/address\/([^/]+)\/utxo$/.exec(path))) {
    return send(res, 200, state.boarding.map((u, i) => ({
      txid: u.txid || String(i + 1).padStart(64, 'b'),
      vout: u.vout ?? 0,
      value: u.value,
      status: u.confirmed ? { confirmed: true, block_height: 100, block_hash: '0'.repeat(64), block_time: 1700000000 } : { confirmed: false },
    })));
  }
  if (/^\/address\/[^/]+\/txs$/.test(path)) return send(res, 200, []);
  if (path === '/blocks/tip/height') return send(res, 200, '200');
  if (path === '/fee-estimates') return send(res, 200, { 1: 2, 6: 1, 144: 1 });
  if (/^\/tx\/[0-9a-f]{64}\/outspends$/.test(path)) return send(res, 200, []);
  if (/^\/tx\/[0-9a-f]{64}/.test(path)) return send(res, 404, 'Transaction not found');
  return send(res, 404, `Invalid request: ${path}`);
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => resolve(body));
  });
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/__control' && req.method === 'POST') {
    const body = JSON.parse((await readBody(req)) || '{}');
    if (body.reset) { state = freshState(); requests.length = 0; }
    if (body.info) Object.assign(state.info, body.info);
    if (body.vtxos) state.vtxos = body.vtxos;
    if (body.boarding) state.boarding = body.boarding;
    if ('down' in body) state.down = !!body.down;
    return send(res, 200, { ok: true });
  }
  if (url.pathname === '/__requests') return send(res, 200, requests);
  requests.push(`${req.method} ${url.pathname}${url.search}`);
  if (state.down) { req.socket.destroy(); return undefined; }
  if (req.method === 'OPTIONS') return send(res, 204, '');
  if (url.pathname.startsWith('/api/')) return esploraRoute(url, res);
  return arkRoute(url, res);
});

const portArg = process.argv.indexOf('--port');
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
