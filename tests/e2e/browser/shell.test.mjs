// Browser-mode end-to-end tests of the page frame against the backend double.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { handlerFinished, installManualClock, openApp, openWithStorage, useBrowserSession, watchHandlers } from './lib/harness.mjs';

let double;
let browser;
let page;
let app;

useBrowserSession((s) => ({ double, browser, page, app } = s));


const rootClasses = () => page.evaluate(() => [...document.documentElement.classList].sort());
const activeTab = () => page.evaluate(() => document.querySelector('.tab-content.active')?.id);
const toastTitles = () => page.$$eval('#toasts .toast-title', (els) => els.map((e) => e.textContent));

// The key module cannot load and the backend refuses to make identities, so a start keeps
// no identity (the gate then shows after the module's 5 s wait).
async function breakIdentityCreation() {
  await page.route('**/identity.js', (route) => route.abort('failed'));
  await double.control({ override: { method: 'POST', path: '/api/identity/generate', status: 503, body: { detail: { message: 'down' } } } });
}

describe('run modes', () => {
  test('a top-level page without the bridge is browser mode', async () => {
    await openWithStorage(page, app, {});
    assert.deepEqual(await rootClasses(), ['web']);
    assert.equal(await page.isVisible('#embed-popout-btn'), false);
    assert.equal(await page.isVisible('#login-gate'), false);
    assert.equal(await activeTab(), 'tab-wallet');
    assert.deepEqual(page.__errors || [], [], 'no script errors at start-up');
  });

  test('embed=1, embed=true and a framed page are embedded', async () => {
    for (const query of ['?embed=1', '?embed=true']) {
      await openWithStorage(page, app + query, {});
      assert.deepEqual(await rootClasses(), ['embed', 'web'], query);
      assert.equal(await page.isVisible('#embed-popout-btn'), true, query);
    }
    await openWithStorage(page, app + '?embed=0', {});
    assert.deepEqual(await rootClasses(), ['web']);

    const host = `${double.base}/frame-host.html`;
    await page.route(host, (route) => route.fulfill({ contentType: 'text/html', body: `<iframe src="${app}" style="width:900px;height:600px"></iframe>` }));
    await page.goto(host);
    const frame = await (await page.waitForSelector('iframe')).contentFrame();
    await frame.waitForFunction(() => window.state && window.state.tab === 'wallet');
    assert.deepEqual(await frame.evaluate(() => [...document.documentElement.classList].sort()), ['embed', 'web']);
  });

  test('qvwallet=1 shows only the node wallet panel, which cannot be closed', async () => {
    // The standalone window runs no tab loader, so start-up is seen by its open panel.
    await openWithStorage(page, app + '?qvwallet=1', {}, { waitForWallet: false });
    assert.ok((await rootClasses()).includes('qvw-standalone'));
    await page.waitForSelector('#qv-wallet-overlay.open');
    for (const sel of ['#chat-sidebar', '#test-mode-banner', '.tab-area', '.qvw-close']) {
      assert.equal(await page.isVisible(sel), false, sel);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('qv-wallet-overlay').classList.contains('open')), true);
  });

  test('with the bridge object the page is in desktop mode and the title bar drags the window', async () => {
    await page.addInitScript(() => {
      window.__drags = 0;
      window.qvHost = {
        invoke: () => Promise.reject('unknown command'),
        listen: async () => () => {},
        currentWindow: () => ({ label: 'main', setTitle() {}, startDragging: () => { window.__drags += 1; return Promise.resolve(); } }),
      };
    });
    try {
      await openWithStorage(page, app, {});
      assert.deepEqual(await rootClasses(), ['desktop']);
      const centre = await page.$('#titlebar-drag');
      await centre.click();
      await page.click('#titlebar-version');
      assert.equal(await page.evaluate(() => window.__drags), 1, 'only the centre starts a drag');
      // Served from 127.0.0.1 the desktop page still talks to its own server.
      assert.equal(await page.evaluate(() => state.apiBase), '');
    } finally {
      await page.close();
      page = await browser.newPage();
    }
  });
});

describe('Advanced Mode', () => {
  test('a gated tab is refused with a toast and lands on the AI tab', async () => {
    await openWithStorage(page, app, {});
    for (const tab of ['pool', 'ramp', 'dev']) {
      await page.evaluate((t) => switchTab(t), tab);
      assert.equal(await activeTab(), 'tab-ai', tab);
      assert.equal(await page.evaluate(() => state.tab), 'ai');
    }
    assert.deepEqual(await toastTitles(), ['Advanced Mode is off', 'Advanced Mode is off', 'Advanced Mode is off']);
    assert.equal(await page.textContent('#toasts .toast-sub'), 'Open Profile and toggle Advanced Mode to demo extra wallets. qv-wallet stays live.');
    assert.equal(await page.evaluate(() => document.querySelector('.nav-ai').classList.contains('active')), true);
    const aiFilter = await page.$eval('#tab-ai', (el) => getComputedStyle(el).filter + '|' + getComputedStyle(el).pointerEvents);
    assert.equal(aiFilter, 'blur(6px)|none');
    assert.equal(await page.isVisible('.nav-pool'), false);
  });

  test('turning Advanced Mode off on a gated tab lands on the wallet tab', async () => {
    await openWithStorage(page, app, { qv_advanced: 'true' });
    assert.equal(await page.getAttribute('html', 'data-advanced'), 'on');
    await page.click('.nav-ramp');
    assert.equal(await activeTab(), 'tab-ramp');
    await page.evaluate(() => switchTab('profile'));
    await page.evaluate(() => switchTab('ramp'));
    await page.evaluate(() => toggleAdvancedMode());
    assert.equal(await activeTab(), 'tab-wallet');
    assert.equal(await page.getAttribute('html', 'data-advanced'), 'off');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_advanced')), 'false');
    assert.ok((await toastTitles()).includes('Advanced Mode off'));
  });

  test('only the JSON value true turns the mode on; the confirmation decides the slider', async () => {
    await openWithStorage(page, app, { qv_advanced: '"true"' });
    assert.equal(await page.getAttribute('html', 'data-advanced'), 'off');
    assert.equal(await page.evaluate(() => state.advanced), false);
    assert.equal(await page.isVisible('#test-mode-banner'), true);

    await page.evaluate(() => switchTab('profile'));
    page.once('dialog', (d) => d.dismiss());
    await page.$eval('#release-slider', (el) => { el.value = '1'; el.dispatchEvent(new Event('change')); });
    assert.equal(await page.getAttribute('html', 'data-advanced'), 'off', 'declined');
    assert.equal(await page.inputValue('#release-slider'), '0');

    let message = '';
    page.once('dialog', (d) => { message = d.message(); d.accept(); });
    await page.$eval('#release-slider', (el) => { el.value = '1'; el.dispatchEvent(new Event('change')); });
    assert.match(message, /^Advanced Mode unblurs extra features and makes them clickable\.\n\n/);
    assert.equal(await page.getAttribute('html', 'data-advanced'), 'on');
    assert.equal(await page.inputValue('#release-slider'), '1');
    assert.equal(await page.textContent('#advanced-hero-ver'), 'v0.2.5 · extras unblurred');
    assert.equal(await page.isVisible('#test-mode-banner'), false);
    assert.equal(await page.isVisible('#advanced-warn'), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_release')), '"0.2.5"');
  });
});

describe('themes', () => {
  test('missing or unknown stored themes become burgundy and are stored so', async () => {
    for (const stored of [undefined, '"neon"', 'not json']) {
      await openWithStorage(page, app, stored === undefined ? {} : { qv_theme: stored });
      assert.equal(await page.getAttribute('html', 'data-theme'), 'burgundy', String(stored));
      assert.equal(await page.evaluate(() => localStorage.getItem('qv_theme')), '"burgundy"');
    }
  });

  test('the theme slider applies the theme and marks its stop label and swatches', async () => {
    await openWithStorage(page, app, {});
    await page.evaluate(() => switchTab('profile'));
    await page.$eval('#theme-slider-settings', (el) => { el.value = '1'; el.dispatchEvent(new Event('input')); });
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.deepEqual(await page.$$eval('[data-stop].on', (els) => els.map((e) => e.textContent)), ['Light']);
    assert.deepEqual(await page.$$eval('.swatch.on', (els) => els.map((e) => e.dataset.themeSet)), ['light', 'light']);
    await page.click('.titlebar .swatch-dark');
    assert.equal(await page.inputValue('#theme-slider-settings'), '2');
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
    assert.equal(bg, '#030304');
  });
});

describe('frame', () => {
  test('toasts stack below each other and leave on their own timers', async () => {
    await openWithStorage(page, app, {});
    // The page's timers run on a manual clock here, so the test sees each step of a toast's
    // life in order, however slow the machine is.
    const clock = await installManualClock(page);
    try {
      const titles = () => page.$$eval('#toasts .toast', (els) => els.map((e) => e.querySelector('.toast-title').textContent + (e.classList.contains('toast-leaving') ? ':leaving' : '')));
      await page.evaluate(() => { toast('<b>First</b>', '', 'success'); window.__manualClock.advance(1000); toast('Second', 'detail line', 'weird-type'); });
      const shown = await page.$$eval('#toasts .toast', (els) => els.map((e) => ({
        title: e.querySelector('.toast-title').textContent,
        sub: e.querySelector('.toast-sub')?.textContent ?? null,
        icon: e.querySelector('.toast-icon').textContent,
        top: e.getBoundingClientRect().top,
      })));
      assert.deepEqual(shown.map((t) => [t.title, t.sub, t.icon]), [['<b>First</b>', null, '✓'], ['Second', 'detail line', '◈']]);
      assert.ok(shown[1].top > shown[0].top, 'newer toasts go below older ones');

      const steps = [
        [2499, ['<b>First</b>', 'Second']],              // 3499 ms after the first
        [1, ['<b>First</b>:leaving', 'Second']],          // 3500: the first starts to fade
        [399, ['<b>First</b>:leaving', 'Second']],
        [1, ['Second']],                                  // 3900: the first is gone
        [599, ['Second']],
        [1, ['Second:leaving']],                          // the second, 3500 ms after it came
        [400, []],
      ];
      for (const [ms, expected] of steps) {
        await clock.advance(ms);
        assert.deepEqual(await titles(), expected, `after ${ms} more ms`);
      }
    } finally {
      await clock.restore();
    }
  });

  test('the collapsed sidebar stays collapsed after a reload', async () => {
    await openWithStorage(page, app, {});
    await page.click('#sidebar-logo-wrap');
    assert.equal(await page.getAttribute('#sidebar-logo-wrap', 'title'), 'Expand sidebar');
    await page.waitForFunction(() => document.getElementById('chat-sidebar').getBoundingClientRect().width === 52);
    await openApp(page, app);
    assert.equal(await page.evaluate(() => document.getElementById('chat-sidebar').classList.contains('collapsed')), true);
    await page.click('#sidebar-caret');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_sidebarCollapsed')), 'false');
    await page.waitForFunction(() => document.getElementById('chat-sidebar').getBoundingClientRect().width === 268);
  });

  test('sheets open and close on a click outside the sheet; the version popover closes on an outside click', async () => {
    await openWithStorage(page, app, {});
    await page.evaluate(() => openSheet('receive-sheet-overlay'));
    // The click below must land on the sheet once it has slid in.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('receive-sheet-overlay')).opacity === '1'
      && getComputedStyle(document.querySelector('#receive-sheet-overlay .sheet')).transform === 'none');
    await page.click('#receive-sheet-overlay .sheet-title');
    assert.equal(await page.evaluate(() => document.getElementById('receive-sheet-overlay').classList.contains('open')), true);
    await page.mouse.click(10, 10);
    assert.equal(await page.evaluate(() => document.getElementById('receive-sheet-overlay').classList.contains('open')), false);

    await page.click('#titlebar-version');
    assert.equal(await page.isVisible('#version-pop'), true);
    assert.equal(await page.getAttribute('#titlebar-version', 'aria-expanded'), 'true');
    await page.mouse.click(600, 400);
    assert.equal(await page.isVisible('#version-pop'), false);
  });

  test('Control-K switches to the AI tab and focuses the chat input', async () => {
    await openWithStorage(page, app, {});
    await page.keyboard.press('Control+k');
    assert.equal(await activeTab(), 'tab-ai');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'chat-input');
  });

  test('a deep link is read into state and removed from the address', async () => {
    // Without an identity the link waits in state; with one, start-up applies it once.
    await breakIdentityCreation();
    await openWithStorage(page, app + '?tab=wallet&action=receive', {});
    assert.equal(await page.evaluate(() => location.search), '');
    assert.deepEqual(await page.evaluate(() => state.deepLink), { tab: 'wallet', action: 'receive', q: '' });
    await page.unroute('**/identity.js');

    await openWithStorage(page, app + '?tab=wallet&action=receive', { qv_identity: JSON.stringify({ nsec: 'nsec1x', npub: 'npub1x' }) });
    await page.waitForSelector('#receive-sheet-overlay.open');
    assert.equal(await page.evaluate(() => state.deepLink), null);
  });
});

describe('backend requests', () => {
  test('a page served from 127.0.0.1 sends relative requests to its own server', async () => {
    const seen = [];
    const onRequest = (r) => seen.push(r.url());
    page.on('request', onRequest);
    try {
      await openWithStorage(page, app, {});
      await page.waitForFunction(() => localStorage.getItem('qv_downloadUrl') !== null);
      await page.evaluate(() => api('/pool/stats'));
    } finally {
      page.off('request', onRequest);
    }
    assert.equal(await page.evaluate(() => state.apiBase), '');
    // Start-up also announces the new identity (heartbeat, pool registration); every call
    // goes to the page's own server.
    const apiCalls = seen.filter((u) => u.includes('/api/'));
    assert.ok(apiCalls.every((u) => u.startsWith(`${double.base}/api/`)), apiCalls.join(' '));
    for (const path of ['/api/config/public', '/api/pool/stats']) assert.ok(apiCalls.includes(double.base + path), path);
    const logged = (await double.requests()).map((r) => `${r.method} ${r.path}`);
    assert.ok(logged.includes('GET /api/config/public') && logged.includes('GET /api/pool/stats'));
  });

  test('the public configuration stores the download address and adds the sign-in SDK from local assets', async () => {
    await double.control({ config: { clerkPublishableKey: 'pk_test_Y2xlcmsuZXhhbXBsZS5pbnZhbGlkJA', downloadUrl: 'https://dl.example/Q.dmg', cerebrasEnabled: false } });
    await openWithStorage(page, app, {});
    await page.waitForFunction(() => localStorage.getItem('qv_downloadUrl') !== null);
    assert.equal(await page.evaluate(() => store.get('downloadUrl')), 'https://dl.example/Q.dmg');
    const sdk = await page.$$eval('script[data-clerk-publishable-key]', (els) => els.map((e) => [e.getAttribute('src'), e.dataset.clerkPublishableKey]));
    assert.deepEqual(sdk, [['vendor/clerk/clerk.browser.js', 'pk_test_Y2xlcmsuZXhhbXBsZS5pbnZhbGlkJA']]);
    assert.deepEqual(await page.evaluate(() => [state.openrouterEnabled, state.cerebrasEnabled]), [true, false]);
  });

  test('api and apiFetch report the backend\'s error by their own rules', async () => {
    await openWithStorage(page, app, {});
    const both = () => page.evaluate(async () => {
      const settle = (p) => p.then(() => 'resolved', (e) => e.message);
      return [await settle(api('/pool/stats')), await settle(apiFetch('/api/pool/stats'))];
    });
    await double.control({ override: { method: 'GET', path: '/api/pool/stats', status: 400, body: { detail: { reason: 'pool_closed' } } } });
    assert.deepEqual(await both(), ['pool_closed', 'Error 400']);
    await double.control({ clearOverrides: true, override: { method: 'GET', path: '/api/pool/stats', status: 409, body: { detail: { message: 'Pool is rebalancing' }, error: 'conflict' } } });
    assert.deepEqual(await both(), ['Pool is rebalancing', 'Pool is rebalancing']);
    await double.control({ clearOverrides: true, mode: 'nonjson', status: 502 });
    assert.deepEqual(await both(), ['Error 502', 'Error 502']);
    await double.control({ mode: 'fail' });
    assert.deepEqual(await both(), ['Backend unavailable (simulated failure)', 'Backend unavailable (simulated failure)']);
  });

  test('a failing backend leaves the defaults in place and the page usable', async () => {
    await double.control({ mode: 'fail' });
    // "Nothing changed" means something only once the page has dealt with the failed answer.
    // Its configuration loader ends by updating the cloud key's chip through the screens'
    // table: the answer is held back until the test watches that call, which comes after
    // whatever the loader does with the answer.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/config/public', async (route) => { await held; await route.continue(); });
    try {
      await openWithStorage(page, app, { qv_identity: JSON.stringify({ npub: 'npub1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqsnv3jq', nsec: 'nsec1x' }) });
      await watchHandlers(page, ['_updateCerebrasStatusChip']);
      release();
      await handlerFinished(page, '_updateCerebrasStatusChip');
    } finally {
      release();
      await page.unroute('**/api/config/public');
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_downloadUrl')), null);
    assert.equal(await page.evaluate(() => state.difficultyPct), 0);
    assert.equal(await activeTab(), 'tab-wallet');
  });
});
