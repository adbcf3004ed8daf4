// Wallet Connect: nwc_pay_ms, from the npm client's pay_invoice request to its answer for a
// paid invoice, through the relay double and the program's service against the node double,
// median of 20 payments after 3 to warm up. Beside it nwc_node_pay_ms, the median of 20
// direct decode-and-pay requests to the same node double (what the service itself asks the
// node for each payment), so the service's and the relays' own share can be read off.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { buildDir, launch } from '../tests/e2e/desktop/lib/driver.mjs';
import { connectClient } from '../tests/e2e/desktop/lib/nwc-client.mjs';
import { startRelay } from '../tests/doubles/relay/server.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('../tests/doubles/phoenixd/bolt11.js');
const PORT = 9740;
const RUNS = 20;
const DOUBLE = resolve('tests/doubles/phoenixd/phoenixd');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const portBusy = () => new Promise((done) => {
  const socket = connect(PORT, '127.0.0.1');
  socket.once('connect', () => { socket.destroy(); done(true); });
  socket.once('error', () => done(false));
});
const invoice = () => bolt11.encode({
  amountSat: 10, paymentHash: Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('hex'),
  description: 'bench', chain: 'mainnet',
});

const cache = join(buildDir, 'CMakeCache.txt');
if (!existsSync(cache) || !/^QUENVIK_TEST_HOOKS:BOOL=ON$/m.test(readFileSync(cache, 'utf8'))) {
  console.error(`bench/nwc: ${buildDir} is not a test build; run the benchmarks on build-test/ (make bench)`);
  process.exit(1);
}
if (await portBusy()) {
  console.error('bench/nwc: something already listens on 127.0.0.1:9740; stop it first');
  process.exit(1);
}
const home = mkdtempSync(join(tmpdir(), 'quenvik-bench-nwc-'));
const dataDir = join(home, '.phoenix');
const node = spawn(DOUBLE, ['--agree-to-terms-of-service', '--http-bind-ip=127.0.0.1'], {
  env: { ...process.env, HOME: home, PHOENIX_DATADIR: dataDir, PHOENIXD_DOUBLE_BALANCE: '10000000' },
  stdio: 'ignore',
});
const relay = await startRelay();
let app;
let client;
try {
  for (let i = 0; i < 200 && !(await portBusy()); i++) await new Promise((r) => setTimeout(r, 50));
  const password = /http-password=([0-9a-f]+)/.exec(readFileSync(join(dataDir, 'phoenix.conf'), 'utf8'))[1];
  const authorization = 'Basic ' + Buffer.from(':' + password).toString('base64');
  const post = (path, form) => fetch(`http://127.0.0.1:${PORT}${path}`, {
    method: 'POST', headers: { authorization }, body: new URLSearchParams(form),
  }).then((r) => r.json());
  const direct = [];
  for (let i = 0; i < RUNS + 3; i++) {
    const bill = invoice();
    const start = performance.now();
    await post('/decodeinvoice', { invoice: bill });
    await post('/payinvoice', { invoice: bill });
    if (i >= 3) direct.push(performance.now() - start);
  }

  app = await launch({
    home,
    env: { PHOENIX_DATADIR: dataDir, QUENVIK_PHOENIXD_CANDIDATES: DOUBLE, QUENVIK_TEST_NWC_RELAY: relay.url },
  });
  await app.navigate();
  const made = await app.run(`return nativeInvoke('nwc_create', { name: 'Bench', relay: null, methods: ['pay_invoice'],
    budgetSats: null, budgetPeriod: null, askAboveSats: null, expiresAt: null });`);
  if (!made.value) throw new Error(`bench/nwc: no connection: ${JSON.stringify(made)}`);
  client = await connectClient(made.value.uri, { timeoutMs: 15000 });
  const paid = [];
  for (let i = 0; i < RUNS + 3; i++) {
    const bill = invoice();
    const start = performance.now();
    await client.payInvoice({ invoice: bill });
    if (i >= 3) paid.push(performance.now() - start);
  }
  console.log(`nwc_pay_ms: ${median(paid).toFixed(1)}`);
  console.log(`nwc_node_pay_ms: ${median(direct).toFixed(1)}`);
} finally {
  if (client) await client.close();
  if (app) await app.close();
  node.kill('SIGTERM');
  await relay.close();
  rmSync(home, { recursive: true, force: true });
}
