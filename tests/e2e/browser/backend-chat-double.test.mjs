// The backend double's chat routes answer the way the page's tests rely on: scripted
// per-model OpenRouter answers and a chat stream cut at any byte.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createBackend } from '../../doubles/backend/server.mjs';

let backend;
let base;
before(async () => {
  backend = createBackend();
  base = `http://127.0.0.1:${await backend.listen(0)}`;
});
after(() => backend.close());

const control = (body) => fetch(`${base}/__control`, { method: 'POST', body: JSON.stringify(body) });
const post = (path, body) => fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const messages = [{ role: 'user', content: 'hi' }];

test('OpenRouter answers per model: a 502, an answer without choices, a delayed answer', async () => {
  await control({ reset: true, openrouter: { 'or-gpt': { status: 502 }, 'or-claude': { empty: true }, 'or-gemini': { delayMs: 150, content: 'late' } } });
  const started = Date.now();
  const [gpt, claude, gemini] = await Promise.all(['or-gpt', 'or-claude', 'or-gemini'].map((model) => post('/api/openrouter/chat', { model, messages })));
  assert.equal(gpt.status, 502);
  assert.match((await gpt.json()).error, /502/);
  const empty = await claude.json();
  assert.equal(claude.status, 200);
  assert.equal('choices' in empty || 'content' in empty, false);
  assert.equal((await gemini.json()).choices[0].message.content, 'late');
  assert.ok(Date.now() - started >= 150);
});

test('the chat stream cut every 5 bytes still carries the whole reply; a scripted failure has the error shape', async () => {
  const reply = 'Grüße 日本 ✓';
  await control({ reset: true, chat: { reply, splitAt: 5, delayMs: 0 } });
  const res = await post('/api/cerebras/chat', { model: 'gpt-oss-120b', messages, usePool: true, npub: null });
  const text = await res.text();
  const got = text.split('\n').filter((l) => l.startsWith('data: {')).map((l) => JSON.parse(l.slice(6)).choices[0].delta.content).join('');
  assert.equal(got, reply);
  assert.match(text, /data: \[DONE\]/);

  await control({ chat: { failStatus: 429, error: { message: 'Rate limited' } } });
  const failed = await post('/api/cerebras/chat', { model: 'gpt-oss-120b', messages });
  assert.equal(failed.status, 429);
  assert.deepEqual(await failed.json(), { error: { message: 'Rate limited' } });
});

test('only the pages the backend serves, the program\'s page and the development server may read its answers', async () => {
  const { createServer } = await import('node:http');
  const { launchChromium } = await import('./lib/harness.mjs');
  // A page of some other site on this computer.
  const foreign = createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<!doctype html><title>elsewhere</title>'); });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const browser = await launchChromium();
  try {
    await control({ reset: true });
    const page = await browser.newPage();
    const tryBackend = (url) => page.evaluate(async (target) => {
      const outcomes = [];
      for (const init of [{}, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }]) {
        try { outcomes.push((await fetch(target, init)).status); } catch (e) { outcomes.push(e.name); }
      }
      return outcomes;
    }, url);
    await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
    assert.deepEqual(await tryBackend(`${base}/api/config`), ['TypeError', 'TypeError'], 'a foreign page reads nothing');
    await page.goto(`${base}/app/`, { waitUntil: 'commit' });
    const own = await tryBackend(`${base}/api/config`);
    assert.equal(own[0], 200, 'the backend\'s own page reads its answers');

    for (const [origin, allowed] of [['quenvik://app', true], ['http://localhost:4000', true], ['http://localhost:4001', false], ['null', false]]) {
      const preflight = await fetch(`${base}/api/config`, { method: 'OPTIONS', headers: { Origin: origin, 'Access-Control-Request-Method': 'POST' } });
      assert.equal(preflight.status, allowed ? 204 : 400, origin);
      assert.equal(preflight.headers.get('access-control-allow-origin'), allowed ? origin : null, origin);
    }
  } finally {
    await browser.close();
    foreign.close();
  }
});
