// Node request benchmarks: the page's phoenixd_request round trip, the bridge's own round
// trip for an asynchronous command that does nothing, and a direct native request to the
// same node double. All three are the same statistic (the median of per-call averages of
// batches of sequential calls), so the proxy's own cost is the page figure less the bridge
// round trip less the direct request. Also phoenixd_status when the node already listens.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { buildDir, launch } from '../tests/e2e/desktop/lib/driver.mjs';
import { percentile, timePerCall } from './page_timing.mjs';

const PORT = 9740;  // the program's node address is fixed
const BATCHES = 40;
const BATCH_SIZE = 20;
const DOUBLE = resolve('tests/doubles/phoenixd/phoenixd');
const portBusy = () => new Promise((done) => {
  const socket = connect(PORT, '127.0.0.1');
  socket.once('connect', () => { socket.destroy(); done(true); });
  socket.once('error', () => done(false));
});

const cache = join(buildDir, 'CMakeCache.txt');
if (!existsSync(cache) || !/^QUENVIK_TEST_HOOKS:BOOL=ON$/m.test(readFileSync(cache, 'utf8'))) {
  console.error(`bench/node: ${buildDir} is not a test build; run the benchmarks on build-test/ (make bench)`);
  process.exit(1);
}
if (await portBusy()) {
  console.error('bench/node: something already listens on 127.0.0.1:9740; stop it first');
  process.exit(1);
}
const home = mkdtempSync(join(tmpdir(), 'quenvik-bench-node-'));
const dataDir = join(home, '.phoenix');
const node = spawn(DOUBLE, ['--agree-to-terms-of-service', '--http-bind-ip=127.0.0.1'], {
  env: { ...process.env, HOME: home, PHOENIX_DATADIR: dataDir },
  stdio: 'ignore',
});
let app;
try {
  for (let i = 0; i < 200 && !(await portBusy()); i++) await new Promise((r) => setTimeout(r, 50));
  const password = /http-password=([0-9a-f]+)/.exec(readFileSync(join(dataDir, 'phoenix.conf'), 'utf8'))[1];
  const direct = Number(execFileSync(join(buildDir, 'bench/quenvik-direct-request'),
    [`http://127.0.0.1:${PORT}/getbalance`, password, String(BATCHES), String(BATCH_SIZE)]).toString());

  // The program adopts the double; should it ever look for a node, it finds only the double.
  app = await launch({ home, env: { PHOENIX_DATADIR: dataDir, QUENVIK_PHOENIXD_CANDIDATES: DOUBLE } });
  await app.navigate();
  const median = async (call) => percentile(await timePerCall(app, call, { batches: BATCHES, batchSize: BATCH_SIZE }), 0.5);
  const request = await median("nativeInvoke('phoenixd_request', {method: 'GET', path: '/getbalance', form: null})");
  const bridge = await median("nativeInvoke('automation_emit', {event: 'bench-none', count: 0})");
  const status = await median("nativeInvoke('phoenixd_status', {})");
  console.log(`node_request_page_ms: ${request.toFixed(3)}`);
  console.log(`node_bridge_async_ms: ${bridge.toFixed(3)}`);
  console.log(`node_request_direct_ms: ${direct.toFixed(3)}`);
  console.log(`node_request_overhead_ms: ${(request - bridge - direct).toFixed(3)}`);
  console.log(`status_adopt_ms: ${status.toFixed(3)}`);

  // From a pasted invoice to the node wallet's filled confirm screen: the node decodes it
  // (the node's network is asked once per run, as the panel does), the page checks it and
  // fills the screen. Median of 20 after one that is not counted; the page request above is
  // its baseline, since one decode is one such round trip.
  await app.run("openQvWallet(); await refreshQvWallet();");
  const confirm = await app.run(`
    const issued = await nativeInvoke('phoenixd_request', { method: 'POST', path: '/createinvoice', form: { amountSat: '1000', description: 'bench' } });
    const field = document.getElementById('qvw-send-invoice');
    const box = document.getElementById('qvw-confirm');
    const times = [];
    for (let i = 0; i < 21; i++) {
      const t0 = performance.now();
      field.value = issued.serialized;
      await qvwSend();
      if (box.style.display === 'none' || document.getElementById('qvw-confirm-amount-text').textContent !== '1,000 sats') {
        throw new Error('the confirm screen was not filled: ' + document.getElementById('qvw-send-result').textContent);
      }
      times.push(performance.now() - t0);
      qvwCancelPay();
    }
    return times.slice(1);`);
  if (!confirm.value) throw new Error(`timing the confirm screen failed: ${JSON.stringify(confirm.rejected)}`);
  const payConfirm = percentile([...confirm.value].sort((a, b) => a - b), 0.5);
  console.log(`pay_confirm_ms: ${payConfirm.toFixed(1)}`);
  console.log(`pay_confirm_per_request: ${(payConfirm / request).toFixed(2)}`);
} finally {
  if (app) await app.close();
  node.kill('SIGTERM');
  // WebKit's helpers may still be writing caches there for a moment.
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch { /* left in the temp folder */ }
}
