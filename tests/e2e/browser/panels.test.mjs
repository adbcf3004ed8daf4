// Browser mode: pop-out panels float over the page, and the panel page's own chat and
// council talk to the backend double.
import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openWithStorage, useBrowserSession } from './lib/harness.mjs';

let double;
let page;
let app;

useBrowserSession((s) => ({ double, page, app } = s));

async function openAi(viewport = { width: 1100, height: 740 }) {
  await page.setViewportSize(viewport);
  await openWithStorage(page, app, { qv_advanced: 'true' });
  await page.evaluate(() => switchTab('ai'));
}

const frameBox = (id) => page.evaluate((cardId) => {
  const f = document.getElementById('float-' + cardId);
  return f && { left: parseFloat(f.style.left), top: parseFloat(f.style.top), width: f.offsetWidth, height: f.offsetHeight };
}, id);

describe('floating a card in the main window', () => {
  test('the frame starts near the card, at least 520 × 400, and is pulled into the window', async () => {
    // A card at a known place and size; the frame's rules depend on nothing else.
    const cases = [
      { name: 'small card in the open', view: [1100, 740], card: [100, 200, 300, 200], want: { left: 80, top: 170, width: 520, height: 400 } },
      { name: 'large card at the top left', view: [1100, 740], card: [10, 10, 600, 500], want: { left: 40, top: 60, width: 640, height: 560 } },
      { name: 'card at the right edge', view: [1100, 740], card: [900, 100, 300, 200], want: { left: 560, top: 70, width: 520, height: 400 } },
      { name: 'card at the bottom', view: [1100, 740], card: [100, 600, 300, 100], want: { left: 80, top: 320, width: 520, height: 400 } },
      { name: 'narrow window', view: [700, 740], card: [650, 100, 40, 40], want: { left: 160, top: 70, width: 520, height: 400 } },
      { name: 'window smaller than the frame', view: [400, 300], card: [100, 100, 50, 50], want: { left: 20, top: 48, width: 520, height: 400 } },
    ];
    for (const c of cases) {
      await openAi({ width: c.view[0], height: c.view[1] });
      await page.evaluate(([x, y, w, h]) => {
        const card = document.createElement('div');
        card.id = 'probe-card';
        card.style.cssText = `position:fixed;left:${x}px;top:${y}px;width:${w}px;height:${h}px;box-sizing:border-box`;
        document.body.appendChild(card);
        popout('probe-card', 'Probe', '🔧');
      }, c.card);
      assert.deepEqual(await frameBox('probe-card'), c.want, c.name);
    }
  });

  test('the chat card pops out with its placeholder, and the Pop out button docks it again', async () => {
    await openAi();
    await page.click('#cerebras-card .chat-popout-btn');
    const out = await page.evaluate(() => {
      const card = document.getElementById('cerebras-card');
      const ph = document.getElementById('ph-cerebras-card');
      return {
        inFrame: card.parentNode.id, phClass: ph.className, phText: ph.textContent,
        phBefore: ph.nextElementSibling && ph.nextElementSibling.id,
        bar: document.getElementById('fwbar-cerebras-card').textContent,
        dockTitle: document.querySelector('#fwbar-cerebras-card button').title,
        entry: Object.keys(_floatWindows),
      };
    });
    assert.deepEqual(out, {
      inFrame: 'fwbody-cerebras-card', phClass: 'float-placeholder', phText: '⚡Cerebras Chat↙ click to snap back',
      phBefore: 'council-card', bar: '⚡Cerebras Chatfloating↙', dockTitle: 'Snap back into app', entry: ['cerebras-card'],
    });

    // What happens to the frame is recorded as it happens: it fades (its closing class), then
    // it is removed.
    await page.evaluate(() => {
      const frame = document.getElementById('float-cerebras-card');
      window.__frameSteps = [];
      new MutationObserver(() => {
        const step = frame.isConnected ? frame.className : 'removed';
        if (window.__frameSteps.at(-1) !== step) window.__frameSteps.push(step);
      }).observe(document.body, { attributes: true, childList: true, subtree: true });
    });
    await page.click('#cerebras-card .chat-popout-btn');
    const back = await page.evaluate(() => {
      const card = document.getElementById('cerebras-card');
      return {
        parent: card.parentNode.id, next: card.nextElementSibling.id, style: card.getAttribute('style') || '',
        animated: card.classList.contains('dock-animate'),
        placeholder: !!document.getElementById('ph-cerebras-card'), entry: Object.keys(_floatWindows),
      };
    });
    assert.deepEqual(back, { parent: 'tab-ai', next: 'council-card', style: '', animated: true, placeholder: false, entry: [] });
    // The frame fades, then is gone.
    await page.waitForFunction(() => !document.getElementById('float-cerebras-card'));
    assert.deepEqual((await page.evaluate(() => window.__frameSteps)).filter((step) => step === 'removed' || /closing/.test(step)),
      ['float-win float-win-closing', 'removed']);
  });

  test('clicking the placeholder or the frame\'s ↙ button docks the card', async () => {
    await openAi();
    for (const selector of ['#ph-cerebras-card', '#fwbar-cerebras-card .float-win-dock']) {
      await page.evaluate(() => popout('cerebras-card', 'Cerebras Chat', '⚡'));
      // The frame starts over the card's slot, so the placeholder is uncovered first, as a
      // person would drag the frame aside.
      await page.evaluate(() => { document.getElementById('float-cerebras-card').style.top = '600px'; });
      await page.click(selector);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('cerebras-card').parentNode.id, Object.keys(_floatWindows).length]),
        ['tab-ai', 0], selector);
      await page.waitForFunction(() => !document.getElementById('float-cerebras-card'));
    }
  });

  test('dragging the bar moves the frame, its top stops at 48, and the dock button does not drag', async () => {
    await openAi();
    await page.evaluate(() => popout('cerebras-card', 'Cerebras Chat', '⚡'));
    const start = await frameBox('cerebras-card');
    const bar = await page.locator('#fwbar-cerebras-card .float-win-title').boundingBox();
    await page.mouse.move(bar.x + 5, bar.y + 5);
    await page.mouse.down();
    await page.mouse.move(bar.x + 5 + 120, bar.y + 5 + 40, { steps: 3 });
    await page.mouse.up();
    const moved = await frameBox('cerebras-card');
    assert.deepEqual([moved.left, moved.top], [start.left + 120, start.top + 40]);

    await page.mouse.move(bar.x + 125, bar.y + 45);
    await page.mouse.down();
    await page.mouse.move(bar.x + 25, bar.y - 600, { steps: 3 });
    await page.mouse.up();
    const up = await frameBox('cerebras-card');
    assert.deepEqual([up.left, up.top], [start.left + 20, 48]);

    // After the button is released the mouse moves freely again.
    await page.mouse.move(bar.x + 300, bar.y + 300);
    assert.deepEqual(await frameBox('cerebras-card'), up);

    const dock = await page.locator('#fwbar-cerebras-card .float-win-dock').boundingBox();
    await page.mouse.move(dock.x + 4, dock.y + 4);
    await page.mouse.down();
    await page.mouse.move(dock.x - 200, dock.y + 200, { steps: 3 });
    assert.deepEqual(await frameBox('cerebras-card'), up);
    await page.mouse.up();
    await page.evaluate(() => dockPanel('cerebras-card'));
  });
});

describe('the panel page', () => {
  const panelUrl = (id, title, icon) => `${double.base}/panel?id=${encodeURIComponent(id)}` +
    (title ? `&title=${encodeURIComponent(title)}` : '') + (icon ? `&icon=${encodeURIComponent(icon)}` : '');
  const posts = async (path) => (await double.requests()).filter((r) => r.path === path).map((r) => JSON.parse(r.body));

  async function openPanel(url, storage = {}) {
    await page.setViewportSize({ width: 700, height: 580 });
    await page.goto(new URL('/favicon.png', double.base).href);
    await page.evaluate((pairs) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(pairs)) localStorage.setItem(k, v);
    }, storage);
    await page.goto(url);
  }

  beforeEach(() => double.clearRequests());

  test('chats through the backend: a reply cut anywhere assembles whole, and the conversation carries on', async () => {
    const reply = 'Naïve café — 日本語 ✓ <img src=x onerror="window.__pwned=true">';
    await double.control({ chat: { reply, splitAt: 3, delayMs: 1 } });
    await openPanel(panelUrl('cerebras-card', 'Cerebras Chat', '⚡'), { qv_selectedModel: '"gpt-oss-120b"' });
    assert.equal(await page.title(), 'Cerebras Chat · Quenvik');
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('snap-bar-icon').textContent, document.getElementById('snap-bar-title').textContent,
      document.querySelector('#snap-bar .snap-bar-tag').textContent, document.getElementById('snap-back-btn').textContent,
      document.getElementById('panel-chat-empty').textContent, document.getElementById('panel-input').placeholder,
      document.getElementById('panel-send-btn').textContent,
    ]), ['⚡', 'Cerebras Chat', '· floating', 'Snap back', 'Cerebras chat · local server', 'Ask anything…', 'Send']);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'panel-input');

    await page.fill('#panel-input', 'First');
    await page.press('#panel-input', 'Enter');
    await page.waitForFunction(() => _panelChat.length === 2);
    const shown = await page.$$eval('#panel-chat-area .panel-bubble', (b) => b.map((x) => [x.className, x.textContent, x.children.length]));
    assert.deepEqual(shown, [['panel-bubble panel-bubble-user', 'First', 0], ['panel-bubble panel-bubble-assistant', reply, 0]]);
    assert.equal(await page.evaluate(() => window.__pwned === true), false);

    await double.control({ chat: { reply: 'Second answer' } });
    await page.fill('#panel-input', '  Again  ');
    await page.click('#panel-send-btn');
    await page.waitForFunction(() => _panelChat.length === 4);
    const sent = await posts('/api/cerebras/chat');
    assert.deepEqual(sent.map((p) => p.model), ['gpt-oss-120b', 'gpt-oss-120b']);
    assert.deepEqual(sent[1].messages, [
      { role: 'user', content: 'First' }, { role: 'assistant', content: reply }, { role: 'user', content: 'Again' },
    ]);
    assert.equal(await page.inputValue('#panel-input'), '');
  });

  test('failures stay in the bubble, in red, and add no assistant turn', async () => {
    const cases = [
      // No stored model: the default model, which this backend does not know.
      { storage: {}, control: {}, want: 'Error: Unknown model: llama-3.3-70b' },
      { storage: { qv_selectedModel: '"qwen-3.8-27b"' }, control: { chat: { failStatus: 502, error: 'Upstream model error' } }, want: 'Error: Upstream model error' },
      { storage: { qv_selectedModel: '"qwen-3.8-27b"' }, control: { chat: { reply: '' } }, want: 'No response' },
    ];
    for (const c of cases) {
      await double.control({ reset: true, ...c.control });
      await openPanel(panelUrl('cerebras-card'), c.storage);
      await page.fill('#panel-input', 'Hello');
      await page.press('#panel-input', 'Enter');
      await page.waitForFunction(() => { const b = document.querySelector('.panel-bubble-assistant'); return b && b.textContent !== '…'; });
      const bubble = await page.evaluate(() => {
        const b = document.querySelector('.panel-bubble-assistant');
        return { text: b.textContent, color: b.style.color, turns: _panelChat.map((m) => m.role) };
      });
      const failed = c.want.startsWith('Error: ');
      assert.deepEqual(bubble, {
        text: c.want,
        color: failed ? 'var(--red, #e53935)' : '',
        turns: failed ? ['user'] : ['user', 'assistant'],
      }, c.want);
    }
    assert.equal(await page.title(), 'Panel · Quenvik');
  });

  test('the council asks all three members at once and keeps a conversation per member', async () => {
    await double.control({
      openrouter: {
        'openai/gpt-4o': { content: '<b>gpt</b> answer', delayMs: 200 },
        'anthropic/claude-3.5-sonnet': { status: 502, delayMs: 200 },
        'google/gemini-2.0-flash-001': { empty: true, delayMs: 200 },
      },
    });
    await openPanel(panelUrl('council-card', 'LLM Council', '🧠'));
    assert.deepEqual(await page.$$eval('.panel-council-area', (a) => a.map((x) => [x.id, x.textContent])), [
      ['council-area-gpt', 'GPT-4o ready'], ['council-area-claude', 'Claude ready'], ['council-area-gemini', 'Gemini ready'],
    ]);
    assert.equal(await page.getAttribute('#council-panel-input', 'placeholder'), 'Ask all three models…');
    await page.fill('#council-panel-input', 'Which is best?');
    await page.press('#council-panel-input', 'Enter');
    // All three requests are out while every column still waits.
    await page.waitForFunction(() => document.querySelectorAll('.panel-bubble-assistant').length === 3);
    for (;;) {
      const waiting = await page.$$eval('.panel-bubble-assistant', (b) => b.every((x) => x.textContent === '…'));
      const asked = (await posts('/api/openrouter/chat')).length;
      if (asked === 3) { assert.equal(waiting, true); break; }
      await new Promise((r) => setTimeout(r, 10));
    }
    await page.waitForFunction(() => [...document.querySelectorAll('.panel-bubble-assistant')].every((b) => b.textContent !== '…'));
    const columns = await page.evaluate(() => COUNCIL_MODELS.map((m) => {
      const b = document.querySelector('#council-area-' + m.key + ' .panel-bubble-assistant');
      return [m.key, b.textContent, b.children.length, _councilChat[m.key].map((t) => t.role).join(',')];
    }));
    assert.deepEqual(columns, [
      ['gpt', '<b>gpt</b> answer', 0, 'user,assistant'],
      ['claude', 'Upstream provider returned 502 Bad Gateway', 0, 'user'],
      ['gemini', 'No response', 0, 'user,assistant'],
    ]);
    const asked = await posts('/api/openrouter/chat');
    assert.deepEqual(asked.map((p) => p.model).sort(), ['anthropic/claude-3.5-sonnet', 'google/gemini-2.0-flash-001', 'openai/gpt-4o']);
    assert.deepEqual(asked[0].messages, [{ role: 'user', content: 'Which is best?' }]);
  });

  test('any other card gets the notice alone', async () => {
    await openPanel(panelUrl('wallet-card', 'Lightning Wallet', '⚡'));
    await page.waitForFunction(() => !document.querySelector('.panel-loading'));
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('panel-content').innerText.trim().split('\n').filter(Boolean),
      document.querySelector('.panel-notice code').textContent,
      !!document.getElementById('panel-input') || !!document.getElementById('council-panel-input'),
    ]), [[
      'Panel wallet-card is now in its own window.',
      'Close this window or click Snap Back to dock it back into Quenvik.',
    ], 'wallet-card', false]);
    assert.deepEqual(page.__errors || [], []);
  });
});
