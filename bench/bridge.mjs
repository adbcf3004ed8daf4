// Bridge benchmarks in the real program through WebDriver.
//
// Per-call figures: the page's clock ticks in whole milliseconds, far coarser than one
// call, so the program stamps each call on its monotonic clock when its message arrives and
// when it answers. The page makes its calls back to back, each as soon as the one before
// has resolved, so the interval between two successive arrivals is one whole round trip:
// posting, the program's work, the answer and the page taking it. p50 and p99 are
// percentiles of those intervals; the program's own share is reported beside them.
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
    const stamps = await nativeInvoke('automation_call_timings');
    return { wallMs, stamps };`);
  if (!timed.value) throw new Error(`timing the bridge failed: ${timed.rejected}`);
  // The first stamp is the call that cleared the warm-up's, recorded as it answered; the
  // echoes follow it.
  const arrived = timed.value.stamps.arrived.slice(1);
  const spent = timed.value.stamps.spent.slice(1);
  if (arrived.length !== calls) throw new Error(`${arrived.length} native stamps for ${calls} calls`);
  const roundTrips = [];
  for (let i = 1; i < arrived.length; i++) roundTrips.push((arrived[i] - arrived[i - 1]) / 1000);
  if (roundTrips.some((ms) => !(ms > 0))) throw new Error('call arrivals are not in order');
  const invoke = [...roundTrips].sort((a, b) => a - b);
  const nativeSorted = spent.map((us) => us / 1000).sort((a, b) => a - b);
  // The page's clock over the same calls, as a check on the stamps: the mean round trip
  // must agree with it.
  const wallMeanMs = timed.value.wallMs / calls;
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
  console.log(`invoke_mean_ms: ${(roundTrips.reduce((a, b) => a + b, 0) / roundTrips.length).toFixed(3)}`);
  console.log(`invoke_page_clock_mean_ms: ${wallMeanMs.toFixed(3)}`);
  console.log(`events_per_s: ${Math.round(events.value.perSecond)}`);
  if (!events.value.inOrder) console.log('events_in_order: false');
} finally {
  await app.close();
}
