import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './lib/page.mjs';

test('fmtAmount divides by 10^decimals and shows two grouped decimals', async () => {
  const { ctx } = await loadPage();
  const cases = [
    [[1234567], '1.23'],
    [[1234567, 3], '1,234.57'],
    [['abc'], '0.00'],
    [[5, 0], '5.00'],
    [['2500000'], '2.50'],
    [[null], '0.00'],
    [[123456789012, 2], '1,234,567,890.12'],
    [[-1500000], '-1.50'],
  ];
  for (const [args, expected] of cases) {
    assert.equal(ctx.fmtAmount(...args), expected, `fmtAmount(${args.map(String).join(', ')})`);
  }
});

test('difficultyFromUsers gives 0.05 % per full ten users, never negative', async () => {
  const { ctx } = await loadPage();
  const cases = [[9, 0], [10, 0.05], [25, 0.1], [37, 0.15], [200, 1], [-5, 0], [20000, 100], ['abc', 0]];
  for (const [users, pct] of cases) assert.equal(ctx.difficultyFromUsers(users), pct, `${users} users`);
});

test('applyDifficultyStats reads users, percentage and fills the card', async () => {
  const elements = ['diff-users', 'diff-pct', 'diff-next', 'diff-meter'];
  const cases = [
    { stats: { uniqueUsers: 25 }, users: 25, pct: 0.1, card: ['25', '0.10%', '30 users', '50%'] },
    { stats: { uniqueUsers: 0, contributors: 25 }, users: 0, pct: 0, card: ['0', '0.00%', '10 users', '0%'] },
    { stats: { contributors: 25 }, users: 25, pct: 0.1, card: ['25', '0.10%', '30 users', '50%'] },
    { stats: { uniqueUsers: 500, difficultyPct: 2 }, users: 500, pct: 2, card: ['500', '2.00%', '510 users', '0%'] },
    { stats: { uniqueUsers: 37, difficultyPct: 0 }, users: 37, pct: 0, card: ['37', '0.00%', '40 users', '70%'] },
    { stats: { uniqueUsers: 'lots' }, users: 0, pct: 0, card: ['0', '0.00%', '10 users', '0%'] },
    { stats: null, users: 0, pct: 0, card: ['0', '0.00%', '10 users', '0%'] },
  ];
  for (const c of cases) {
    const page = await loadPage({ elements });
    page.ctx.applyDifficultyStats(c.stats);
    const state = page.run('state');
    assert.equal(state.uniqueUsers, c.users, JSON.stringify(c.stats));
    assert.equal(state.difficultyPct, c.pct, JSON.stringify(c.stats));
    assert.deepEqual(
      [page.el('diff-users').textContent, page.el('diff-pct').textContent, page.el('diff-next').textContent, page.el('diff-meter').style.width],
      c.card, JSON.stringify(c.stats));
  }
});

test('adjustedSats applies the current discount and never goes below zero', async () => {
  const page = await loadPage();
  assert.equal(page.ctx.adjustedSats(100), 100, 'no figures yet: no discount');
  page.ctx.applyDifficultyStats({ difficultyPct: 2 });
  assert.equal(page.ctx.adjustedSats(100), 98);
  page.ctx.applyDifficultyStats({ uniqueUsers: 37 });
  assert.ok(Math.abs(page.ctx.adjustedSats(100) - 99.85) < 1e-9);
  page.ctx.applyDifficultyStats({ uniqueUsers: 25000 });
  assert.equal(page.ctx.adjustedSats(100), 0);
});

test('the store reads JSON under the qv_ prefix and treats bad values as unset', async () => {
  const page = await loadPage({ storage: { qv_a: '{"x":1}', qv_bad: '{not json', qv_s: '"text"', plain: '1' } });
  const { store, localStorage } = page.ctx;
  assert.deepEqual({ ...store.get('a') }, { x: 1 });
  assert.equal(store.get('bad'), null);
  assert.equal(store.get('missing'), null);
  assert.equal(store.get('s'), 'text');
  assert.equal(store.get('plain'), null, 'keys without the prefix are not ours');
  store.set('n', [1, 'two']);
  assert.equal(localStorage.getItem('qv_n'), '[1,"two"]');
  store.del('n');
  assert.equal(localStorage.getItem('qv_n'), null);
});

test('state is built from storage with its documented defaults', async () => {
  const cases = [
    { storage: {}, expect: { theme: 'burgundy', advanced: false, onDeviceOnly: true, selectedModel: 'gpt-oss-120b', identity: null, arkdUrl: 'http://localhost:7070' } },
    { storage: { qv_advanced: 'true', qv_onDeviceOnly: 'false', qv_selectedModel: '"qwen-3.8-27b"' }, expect: { advanced: true, onDeviceOnly: false, selectedModel: 'qwen-3.8-27b' } },
    { storage: { qv_advanced: '"true"', qv_onDeviceOnly: '"false"', qv_selectedModel: '"llama-3.3-70b"' }, expect: { advanced: false, onDeviceOnly: true, selectedModel: 'gpt-oss-120b' } },
    { storage: { qv_advanced: '{broken' }, expect: { advanced: false } },
  ];
  for (const c of cases) {
    const state = (await loadPage({ storage: c.storage })).run('state');
    for (const [k, v] of Object.entries(c.expect)) assert.equal(state[k], v, `${k} with ${JSON.stringify(c.storage)}`);
    assert.equal(state.tab, 'ai');
    assert.equal(state.release, '0.2.5');
  }
});

test('nativeInvoke forwards to the host unchanged in desktop mode and rejects in browser mode', async () => {
  const browser = await loadPage();
  assert.equal(browser.run('IS_NATIVE'), false);
  await assert.rejects(browser.ctx.nativeInvoke('phoenixd_status'), (e) => /native bridge is not available/i.test(e.message));

  const calls = [];
  const hostPromise = Promise.reject('node not found');
  hostPromise.catch(() => {});
  const qvHost = { invoke: (cmd, args) => { calls.push([cmd, args]); return cmd === 'fail' ? hostPromise : Promise.resolve({ ok: cmd }); } };
  const desktop = await loadPage({ hostname: 'app', window: { qvHost } });
  assert.equal(desktop.run('IS_NATIVE'), true);
  const args = { method: 'GET', path: '/getbalance', form: null };
  assert.deepEqual(await desktop.ctx.nativeInvoke('phoenixd_request', args), { ok: 'phoenixd_request' });
  assert.equal(calls[0][1], args, 'the argument record is handed over as it is');
  await desktop.ctx.nativeInvoke('phoenixd_status');
  assert.equal(JSON.stringify(calls[1][1]), '{}', 'no arguments: an empty record');
  assert.equal(desktop.ctx.nativeInvoke('fail'), hostPromise, 'the host promise is returned unchanged');
  await assert.rejects(desktop.ctx.nativeInvoke('fail'), (e) => e === 'node not found');

  const coreOnly = await loadPage({ hostname: 'app', window: { qvHostCore: {} } });
  assert.equal(coreOnly.run('IS_NATIVE'), true, 'the internal bridge object also means desktop mode');
});
