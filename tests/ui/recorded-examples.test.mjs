// Answers written from the outside services' documentation, replayed through the doubles
// that stand in for those services and through the page code that reads them: a double
// that drifts from the documented shape, or a reader that stops understanding it, fails
// here.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { request as httpRequest } from 'node:http';
import { createBackend } from '../doubles/backend/server.mjs';
import { startCloudChat } from '../doubles/cloud-chat/server.mjs';
import { startArkDouble } from '../doubles/ark/launch.mjs';
import { CHAT_SCRIPTS, fakeResponse, leavePage, loadPage, SHELL_SCRIPTS } from './lib/page.mjs';

const DOUBLES = fileURLToPath(new URL('../doubles/', import.meta.url));
const examples = (peer) => readdirSync(join(DOUBLES, peer, 'examples')).filter((f) => f.endsWith('.json')).sort()
  .map((f) => ({ name: f, ...JSON.parse(readFileSync(join(DOUBLES, peer, 'examples', f), 'utf8')) }));

// Requests to the doubles go through node:http, whose timers are its own: the fake pages
// below replace the global ones.
function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers: { ...headers, Connection: 'close' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, text: async () => text, json: async () => JSON.parse(text) });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

// Where `actual` lacks a member the example has, or holds it as another JSON type.
export function shapeDifferences(example, actual, path = '') {
  if (kind(example) !== kind(actual)) return [`${path || '(top)'}: ${kind(actual)} where the example has ${kind(example)}`];
  if (kind(example) === 'array') return example.length && actual.length ? shapeDifferences(example[0], actual[0], `${path}[0]`) : [];
  if (kind(example) !== 'object') return [];
  return Object.keys(example).flatMap((key) => (key in actual
    ? shapeDifferences(example[key], actual[key], `${path}.${key}`) : [`${path}.${key}: missing`]));
}

test('the shape comparison finds missing members and changed types, nested and in lists', () => {
  assert.deepEqual(shapeDifferences({ a: 1, b: { c: 'x' }, d: [{ e: true }] }, { a: 2, b: { c: 'y' }, d: [{ e: false }], extra: 1 }), []);
  assert.deepEqual(shapeDifferences({ a: 1, b: { c: 'x' }, d: [{ e: true }] }, { a: '1', b: {}, d: [{ e: null }] }),
    ['.a: string where the example has number', '.b.c: missing', '.d[0].e: null where the example has boolean']);
});

describe('backend', () => {
  let backend, base;
  before(async () => { backend = createBackend(); base = `http://127.0.0.1:${await backend.listen(0)}`; });
  after(() => backend.close());
  const send = (r) => request(base + r.path, { method: r.method, headers: { 'Content-Type': 'application/json' }, body: r.body && JSON.stringify(r.body) });

  for (const example of examples('backend')) {
    test(`${example.name}: the double answers in the documented shape, and the page reads it`, async () => {
      await request(`${base}/__control`, { method: 'POST', body: JSON.stringify({ reset: true, ...(example.control || {}) }) });
      for (const step of example.before || []) await send(step);
      const res = await send(example.request);
      assert.equal(res.status, example.response.status);
      assert.deepEqual(shapeDifferences(example.response.body, await res.json()), []);

      const page = await loadPage({ fetch: async () => fakeResponse(example.response.status, JSON.stringify(example.response.body)) });
      try {
        const read = page.ctx[example.page.call](example.page.path, { method: example.request.method });
        if (example.page.error) await assert.rejects(read, (e) => e.message === example.page.error);
        else assert.deepEqual(JSON.parse(JSON.stringify(await read)), example.response.body);
      } finally {
        leavePage();
      }
    });
  }
});

describe('cloud chat service', () => {
  const KEY = 'csk-recorded-example';
  let cloud;
  before(async () => { cloud = await startCloudChat({ apiKey: KEY }); });
  after(() => cloud.close());
  const events = (text) => text.split('\n\n').filter((b) => b.startsWith('data: ') && b !== 'data: [DONE]').map((b) => JSON.parse(b.slice(6)));
  const sseOf = (list) => list.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n';
  const byteStream = (text) => new ReadableStream({ start(c) { c.enqueue(new TextEncoder().encode(text)); c.close(); } });

  for (const example of examples('cloud-chat')) {
    test(`${example.name}: the double answers in the documented shape, and the page reads it`, async () => {
      cloud.scenario = example.events ? { tokens: example.events.filter((e) => e.choices[0].delta.content).map((e) => e.choices[0].delta.content) } : {};
      const res = await request(cloud.base.replace(/\/v1$/, '') + example.request.path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${example.request.key || KEY}` },
        body: JSON.stringify(example.request.body),
      });
      const answer = example.events ? await res.text() : await res.json();
      const page = await loadPage({ scripts: [...SHELL_SCRIPTS, 'js/chat/chat-stream.js', 'js/chat/markdown.js', ...CHAT_SCRIPTS] });
      try {
      if (example.events) {
        assert.equal(res.status, 200);
        const text = answer;
        assert.ok(text.endsWith('data: [DONE]\n\n'));
        const got = events(text);
        // The first, a middle and the last event each have every member of the documented ones.
        for (const [mine, theirs] of [[example.events[0], got[0]], [example.events[1], got[1]], [example.events.at(-1), got.at(-1)]]) {
          assert.deepEqual(shapeDifferences(mine, theirs), [], JSON.stringify(theirs));
        }
        assert.equal(await page.ctx.readChatStream(byteStream(sseOf(example.events)), () => {}), example.text);
      } else {
        assert.equal(res.status, example.response.status);
        assert.deepEqual(shapeDifferences(example.response.body, answer), []);
        assert.equal(page.ctx.replyErrorText(example.response.body, example.response.status), example.text);
      }
      } finally {
        leavePage();
      }
    });
  }
});

// The Ark engine itself reads the double's answers in the browser tests (the real adapter
// against the double); here the double is held to the documented shape.
describe('Ark server', () => {
  let ark;
  before(async () => { ark = await startArkDouble(); });
  after(() => ark.stop());

  for (const example of examples('ark')) {
    test(`${example.name}: the double answers in the documented shape`, async () => {
      const res = await request(ark.base + example.request.path, { method: example.request.method });
      assert.equal(res.status, example.response.status);
      assert.deepEqual(shapeDifferences(example.response.body, await res.json()), []);
    });
  }
});
