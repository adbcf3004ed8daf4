// The AI commands in the real program, called from its page through WebDriver, against the
// doubles of the cloud chat service and of a local model server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/driver.mjs';
import { requireTestBuild } from './lib/test-build.mjs';
import { RATE_LIMITED, startCloudChat, streamBody, unknownModel, WRONG_KEY } from '../../doubles/cloud-chat/server.mjs';
import { startLocalModel } from '../../doubles/local-model/server.mjs';

// A test build lets the environment shorten the limits and move the default base; the
// suite needs one.
requireTestBuild();
const IDLE_MS = 1500;

// Page code: resolves once an event the program emits now has arrived. The program delivers
// its events in order, so every event it sent before has arrived by then.
const AFTER_EVENTS_SO_FAR = `
  const afterEventsSoFar = async () => {
    let arrived;
    const got = new Promise((resolve) => { arrived = resolve; });
    const stop = await window.qvHost.listen('test-sentinel', () => arrived());
    await nativeInvoke('automation_emit', { event: 'test-sentinel', count: 1 });
    await got;
    stop();
  };`;

// Runs one cerebras_stream call in the page and answers what the page saw, including
// whether every event arrived before the call settled.
const STREAM = AFTER_EVENTS_SO_FAR + `
  const [args] = arguments;
  const seen = [];
  let settled = false, late = false;
  const stops = await Promise.all(['cerebras-chunk', 'cerebras-done'].map((name) =>
    window.qvHost.listen(name, (e) => { if (settled) late = true; seen.push([name, e.payload]); })));
  let value = null, rejected = null;
  try { value = await nativeInvoke('cerebras_stream', args); } catch (e) { rejected = e; }
  settled = true;
  await afterEventsSoFar();
  stops.forEach((stop) => stop());
  return { value, rejected, seen, late };`;

let cloudBase = null;
const args = (extra = {}) => ({
  messages: [{ role: 'user', content: 'Hi', id: 'm1' }],
  model: 'llama3.1-8b',
  apiKey: 'test-key',
  endpoint: cloudBase,
  ...extra,
});

// The data items of the "cerebras-chunk" events in order; each event names its stream.
function items(seen, streamId = null) {
  return seen.filter(([n]) => n === 'cerebras-chunk').flatMap(([, p]) => {
    const event = JSON.parse(p);
    assert.deepEqual(Object.keys(event), ['streamId', 'data']);
    assert.equal(event.streamId, streamId);
    assert.ok(event.data.length > 0, 'no event without items');
    return event.data;
  });
}

function text(seen, streamId = null) {
  return items(seen, streamId).map((item) => JSON.parse(item).choices[0].delta.content ?? '').join('');
}

describe('cloud chat streaming and on-device generation', () => {
  let app, cloud, local;
  before(async () => {
    cloud = await startCloudChat({ apiKey: 'test-key' });
    cloudBase = cloud.base;
    local = await startLocalModel({ tokens: ['Local', ' answer'] });
    app = await launch({
      env: {
        QUENVIK_CEREBRAS_BASE_URL: cloud.base,
        QUENVIK_STREAM_HEAD_MS: '3000',
        QUENVIK_STREAM_IDLE_MS: String(IDLE_MS),
        QUENVIK_LOCAL_MODEL_URL: local.base,
      },
    });
    await app.navigate();
    await app.waitFor("typeof nativeInvoke === 'function' && !!window.qvHost");
  });
  after(async () => {
    await app?.close();
    await cloud?.close();
    await local?.close();
  });

  test('chunks arrive whole and in order for every split position, all before the call answers', async () => {
    const body = 'data: {"choices":[{"delta":{"content":"Hé"}}]}\r\n\r\n: keep-alive\n'
      + 'data: {"choices":[{"delta":{"content":"😀!"}}]}\n\ndata: [DONE]\n\n';
    const size = Buffer.byteLength(body);
    for (let cut = 0; cut <= size; cut++) {
      cloud.scenario = { body, cuts: [cut] };
      const out = (await app.run(STREAM, args())).value;
      assert.equal(out.rejected, null, `cut ${cut}: ${out.rejected}`);
      assert.equal(out.value, null);
      assert.equal(out.late, false);
      assert.equal(items(out.seen).length, 2, `cut ${cut}`);
      assert.equal(text(out.seen), 'Hé😀!', `cut ${cut}`);
      assert.deepEqual(out.seen.at(-1), ['cerebras-done', ''], `cut ${cut}`);
      assert.equal(out.seen.filter(([n]) => n === 'cerebras-done').length, 1);
    }
    // The body had the four members only.
    const sent = cloud.requests.at(-1);
    assert.equal(sent.url, '/v1/chat/completions');
    assert.deepEqual(sent.body, {
      model: 'llama3.1-8b', messages: [{ role: 'user', content: 'Hi' }], stream: true, max_tokens: 2048,
    });
  });

  test('a null endpoint goes to the default base', async () => {
    cloud.scenario = {};
    const before = cloud.requests.length;
    const out = (await app.run(STREAM, args({ endpoint: null }))).value;
    assert.equal(out.rejected, null);
    assert.equal(cloud.requests.length, before + 1);
    assert.equal(cloud.requests.at(-1).url, '/v1/chat/completions');
  });

  test('a realistic answer cut into small pieces reassembles exactly', async () => {
    const tokens = Array.from({ length: 300 }, (_, i) => `w${i}é `);
    cloud.scenario = { tokens, pieceBytes: 37, done: false };
    const out = (await app.run(STREAM, args())).value;
    assert.equal(out.rejected, null);
    assert.equal(text(out.seen), tokens.join(''));
    assert.equal(out.seen.at(-1)[0], 'cerebras-done');
  });

  test('pieces a millisecond apart reach the page batched, in order, under the stream\'s id', async () => {
    const tokens = Array.from({ length: 400 }, (_, i) => `p${i} `);
    const bytes = Buffer.byteLength(streamBody(tokens));
    const cuts = Array.from({ length: 400 }, (_, i) => Math.floor((bytes * (i + 1)) / 401));
    cloud.scenario = { tokens, cuts, intervalMs: 1 };
    const out = (await app.run(STREAM, args({ streamId: 'chat-batch' }))).value;
    assert.equal(out.rejected, null, out.rejected);
    assert.equal(out.late, false);
    assert.equal(text(out.seen, 'chat-batch'), tokens.join(''));
    const events = out.seen.filter(([n]) => n === 'cerebras-chunk').length;
    // The role chunk, 400 tokens and the final chunk: 402 items in far fewer page messages.
    assert.equal(items(out.seen, 'chat-batch').length, 402);
    assert.ok(events < 402 / 3, `${events} events`);
  });

  test('status errors reject with the service text and emit nothing', async () => {
    cloud.scenario = {};
    const wrong = (await app.run(STREAM, args({ apiKey: 'nope' }))).value;
    assert.equal(wrong.rejected, `Cerebras 401: ${JSON.stringify(WRONG_KEY)}`);
    assert.deepEqual(wrong.seen, []);
    // A trailing slash is kept, so the doubled slash reaches the service, which has no such path.
    const slash = (await app.run(STREAM, args({ endpoint: `${cloud.base}/` }))).value;
    assert.match(slash.rejected, /^Cerebras 404: \{"message":"Not Found"/);
    assert.equal(cloud.requests.at(-1).url, '/v1//chat/completions');
    cloud.scenario = { status: 429 };
    const limited = (await app.run(STREAM, args())).value;
    assert.equal(limited.rejected, `Cerebras 429: ${JSON.stringify(RATE_LIMITED)}`);
    assert.deepEqual(limited.seen, []);
    cloud.scenario = {};
    const unknown = (await app.run(STREAM, args({ model: 'no-such-model' }))).value;
    assert.equal(unknown.rejected, `Cerebras 404: ${JSON.stringify(unknownModel('no-such-model'))}`);
    assert.deepEqual(unknown.seen, []);
  });

  test('a stall fails after the idle limit and keeps the chunks so far', { timeout: 120000 }, async () => {
    const first = streamBody(['one']).split('\n\n')[0];
    cloud.scenario = { tokens: ['one', 'two'], stallAfter: Buffer.byteLength(first) + 2 };
    const out = (await app.run(STREAM, args())).value;
    assert.equal(out.rejected, `Cerebras stream broke off: Timeout was reached: no data received for ${IDLE_MS} ms`);
    assert.deepEqual(out.seen.map(([n]) => n), ['cerebras-chunk']);

    // An error the service reports inside the stream ends it with its message, after what came before.
    cloud.scenario = { tokens: ['one', 'two', 'three'], streamError: { after: 2, message: 'Model overloaded' } };
    const failed = (await app.run(STREAM, args())).value;
    assert.equal(failed.rejected, 'Cerebras stream error: Model overloaded');
    assert.equal(text(failed.seen), 'onetwo');
    assert.equal(failed.seen.some(([n]) => n === 'cerebras-done'), false);
  });

  test('a cancel stops the named stream; the chunks so far stand and no done follows', async () => {
    const first = streamBody(['one']).split('\n\n')[0];
    // Without the cancel this would end with the idle time-out text instead.
    cloud.scenario = { tokens: ['one', 'two'], stallAfter: Buffer.byteLength(first) + 2 };
    const out = (await app.run(AFTER_EVENTS_SO_FAR + `
      const seen = [];
      const stops = await Promise.all(['cerebras-chunk', 'cerebras-done'].map((name) =>
        window.qvHost.listen(name, (e) => seen.push(name))));
      const call = nativeInvoke('cerebras_stream', arguments[0]).then((v) => ({ v }), (e) => ({ e }));
      while (seen.length === 0) await new Promise((r) => setTimeout(r, 5));
      const unknown = await nativeInvoke('cerebras_cancel', { streamId: 'no-such-stream' });
      await nativeInvoke('cerebras_cancel', { streamId: 'chat-7' });
      const result = await call;
      await afterEventsSoFar();
      stops.forEach((stop) => stop());
      return { unknown, result, seen };`, args({ streamId: 'chat-7' }))).value;
    assert.equal(out.unknown, null);
    assert.deepEqual(out.result, { e: 'Cancelled' });
    assert.deepEqual(out.seen, ['cerebras-chunk']);
  });

  test('a slow stream of 40 s completes', { timeout: 120000 }, async () => {
    // One piece a second: far past the idle and head limits, but never silent for long.
    const tokens = Array.from({ length: 40 }, (_, i) => `t${i} `);
    const bytes = Buffer.byteLength(streamBody(tokens));
    const cuts = Array.from({ length: 40 }, (_, i) => Math.floor((bytes * (i + 1)) / 41));
    cloud.scenario = { tokens, cuts, intervalMs: 1000 };
    const started = Date.now();
    const out = (await app.run(STREAM, args())).value;
    assert.ok(Date.now() - started >= 39000);
    assert.equal(out.rejected, null, out.rejected);
    assert.equal(text(out.seen), tokens.join(''));
    assert.equal(out.seen.at(-1)[0], 'cerebras-done');
  });

  test('pcc_generate answers through the helper, and fails with its error text', async () => {
    const call = (messages) => app.run(
      "return await nativeInvoke('pcc_generate', { messages: arguments[0], useCloud: false });", messages);
    const ok = await call([{ role: 'user', content: 'Hi' }]);
    assert.deepEqual(ok, { value: 'Local answer' });
    const empty = await call([]);
    assert.equal(empty.rejected, 'PCC error: Error: --prompt required\n');
    local.configure({ error: { status: 500, message: 'model crashed' } });
    try {
      const failed = await call([{ role: 'user', content: 'Hi' }]);
      assert.equal(failed.rejected, 'PCC error: Error: local model server answered 500: model crashed\n');
      assert.equal(failed.isString, true);
    } finally {
      local.configure({ error: null });
    }
  });

  test('a streamed pcc_generate sends its pieces as pcc-chunk events before it answers, text kept exact', async () => {
    const tokens = ['Use', ' "\nRESULT:"', ' and', ' "CHUNK:"', ' as', ' markers', ' — déjà', ' 😀'];
    local.configure({ tokens, delayMs: 40 });
    try {
      const out = (await app.run(AFTER_EVENTS_SO_FAR + `
        const seen = [];
        let settled = false, late = false;
        const stop = await window.qvHost.listen('pcc-chunk', (e) => { if (settled) late = true; seen.push(e.payload); });
        let value = null, rejected = null;
        try {
          value = await nativeInvoke('pcc_generate', { messages: [{ role: 'user', content: 'Hi' }], useCloud: false,
            streamId: 'ai-test-1' });
        } catch (e) { rejected = e; }
        settled = true;
        await afterEventsSoFar();
        stop();
        return { value, rejected, seen, late };`)).value;
      assert.equal(out.rejected, null, out.rejected);
      assert.equal(out.value, tokens.join(''));
      assert.equal(out.late, false, 'every event came before the answer');
      assert.ok(out.seen.length >= 3, `${out.seen.length} events`);
      const events = out.seen.map((p) => JSON.parse(p));
      assert.deepEqual(Object.keys(events[0]), ['streamId', 'text']);
      assert.ok(events.every((e) => e.streamId === 'ai-test-1'));
      assert.equal(events.map((e) => e.text).join(''), tokens.join(''));
    } finally {
      local.configure({ tokens: ['Local', ' answer'], delayMs: 0 });
    }
  });

  test('local_models lists the server\'s models; an unknown model is refused by name', async () => {
    local.configure({ models: ['local-test-model', 'other'] });
    try {
      const listed = await app.run("return await nativeInvoke('local_models', {});");
      assert.deepEqual(listed.value, { base: local.base, models: ['local-test-model', 'other'] });
      const gone = await app.run(`return await nativeInvoke('pcc_generate', { messages: [{ role: 'user', content: 'Hi' }],
        useCloud: false, streamId: 'ai-test-2', model: 'removed' });`);
      assert.equal(gone.rejected, `PCC error: Error: the local model server at ${local.base} does not offer the model removed ` +
        '(it offers: local-test-model, other)\n');
    } finally {
      local.configure({ models: ['local-test-model'] });
    }
  });

  test('check_pcc_availability with and without a local model server', async () => {
    // The key order is read in the page: WebDriver's own serialisation sorts keys.
    const check = async () => (await app.run(`
      const report = await nativeInvoke('check_pcc_availability', {});
      return { ...report, keys: Object.keys(report) };`)).value;
    const up = await check();
    assert.deepEqual(up.keys, ['available', 'version', 'reason']);
    assert.equal(up.available, true);
    assert.match(up.version, /^\d+\.\d+\.\d+$/);
    assert.equal(up.reason, null);
    await local.close();
    const down = await check();
    assert.equal(down.available, false);
    assert.equal(down.reason, `No local model server answers at ${local.base}`);
    local = null;
  });
});
