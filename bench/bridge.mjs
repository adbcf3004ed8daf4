// Bridge benchmarks in the real program through WebDriver; the timing happens in the page.
import { launch } from '../tests/e2e/desktop/lib/driver.mjs';
import { percentile, timePerCall } from './page_timing.mjs';

const app = await launch();
try {
  await app.navigate();
  // 10,000 calls: 100 batches of 100.
  const invoke = await timePerCall(app, "nativeInvoke('automation_echo', {value: null})", { batches: 100, batchSize: 100 });
  const events = await app.run(`
    const total = 10000;
    let received = 0, inOrder = true;
    let finish;
    const all = new Promise((r) => (finish = r));
    const stop = await window.qvHost.listen('bench-event', (e) => {
      if (e.payload !== received) inOrder = false;
      if (++received === total) finish();
    });
    const t0 = performance.now();
    await nativeInvoke('automation_emit', {event: 'bench-event', count: total});
    await all;
    const seconds = (performance.now() - t0) / 1000;
    stop();
    return { perSecond: total / seconds, inOrder };`);
  console.log(`invoke_p50_ms: ${percentile(invoke, 0.5).toFixed(3)}`);
  console.log(`invoke_p99_ms: ${percentile(invoke, 0.99).toFixed(3)}`);
  console.log(`events_per_s: ${Math.round(events.value.perSecond)}`);
  if (!events.value.inOrder) console.log('events_in_order: false');
} finally {
  await app.close();
}
