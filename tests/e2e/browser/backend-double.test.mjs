// The backend double answers as the backend does where the page's tests rely on it: scripted
// per-model OpenRouter answers, a chat stream cut at any byte, the browsers it lets read its
// answers, and the ramp's refusals to execute.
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

test('the ramp executes a quote only for a verified customer and only while the quote holds', async () => {
  await control({ reset: true });
  const refusal = async (res) => ({ status: res.status, message: (await res.json()).detail?.message });
  const quoteFrom = async (accountId) => (await (await post('/api/quotes', {
    source: { sourceType: 'ACCOUNT', accountId },
    destination: { destinationType: 'UMA_ADDRESS', umaAddress: '$bob@uma.example', currency: 'USD' },
    lockedCurrencyAmount: 1000000, lockedCurrencySide: 'SENDING',
  })).json()).id;

  // A customer who asked for the code but never typed it back.
  const { id } = await (await post('/api/customers', { email: 'new@example.com', type: 'INDIVIDUAL' })).json();
  const state = await (await fetch(`${base}/__state`)).json();
  const account = state.grid.customers.find((c) => c.id === id).accounts[0].id;
  const early = await quoteFrom(account);
  assert.deepEqual(await refusal(await post('/api/execute', { quoteId: early })), { status: 403, message: 'Customer has not completed verification' });
  // Once verified, the same quote gets as far as the customer's (empty) balance.
  const { credentials: [method] } = await (await fetch(`${base}/api/credentials?accountId=${encodeURIComponent(id)}`)).json();
  await post('/api/challenge', { authMethodId: method.id });
  assert.equal((await post('/api/verify', { authMethodId: method.id, otp: '123456', clientPublicKey: '' })).status, 200);
  assert.deepEqual(await refusal(await post('/api/execute', { quoteId: early })), { status: 400, message: 'Insufficient balance' });

  // A quote past its time is refused, even for the verified customer with money.
  await control({ quoteTtlMs: 0 });
  const stale = await quoteFrom('InternalAccount:demo-a');
  assert.deepEqual(await refusal(await post('/api/execute', { quoteId: stale })), { status: 400, message: 'Quote expired' });
  await control({ quoteTtlMs: 300000 });
  assert.equal((await post('/api/execute', { quoteId: await quoteFrom('InternalAccount:demo-a') })).status, 200);
});
