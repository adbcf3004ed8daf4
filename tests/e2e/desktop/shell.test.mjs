// The page frame in desktop mode, inside the real program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';
import { launch } from './lib/driver.mjs';

// Loads the page with these storage values (JSON texts by key) and nothing else stored.
async function openWithStorage(app, values) {
  // The page's own start-up writes the theme and Advanced Mode back to storage; on a busy
  // machine a start-up still running from the previous load can do so after the values
  // below were written, so the page is loaded again until it shows what was asked for.
  const expected = {
    // A theme the page does not know falls back to burgundy.
    theme: values.qv_theme === undefined ? null
      : (['burgundy', 'light', 'dark'].includes(JSON.parse(values.qv_theme)) ? JSON.parse(values.qv_theme) : 'burgundy'),
    advanced: values.qv_advanced === undefined ? null : (values.qv_advanced === 'true' ? 'on' : 'off'),
  };
  for (let attempt = 0; ; attempt++) {
    await app.navigate();
    await app.execute('localStorage.clear(); for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);', [values]);
    await app.navigate();
    // Start-up ends by switching to the wallet tab once the identity is in place; a test that
    // switches tabs before that would race it.
    await app.waitFor("document.documentElement.classList.contains('desktop') && state.tab === 'wallet'", 15000);
    const shown = await app.execute(`return { theme: document.documentElement.getAttribute('data-theme'),
      advanced: document.documentElement.getAttribute('data-advanced') }`);
    const matches = (expected.theme === null || shown.theme === expected.theme) &&
      (expected.advanced === null || shown.advanced === expected.advanced);
    if (matches) return;
    if (attempt === 2) assert.fail(`the page shows ${JSON.stringify(shown)}, not ${JSON.stringify(expected)}`);
  }
}

// Decodes an 8-bit RGB or RGBA PNG (what WebDriver screenshots are) into its pixels.
function readPng(buffer) {
  let width = 0, height = 0, colourType = 0;
  const data = [];
  for (let at = 8; at < buffer.length;) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4); colourType = body[9];
      assert.equal(body[8], 8, 'screenshot bit depth');
    } else if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const channels = colourType === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - corner);
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  const at = (i) => [pixels[i * channels], pixels[i * channels + 1], pixels[i * channels + 2]];
  const count = width * height;
  return {
    share([r, g, b]) {
      let near = 0;
      for (let i = 0; i < count; i++) {
        const [pr, pg, pb] = at(i);
        if (Math.abs(pr - r) + Math.abs(pg - g) + Math.abs(pb - b) <= 12) near++;
      }
      return near / count;
    },
    distinctColours() {
      const seen = new Set();
      for (let i = 0; i < count; i += 7) seen.add(at(i).join());
      return seen.size;
    },
  };
}

const activeTab = (app) => app.execute("return document.querySelector('.tab-content.active')?.id");

// The program draws without acceleration, and the page flat, where the computer has no
// render node for the web view to draw with.
const drawsPlain = (() => {
  try { return !readdirSync('/dev/dri').some((name) => name.startsWith('renderD')); } catch { return true; }
})();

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
    assert.deepEqual(info.classes, drawsPlain ? ['desktop', 'plain-drawing'] : ['desktop']);
    assert.equal(info.native, true);
    assert.equal(info.theme, 'burgundy');
    assert.equal(info.stored, '"burgundy"');
    assert.equal(await activeTab(app), 'tab-wallet');
  });

  test('without a graphics device the large surfaces are drawn flat; with one they keep their gradients and shadows', async () => {
    await openWithStorage(app, { qv_advanced: 'true' });
    const look = await app.execute(`return {
      drawing: window.qvHost.drawing,
      body: getComputedStyle(document.body).backgroundImage,
      card: getComputedStyle(document.querySelector('#tab-ai .chat-card')).boxShadow,
      cardImage: getComputedStyle(document.querySelector('#tab-ai .chat-card')).backgroundImage }`);
    if (drawsPlain) {
      assert.deepEqual(look, { drawing: 'plain', body: 'none', card: 'none', cardImage: 'none' });
    } else {
      assert.equal(look.drawing, 'accelerated');
      assert.match(look.body, /gradient/);
      assert.notEqual(look.card, 'none');
    }
  });

  test('stored settings: unknown theme becomes burgundy, the text "true" leaves Advanced Mode off', async () => {
    await openWithStorage(app, { qv_theme: '"neon"', qv_advanced: '"true"' });
    const info = await app.execute(`const banner = document.getElementById('test-mode-banner');
      return { theme: document.documentElement.dataset.theme,
      stored: localStorage.getItem('qv_theme'), advanced: state.advanced,
      bannerShown: getComputedStyle(banner).display !== 'none' && banner.getBoundingClientRect().height > 0,
      banner: banner.textContent.trim() }`);
    assert.deepEqual(info, {
      theme: 'burgundy', stored: '"burgundy"', advanced: false, bannerShown: true,
      banner: 'v0.2.5 · Advanced Mode off. qv-wallet (phoenixd) and Profile stay live. Extra panels stay blurred until you turn Advanced Mode on.',
    });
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

  // What a user sees: the page really rendered in the window (not blank), in each theme's
  // own background. Set QUENVIK_SHOTS_DIR to keep the pictures and look at them.
  test('each theme renders the page in its background, with Advanced Mode off and on', async () => {
    const dir = process.env.QUENVIK_SHOTS_DIR;
    if (dir) mkdirSync(dir, { recursive: true });
    const backgrounds = new Map();
    for (const theme of ['burgundy', 'light', 'dark']) {
      for (const advanced of [false, true]) {
        await openWithStorage(app, { qv_theme: JSON.stringify(theme), qv_advanced: String(advanced) });
        // The body fades to the theme's background; the colour is read once the body shows
        // the theme's own background colour (its --bg) and no transition is running.
        await app.waitFor(`(() => {
          if (document.documentElement.getAttribute('data-theme') !== ${JSON.stringify(theme)}) return false;
          if (document.fonts.status !== "loaded") return false;
          const probe = document.createElement('div');
          probe.style.backgroundColor = getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();
          document.body.appendChild(probe);
          const own = getComputedStyle(probe).backgroundColor;
          probe.remove();
          const running = document.getAnimations()
            .some((a) => a instanceof CSSTransition && a.playState === 'running');
          return !running && getComputedStyle(document.body).backgroundColor === own;
        })()`);
        const background = await app.execute('return getComputedStyle(document.body).backgroundColor');
        const png = await app.screenshotPng();
        if (dir) writeFileSync(`${dir}/desktop-${theme}-${advanced ? 'advanced' : 'plain'}.png`, png);
        const picture = readPng(png);
        const label = `${theme} ${advanced ? 'advanced' : 'plain'}`;
        const rgb = background.match(/\d+/g).slice(0, 3).map(Number);
        // The theme's background shows around the cards (with Advanced Mode on, the wallet
        // tab's cards cover most of the window, so a tenth of it is plenty)...
        assert.ok(picture.share(rgb) > 0.05, `${label}: background ${background} covers ${picture.share(rgb)}`);
        // ...and the page drew on it: text, cards and controls in other colours.
        assert.ok(picture.distinctColours() > 50, `${label}: only ${picture.distinctColours()} colours`);
        backgrounds.set(theme, background);
      }
    }
    assert.equal(new Set(backgrounds.values()).size, 3, JSON.stringify([...backgrounds]));
  });
});
