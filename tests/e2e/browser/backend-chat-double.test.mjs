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
