// Bridge benchmarks in the real program through WebDriver.
//
// Per-call figures: the page's clock ticks in whole milliseconds, far coarser than one
// call, so the program stamps each call on a monotonic clock when its message arrives and
// when it answers (its own share, per call), and the page's share (posting the message,
// taking the answer, resolving the promise) is measured in bulk over the same calls and
// spread evenly. Each call's time is its own native share plus that page share; p50 and
// p99 are percentiles of those single calls.
import { launch } from '../tests/e2e/desktop/lib/driver.mjs';
import { percentile } from './page_timing.mjs';

const app = await launch();
try {
  await app.navigate();
  const calls = 10000;
  const timed = await app.run(`
    for (let i = 0; i < 500; i++) await nativeInvoke('automation_echo', {value: null});
    await nativeInvoke('automation_call_timings');  // forget the warm-up
    const t0 = performance.now();
    for (let i = 0; i < ${calls}; i++) await nativeInvoke('automation_echo', {value: null});
    const wallMs = performance.now() - t0;
    const nativeMicros = await nativeInvoke('automation_call_timings');
    return { wallMs, nativeMicros };`);
  if (!timed.value) throw new Error(`timing the bridge failed: ${timed.rejected}`);
  // The first stamp is the call that cleared the warm-up's, recorded as it answered.
  const wallMs = timed.value.wallMs;
  const nativeMicros = timed.value.nativeMicros.slice(1);
  if (nativeMicros.length !== calls) throw new Error(`${nativeMicros.length} native stamps for ${calls} calls`);
  const nativeMs = nativeMicros.map((us) => us / 1000);
  const pageShareMs = Math.max(0, wallMs / calls - nativeMs.reduce((a, b) => a + b, 0) / calls);
  const invoke = nativeMs.map((ms) => ms + pageShareMs).sort((a, b) => a - b);
  const nativeSorted = [...nativeMs].sort((a, b) => a - b);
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
  console.log(`invoke_native_p50_ms: ${percentile(nativeSorted, 0.5).toFixed(3)}`);
  console.log(`invoke_native_p99_ms: ${percentile(nativeSorted, 0.99).toFixed(3)}`);
  console.log(`invoke_page_share_ms: ${pageShareMs.toFixed(3)}`);
  console.log(`events_per_s: ${Math.round(events.value.perSecond)}`);
  if (!events.value.inOrder) console.log('events_in_order: false');
} finally {
  await app.close();
}
