// Cloud streaming and on-device generation in the real program through WebDriver, against
// the doubles; the timing of page-side figures happens in the page.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { buildDir, launch } from '../tests/e2e/desktop/lib/driver.mjs';
import { startCloudChat } from '../tests/doubles/cloud-chat/server.mjs';
import { startLocalModel } from '../tests/doubles/local-model/server.mjs';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
// What a page run resolved with; a run that rejected fails the benchmark with its reason.
const valueOf = (outcome) => {
  if (outcome.rejected !== undefined) throw new Error(`page run failed: ${outcome.rejected?.message ?? outcome.rejected}`);
  return outcome.value;
};

const cloud = await startCloudChat({ apiKey: 'bench-key' });
const local = await startLocalModel({ tokens: ['Bench', ' answer'] });
const app = await launch({ env: { QUENVIK_LOCAL_MODEL_URL: local.base } });
try {
  await app.navigate();
  await app.waitFor("typeof nativeInvoke === 'function' && !!window.qvHost");
  const args = { messages: [{ role: 'user', content: 'Hi' }], model: 'llama3.1-8b', apiKey: 'bench-key', endpoint: cloud.base };

  // Throughput: 20,000 stream events (the role chunk, 19,998 tokens, the final chunk) sent
  // as fast as the double can write them; the program gathers them into fewer page messages.
  cloud.scenario = { tokens: Array.from({ length: 19998 }, (_, i) => String(i)) };
  const events = valueOf(await app.run(`
    let received = 0, messages = 0, inOrder = true;
    const stop = await window.qvHost.listen('cerebras-chunk', (e) => {
      messages++;
      for (const item of JSON.parse(e.payload).data) {
        const content = JSON.parse(item).choices[0].delta.content;
        if (content !== undefined && content !== String(received - 1)) inOrder = false;
        received++;
      }
    });
    const t0 = performance.now();
    await nativeInvoke('cerebras_stream', arguments[0]);
    const seconds = (performance.now() - t0) / 1000;
    stop();
    return { perSecond: received / seconds, received, messages, inOrder };`, args));

  // First chunk: from the call to the first message that carries text (the service's first
  // chunk holds only the role), the double answering at once.
  cloud.scenario = { tokens: ['a'] };
  const first = valueOf(await app.run(`
    const times = [];
    for (let i = 0; i < 52; i++) {
      let t1 = 0;
      const stop = await window.qvHost.listen('cerebras-chunk', (e) => {
        if (t1) return;
        const texts = JSON.parse(e.payload).data.map((item) => JSON.parse(item).choices[0].delta.content);
        if (texts.some((text) => typeof text === 'string' && text !== '')) t1 = performance.now();
      });
      const t0 = performance.now();
      await nativeInvoke('cerebras_stream', arguments[0]);
      stop();
      if (!t1) throw new Error('stream ' + i + ' brought no text');
      if (i >= 2) times.push(t1 - t0);
    }
    return times;`, args));

  // Helper overhead: the page's pcc_generate round trip against the helper run directly.
  const generate = (await app.run(`
    const times = [];
    for (let i = 0; i < 22; i++) {
      const t0 = performance.now();
      await nativeInvoke('pcc_generate', { messages: [{ role: 'user', content: 'Hi' }], useCloud: false });
      if (i >= 2) times.push(performance.now() - t0);
    }
    return times;`)).value;
  // Run asynchronously: the local model double answers from this process's event loop.
  const { stdout } = await promisify(execFile)(join(buildDir, 'bench', 'quenvik-helper-direct'),
    [join(buildDir, 'quenvik-ai'), '20', 'user: Hi'], { env: { ...process.env, QUENVIK_LOCAL_MODEL_URL: local.base } });
  const direct = Number(stdout);

  if (!events.inOrder || events.received !== 20000) {
    throw new Error(`stream events lost or out of order: ${events.received} received, in order ${events.inOrder}`);
  }

  // Local replies: from the send to the first text the bubble shows, through the chat's own
  // route, against the whole answer of a one-piece call to the same double (what the page
  // had to wait for before local replies streamed). The double waits 20 ms before each of
  // its 20 words, as a model producing words does.
  local.configure({ tokens: Array.from({ length: 20 }, (_, i) => `w${i} `), delayMs: 20 });
  await app.run('state.pccEnabled = false; state.onDeviceOnly = true;');
  const localFirst = (await app.run(`
    const times = [];
    for (let i = 0; i < 14; i++) {
      clearChat();
      const area = document.getElementById('chat-area');
      let t1 = 0;
      const seen = new MutationObserver(() => {
        const bubble = Array.from(area.querySelectorAll('.chat-assistant')).at(-1);
        if (!t1 && bubble && bubble.textContent.length > 0) t1 = performance.now();
      });
      seen.observe(area, { subtree: true, childList: true, characterData: true });
      document.getElementById('chat-input').value = 'Hi';
      const t0 = performance.now();
      await sendMessage();
      seen.disconnect();
      if (i >= 2) times.push(t1 - t0);
    }
    clearChat();
    return times;`)).value;
  const localWhole = (await app.run(`
    const times = [];
    for (let i = 0; i < 12; i++) {
      const t0 = performance.now();
      await nativeInvoke('pcc_generate', { messages: [{ role: 'user', content: 'Hi' }], useCloud: false });
      if (i >= 2) times.push(performance.now() - t0);
    }
    return times;`)).value;
  local.configure({ tokens: ['Bench', ' answer'], delayMs: 0 });

  console.log(`stream_events_per_s: ${Math.round(events.perSecond)}`);
  console.log(`stream_page_messages: ${events.messages}`);
  console.log(`stream_first_chunk_ms: ${median(first).toFixed(2)}`);
  console.log(`pcc_generate_ms: ${median(generate).toFixed(2)}`);
  console.log(`helper_direct_ms: ${direct.toFixed(2)}`);
  console.log(`helper_overhead_ms: ${(median(generate) - direct).toFixed(2)}`);
  console.log(`local_first_token_ms: ${median(localFirst).toFixed(2)}`);
  console.log(`local_whole_answer_ms: ${median(localWhole).toFixed(2)}`);
  console.log(`local_first_token_ratio: ${(median(localFirst) / median(localWhole)).toFixed(3)}`);
} finally {
  await app.close();
  await cloud.close();
  await local.close();
}
