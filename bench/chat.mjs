// The chat's page-side costs in the real program, through WebDriver. Run once per kind of
// desktop session, named by the first argument, which every chat figure carries as a suffix:
// `a11y` (the accessibility bus and registry running, as on a desktop; scripts/with-session
// with QV_SESSION_A11Y=1) and `no_a11y` (NO_AT_BRIDGE=1, and checked to have no accessibility
// bus at all, since one can also be started on demand over D-Bus).
//
// A 20,000-character Markdown reply with code blocks streams from the cloud double in 2,000
// pieces, 1 ms apart, through the real native route (cerebras_stream and its
// "cerebras-chunk" events) into the chat:
// - chat_frames_per_s, chat_longest_frame_gap_ms: frames as the user sees them, counted with
//   requestAnimationFrame from the send to the finished reply; beside them
//   chat_idle_frames_per_s, the same count on the page with nothing streaming, and
//   chat_first_frames_per_s, chat_first_longest_frame_gap_ms for the first reply after the
//   program started (the other figures come from the replies after it).
// - chat_render_ms_per_kchar: the main-thread script time of the reply per 1,000
//   characters. It includes every "cerebras-chunk" listener (reading the payload, joining
//   the text, asking for a render), every per-frame render (cutting blocks, parsing,
//   building elements, inserting), every answer of the parsing worker as the page takes it
//   (reading the answer's trees out of the message, asking for a render), every scroll to
//   the reply's end (run after the engine has laid out the frame) and the final render,
//   each timed where it runs. It does not include the bridge's own delivery of events (in
//   its private script world) or the engine's style, layout and paint outside our scripts.
//   chat_render_plain_ms_per_kchar: the same reply shown as plain text.
// - chat_longest_task_ms: the longest stretch the main thread was held, seen by a
//   message-channel heartbeat in a run of its own (it also sees work outside our scripts).
// The run throws instead of printing a figure when a reply arrives incomplete, or when the
// streamed reply's elements differ from those of the same reply drawn whole (its text, when
// shown plain).
//
// chat_open_ms: opening a saved chat of 1,000 messages (about 400,000 characters) from the
// sidebar until it is drawn and can be scrolled; chat_open_scroll_longest_frame_gap_ms: the
// longest frame gap while it is then scrolled up from its end (at most 10 s), older messages
// drawn as they are reached.
//
// history_search_ms (a11y run only): the sidebar search over 200 stored sessions of 50
// messages each, from the search field's input handler to the redrawn lists; median per
// search.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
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

const SESSION = process.argv[2];
if (SESSION !== 'a11y' && SESSION !== 'no_a11y') throw new Error('usage: node bench/chat.mjs a11y|no_a11y');
const name = (figure) => `${figure}_${SESSION}`;

// --- What kind of session this is ---------------------------------------------------------

function busHasName(busName) {
  try {
    return /true/.test(execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', busName], { encoding: 'utf8' }));
  } catch { return false; }
}

// Accessibility processes serving this session: started with this session's bus address.
function a11yProcesses() {
  const address = process.env.DBUS_SESSION_BUS_ADDRESS || '';
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      if (!/at-spi/.test(cmd)) continue;
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`DBUS_SESSION_BUS_ADDRESS=${address}`) || env.includes(`DBUS_STARTER_ADDRESS=${address}`)) {
        found.push(`${cmd.split('/').pop()}(${pid})`);
      }
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

function displayA11yBus() {
  try {
    const out = execFileSync('xprop', ['-root', 'AT_SPI_BUS'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return /not found|no such atom/i.test(out) ? '' : out.trim();
  } catch { return ''; }
}

function checkSession(when) {
  const bus = busHasName('org.a11y.Bus');
  const processes = a11yProcesses();
  // The registry lives on the accessibility bus, not on the session bus: its process is what
  // shows it runs.
  const registry = processes.some((p) => p.startsWith('at-spi2-registryd'));
  const onDisplay = displayA11yBus();
  console.log(`# ${SESSION} session ${when}: org.a11y.Bus on the session bus: ${bus ? 'yes' : 'no'}; ` +
    `at-spi processes of this session: ${processes.join(' ') || 'none'}; AT_SPI_BUS on the display: ` +
    `${onDisplay ? 'set' : 'none'}; NO_AT_BRIDGE=${process.env.NO_AT_BRIDGE || ''}`);
  if (SESSION === 'no_a11y' && (bus || processes.length || onDisplay || process.env.NO_AT_BRIDGE !== '1')) {
    throw new Error('the no_a11y run has an accessibility bus');
  }
  if (SESSION === 'a11y' && !(bus && registry)) {
    throw new Error('the a11y run has no accessibility bus and registry');
  }
}

checkSession('before');
const cloud = await startCloudChat({ apiKey: 'bench-key' });
const app = await launch();
try {
  // The chat is used in Advanced Mode: without it the chat tab is shown blurred and out of
  // reach, and a blurred tab costs a different amount to draw. The mode is read at start-up,
  // so it is stored and the page loaded again.
  await app.navigate();
  await app.waitFor("typeof sendMessage === 'function' && !!window.qvHost");
  await app.run("localStorage.setItem('qv_advanced', 'true');");
  await app.navigate();
  await app.waitFor("typeof sendMessage === 'function' && typeof flushReplyRenders === 'function' && !!window.qvHost");
  const mode = await app.run(`switchTab('ai');
    return { advanced: document.documentElement.getAttribute('data-advanced'), filter: getComputedStyle(byId('tab-ai')).filter };`);
  if (!mode.value || mode.value.advanced !== 'on' || mode.value.filter !== 'none') {
    throw new Error(`the chat tab is not in Advanced Mode: ${JSON.stringify(mode.value)}`);
  }
  await app.run(`
    store.set('cerebrasEndpoint', arguments[0]);
    state.onDeviceOnly = false; state.pccEnabled = false;
    switchTab('ai');
    // Opening the tab reloads the saved key from the keyring; the bench's key goes in after.
    await new Promise((r) => setTimeout(r, 1000));`, cloud.base);

  // Frames of the page at rest, the chat tab shown.
  const idle = await app.run(`
    let frames = 0, on = true;
    const tick = () => { frames++; if (on) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    await new Promise((r) => setTimeout(r, 2000));
    on = false;
    return frames / 2;`);

  const codeBlocks = reply.split('```js\n').length - 1;

  // One streamed reply; `plain` shows it as text, `heartbeat` watches the main thread.
  const streamOnce = async ({ plain, heartbeat }) => {
    cloud.scenario = pacedScenario();
    const out = await app.run(`
      const [plain, heartbeat, expected] = arguments;
      clearChat();
      state.cerebrasKey = 'bench-key';
      let busy = 0, longest = 0, events = 0;
      const timed = (fn, count) => function () {
        const t0 = performance.now();
        try { return fn.apply(this, arguments); } finally {
          const d = performance.now() - t0;
          busy += d; if (d > longest) longest = d; if (count) count();
        }
      };
      const saved = { listen: window.nativeListen, flush: window.flushReplyRenders, finish: window.finishReplyRender, md: window.markdownAvailable };
      window.nativeListen = (event, handler) => saved.listen(event, event === 'cerebras-chunk' ? timed(handler, () => events++) : handler);
      window.flushReplyRenders = timed(saved.flush);
      saved.follow = window.scrollChatAreasToEnd;
      window.scrollChatAreasToEnd = timed(saved.follow);
      window.finishReplyRender = timed(saved.finish);
      saved.answer = window.onMarkdownWorkerAnswer;
      window.onMarkdownWorkerAnswer = timed(saved.answer);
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
      let frames = 0, frameGap = 0, lastFrame = 0, streaming = true;
      const tick = () => {
        const now = performance.now();
        frames++;
        if (now - lastFrame > frameGap) frameGap = now - lastFrame;
        lastFrame = now;
        if (streaming) requestAnimationFrame(tick);
      };
      const t0 = performance.now();
      lastFrame = t0;
      requestAnimationFrame(tick);
      try {
        await sendMessage();
      } finally {
        streaming = false;
        beating = false;
        window.nativeListen = saved.listen; window.flushReplyRenders = saved.flush;
        window.finishReplyRender = saved.finish; window.markdownAvailable = saved.md;
        window.scrollChatAreasToEnd = saved.follow; window.onMarkdownWorkerAnswer = saved.answer;
      }
      const end = performance.now();
      if (end - lastFrame > frameGap) frameGap = end - lastFrame;
      const bubble = document.querySelector('#chat-area .chat-assistant');
      const lastMessage = state.chat[state.chat.length - 1] || {};
      const { assistantBubble } = await import(new URL('js/chat/markdown.js', location.href).href);
      const drawnWhole = (text) => assistantBubble(text).innerHTML;
      return { busy, longest, events, frames, frameGap, maxGap, wall: end - t0,
        whole: lastMessage.role === 'assistant' && lastMessage.content === expected,
        length: typeof lastMessage.content === 'string' ? lastMessage.content.length : 0,
        codeBlocks: bubble ? bubble.querySelectorAll('.md-code').length : 0,
        // The streamed bubble holds exactly what the reply drawn whole at once holds.
        asReopened: !!bubble && (plain ? bubble.textContent === expected : bubble.innerHTML === drawnWhole(expected)),
        error: bubble && bubble.classList.contains('chat-error') ? bubble.textContent : '' };`, plain, heartbeat, reply);
    if (!out.value) throw new Error(`streaming failed: ${JSON.stringify(out)}`);
    const r = out.value;
    // Pieces are counted by what arrived, not by events: the program may deliver several
    // pieces in one event.
    if (r.error || !r.whole || r.length !== REPLY_LENGTH || r.events < 1 || r.events > PIECES ||
        !r.asReopened || (!plain && r.codeBlocks !== codeBlocks)) {
      throw new Error(`stream incomplete: ${JSON.stringify({ ...r, expectedCodeBlocks: codeBlocks })}`);
    }
    return r;
  };

  // The first reply after the program started, reported apart: the runs below come after it.
  const first = await streamOnce({ plain: false, heartbeat: false });
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await streamOnce({ plain: false, heartbeat: false }));
  const plainRuns = [];
  for (let i = 0; i < 2; i++) plainRuns.push(await streamOnce({ plain: true, heartbeat: false }));
  const watched = await streamOnce({ plain: false, heartbeat: true });

  const perK = (r) => r.busy / (REPLY_LENGTH / 1000);
  console.log('# chat_render_ms_per_kchar: main-thread script time of the reply per 1,000 characters: every ' +
    'cerebras-chunk listener, every per-frame render (blocks, parse, build, insert), every answer of the parsing worker, ' +
    'every scroll to the end after the frame\'s layout, and the final render');
  console.log(`${name('chat_idle_frames_per_s')}: ${idle.value.toFixed(1)}`);
  console.log(`${name('chat_first_frames_per_s')}: ${(first.frames / (first.wall / 1000)).toFixed(1)}`);
  console.log(`${name('chat_first_longest_frame_gap_ms')}: ${first.frameGap.toFixed(1)}`);
  console.log(`${name('chat_frames_per_s')}: ${median(runs.map((r) => r.frames / (r.wall / 1000))).toFixed(1)}`);
  console.log(`${name('chat_longest_frame_gap_ms')}: ${median(runs.map((r) => r.frameGap)).toFixed(1)}`);
  console.log(`${name('chat_render_ms_per_kchar')}: ${median(runs.map(perK)).toFixed(3)}`);
  console.log(`${name('chat_render_plain_ms_per_kchar')}: ${median(plainRuns.map(perK)).toFixed(3)}`);
  console.log(`${name('chat_render_longest_handler_ms')}: ${Math.max(...runs.map((r) => r.longest)).toFixed(1)}`);
  console.log(`${name('chat_longest_task_ms')}: ${watched.maxGap.toFixed(1)}`);
  console.log(`${name('chat_stream_events')}: ${median(runs.map((r) => r.events))}`);
  console.log(`${name('chat_stream_wall_ms')}: ${median(runs.map((r) => r.wall)).toFixed(0)}`);

  // Opening a long saved chat from the sidebar, then scrolling it back to its start.
  const opened = await app.run(`
    const messages = [];
    for (let m = 0; m < 1000; m++) {
      if (m % 2 === 0) {
        messages.push({ role: 'user', content: 'Question ' + m + ': how do I set up part ' + m + ' of the service, and what does it cost?' });
        continue;
      }
      messages.push({ role: 'assistant', content: '## Part ' + m + '\\n\\nThis part sets **option ' + m + '** and explains *why*; see ' +
        '[the notes](https://example.com/notes/' + m + ') and \\u0060config.' + m + '.yaml\\u0060.\\n\\n- first point\\n- second point with ' +
        '\\u0060inline code\\u0060\\n- third point\\n\\n\\u0060\\u0060\\u0060js\\nfunction part' + m + '(input) {\\n  const value = input * ' + m +
        ';\\n  return { ok: value < 100, value };\\n}\\n\\u0060\\u0060\\u0060\\n\\n| key | value |\\n|---|---|\\n| part | ' + m +
        ' |\\n| ready | yes |\\n\\n' + 'More prose about this part of the service, what it does and why it matters. '.repeat(3) });
    }
    const chars = messages.reduce((n, m) => n + m.content.length, 0);
    const session = { id: 'chat_1800000000000', title: 'A long chat', model: 'gpt-oss-120b', type: 'api', messages,
      updatedAt: new Date().toISOString() };
    store.set('chatSessions', [session]);
    const area = byId('chat-area');
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const times = [];
    let scroll = null;
    for (let round = 0; round < 3; round++) {
      state.chat = []; state.currentChatId = null;
      renderMessages();
      renderChatHistory();
      await frame();
      const row = document.querySelector('.history-chat-item[data-session-id="chat_1800000000000"]');
      const t0 = performance.now();
      row.click();
      await frame();
      times.push(performance.now() - t0);
      const bubbles = area.querySelectorAll('.chat-bubble');
      const lastBubble = bubbles[bubbles.length - 1];
      // Drawn: the last reply, formatted, is in view; scrollable: there is more above it.
      const view = area.getBoundingClientRect();
      const seen = lastBubble ? lastBubble.getBoundingClientRect() : null;
      if (!(area.scrollHeight > area.clientHeight) || !seen || !lastBubble.classList.contains('chat-assistant') ||
          !lastBubble.querySelector('.md-code') || seen.bottom < view.top || seen.top > view.bottom) {
        return { failed: 'not drawn at its end and scrollable', bubbles: bubbles.length, scrollTop: area.scrollTop,
          scrollHeight: area.scrollHeight, clientHeight: area.clientHeight, view, seen };
      }
      if (round > 0) continue;
      // Scrolled up from the end, a step each frame as a wheel would, for at most 10 s; the
      // older messages must come in, in order, as they are reached.
      let frames = 0, gap = 0, last = performance.now();
      const t1 = last;
      await new Promise((done) => {
        const tick = () => {
          const now = performance.now();
          frames++; if (now - last > gap) gap = now - last; last = now;
          const atStart = area.scrollTop === 0 && area.querySelectorAll('.chat-bubble').length >= messages.length;
          if (atStart || now - t1 > 10000) { done(); return; }
          area.scrollTop = Math.max(0, area.scrollTop - 400);
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      const drawn = Array.from(area.querySelectorAll('.chat-bubble'));
      const from = messages.length - drawn.length;
      const inOrder = drawn.every((b, i) => messages[from + i].role === 'user'
        ? b.textContent === messages[from + i].content : !!b.querySelector('h2') && b.querySelector('h2').textContent === 'Part ' + (from + i));
      scroll = { gap, frames, ms: performance.now() - t1, bubbles: drawn.length };
      if (drawn.length <= bubbles.length || !inOrder) return { failed: 'scrolling up did not draw the older messages in order', scroll };
    }
    state.chat = []; state.currentChatId = null;
    store.del('chatSessions');
    renderMessages();
    renderChatHistory();
    return { times, scroll, chars };`);
  if (!opened.value || opened.value.failed) throw new Error(`opening a saved chat failed: ${JSON.stringify(opened)}`);
  console.log(`# chat_open_ms: a saved chat of 1,000 messages, ${opened.value.chars} characters`);
  console.log(`${name('chat_open_ms')}: ${median(opened.value.times).toFixed(1)}`);
  console.log(`${name('chat_open_scroll_longest_frame_gap_ms')}: ${opened.value.scroll.gap.toFixed(1)}`);
  console.log(`${name('chat_open_scroll_frames_per_s')}: ${(opened.value.scroll.frames / (opened.value.scroll.ms / 1000)).toFixed(1)}`);
  console.log(`${name('chat_open_scroll_messages_drawn')}: ${opened.value.scroll.bubbles}`);

  if (SESSION === 'a11y') {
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
  }
  checkSession('after');
} finally {
  await app.close();
  await cloud.close();
}
