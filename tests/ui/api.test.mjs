import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeResponse, loadPage } from './lib/page.mjs';

async function pageAnswering(status, body, options = {}) {
  return await loadPage({ fetch: async () => fakeResponse(status, body), ...options });
}

test('api and apiFetch choose the error message by their own rules', async () => {
  const cases = [
    // [status, body, api message, apiFetch message]
    [400, { detail: { reason: 'quota_exceeded' } }, 'quota_exceeded', 'Error 400'],
    [409, { detail: { message: 'Already linked', reason: 'npub_conflict' }, error: 'conflict' }, 'Already linked', 'Already linked'],
    [400, { error: 'amount must be positive' }, 'amount must be positive', 'amount must be positive'],
    [422, { detail: { reason: 'bad_field' }, error: 'Validation failed' }, 'bad_field', 'Validation failed'],
    [500, { detail: { message: '', reason: '' }, error: '' }, 'Error 500', 'Error 500'],
    [422, { detail: 'a plain string detail' }, 'Error 422', 'Error 422'],
    [404, { error: { message: 'nested' } }, 'Error 404', 'Error 404'],
  ];
  for (const [status, body, apiMessage, fetchMessage] of cases) {
    const page = await pageAnswering(status, JSON.stringify(body));
    await assert.rejects(page.ctx.api('/x'), (e) => e.message === apiMessage, `api ${JSON.stringify(body)}`);
    await assert.rejects(page.ctx.apiFetch('/api/x'), (e) => e.message === fetchMessage, `apiFetch ${JSON.stringify(body)}`);
  }
});

test('a non-JSON body counts as an empty record', async () => {
  const failing = await pageAnswering(502, '<html><h1>Bad Gateway</h1></html>');
  await assert.rejects(failing.ctx.api('/x'), { message: 'Error 502' });
  await assert.rejects(failing.ctx.apiFetch('/api/x'), { message: 'Error 502' });
  const ok = await pageAnswering(200, 'not json at all');
  assert.deepEqual({ ...(await ok.ctx.api('/x')) }, {});
  assert.deepEqual({ ...(await ok.ctx.apiFetch('/api/x')) }, {});
});

test('api sends JSON to base + /api + path with the session token when there is one', async () => {
  const cases = [
    { clerk: undefined, auth: undefined },
    { clerk: { session: { getToken: async () => 'tok123' } }, auth: 'Bearer tok123' },
    { clerk: { session: { getToken: async () => { throw new Error('expired'); } } }, auth: undefined },
    { clerk: { session: null }, auth: undefined },
  ];
  for (const c of cases) {
    const page = await loadPage({
      storage: { qv_apiBase: '"https://backend.example"' },
      fetch: async () => fakeResponse(200, '{"ok":true}'),
      window: c.clerk ? { Clerk: c.clerk } : {},
    });
    const result = await page.ctx.api('/pool/register-user', { method: 'POST', body: { npub: 'npub1x' } });
    assert.equal(result.ok, true);
    const { url, init } = page.fetchCalls[0];
    assert.equal(url, 'https://backend.example/api/pool/register-user');
    assert.equal(init.method, 'POST');
    assert.equal(init.body, '{"npub":"npub1x"}');
    assert.equal(init.headers['Content-Type'], 'application/json');
    assert.equal(init.headers.Authorization, c.auth);
  }
  const plain = await loadPage({ fetch: async () => fakeResponse(200, '{}') });
  await plain.ctx.api('/pool/stats');
  assert.equal(plain.fetchCalls[0].init.method, 'GET');
  assert.equal(plain.fetchCalls[0].init.body, undefined);
});

test('apiFetch passes options through and lets the caller\'s headers win', async () => {
  const page = await loadPage({ fetch: async () => fakeResponse(200, '{"id":"cust_1"}') });
  const body = JSON.stringify({ email: 'a@b.co' });
  const result = await page.ctx.apiFetch('/api/customers', { method: 'POST', body, headers: { 'content-type': 'text/plain', Authorization: 'Bearer t' } });
  assert.equal(result.id, 'cust_1');
  const { url, init } = page.fetchCalls[0];
  assert.equal(url, '/api/customers', 'same-origin: relative path');
  assert.equal(init.body, body);
  assert.deepEqual({ ...init.headers }, { 'content-type': 'text/plain', Authorization: 'Bearer t' });
  assert.equal(init.method, 'POST');
});

test('the backend base follows the stored override, the page host and the run mode', async () => {
  const desktop = { qvHost: { invoke: async () => null } };
  const cases = [
    { hostname: '127.0.0.1', storage: {}, window: {}, initial: '' },
    { hostname: 'localhost', storage: {}, window: desktop, initial: '' },
    { hostname: 'app', storage: {}, window: desktop, initial: 'https://api.quenvik.app' },
    { hostname: 'quenvik.app', storage: {}, window: {}, initial: '' },
    { hostname: 'app', storage: { qv_apiBase: '""' }, window: desktop, initial: 'https://api.quenvik.app' },
    { hostname: '127.0.0.1', storage: { qv_apiBase: '"http://10.0.0.5:8000"' }, window: {}, initial: 'http://10.0.0.5:8000' },
  ];
  for (const c of cases) {
    const page = await loadPage({ hostname: c.hostname, storage: c.storage, window: c.window, fetch: async () => fakeResponse(200, '{}') });
    assert.equal(page.run('state.apiBase'), c.initial, JSON.stringify(c));
    await page.ctx.api('/config');
    assert.equal(page.fetchCalls[0].url, c.initial + '/api/config');
  }
  // An override saved after start applies to the next request at once.
  const page = await loadPage({ hostname: 'app', window: desktop, fetch: async () => fakeResponse(200, '{}') });
  page.ctx.store.set('apiBase', 'http://127.0.0.1:9999');
  await page.ctx.apiFetch('/api/phoenixd');
  assert.equal(page.fetchCalls[0].url, 'http://127.0.0.1:9999/api/phoenixd');
});

test('registerPoolUser posts the npub, applies the figures and swallows failures', async () => {
  const identity = JSON.stringify({ npub: 'npub1abc', nsec: 'nsec1abc' });
  const ok = await loadPage({ storage: { qv_identity: identity }, fetch: async () => fakeResponse(200, '{"uniqueUsers":42,"poolSats":1}') });
  await ok.ctx.registerPoolUser();
  assert.equal(ok.fetchCalls[0].url, '/api/pool/register-user');
  assert.equal(ok.fetchCalls[0].init.body, '{"npub":"npub1abc"}');
  assert.equal(ok.run('state.uniqueUsers'), 42);
  assert.equal(ok.run('state.difficultyPct'), 0.2);

  const failing = await loadPage({ storage: { qv_identity: identity }, fetch: async () => { throw new TypeError('Failed to fetch'); } });
  await failing.ctx.registerPoolUser();
  assert.equal(failing.run('state.difficultyPct'), 0);

  const anonymous = await loadPage({ fetch: async () => fakeResponse(200, '{}') });
  await anonymous.ctx.registerPoolUser();
  assert.equal(anonymous.fetchCalls.length, 0, 'no identity: nothing is sent');
});
