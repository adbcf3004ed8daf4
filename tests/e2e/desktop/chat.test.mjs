// The AI tab's chat in the real program, driven as a person would drive it: type into the
// input, click Send, paste a key into the key field. Every route answers from a double: the
// local model server (through the quenvik-ai helper), the cloud model service (through the
// native stream, or fetched by the page) and the backend. The tests run in order on one
// program, as one person's session: each starts from where the one before left the tab.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, launch, reservedClosedPort } from './lib/driver.mjs';
import { startCloudChat, streamBody } from '../../doubles/cloud-chat/server.mjs';
import { startLocalModel } from '../../doubles/local-model/server.mjs';
import { createBackend } from '../../doubles/backend/server.mjs';

const GOOD_KEY = 'csk-e2e-good-5d1c9a7f3b';
const WRONG_KEY = 'csk-e2e-wrong-0b8e2c4d6a';

// The credential store as another program on the same session sees it, not through quenvik.
async function keyringLookup(account) {
  try {
    const { stdout } = await promisify(execFile)('secret-tool',
      ['lookup', 'service', 'app.quenvik.desktop', 'account', account]);
    return stdout;
  } catch (e) {
    return e.code === 1 ? null : Promise.reject(e);
  }
}

// Records every native call the page makes, by name and arguments, so a test can tell which
// route a prompt took. The chat calls the page-global function, so the wrapper sees it all.
const SPY = `
  if (!window.__nativeCalls) {
    window.__nativeCalls = [];
    const real = window.nativeInvoke;
    // Only the commands a chat may use: start-up's own calls (the update check 4 s after
    // start, for one) can land in the middle of a test.
    const chat = ['pcc_generate', 'pcc_cancel', 'cerebras_stream', 'cerebras_cancel', 'keychain_get', 'keychain_set', 'keychain_delete'];
    window.nativeInvoke = function (cmd, args) {
      if (chat.includes(cmd)) window.__nativeCalls.push({ cmd, args: JSON.parse(JSON.stringify(args || {})) });
      return real.apply(this, arguments);
    };
  }
  window.__nativeCalls.length = 0;
  // The addresses the page itself fetched (the HTTP route).
  if (!window.__fetched) {
    window.__fetched = [];
    const realFetch = window.fetch;
    window.fetch = function (url) {
      window.__fetched.push(String(url));
      return realFetch.apply(this, arguments);
    };
  }
  window.__fetched.length = 0;
  // The lengths the reply bubble showed on its way, to tell a stream from one late answer.
  window.__replyLengths = [];
  window.__replyWatch?.disconnect();
  window.__replyWatch = new MutationObserver(() => {
    const last = Array.from(document.querySelectorAll('#chat-area .chat-assistant')).at(-1);
    const length = last ? last.textContent.length : 0;
    if (length !== window.__replyLengths.at(-1)) window.__replyLengths.push(length);
  });
  window.__replyWatch.observe(document.getElementById('chat-area'), { subtree: true, childList: true, characterData: true });`;

// What the user sees of the conversation, and whether the page still counts a reply running.
const VIEW = `
  const area = document.getElementById('chat-area');
  const bubbles = Array.from(area.querySelectorAll('.chat-bubble')).map((b) => ({
    user: b.classList.contains('chat-user'), text: b.textContent,
    error: b.classList.contains('chat-error'), cursor: b.classList.contains('chat-cursor'),
    interrupted: b.classList.contains('chat-interrupted') }));
  const interrupted = Array.from(area.querySelectorAll('.chat-interrupted-line')).map((l) => ({
    text: l.querySelector('.chat-interrupted-text').textContent,
    retry: l.querySelector('.chat-retry-btn')?.textContent ?? null }));
  return { bubbles, interrupted, streaming: state.isStreaming, chat: state.chat, fetched: window.__fetched || [],
    button: document.getElementById('send-btn').textContent, lengths: window.__replyLengths,
    calls: (window.__nativeCalls || []).map((c) => c.cmd === 'cerebras_stream' ? { ...c, args: { ...c.args, apiKey: c.args.apiKey ? 'set' : c.args.apiKey } } : c) };`;

// Looks for any of the given texts in the page's storage: localStorage and sessionStorage
// (names and values), and every record of every IndexedDB database (and their names).
const SCAN = `
  const [secrets] = arguments;
  const hits = [];
  const read = { localStorage: 0, sessionStorage: 0, indexedDB: 0 };
  const check = (where, text) => { for (const s of secrets) if (String(text).includes(s)) hits.push(where); };
  for (const [name, area] of [['localStorage', localStorage], ['sessionStorage', sessionStorage]]) {
    for (let i = 0; i < area.length; i++) {
      const k = area.key(i);
      read[name] += 1;
      check(name + ':' + k, k + '=' + area.getItem(k));
    }
  }
  const request = (req) => new Promise((ok, fail) => { req.onsuccess = () => ok(req.result); req.onerror = () => fail(req.error); });
  for (const { name } of await indexedDB.databases()) {
    check('indexedDB:' + name, name);
    const db = await request(indexedDB.open(name));
    for (const store of Array.from(db.objectStoreNames)) {
      const records = await request(db.transaction(store).objectStore(store).getAll());
      read.indexedDB += records.length;
      let text;
      try { text = JSON.stringify(records); } catch (e) { text = String(records); }
      check('indexedDB:' + name + '/' + store, store + text);
    }
    db.close();
  }
  return { hits, read };`;

describe('the chat tab in the real program', () => {
  let app, cloud, local, backend, backendBase;

  // Types a prompt, clicks Send and waits until the reply has ended; answers what the user
  // then sees.
  async function ask(prompt) {
    await app.execute(SPY);
    await app.type('#chat-input', prompt);
    // The person clicks Send once it is in view, enabled and nothing stands over it (toasts
    // share its corner but let clicks through).
    await app.waitFor(`(() => {
      const button = document.getElementById('send-btn');
      button.scrollIntoView({ block: 'nearest', behavior: 'instant' });
      const r = button.getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === button && !button.disabled;
    })()`);
    await app.click('#send-btn');
    await app.waitFor(`state.isStreaming === false && !document.querySelector('#chat-area .chat-cursor')`, 30000);
    return app.execute(VIEW);
  }

  // The person scrolls to what they click. The tab scrolls smoothly, and the driver checks
  // right after its own scroll has only begun, so it would find the element still out of
  // view; the scroll here is instant.
  async function clickInView(selector) {
    await app.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center', behavior: 'instant' })`, [selector]);
    await app.click(selector);
  }

  async function saveKeyInField(key) {
    const before = await app.execute('return state.cerebrasKey');
    // No select-all first: a person clicks into the field that shows the mask and pastes.
    await clickInView('#cerebras-key-input');
    await app.type('#cerebras-key-input', key);
    await clickInView('#company-key-strip button');
    await app.waitFor(`state.cerebrasKey !== ${JSON.stringify(before)}
      && document.getElementById('cerebras-key-input').value === KEY_MASK`, 15000);
    assert.equal(await app.execute('return state.cerebrasKey'), key);
  }

  const chatRequests = () => backend.state.requests.filter((r) => r.path === '/api/cerebras/chat');
  const cloudPosts = () => cloud.requests.filter((r) => r.method === 'POST');

  // Where the save dialog's answer comes from in a test build (no test can drive the dialog).
  const scratch = mkdtempSync(join(tmpdir(), 'quenvik-chat-export-'));

  before(async () => {
    cloud = await startCloudChat({ apiKey: GOOD_KEY });
    local = await startLocalModel({ tokens: ['Local', ' model', ' answer'] });
    backend = createBackend();
    const port = await backend.listen(0);
    backendBase = `http://127.0.0.1:${port}`;
    app = await launch({
      env: {
        QUENVIK_LOCAL_MODEL_URL: local.base,
        QUENVIK_CEREBRAS_BASE_URL: cloud.base,
        // The page calls the backend and, with a key, the cloud service itself.
        QUENVIK_TEST_CONNECT_ORIGINS: `http://127.0.0.1:${cloud.port} ${backendBase}`,
        QUENVIK_TEST_SAVE_CHOICE: join(scratch, 'save-choice.txt'),
      },
    });
    // Advanced Mode shows the key field; the two addresses are what the Profile would store.
    await app.navigate();
    await app.execute(`localStorage.clear();
      localStorage.setItem('qv_advanced', 'true');
      localStorage.setItem('qv_apiBase', JSON.stringify(arguments[0]));
      localStorage.setItem('qv_cerebrasEndpoint', JSON.stringify(arguments[1]));`, [backendBase, cloud.base]);
    await app.navigate();
    await app.waitFor("document.documentElement.classList.contains('desktop') && state.tab === 'wallet' && state.identity && state.identity.npub", 20000);
    await app.click('.nav-btn[data-tab="ai"]');
    await app.waitFor("state.tab === 'ai' && document.getElementById('cerebras-model-row').children.length === 2");
    await app.waitFor("document.getElementById('local-model-select').options.length === 1", 15000);
  });

  after(async () => {
    await app?.close();
    await cloud?.close();
    await local?.close();
    await backend?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('by default a prompt goes to the local model and its answer is shown', async () => {
    const before = local.requests.length;
    const seen = await ask('Hello <b>local</b> model');
    assert.equal(seen.calls.length, 1);
    assert.match(seen.calls[0].args.streamId, /^chat-/);
    // The picker settled on the server's first model, and the send names it.
    assert.deepEqual(seen.calls, [{ cmd: 'pcc_generate', args: { messages: [{ role: 'user', content: 'Hello <b>local</b> model' }],
      useCloud: false, streamId: seen.calls[0].args.streamId, model: 'local-test-model' } }]);
    assert.deepEqual(seen.bubbles.map(({ user, text, error }) => ({ user, text, error })), [
      { user: true, text: 'Hello <b>local</b> model', error: false },
      { user: false, text: 'Local model answer', error: false },
    ]);
    assert.equal(seen.button, 'Send');
    assert.deepEqual(seen.chat.at(-1), { role: 'assistant', content: 'Local model answer' });
    // The helper asked the local model server with the prompt; no other peer heard of it.
    const asked = local.requests.slice(before).filter((r) => r.method === 'POST');
    assert.equal(asked.length, 1);
    assert.match(JSON.stringify(asked[0].body.messages), /Hello <b>local<\/b> model/);
    assert.equal(cloud.requests.length, 0);
    assert.equal(chatRequests().length, 0);
  });

  // The helpers of this build's program that are running now.
  const helpers = () => readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
    try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === join(buildDir, 'quenvik-ai'); } catch { return false; }
  });
  const figuresLine = "return Array.from(document.querySelectorAll('#chat-area .chat-figures')).at(-1)?.textContent";

  test('the picker lists the server\'s models; a local reply streams in word by word and names the chosen one', async () => {
    await app.execute('clearChat()');
    const words = Array.from({ length: 12 }, (_, i) => `word${i} `);
    local.configure({ models: ['local-test-model', 'second-model'], tokens: ['Say', ' "\nRESULT:"', ...words], delayMs: 60 });
    try {
      await clickInView('#local-model-picker button');
      await app.waitFor("document.getElementById('local-model-select').options.length === 2");
      assert.match(await app.execute("return document.getElementById('local-model-status').textContent"),
        new RegExp(`^Local model server at ${local.base.replace(/[.]/g, '\\.')} · 2 models$`));
      await app.execute(`const select = document.getElementById('local-model-select');
        select.value = 'second-model'; select.dispatchEvent(new Event('change'));`);
      assert.equal(await app.execute("return JSON.parse(localStorage.getItem('qv_localModel'))"), 'second-model');
      const before = local.requests.length;
      const seen = await ask('Tell me slowly');
      const whole = ['Say', ' "\nRESULT:"', ...words].join('');
      assert.equal(seen.calls[0].args.model, 'second-model');
      assert.equal(local.requests.slice(before).find((r) => r.method === 'POST').body.model, 'second-model');
      // The reply is drawn as Markdown, where its line break becomes a <br>: the text as
      // laid out keeps it.
      assert.equal(await app.execute("return Array.from(document.querySelectorAll('#chat-area .chat-assistant')).at(-1).innerText.trim()"),
        whole.trim());
      assert.deepEqual(seen.chat.at(-1), { role: 'assistant', content: whole.trim() });
      // The bubble showed the reply growing before the end, not in one late piece.
      assert.ok(seen.lengths.filter((n) => n > 0 && n < whole.trim().length).length >= 3, JSON.stringify(seen.lengths));
      assert.match(await app.execute(figuresLine), /^local · second-model · .* · first token [\d,]+ ms · [\d,]+ tok\/s$/);
    } finally {
      local.configure({ models: ['local-test-model'], tokens: ['Local', ' model', ' answer'], delayMs: 0 });
      await app.execute(`localStorage.removeItem('qv_localModel'); state.localModel = null; loadLocalModels();`);
    }
  });

  test('Escape stops a local reply: the helper is ended and what arrived stays, marked stopped', async () => {
    await app.execute('clearChat()');
    const closedBefore = local.counts.closed;
    local.configure({ tokens: Array.from({ length: 300 }, (_, i) => `slow${i} `), delayMs: 150 });
    try {
      await app.execute(SPY);
      await app.type('#chat-input', 'A long story');
      await app.type('#chat-input', '\uE007');
      await app.waitFor("(document.querySelector('#chat-area .chat-assistant')?.textContent || '').includes('slow1 ')", 20000);
      assert.equal(helpers().length, 1, 'one helper runs the reply');
      await app.type('#chat-input', '\uE00C');
      await app.waitFor('state.isStreaming === false');
      const seen = await app.execute(VIEW);
      const kept = seen.chat.at(-1);
      assert.equal(kept.role, 'assistant');
      assert.match(kept.content, /^slow0 slow1 /);
      assert.equal(await app.execute("return document.querySelector('#chat-area .chat-assistant').classList.contains('chat-stopped')"), true);
      assert.match(await app.execute(figuresLine), /^Stopped · local/);
      const streamId = seen.calls.find((c) => c.cmd === 'pcc_generate').args.streamId;
      assert.deepEqual(seen.calls.find((c) => c.cmd === 'pcc_cancel').args, { streamId });
      // The helper is gone, and the server saw its request dropped.
      for (let i = 0; i < 100 && (helpers().length > 0 || local.counts.closed === closedBefore); i++) {
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(helpers(), []);
      assert.equal(local.counts.closed, closedBefore + 1);
    } finally {
      local.configure({ tokens: ['Local', ' model', ' answer'], delayMs: 0 });
    }
  });

  test('Up in the empty input brings back the last message, and sending it makes a new turn', async () => {
    await app.execute('clearChat()');
    await ask('Same question');
    await app.type('#chat-input', '\uE013');
    assert.equal(await app.execute("return document.getElementById('chat-input').value"), 'Same question');
    await app.execute(SPY);
    await app.type('#chat-input', '\uE007');
    await app.waitFor(`state.isStreaming === false && !document.querySelector('#chat-area .chat-cursor')`, 30000);
    const seen = await app.execute(VIEW);
    assert.deepEqual(seen.chat.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
    assert.equal(seen.calls[0].args.messages.length, 3);
  });

  test('with no local model server the picker says so and how to start one', async () => {
    const port = local.port;
    await local.close();
    try {
      await clickInView('#local-model-picker button');
      await app.waitFor("/^No local model server answers/.test(document.getElementById('local-model-status').textContent)", 15000);
      const status = await app.execute("return document.getElementById('local-model-status').textContent");
      assert.equal(status, `No local model server answers at ${local.base}. Start a local model server on this computer that ` +
        'speaks the OpenAI-compatible API, for example Ollama (ollama serve, then ollama pull llama3.2) or llama.cpp ' +
        '(llama-server -m model.gguf --port 8080), then press ↻.');
      assert.equal(await app.execute("return document.getElementById('local-model-select').disabled"), true);
    } finally {
      local = await startLocalModel({ tokens: ['Local', ' model', ' answer'], port });
      await app.execute('loadLocalModels()');
    }
  });

  test('with on-device off and a saved key the reply streams natively from the cloud', async () => {
    await app.execute("clearChat()");
    await clickInView('#ondevice-toggle');
    await app.waitFor("state.onDeviceOnly === false && localStorage.getItem('qv_onDeviceOnly') === 'false'");
    await saveKeyInField(GOOD_KEY);

    const tokens = Array.from({ length: 60 }, (_, i) => `wörd${i}😀 `);
    cloud.scenario = { tokens, pieceBytes: 29, intervalMs: 2 };
    const seen = await ask('Stream to me');
    assert.deepEqual(seen.calls.map((c) => c.cmd), ['cerebras_stream']);
    assert.deepEqual(seen.calls[0].args.messages, [{ role: 'user', content: 'Stream to me' }]);
    const answer = seen.bubbles.at(-1);
    assert.equal(answer.text, tokens.join(''));
    assert.equal(answer.error, false);
    // The bubble grew piece by piece while the reply streamed.
    assert.ok(seen.lengths.filter((n) => n > 0 && n < answer.text.length).length >= 5, JSON.stringify(seen.lengths));
    assert.deepEqual(seen.chat.at(-1), { role: 'assistant', content: tokens.join('') });

    const posts = cloudPosts();
    assert.equal(posts.length, 1);
    assert.equal(posts[0].headers.authorization, `Bearer ${GOOD_KEY}`);
    assert.equal(posts[0].headers.origin, undefined, 'the native stream, not the page, called the service');
    assert.deepEqual(posts[0].body.messages, [{ role: 'user', content: 'Stream to me' }]);
    assert.equal(chatRequests().length, 0);
  });

  test('the saved key is in the keyring, and the field shows only the mask', async () => {
    assert.equal(await keyringLookup('cerebras-api-key'), GOOD_KEY);
    assert.equal((await app.run("return await keychainGet('cerebras-api-key');")).value, GOOD_KEY);
    const shown = await app.execute(`return { field: document.getElementById('cerebras-key-input').value,
      status: document.getElementById('cerebras-key-status').textContent,
      chip: document.getElementById('cerebras-status-chip-label').textContent }`);
    assert.deepEqual(shown, { field: '••••••••', status: 'Company / device key saved on this computer. Restart is not required.',
      chip: 'Your key · Connected' });
    // The mask makes way while the field is being edited and comes back when it is left empty.
    await clickInView('#cerebras-key-input');
    assert.equal(await app.execute("return document.getElementById('cerebras-key-input').value"), '');
    await clickInView('#chat-input');
    assert.equal(await app.execute("return document.getElementById('cerebras-key-input').value"), '••••••••');
  });

  test('a stream that breaks after text is not sent again: it shows as interrupted, and Retry asks once more', async () => {
    await app.execute("clearChat()");
    const tokens = Array.from({ length: 40 }, (_, i) => `part${i} `);
    const body = streamBody(tokens);
    // The connection drops after about half the answer.
    cloud.scenario = { tokens, closeAfter: Math.floor(Buffer.byteLength(body) / 2), pieceBytes: 200, intervalMs: 2 };
    const posted = cloudPosts().length;
    const seen = await ask('Tell me in parts');
    // The retry below is the sentinel: a resend of this turn would reach the service before
    // it, and there would be three requests.
    assert.equal(cloudPosts().length - posted, 1, 'the service heard the prompt once');
    assert.deepEqual(seen.fetched, [], 'the page sent nothing itself');
    const answer = seen.bubbles.at(-1);
    assert.equal(answer.interrupted, true);
    assert.equal(answer.error, false);
    assert.ok(answer.text.length > 0 && tokens.join('').startsWith(answer.text), answer.text);
    assert.deepEqual(seen.interrupted, [{
      text: 'Interrupted: Cerebras stream broke off: transfer closed with outstanding read data remaining', retry: 'Retry' }]);
    assert.deepEqual(seen.chat, [{ role: 'user', content: 'Tell me in parts' }], 'the partial reply is not a finished turn');
    assert.equal(seen.button, 'Send');

    cloud.scenario = { tokens };
    await app.execute(SPY);
    await clickInView('.chat-retry-btn');
    await app.waitFor(`state.isStreaming === false && state.chat.length === 2`, 30000);
    const again = await app.execute(VIEW);
    const posts = cloudPosts().slice(posted);
    assert.equal(posts.length, 2);
    assert.deepEqual(posts[1].body.messages, [{ role: 'user', content: 'Tell me in parts' }]);
    assert.deepEqual(again.bubbles.map(({ user, text, interrupted }) => ({ user, text, interrupted })), [
      { user: true, text: 'Tell me in parts', interrupted: false },
      { user: false, text: tokens.join(''), interrupted: false },
    ]);
    assert.deepEqual(again.interrupted, []);
    assert.deepEqual(again.chat.at(-1), { role: 'assistant', content: tokens.join('') });
  });

  test('an error the service reports inside the stream ends the reply with its message', async () => {
    await app.execute("clearChat()");
    cloud.scenario = { tokens: ['Half', ' an', ' answer'], streamError: { after: 2, message: 'Model overloaded, try again later' } };
    const posted = cloudPosts().length;
    const seen = await ask('Overload me');
    assert.equal(cloudPosts().length - posted, 1);
    assert.equal(seen.bubbles.at(-1).text, 'Half an');
    assert.deepEqual(seen.interrupted, [{ text: 'Interrupted: Cerebras stream error: Model overloaded, try again later', retry: 'Retry' }]);
    assert.deepEqual(seen.chat, [{ role: 'user', content: 'Overload me' }]);
  });

  test('a request that cannot reach the service is sent over HTTP instead', async () => {
    await app.execute("clearChat()");
    const reserved = await reservedClosedPort();
    const closed = `http://127.0.0.1:${reserved.port}/v1`;
    await app.execute(`localStorage.setItem('qv_cerebrasEndpoint', JSON.stringify(arguments[0]))`, [closed]);
    try {
      const posted = cloudPosts().length;
      const seen = await ask('Anyone there?');
      assert.deepEqual(seen.calls.map((c) => c.cmd), ['cerebras_stream']);
      assert.deepEqual(seen.fetched, [`${closed}/chat/completions`], 'the page tried its own route');
      assert.equal(cloudPosts().length, posted);
      // Nobody answers there either: an error, not an interrupted reply.
      assert.equal(seen.bubbles.at(-1).error, true);
      assert.deepEqual(seen.interrupted, []);
    } finally {
      reserved.release();
      await app.execute(`localStorage.setItem('qv_cerebrasEndpoint', JSON.stringify(arguments[0]))`, [cloud.base]);
    }
  });

  test('a wrong key is refused by the service once, and its message is shown', async () => {
    await app.execute("clearChat()");
    await saveKeyInField(WRONG_KEY);
    assert.equal(await keyringLookup('cerebras-api-key'), WRONG_KEY);
    cloud.scenario = {};
    const posted = cloudPosts().length;
    const seen = await ask('Try my key');
    // Nothing else may follow: the refusal is not sent again over another route. The next
    // prompt is the sentinel: the page sends one turn at a time, so a resend of the first
    // would reach the service before it.
    await ask('And now?');
    const posts = cloudPosts().slice(posted);
    assert.deepEqual(posts.map((p) => p.body.messages.at(-1).content), ['Try my key', 'And now?'], JSON.stringify(posts.map((p) => p.headers)));
    assert.equal(posts[0].headers.origin, undefined);
    assert.equal(posts[0].headers.authorization, `Bearer ${WRONG_KEY}`);
    assert.deepEqual(seen.fetched, []);
    assert.deepEqual(seen.calls.map((c) => c.cmd), ['cerebras_stream']);
    assert.equal(chatRequests().length, 0);

    const answer = seen.bubbles.at(-1);
    assert.equal(answer.text, 'Error: Wrong API Key');
    assert.equal(answer.error, true);
    assert.deepEqual(seen.chat, [{ role: 'user', content: 'Try my key' }]);
    assert.equal(seen.streaming, false);
    assert.equal(seen.button, 'Send');
  });

  test('without a key the reply streams from the backend, whole across split blocks', async () => {
    await app.execute("clearChat()");
    await app.run("await keychainDelete('cerebras-api-key'); await restoreCerebrasKey();");
    assert.equal(await keyringLookup('cerebras-api-key'), null);
    const reply = 'Splits fall inside lines, inside “quotes” and inside 😀 characters alike.';
    await fetch(`${backendBase}/__control`, { method: 'POST', body: JSON.stringify({ chat: { reply, splitAt: 7, delayMs: 1 } }) });
    const posted = cloudPosts().length;
    const seen = await ask('Keyless please');
    // The page looks for a saved key once, finds none and asks nobody but the backend.
    assert.deepEqual(seen.calls.map((c) => c.cmd), ['keychain_get']);
    assert.equal(cloudPosts().length, posted);
    assert.equal(seen.bubbles.at(-1).text, reply);
    const sent = chatRequests();
    assert.equal(sent.length, 1);
    const npub = await app.execute('return state.identity.npub');
    assert.deepEqual(JSON.parse(sent[0].body), {
      messages: [{ role: 'user', content: 'Keyless please' }], model: 'gpt-oss-120b', usePool: false, npub,
    });
  });

  test('the chats are exported where the save dialog says, whole, and a cancelled dialog writes nothing', async () => {
    const toastSeen = (title) => app.waitFor(`[...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.includes(${JSON.stringify(title)}))`);
    const folder = join(scratch, 'chosen');
    mkdirSync(folder);
    writeFileSync(join(scratch, 'save-choice.txt'), '');
    await app.execute('exportChats()');
    await toastSeen('Export cancelled');
    assert.deepEqual(readdirSync(folder), []);
    writeFileSync(join(scratch, 'save-choice.txt'), join(folder, 'my-chats.json'));
    await app.execute('exportChats()');
    await toastSeen('Chats exported');
    const saved = JSON.parse(readFileSync(join(folder, 'my-chats.json'), 'utf8'));
    const stored = await app.execute("return (store.get('chatSessions') || []).map((s) => s.id)");
    assert.ok(stored.length > 0, 'the tests before made chats');
    assert.deepEqual(saved.sessions.map((s) => s.id), stored);
    assert.deepEqual(readdirSync(folder), ['my-chats.json'], 'no temporary file is left');
  });

  test('no key that was entered is in any page storage', async () => {
    const found = (await app.run(SCAN, [GOOD_KEY, WRONG_KEY])).value;
    assert.ok(found.read.localStorage > 0, 'the scan read the stored settings');
    assert.deepEqual(found.hits, []);
  });
});
