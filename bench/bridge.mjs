// Bridge benchmarks in the real program through WebDriver; the timing happens in the page.
import { launch } from '../tests/e2e/desktop/lib/driver.mjs';

const app = await launch();
try {
  await app.navigate();
  const invoke = await app.run(`
    for (let i = 0; i < 200; i++) await nativeInvoke('automation_echo', {value: null});
    // The page's clock ticks in whole milliseconds, so 10,000 calls are timed as 100
    // batches of 100 sequential calls and each batch gives one per-call figure.
    const perCall = new Float64Array(100);
    for (let b = 0; b < perCall.length; b++) {
      const t0 = performance.now();
      for (let i = 0; i < 100; i++) await nativeInvoke('automation_echo', {value: null});
      perCall[b] = (performance.now() - t0) / 100;
    }
    perCall.sort();
    return { p50: perCall[50], p99: perCall[99] };`);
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
  console.log(`invoke_p50_ms: ${invoke.value.p50.toFixed(3)}`);
  console.log(`invoke_p99_ms: ${invoke.value.p99.toFixed(3)}`);
  console.log(`events_per_s: ${Math.round(events.value.perSecond)}`);
  if (!events.value.inOrder) console.log('events_in_order: false');
} finally {
  await app.close();
}
