// The chat's page-side costs in the real program, through WebDriver:
//
// - chat_render_ms_per_kchar: a 20,000-character Markdown reply with code blocks streams
//   from the cloud double in 2,000 pieces through the real native route (cerebras_stream
//   and its "cerebras-chunk" events) into the chat. The chunk listener, the per-frame
//   render and the final render are timed where they run; the figure is their main-thread
//   time per 1,000 characters. The same stream shown as plain text is the baseline.
// - chat_longest_task_ms: the longest stretch the main thread was held while that reply
//   streamed, seen by a message-channel heartbeat (it also catches style and layout work
//   that runs outside our functions), in a second run so the heartbeat does not add to the
//   first figure.
// - history_search_ms: the sidebar search over 200 stored sessions of 50 messages each,
//   from the search field's input handler to the redrawn lists; median per search.
import { launch } from '../tests/e2e/desktop/lib/driver.mjs';
import { startCloudChat } from '../tests/doubles/cloud-chat/server.mjs';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// A reply like a model's long answer: headings, prose with inline formatting and links,
// lists, a table and fenced code, repeated to 20,000 characters.
function markdownReply(length) {
  const parts = [];
  let section = 0;
  while (parts.join('').length < length) {
    section++;
    parts.push(`## Step ${section}: configure the service\n\n`,
      `This step sets **option ${section}** and explains *why* it matters; see [the notes](https://example.com/notes/${section}) and \`config.${section}.yaml\`.\n\n`,
      `- first point about step ${section}\n- second point with \`inline code\`\n- third point\n\n`,
      '```js\n',
      `function step${section}(input) {\n  const value = input * ${section};\n  if (value > 100) {\n    return { ok: false, value };\n  }\n  return { ok: true, value };\n}\n`,
      '```\n\n',
      `| key | value |\n|---|---|\n| step | ${section} |\n| ready | yes |\n\n`);
  }
  return parts.join('').slice(0, length);
}

const REPLY_LENGTH = 20000;
const PIECES = 2000;
const reply = markdownReply(REPLY_LENGTH);
const pieceLength = REPLY_LENGTH / PIECES;
const pieces = Array.from({ length: PIECES }, (_, i) => reply.slice(i * pieceLength, (i + 1) * pieceLength));

// Each piece is its own write, 1 ms apart: about 2 s for the reply, close to the service's
// real pace of some thousand tokens a second.
function pacedScenario() {
  const lines = pieces.map((p) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', model: 'gpt-oss-120b', choices: [{ index: 0, delta: { content: p } }] })}\n\n`);
  const body = lines.join('') + 'data: [DONE]\n\n';
  const cuts = [];
  let at = 0;
  for (const line of lines) { at += Buffer.byteLength(line); cuts.push(at); }
  return { body, cuts, intervalMs: 1 };
}

const cloud = await startCloudChat({ apiKey: 'bench-key' });
const app = await launch();
try {
  await app.navigate();
  await app.waitFor("typeof sendMessage === 'function' && typeof flushReplyRenders === 'function' && !!window.qvHost");
  await app.run(`
    store.set('advanced', true);
    store.set('cerebrasEndpoint', arguments[0]);
    state.onDeviceOnly = false; state.pccEnabled = false;
    switchTab('ai');
    // Opening the tab reloads the saved key from the keyring; the bench's key goes in after.
    await new Promise((r) => setTimeout(r, 1000));`, cloud.base);

  // One streamed reply; `plain` shows it as text, `heartbeat` watches the main thread.
  const streamOnce = async ({ plain, heartbeat }) => {
    cloud.scenario = pacedScenario();
    const out = await app.run(`
      const [plain, heartbeat] = arguments;
      clearChat();
      state.cerebrasKey = 'bench-key';
      let busy = 0, longest = 0, chunks = 0, frames = 0;
      const timed = (fn, count) => function () {
        const t0 = performance.now();
        try { return fn.apply(this, arguments); } finally {
          const d = performance.now() - t0;
          busy += d; if (d > longest) longest = d; count();
        }
      };
      const saved = { listen: window.nativeListen, flush: window.flushReplyRenders, finish: window.finishReplyRender, md: window.markdownAvailable };
      window.nativeListen = (event, handler) => saved.listen(event, event === 'cerebras-chunk' ? timed(handler, () => chunks++) : handler);
      window.flushReplyRenders = timed(saved.flush, () => frames++);
      window.finishReplyRender = timed(saved.finish, () => {});
      if (plain) window.markdownAvailable = () => false;
      let maxGap = 0, beating = heartbeat;
      const channel = new MessageChannel();
      let last = performance.now();
      channel.port1.onmessage = () => {
        const now = performance.now();
        if (now - last > maxGap) maxGap = now - last;
        last = now;
        if (beating) channel.port2.postMessage(0);
      };
      if (heartbeat) channel.port2.postMessage(0);
      const input = byId('chat-input');
      input.value = 'Write the full setup guide';
      const t0 = performance.now();
      try {
        await sendMessage();
      } finally {
        beating = false;
        window.nativeListen = saved.listen; window.flushReplyRenders = saved.flush;
        window.finishReplyRender = saved.finish; window.markdownAvailable = saved.md;
      }
      const bubble = document.querySelector('#chat-area .chat-assistant');
      return { busy, longest, chunks, frames, maxGap, wall: performance.now() - t0,
        length: (state.chat[state.chat.length - 1] || {}).content.length,
        codeBlocks: bubble ? bubble.querySelectorAll('.md-code').length : 0,
        error: bubble && bubble.classList.contains('chat-error') ? bubble.textContent : '' };`, plain, heartbeat);
    if (!out.value) throw new Error(`streaming failed: ${JSON.stringify(out)}`);
    const r = out.value;
    // The program gathers pieces that arrive together into one event, so there are at most as
    // many events as pieces; the whole reply arriving is what proves nothing was lost.
    if (r.error || r.length !== REPLY_LENGTH || r.chunks < 1 || r.chunks > PIECES) throw new Error(`stream incomplete: ${JSON.stringify(r)}`);
    return r;
  };

  await streamOnce({ plain: false, heartbeat: false }); // warm-up: parser and code paths compiled
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await streamOnce({ plain: false, heartbeat: false }));
  const plainRuns = [];
  for (let i = 0; i < 3; i++) plainRuns.push(await streamOnce({ plain: true, heartbeat: false }));
  const watched = await streamOnce({ plain: false, heartbeat: true });
  if (runs[0].codeBlocks === 0) throw new Error('the reply was not rendered as Markdown');

  const perK = (r) => r.busy / (REPLY_LENGTH / 1000);
  const best = median(runs.map(perK));
  console.log(`chat_render_ms_per_kchar: ${best.toFixed(3)}`);
  console.log(`chat_render_plain_ms_per_kchar: ${median(plainRuns.map(perK)).toFixed(3)}`);
  console.log(`chat_render_frames: ${median(runs.map((r) => r.frames))}`);
  console.log(`chat_render_longest_handler_ms: ${Math.max(...runs.map((r) => r.longest)).toFixed(1)}`);
  console.log(`chat_longest_task_ms: ${watched.maxGap.toFixed(1)}`);
  console.log(`chat_stream_wall_ms: ${median(runs.map((r) => r.wall)).toFixed(0)}`);

  // History search: 200 sessions of 50 messages, searched as the user types.
  const search = await app.run(`
    const words = ['invoice', 'lightning', 'channel', 'rust', 'garden', 'recipe', 'python', 'budget', 'travel', 'music'];
    const sessions = [];
    for (let s = 0; s < 200; s++) {
      const messages = [];
      for (let m = 0; m < 50; m++) {
        const w = words[(s * 7 + m) % words.length];
        messages.push({ role: m % 2 ? 'assistant' : 'user',
          content: 'Message ' + m + ' of session ' + s + ' talks about ' + w + ' and a few other things, ' +
            'with enough ordinary text to look like a real turn of a conversation about ' + w + ' ' + 'lorem ipsum '.repeat(8) });
      }
      sessions.push({ id: 'chat_' + (1700000000000 + s), title: 'Session ' + s + ' on ' + words[s % words.length],
        model: s % 3 ? 'gpt-oss-120b' : 'pcc', type: s % 3 ? 'api' : 'pcc', messages,
        updatedAt: new Date(1700000000000 + s * 60000).toISOString() });
    }
    store.set('chatSessions', sessions);
    const field = byId('chat-search');
    const queries = ['in', 'inv', 'invoice', 'lightning channel', 'session 19', 'nothing-like-this', 'Garden', 'recipe 4', 'py', 'ipsum'];
    const type = (q) => { field.value = q; onChatSearchInput({ target: field }); };
    type(''); type('warm');
    const times = [];
    for (let round = 0; round < 5; round++) {
      for (const q of queries) {
        const t0 = performance.now();
        type(q);
        times.push(performance.now() - t0);
      }
    }
    const shown = document.querySelectorAll('#api-chat-history .history-chat-item, #pcc-chat-history .history-chat-item').length;
    type('');
    store.del('chatSessions');
    renderChatHistory();
    return { times, bytes: JSON.stringify(sessions).length, shown };`);
  if (!search.value) throw new Error(`search failed: ${JSON.stringify(search)}`);
  console.log(`history_search_ms: ${median(search.value.times).toFixed(2)}`);
  console.log(`history_search_max_ms: ${Math.max(...search.value.times).toFixed(2)}`);
  console.log(`history_search_store_kb: ${Math.round(search.value.bytes / 1024)}`);
} finally {
  await app.close();
  await cloud.close();
}
