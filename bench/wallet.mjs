// The wallet tab's load in the real program through WebDriver, with the Ark double
// answering at once and the engine already initialised and its wallet open: the time of
// one `loadWallet` (new address, synced balance, painting), median of 20. The page's
// clock ticks in whole milliseconds, which is fine grained enough for a figure of this size.
import { launch } from '../tests/e2e/desktop/lib/driver.mjs';
import { startArkDouble } from '../tests/doubles/ark/launch.mjs';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const ark = await startArkDouble();
const app = await launch({ env: { QUENVIK_TEST_ARK_SERVER: ark.base } });
try {
  await app.navigate();
  await app.waitFor("window.Bark && window.state && state.tab === 'wallet'", 20000);
  const hook = await app.run('return await nativeInvoke("automation_ark_server", {});');
  if (hook.value !== ark.base) throw new Error('this build has no test hooks (configure with -DQUENVIK_TEST_HOOKS=ON)');
  const out = await app.run(`
    await Bark.newAddress();
    for (let i = 0; i < 3; i++) await loadWallet();
    const status = document.getElementById('bark-status-text').textContent;
    if (!status.startsWith('Connected')) throw new Error('the wallet did not connect: ' + status);
    const times = [];
    for (let i = 0; i < 20; i++) {
      const t0 = performance.now();
      await loadWallet();
      times.push(performance.now() - t0);
    }
    return times;`);
  if (!out.value) throw new Error(`timing loadWallet failed: ${JSON.stringify(out.rejected)}`);
  console.log(`wallet_load_ms: ${median(out.value).toFixed(1)}`);
} finally {
  await app.close();
  await ark.stop();
}
