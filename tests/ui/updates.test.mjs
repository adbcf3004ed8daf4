// The update controls of the About card and the title-bar pill, driven by a fake host.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';

const STATES = ['idle', 'checking', 'available', 'current', 'downloading', 'error', 'managed'];
const ELEMENTS = [...STATES.map((s) => `update-${s}`), 'update-last-check', 'update-new-version',
  'update-notes', 'update-install-note', 'update-managed-text', 'install-btn', 'update-progress-bar', 'update-pill'];

// A page with the update script, a host answering `answers[cmd]` (a value, or {reject})
// and recorded toasts and timers.
async function updatesPage({ native = true, answers = {} } = {}) {
  const toasts = [];
  const timers = [];
  const listeners = new Map();
  const host = {
    invoke: (cmd) => {
      const answer = typeof answers[cmd] === 'function' ? answers[cmd]() : answers[cmd];
      return answer && answer.reject !== undefined ? Promise.reject(answer.reject) : Promise.resolve(answer);
    },
    listen: (event, handler) => {
      listeners.set(event, handler);
      return Promise.resolve(() => listeners.delete(event));
    },
  };
  const page = await loadPage({
    elements: ELEMENTS,
    scripts: [...SHELL_SCRIPTS, 'js/frame/updates.js'],
    window: { ...(native ? { qvHost: host } : {}), setTimeout: (fn, ms) => timers.push({ fn, ms }) },
  });
  page.ctx.toast = (title, sub, type) => toasts.push([title, sub, type]);
  page.el('update-pill').style.display = 'none';
  const shown = () => STATES.filter((s) => page.el(`update-${s}`).style.display !== 'none');
  const runTimer = (ms) => { const i = timers.findIndex((t) => t.ms === ms); assert.ok(i >= 0, `no ${ms} ms timer`); timers.splice(i, 1)[0].fn(); };
  return { ...page, toasts, timers, listeners, shown, runTimer };
}

describe('update check', () => {
  test('browser mode: only a toast, and none when silent', async () => {
    const page = await updatesPage({ native: false });
    await page.ctx.checkForUpdates(true);
    assert.deepEqual(page.toasts, []);
    await page.ctx.checkForUpdates();
    assert.deepEqual(page.toasts, [['Updates', 'Auto-update requires the desktop app', 'info']]);
    assert.equal(page.el('update-idle').style.display, undefined);
  });

  test('an update: version, notes or their default, the pill, and a toast unless silent', async () => {
    for (const [silent, notes] of [[true, null], [false, 'Faster sync']]) {
      const result = { available: true, version: '0.3.0', notes, date: null, installable: true, reason: null };
      const page = await updatesPage({ answers: { check_for_update: result } });
      await page.ctx.checkForUpdates(silent);
      assert.deepEqual(page.shown(), ['available']);
      assert.equal(page.el('update-new-version').textContent, '0.3.0');
      assert.equal(page.el('update-notes').textContent, notes || 'Improvements and bug fixes.');
      assert.equal(page.el('update-pill').style.display, '');
      assert.equal(page.el('install-btn').style.display, '');
      assert.equal(page.el('update-install-note').style.display, 'none');
      assert.match(page.el('update-last-check').textContent, /^Last checked /);
      assert.equal(page.run('_pendingUpdate.version'), '0.3.0');
      assert.deepEqual(page.toasts, silent ? [] : [['Update available', 'v0.3.0 is ready to install', 'success']]);
      // "Later" goes back to idle; the pill stays.
      page.ctx.dismissUpdate();
      assert.deepEqual(page.shown(), ['idle']);
      assert.equal(page.el('update-pill').style.display, '');
    }
  });

  test('a return to idle planned for one state never hides a later one', async () => {
    const answers = { check_for_update: { available: false, version: null, notes: null, date: null, installable: true, reason: null } };
    const page = await updatesPage({ answers });
    await page.ctx.checkForUpdates();
    assert.deepEqual(page.shown(), ['current']);
    answers.check_for_update = { available: true, version: '0.3.0', notes: null, date: null, installable: true, reason: null };
    await page.ctx.checkForUpdates(true);
    page.runTimer(3000);
    assert.deepEqual(page.shown(), ['available']);
  });

  test('a copy that does not update itself says why and offers no install', async () => {
    const packaged = await updatesPage({ answers: { check_for_update: { available: true, version: '0.3.0', notes: null, date: null,
      installable: false, reason: "Quenvik was installed by the system's package manager: it is updated there" } } });
    await packaged.ctx.checkForUpdates(true);
    assert.deepEqual(packaged.shown(), ['available']);
    assert.equal(packaged.el('install-btn').style.display, 'none');
    assert.equal(packaged.el('update-install-note').style.display, '');
    assert.equal(packaged.el('update-install-note').textContent, "Quenvik was installed by the system's package manager: it is updated there");

    const unkeyed = 'This copy of Quenvik was built without an update key, so it does not update itself: updates come from wherever it was installed';
    const page = await updatesPage({ answers: { check_for_update: { available: false, version: null, notes: null, date: null,
      installable: false, reason: unkeyed } } });
    await page.ctx.checkForUpdates(true);
    assert.deepEqual(page.shown(), ['managed']);
    assert.equal(page.el('update-managed-text').textContent, unkeyed);
    assert.equal(page.el('update-pill').style.display, 'none');
    // The card keeps saying it: no timer takes it back to the check button.
    assert.deepEqual(page.timers, []);
  });

  test('nothing newer shows "current" for 3 s; a failure shows its text for 4 s', async () => {
    const current = await updatesPage({ answers: { check_for_update: { available: false, version: null, notes: null, date: null } } });
    await current.ctx.checkForUpdates();
    assert.deepEqual(current.shown(), ['current']);
    assert.equal(current.el('update-pill').style.display, 'none');
    current.runTimer(3000);
    assert.deepEqual(current.shown(), ['idle']);

    const failing = await updatesPage({ answers: { check_for_update: { reject: 'cannot reach the update server: Connection refused' } } });
    await failing.ctx.checkForUpdates();
    assert.deepEqual(failing.shown(), ['error']);
    assert.equal(failing.el('update-error').textContent, 'Update check failed: cannot reach the update server: Connection refused');
    assert.deepEqual(failing.toasts, [['Update check failed', 'cannot reach the update server: Connection refused', 'error']]);
    failing.runTimer(4000);
    assert.deepEqual(failing.shown(), ['idle']);
  });
});

describe('update install', () => {
  test('progress events move the bar while the download runs; a failure re-enables the button', async () => {
    let fail;
    const page = await updatesPage({ answers: { install_update: () => new Promise((_, reject) => { fail = reject; }) } });
    const done = page.ctx.installUpdate();
    assert.deepEqual(page.shown(), ['downloading']);
    assert.equal(page.el('install-btn').disabled, true);
    await Promise.resolve();
    const progress = page.listeners.get('update-download-progress');
    progress({ event: 'update-download-progress', payload: { received: 250, total: 1000 } });
    assert.equal(page.el('update-progress-bar').style.width, '25.0%');
    progress({ event: 'update-download-progress', payload: { received: 10, total: null } });
    assert.equal(page.el('update-progress-bar').style.width, '25.0%');
    fail("the update's signature does not verify: the file is not the one that was signed");
    await done;
    assert.deepEqual(page.shown(), ['error']);
    assert.equal(page.el('update-error').textContent,
      "Install failed: the update's signature does not verify: the file is not the one that was signed");
    assert.equal(page.el('install-btn').disabled, false);
    assert.deepEqual(page.toasts.map((t) => t[0]), ['Install failed']);
    assert.equal(page.listeners.size, 0);
  });

  test('nothing newer any more: the card says the program is up to date and nothing restarts', async () => {
    const page = await updatesPage({ answers: { install_update: null } });
    await page.ctx.installUpdate();
    assert.deepEqual(page.toasts, [['Up to date', "You're on the latest version", 'info']]);
    assert.deepEqual(page.shown(), ['current']);
    assert.equal(page.el('install-btn').disabled, false);
    page.runTimer(3000);
    assert.deepEqual(page.shown(), ['idle']);
  });

  test('an installed update says which version is starting', async () => {
    const page = await updatesPage({ answers: { install_update: { installed: '0.3.0' } } });
    await page.ctx.installUpdate();
    assert.deepEqual(page.toasts, [['Restarting…', 'Quenvik 0.3.0 is installed and starting', 'success']]);
    assert.deepEqual(page.shown(), ['downloading']);
  });
});
