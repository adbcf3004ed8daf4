// The page frame in desktop mode, inside the real program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { launch } from './lib/driver.mjs';

// Loads the page with these storage values (JSON texts by key) and nothing else stored.
async function openWithStorage(app, values) {
  await app.navigate();
  await app.execute('localStorage.clear(); for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);', [values]);
  await app.navigate();
  // Start-up ends by switching to the wallet tab once the identity is in place; a test that
  // switches tabs before that would race it.
  await app.waitFor("document.documentElement.classList.contains('desktop') && state.tab === 'wallet'", 15000);
}

const activeTab = (app) => app.execute("return document.querySelector('.tab-content.active')?.id");

describe('page frame in the program window', () => {
  let app;
  before(async () => { app = await launch(); });
  after(async () => app && app.close());

  test('starts in desktop mode on the wallet tab', async () => {
    await openWithStorage(app, {});
    const info = await app.execute(`return {
      classes: [...document.documentElement.classList].sort(),
      native: IS_NATIVE, theme: document.documentElement.dataset.theme,
      stored: localStorage.getItem('qv_theme') }`);
    assert.deepEqual(info.classes, ['desktop']);
    assert.equal(info.native, true);
    assert.equal(info.theme, 'burgundy');
    assert.equal(info.stored, '"burgundy"');
    assert.equal(await activeTab(app), 'tab-wallet');
  });

  test('stored settings: unknown theme becomes burgundy, the text "true" leaves Advanced Mode off', async () => {
    await openWithStorage(app, { qv_theme: '"neon"', qv_advanced: '"true"' });
    const info = await app.execute(`return { theme: document.documentElement.dataset.theme,
      stored: localStorage.getItem('qv_theme'), advanced: state.advanced,
      banner: getComputedStyle(document.getElementById('test-mode-banner')).display }`);
    assert.deepEqual(info, { theme: 'burgundy', stored: '"burgundy"', advanced: false, banner: info.banner });
    assert.notEqual(info.banner, 'none');
  });

  test('a gated tab is refused and lands on the AI tab; turning the mode off there lands on the wallet', async () => {
    await openWithStorage(app, {});
    await app.execute("switchTab('ramp')");
    assert.equal(await activeTab(app), 'tab-ai');
    const toastTitle = await app.execute("return document.querySelector('#toasts .toast-title')?.textContent");
    assert.equal(toastTitle, 'Advanced Mode is off');

    await openWithStorage(app, { qv_advanced: 'true' });
    await app.execute("switchTab('pool')");
    assert.equal(await activeTab(app), 'tab-pool');
    await app.execute('toggleAdvancedMode()');
    assert.equal(await activeTab(app), 'tab-wallet');
    assert.equal(await app.execute("return localStorage.getItem('qv_advanced')"), 'false');
  });

  test('the collapsed sidebar stays collapsed after a reload', async () => {
    await openWithStorage(app, {});
    await app.execute('toggleSidebar()');
    await app.navigate();
    await app.waitFor("document.documentElement.classList.contains('desktop')");
    const collapsed = await app.execute("return document.getElementById('chat-sidebar').classList.contains('collapsed')");
    assert.equal(collapsed, true);
  });

  test('screenshots of each theme with Advanced Mode off and on', async () => {
    const dir = process.env.QUENVIK_SHOTS_DIR;
    if (!dir) return;  // only when asked for, to look at them
    mkdirSync(dir, { recursive: true });
    for (const theme of ['burgundy', 'light', 'dark']) {
      for (const advanced of [false, true]) {
        await openWithStorage(app, { qv_theme: JSON.stringify(theme), qv_advanced: String(advanced) });
        await new Promise((r) => setTimeout(r, 400));
        await app.screenshot(`${dir}/desktop-${theme}-${advanced ? 'advanced' : 'plain'}.png`);
      }
    }
  });
});
