// Pop-out panels in the real program: the chat card opens as a second program window on
// panel.html, and the window's close control brings the card back into the main window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './lib/driver.mjs';

const started = "window.state && state.tab === 'wallet' && document.documentElement.classList.contains('desktop')";
const PANEL_URL = 'quenvik://app/panel.html?id=cerebras-card&title=Cerebras%20Chat&icon=%E2%9A%A1';

describe('pop-out panel windows', () => {
  let app;
  let main;

  async function handles(count) {
    let list = [];
    for (let i = 0; i < 100; i++) {
      list = await app.windowHandles();
      if (list.length === count) return list;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(list.length, count, 'program windows');
    return list;
  }

  const cardState = () => app.execute(`const card = document.getElementById('cerebras-card');
    return { parent: card.parentNode.id, hidden: card.style.display === 'none',
      placeholder: !!document.getElementById('ph-cerebras-card'), frame: !!document.getElementById('float-cerebras-card'),
      out: Object.keys(_floatWindows), listening: Object.keys(_nativeWinUnlisten) };`);

  before(async () => {
    app = await launch();
    await app.navigate();
    await app.waitFor(started, 15000);
    await app.execute("localStorage.setItem('qv_advanced', 'true');");
    await app.navigate();
    await app.waitFor(started, 15000);
    await app.execute("switchTab('ai');");
    main = await app.command('GET', '/window');
  });

  after(() => app?.close());

  test('the chat card opens in a 700 × 580 panel window, and its close control docks it back', async () => {
    await app.click('#cerebras-card .chat-popout-btn');
    const [, panel] = (await handles(2)).sort((a, b) => (a === main ? -1 : b === main ? 1 : 0));
    await app.waitFor("!!document.getElementById('ph-cerebras-card') && Object.keys(_nativeWinUnlisten).length === 1");
    assert.deepEqual(await cardState(), {
      parent: 'tab-ai', hidden: true, placeholder: true, frame: false, out: ['cerebras-card'], listening: ['cerebras-card'],
    });

    await app.command('POST', '/window', { handle: panel });
    try {
      await app.waitFor("!!document.getElementById('panel-input')");
      const seen = await app.run(`const w = window.qvHost.currentWindow();
        return { url: location.href, title: document.title, label: w.label, size: await w.innerSize(),
          bar: document.getElementById('snap-bar-title').textContent, empty: document.getElementById('panel-chat-empty').textContent };`);
      assert.deepEqual(seen.value, {
        url: PANEL_URL, title: 'Cerebras Chat · Quenvik', label: 'panel-cerebras-card', size: { width: 700, height: 580 },
        bar: 'Cerebras Chat', empty: 'Cerebras chat · https://api.quenvik.app',
      });
      // The window keeps its minimum size.
      await app.setWindowRect({ width: 200, height: 150 });
      const small = await app.run('return await window.qvHost.currentWindow().innerSize();');
      assert.ok(small.value.width >= 420 && small.value.height >= 340, JSON.stringify(small.value));
      await app.screenshot(join(tmpdir(), 'quenvik-panel-window.png'));
    } finally {
      await app.command('POST', '/window', { handle: main });
    }

    // The close control, pressed through the program's own close path.
    const pressed = await app.run("return await window.qvHost.requestWindowClose('panel-cerebras-card');");
    assert.deepEqual(pressed, { value: null });
    await handles(1);
    await app.waitFor("!document.getElementById('ph-cerebras-card')");
    assert.deepEqual(await cardState(), {
      parent: 'tab-ai', hidden: false, placeholder: false, frame: false, out: [], listening: [],
    });
  });

  test('docking from the main window closes the panel window', async () => {
    await app.execute("popout('cerebras-card', 'Cerebras Chat', '⚡');");
    await handles(2);
    await app.waitFor("_floatWindows['cerebras-card'] && _floatWindows['cerebras-card'].win !== null");
    await app.click('#ph-cerebras-card');
    await handles(1);
    assert.deepEqual(await cardState(), {
      parent: 'tab-ai', hidden: false, placeholder: false, frame: false, out: [], listening: [],
    });
  });

  test("another card's panel shows the notice, and its Snap back button docks the card", async () => {
    await app.execute("popout('wallet-card', 'Lightning Wallet', '⚡');");
    const panel = (await handles(2)).find((h) => h !== main);
    await app.command('POST', '/window', { handle: panel });
    try {
      await app.waitFor("!!document.querySelector('.panel-notice')");
      assert.deepEqual(await app.execute(`return [document.title, document.querySelector('.panel-notice').innerText.trim().split('\\n').filter(Boolean)];`),
        ['Lightning Wallet · Quenvik', ['Panel wallet-card is now in its own window.',
          'Close this window or click Snap Back to dock it back into Quenvik.']]);
      // The window may be gone before the driver has finished reporting the click.
      await app.click('#snap-back-btn').catch((err) => {
        if (!/no such window/.test(err.message)) throw err;
      });
    } finally {
      await app.command('POST', '/window', { handle: main });
    }
    await handles(1);
    await app.waitFor("!document.getElementById('ph-wallet-card')");
    assert.deepEqual(await app.execute(`const card = document.getElementById('wallet-card');
      return [card.parentNode.id, card.style.display, Object.keys(_floatWindows).length];`), ['tab-wallet', '', 0]);
  });

  test('a panel page the program refuses to open floats in the main window instead', async () => {
    // A backend on this machine that is not the development server: its panel page is
    // another origin, so no program window opens for it.
    await app.execute("localStorage.setItem('qv_apiBase', JSON.stringify('http://localhost:9/app'));");
    try {
      await app.execute("popout('cerebras-card', 'Cerebras Chat', '⚡');");
      await app.waitFor("!!document.getElementById('float-cerebras-card')");
      assert.equal((await app.windowHandles()).length, 1);
      assert.deepEqual(await cardState(), {
        parent: 'fwbody-cerebras-card', hidden: false, placeholder: true, frame: true, out: ['cerebras-card'], listening: [],
      });
      const refused = await app.run(`return await window.qvHost.openPanelWindow({ label: 'panel-x',
        url: 'http://localhost:9/panel?id=x', title: 'x' });`);
      assert.deepEqual(refused, {
        rejected: "Refused to open http://localhost:9/panel?id=x in a program window: only the program's own pages open there",
        isString: true,
      });
      // Only panel windows can be closed from a page: the main window stays.
      const mainClose = await app.run("return await window.qvHost.closePanelWindow('main');");
      assert.equal(mainClose.isString, true);
      await app.execute("dockPanel('cerebras-card');");
      assert.equal((await cardState()).parent, 'tab-ai');
    } finally {
      await app.execute("localStorage.removeItem('qv_apiBase');");
    }
  });
});
