// The page frame that every tab plugs into: the tab table, load generations, the shared
// helpers, the event wrappers, run modes, start-up per page kind and truthful wording.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { FakeElement, fakeResponse, loadPage, SHELL_SCRIPTS } from './lib/page.mjs';
import { Clock, settle } from './lib/identity-page.mjs';

const INDEX = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
const TAB_IDS = ['ai', 'wallet', 'ramp', 'pool', 'profile', 'dev'];
const NAV = ['wallet', 'ai', 'ramp', 'pool', 'profile'];

// A page with the tab panels and sidebar buttons, a manual clock and captured toasts.
async function framePage({ storage = {}, search = '', window: extra = {}, scripts = SHELL_SCRIPTS } = {}) {
  const clock = new Clock();
  const page = await loadPage({ storage, search, scripts, elements: TAB_IDS.map((t) => `tab-${t}`), window: { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, ...extra } });
  const panels = TAB_IDS.map((t) => { const p = page.el(`tab-${t}`); p.classList.add('tab-content'); return p; });
  const buttons = NAV.map((t) => { const b = new FakeElement(); b.setAttribute('data-tab', t); return b; });
  const doc = page.ctx.document;
  doc.querySelectorAll = (sel) => (sel === '.tab-content' ? panels : sel === '.nav-btn[data-tab]' ? buttons : []);
  doc.querySelector = (sel) => buttons.find((b) => sel === `.nav-btn[data-tab="${b.getAttribute('data-tab')}"]`) || null;
  const toasts = [];
  page.ctx.toast = (title, sub = '', type = 'info') => toasts.push({ title, sub, type });
  page.ctx.console = { ...console, warn: () => {} };
  const active = () => panels.filter((p) => p.classList.contains('active')).map((p) => p.id);
  const navOn = () => buttons.filter((b) => b.classList.contains('active')).map((b) => b.getAttribute('data-tab'));
  const errorLine = (tab) => page.el(`tab-${tab}`).children.find((c) => c.id === `tab-error-${tab}`);
  return { ...page, clock, toasts, buttons, active, navOn, errorLine, state: () => page.run('state') };
}

const deferred = () => { let resolve, reject; const promise = new Promise((a, b) => { resolve = a; reject = b; }); return { promise, resolve, reject }; };

describe('tab table', () => {
  test('switchTab activates the panel and button from the table and calls its loader on every entry', async () => {
    const page = await framePage();
    const calls = [];
    page.ctx.loadProfile = (load) => calls.push([load.tab, load.generation]);
    page.ctx.switchTab('profile');
    page.ctx.switchTab('profile');
    assert.deepEqual(page.active(), ['tab-profile']);
    assert.deepEqual(page.navOn(), ['profile']);
    assert.deepEqual(calls.map((c) => c[0]), ['profile', 'profile']);
    assert.ok(calls[1][1] > calls[0][1], 'each entry is a new generation');
  });

  test('Advanced Mode off: hidden tabs land on AI with the toast; the table decides which', async () => {
    const cases = [
      { tab: 'pool', advanced: false, lands: 'ai', toast: true },
      { tab: 'dev', advanced: false, lands: 'ai', toast: true },
      { tab: 'pool', advanced: true, lands: 'pool', toast: false },
      { tab: 'ai', advanced: false, lands: 'ai', toast: false },
      { tab: 'wallet', advanced: false, lands: 'wallet', toast: false },
    ];
    for (const c of cases) {
      const page = await framePage();
      page.state().advanced = c.advanced;
      page.ctx.switchTab(c.tab);
      assert.deepEqual(page.active(), [`tab-${c.lands}`], c.tab);
      assert.equal(page.toasts.length > 0, c.toast, c.tab);
      if (c.toast) assert.deepEqual(page.toasts[0], { title: 'Advanced Mode is off', sub: 'Open Profile and toggle Advanced Mode to demo extra wallets. qv-wallet stays live.', type: 'info' });
    }
    assert.deepEqual([...(await framePage()).ctx.GATED_TABS], ['ramp', 'pool', 'dev']);
  });

  test('the wallet tab lights the Lightning button; an unknown tab changes nothing', async () => {
    const page = await framePage();
    page.ctx.switchTab('wallet');
    page.ctx.switchTab('nowhere');
    assert.deepEqual(page.active(), ['tab-wallet']);
    assert.deepEqual(page.navOn(), ['wallet']);
  });

  test('gated tabs and their buttons are inert while Advanced Mode is off, and reachable when on', async () => {
    const page = await framePage();
    const aiButton = page.buttons.find((b) => b.getAttribute('data-tab') === 'ai');
    page.ctx.applyAdvancedMode(false);
    assert.equal(page.el('tab-ai').getAttribute('inert'), null, 'Control-K still focuses the chat input');
    assert.equal(aiButton.getAttribute('inert'), '');
    assert.equal(page.el('tab-pool').getAttribute('inert'), '');
    assert.equal(page.el('tab-pool').classList.contains('advanced-only'), true);
    assert.equal(page.el('tab-wallet').getAttribute('inert'), null);
    page.ctx.applyAdvancedMode(true);
    assert.equal(page.el('tab-ai').getAttribute('inert'), null);
    assert.equal(page.el('tab-pool').getAttribute('inert'), null);
  });

  test('turning Advanced Mode off on a hidden tab lands on the wallet tab', async () => {
    const page = await framePage();
    page.ctx.applyAdvancedMode(true);
    page.ctx.switchTab('ramp');
    page.ctx.applyAdvancedMode(false);
    assert.deepEqual(page.active(), ['tab-wallet']);
  });
});

describe('tab load generations', () => {
  test('a late paint of an older load is dropped; the newest one paints', async () => {
    const page = await framePage();
    const first = deferred();
    const second = deferred();
    const painted = [];
    const pending = [first, second];
    page.ctx.loadProfile = () => pending.shift().promise;
    const a = page.ctx.switchTab('profile');
    const b = page.ctx.switchTab('profile');
    second.resolve(() => painted.push('second'));
    first.resolve(() => painted.push('first'));
    await Promise.all([a, b]);
    assert.deepEqual(painted, ['second']);
  });

  test('isCurrent() turns false once another tab load starts', async () => {
    const page = await framePage();
    let load;
    page.ctx.loadProfile = (l) => { load = l; };
    page.ctx.switchTab('profile');
    assert.equal(load.isCurrent(), true);
    page.ctx.switchTab('wallet');
    assert.equal(load.isCurrent(), false);
  });

  test('a loader that throws or rejects shows an error line in its tab; the next entry clears it', async () => {
    const cases = [
      { name: 'throws an Error', loader: () => { throw new Error('ledger unreadable'); }, text: 'ledger unreadable' },
      { name: 'rejects with a bare native text', loader: () => Promise.reject('Unknown command: ark_balance'), text: 'Unknown command: ark_balance' },
      { name: 'paint throws', loader: async () => () => { throw new TypeError('x is null'); }, text: 'x is null' },
    ];
    for (const c of cases) {
      const page = await framePage();
      page.ctx.loadPool = c.loader;
      page.state().advanced = true;
      await page.ctx.switchTab('pool');
      const line = page.errorLine('pool');
      assert.ok(line, c.name);
      assert.equal(line.textContent, `This tab could not load: ${c.text}`, c.name);
      assert.equal(line.getAttribute('role'), 'alert');
      page.ctx.loadPool = () => {};
      await page.ctx.switchTab('pool');
      assert.equal(page.errorLine('pool'), undefined, `${c.name}: cleared on the next entry`);
    }
  });

  test('a failure of an older load shows nothing over the newer tab', async () => {
    const page = await framePage();
    const slow = deferred();
    page.ctx.loadProfile = () => slow.promise;
    const old = page.ctx.switchTab('profile');
    page.ctx.switchTab('wallet');
    slow.reject(new Error('late failure'));
    await old;
    assert.equal(page.errorLine('profile'), undefined);
  });
});

describe('helpers', () => {
  test('errorText reads bare native texts, Errors and anything else', async () => {
    const { ctx } = await framePage();
    const cases = [['No entry', 'No entry'], [new Error('boom'), 'boom'], [null, ''], [undefined, ''], [{ code: 5 }, '[object Object]'], [42, '42'], [new Error(''), 'Error']];
    for (const [input, expected] of cases) assert.equal(ctx.errorText(input), expected, String(input));
  });

  test('el builds elements with text children only, and drops unsafe link addresses', async () => {
    const { ctx } = await framePage();
    const click = () => {};
    const node = ctx.el('a', { class: 'row x', href: 'javascript:alert(1)', 'data-id': 7, hidden: true, skipped: false, onclick: click },
      '<b>not html</b>', null, [ctx.el('span', null, 'inner'), 5]);
    assert.equal(node.tagName, 'A');
    assert.equal(node.className, 'row x');
    assert.equal(node.getAttribute('href'), null, 'javascript: is not set');
    assert.equal(node.getAttribute('data-id'), '7');
    assert.equal(node.getAttribute('hidden'), '');
    assert.equal(node.getAttribute('skipped'), null);
    assert.deepEqual(node.listeners.click, [click]);
    assert.equal(node.textContent, '<b>not html</b>inner5');
    assert.equal(node.children[0].nodeType, 3, 'strings become text nodes');
    assert.equal(ctx.el('a', { href: 'https://example.org/x' }).getAttribute('href'), 'https://example.org/x');
    assert.throws(() => ctx.el('div', { innerHTML: '<img onerror=x>' }), /sets no HTML/);
  });

  test('safeHttpUrl takes only web addresses', async () => {
    const { ctx } = await framePage();
    const cases = [
      ['https://dl.example/Quenvik.dmg', 'https://dl.example/Quenvik.dmg'],
      ['  http://a.example/x ', 'http://a.example/x'],
      ['/download/latest', 'http://127.0.0.1/download/latest'],
      ['javascript:alert(1)', ''], ['JavaScript:alert(1)', ''], [' javascript:alert(1)', ''],
      ['data:text/html,<script>1</script>', ''], ['file:///etc/passwd', ''], ['vbscript:x', ''],
      ['', ''], [null, ''], [42, ''], [{}, ''],
    ];
    for (const [input, expected] of cases) assert.equal(ctx.safeHttpUrl(input), expected, String(input));
  });

  test('setResultLine and fmtSats', async () => {
    const page = await loadPage({ elements: ['line'] });
    page.ctx.setResultLine('line', 'Paid', 'good');
    assert.deepEqual([page.el('line').textContent, page.el('line').style.color, page.el('line').getAttribute('data-tone')], ['Paid', 'var(--good)', 'good']);
    page.ctx.setResultLine('line', 'plain');
    assert.equal(page.el('line').getAttribute('data-tone'), null);
    page.ctx.setResultLine('missing', 'skipped');
    assert.equal(page.ctx.fmtSats('abc'), '0');
    assert.match(page.ctx.fmtSats(1234567), /^1\D?234\D?567$/);
  });
});

describe('events', () => {
  test('browser mode: emit reaches this page\'s listeners after the emitting code, and unlisten stops them', async () => {
    const page = await framePage();
    const heard = [];
    const unlisten = await page.ctx.nativeListen('dock-back-x', (e) => heard.push(['a', e.event, e.payload]));
    await page.ctx.nativeListen('dock-back-x', (e) => heard.push(['b', e.payload]));
    await page.ctx.nativeListen('other', () => heard.push(['other']));
    page.ctx.nativeEmit('dock-back-x', { n: 1 });
    assert.deepEqual(heard, [], 'not during the emit');
    page.clock.advance(0);
    assert.deepEqual(JSON.parse(JSON.stringify(heard)), [['a', 'dock-back-x', { n: 1 }], ['b', { n: 1 }]]);
    unlisten();
    page.ctx.nativeEmit('dock-back-x');
    page.clock.advance(0);
    assert.deepEqual(heard.at(-1), ['b', null]);
    assert.equal(heard.length, 3);
  });

  test('a handler removed between emit and delivery does not hear it; one that throws does not stop the rest', async () => {
    const page = await framePage();
    const heard = [];
    await page.ctx.nativeListen('e', () => { throw new Error('handler bug'); });
    const off = await page.ctx.nativeListen('e', () => heard.push('removed'));
    await page.ctx.nativeListen('e', () => heard.push('kept'));
    page.ctx.console = { ...console, error: () => {} };
    page.ctx.nativeEmit('e', 1);
    off();
    page.clock.advance(0);
    assert.deepEqual(heard, ['kept']);
  });

  test('desktop mode hands listen and emit to the host', async () => {
    const calls = [];
    const qvHost = {
      invoke: async () => null,
      listen: (event, handler) => { calls.push(['listen', event, typeof handler]); return Promise.resolve(() => calls.push(['unlisten', event])); },
      emit: (event, payload) => { calls.push(['emit', event, payload]); return Promise.resolve(); },
    };
    const page = await framePage({ window: { qvHost } });
    const off = await page.ctx.nativeListen('cerebras-chunk', () => {});
    await page.ctx.nativeEmit('dock-back-card', undefined);
    off();
    assert.deepEqual(calls, [['listen', 'cerebras-chunk', 'function'], ['emit', 'dock-back-card', null], ['unlisten', 'cerebras-chunk']]);
  });
});

describe('platform wording', () => {
  const withPlatform = async (platform) => await framePage({ window: platform === 'web' ? {} : { qvHost: { invoke: async () => null, ...(platform ? { platform } : {}) } } });

  test('the host names the platform; a desktop host that does not is the Linux build', async () => {
    const cases = [['web', 'web'], [undefined, 'linux'], ['linux', 'linux'], ['macos', 'macos'], ['plan9', 'linux']];
    for (const [told, expected] of cases) assert.equal((await withPlatform(told)).ctx.hostPlatform(), expected, String(told));
  });

  test('no text outside macOS claims a Mac; the markup leaves every platform text to the table', async () => {
    for (const platform of ['linux', 'web']) {
      const { ctx } = await withPlatform(platform);
      for (const key of Object.keys(ctx.PLATFORM_TEXTS)) {
        assert.doesNotMatch(ctx.platformText(key), /this Mac|Mac app|MacOS\/|\/Applications/, `${platform}/${key}`);
      }
    }
    // The markup claims no Mac: each platform text is an empty element the table fills.
    const claims = INDEX.match(/<[^<>]*>[^<]*(this Mac|Mac app|\/Applications\/)[^<]*/g) || [];
    assert.deepEqual(claims, []);
    const { ctx } = await withPlatform('macos');
    const marked = [...INDEX.matchAll(/<[^<>]*data-ptext="([^"]+)"[^<>]*>([^<]*)</g)];
    assert.ok(marked.length >= 5);
    for (const [, key, text] of marked) {
      assert.equal(text, '', key);
      assert.ok(ctx.platformText(key), key);
    }
  });

  test('applyPlatformTexts swaps the marked texts; node messages are translated off macOS', async () => {
    const linux = await withPlatform('linux');
    const node = new FakeElement();
    node.setAttribute('data-ptext', 'heroVersion');
    node.textContent = 'Live in the Mac app · demo in the browser · v0.2.5';
    linux.ctx.document.querySelectorAll = (sel) => (sel === '[data-ptext]' ? [node] : []);
    linux.ctx.applyPlatformTexts();
    assert.equal(node.textContent, 'Live in the desktop app · demo in the browser · v0.2.5');
    assert.equal(linux.ctx.document.documentElement.getAttribute('data-platform'), 'linux');

    const cases = [
      ['phoenixd is already running on this Mac. This wallet is yours.', 'phoenixd is already running on this computer. This wallet is yours.'],
      ['phoenixd binary not found in the app bundle. Rebuild 0.2.5 with scripts/fetch-phoenixd.sh.', 'phoenixd is not installed. Install the phoenixd program next to quenvik or on your PATH, then press Refresh.'],
      ['phoenixd exited (code 1)', 'phoenixd exited (code 1)'],
    ];
    for (const [mac, other] of cases) assert.equal(linux.ctx.platformNodeMessage(mac), other);
    const macos = await withPlatform('macos');
    for (const [mac] of cases) assert.equal(macos.ctx.platformNodeMessage(mac), mac);
  });
});

describe('outside addresses (downloadUrl)', () => {
  const APP = [...SHELL_SCRIPTS, 'js/wallet/ledger.js', 'js/wallet/qvwallet.js', 'js/identity/keys.js', 'js/identity/identity-store.js', 'js/identity/onboarding.js', 'js/account/profile.js'];

  test('a javascript: downloadUrl from the backend is never stored, linked or navigated to', async () => {
    for (const url of ['javascript:window.__pwned=1', 'data:text/html,x', 'file:///etc/passwd']) {
      const page = await framePage({ scripts: [...APP, 'app.js'].filter((s) => s !== 'app.js'), storage: { qv_downloadUrl: JSON.stringify(url) } });
      const button = new FakeElement('dmg-download-btn');
      page.ctx.document.getElementById = (id) => (id === 'dmg-download-btn' ? button : null);
      const before = page.ctx.location.href;
      page.ctx.downloadMacApp();
      assert.equal(page.ctx.location.href, page.ctx.DEFAULT_DOWNLOAD_URL, url);
      assert.notEqual(page.ctx.location.href, before);
      assert.equal(button.getAttribute('href'), page.ctx.DEFAULT_DOWNLOAD_URL);
    }
  });

  test('desktop mode opens the address through the system browser, not in the window', async () => {
    const opened = [];
    const page = await framePage({ scripts: APP, window: { qvHost: { invoke: async () => null }, open: (...a) => opened.push(a) }, storage: { qv_downloadUrl: '"https://dl.example/Q.dmg"' } });
    const before = page.ctx.location.href;
    page.ctx.downloadMacApp();
    assert.deepEqual(opened, [['https://dl.example/Q.dmg', '_blank', 'noopener,noreferrer']]);
    assert.equal(page.ctx.location.href, before);
  });
});

// The main page: every module its entry loads, in the entry's order, then the entry itself,
// which starts the page.
const ENTRY = readFileSync(new URL('../../ui/app.js', import.meta.url), 'utf8');
const PAGE_SCRIPTS = [...[...ENTRY.matchAll(/^import \* as \w+ from '\.\/([^']+)';$/gm)].map((m) => m[1]), 'app.js'];

async function startedPage({ search = '', storage = {}, host, config } = {}) {
  const clock = new Clock();
  const replaced = [];
  const fetches = [];
  const page = await loadPage({
    search, storage, scripts: PAGE_SCRIPTS,
    elements: ['qv-wallet-overlay', 'embed-popout-btn', 'login-gate', 'welcome-overlay'],
    fetch: async (url) => { fetches.push(url); return url.endsWith('/api/config/public') && config ? fakeResponse(200, JSON.stringify(config)) : fakeResponse(404, '{}'); },
    window: {
      setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
      addEventListener: () => {},
      removeEventListener: () => {},
      history: { replaceState: (s, t, url) => replaced.push(url) },
      ...(host ? { qvHost: host } : {}),
    },
  });
  return { page, clock, replaced, fetches };
}

test('the public configuration takes only a web address as the download address', async () => {
  const cases = [
    ['https://dl.example/Q.dmg', 'https://dl.example/Q.dmg'],
    ['javascript:window.top.qvHost.invoke("save_backup_text",{contents:"x"})', null],
    ['data:text/html,<script>1</script>', null],
  ];
  for (const [given, expected] of cases) {
    const { page } = await startedPage({ config: { downloadUrl: given } });
    for (let i = 0; i < 5; i++) await settle();
    const stored = JSON.parse(page.ctx.localStorage.getItem('qv_downloadUrl'));
    assert.equal(stored, expected ?? page.ctx.DEFAULT_DOWNLOAD_URL, given);
  }
});

describe('run modes and start-up per page kind', () => {
  test('the full page loads with every module and every markup handler is a registered part', async () => {
    const { page } = await startedPage();
    page.ctx.document.body = new FakeElement('body');
    const names = new Set();
    for (const m of INDEX.matchAll(/\sdata-(?:click|change|input|keydown)="([^"]*)"/g)) names.add(m[1]);
    // The update controls belong to the update script; they are checked once it is on the page.
    if (!PAGE_SCRIPTS.includes('js/frame/updates.js')) for (const n of ['checkForUpdates', 'installUpdate', 'dismissUpdate']) names.delete(n);
    assert.ok(names.size > 40);
    const missing = [...names].filter((n) => typeof page.ctx.pagePart(n) !== 'function');
    assert.deepEqual(missing, []);
  });

  test('the deep link keeps the run-mode parameters, and the modes stay what they were at start', async () => {
    const cases = [
      { search: '?embed=1&tab=ai&q=hi', address: '/app/?embed=1', embedded: true, kind: 'embed' },
      { search: '?qvwallet=1&tab=wallet', address: null, embedded: false, kind: 'wallet' },
      { search: '?tab=profile&action=x', address: '/app/', embedded: false, kind: 'main' },
    ];
    for (const c of cases) {
      const { page, replaced } = await startedPage({ search: c.search });
      // The address loses its query (as a history replacement does in a browser).
      page.ctx.location.search = '';
      assert.equal(page.ctx.isEmbedded(), c.embedded, c.search);
      assert.equal(page.ctx.pageKind(), c.kind, c.search);
      assert.deepEqual(replaced, c.address ? [c.address] : [], c.search);
      if (c.kind === 'wallet') {
        const overlay = page.el('qv-wallet-overlay');
        overlay.classList.add('open');
        page.ctx.onEscapeKey({ key: 'Escape' });
        assert.equal(overlay.classList.contains('open'), true, 'Escape never closes the standalone wallet');
      }
    }
  });

  test('only the main window makes an identity, sends the heartbeat and checks for updates', async () => {
    const cases = [
      { search: '', made: true, updateCheck: true, config: true },
      { search: '?embed=1', made: false, updateCheck: false, config: true },
      { search: '?qvwallet=1', made: false, updateCheck: false, config: false },
    ];
    for (const c of cases) {
      const commands = [];
      const host = {
        invoke: async (cmd) => {
          commands.push(cmd);
          if (cmd === 'keychain_get') throw 'No entry in the credential store for service "s" and key "k"';
          if (cmd === 'generate_nostr_keys') return { nsec: 'nsec1made', npub: 'npub1made' };
          return null;
        },
      };
      const { page, clock, fetches } = await startedPage({ search: c.search, host });
      const updateChecks = [];
      page.ctx.checkForUpdates = (silent) => updateChecks.push(silent);
      for (let i = 0; i < 5; i++) await settle();
      clock.advance(5000);
      for (let i = 0; i < 5; i++) await settle();
      assert.equal(Boolean(page.ctx.state.identity), c.made, `${c.search}: identity`);
      assert.equal(fetches.some((u) => u.endsWith('/api/account/heartbeat')), c.made, `${c.search}: heartbeat`);
      assert.equal(updateChecks.length > 0, c.updateCheck, `${c.search}: update check`);
      assert.equal(fetches.some((u) => u.endsWith('/api/config/public')), c.config, `${c.search}: public config`);
    }
  });
});

describe('a keyring that does not answer at start', () => {
  // A desktop host whose credential-store calls wait until the test lets them answer, as a
  // Secret Service waiting on an unlock prompt nobody can see.
  function silentKeyring() {
    const waiting = [];
    const calls = [];
    const host = {
      invoke: (cmd, args) => {
        calls.push({ cmd, key: args && args.key });
        if (cmd.startsWith('keychain_')) return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
        if (cmd === 'generate_nostr_keys') return Promise.resolve({ nsec: 'nsec1made', npub: 'npub1made' });
        return Promise.resolve(null);
      },
    };
    // The keyring finally answers every call so far with its time-out text.
    const answerAll = () => { while (waiting.length) waiting.shift().reject('The keyring did not answer: is it locked?'); };
    return { host, calls, answerAll, waiting };
  }
  const settleMany = async () => { for (let i = 0; i < 10; i++) await settle(); };

  test('chat sends go to the backend at once, with one notice, while the key lookup waits', async () => {
    const keyring = silentKeyring();
    const { page, fetches } = await startedPage({ host: keyring.host, storage: { qv_onDeviceOnly: 'false' } });
    const toasts = [];
    page.ctx.toast = (title, sub) => toasts.push([title, sub]);
    await settleMany();
    assert.equal(page.ctx.cerebrasKeyLookupStatus(), 'pending');
    const lookups = () => keyring.calls.filter((c) => c.cmd === 'keychain_get' && c.key === 'cerebras-api-key').length;
    assert.equal(lookups(), 1, 'start-up asked once');

    for (const prompt of ['first', 'second']) {
      await assert.rejects(page.ctx.streamCerebras([{ role: 'user', content: prompt }], 'bubble'), /Cerebras error 404/);
    }
    assert.equal(fetches.filter((u) => u.endsWith('/api/cerebras/chat')).length, 2, 'both went to the route that needs no key');
    assert.equal(lookups(), 1, 'no send waited on a lookup of its own');
    assert.deepEqual(toasts.filter(([t]) => t === 'Keyring not answering').length, 1, 'one notice, not one per send');

    // Once the lookup has failed, a send still goes at once and asks again in the background.
    keyring.answerAll();
    await settleMany();
    assert.equal(page.ctx.cerebrasKeyLookupStatus(), 'failed');
    await assert.rejects(page.ctx.streamCerebras([{ role: 'user', content: 'third' }], 'bubble'), /Cerebras error 404/);
    assert.equal(fetches.filter((u) => u.endsWith('/api/cerebras/chat')).length, 3);
    assert.equal(page.ctx.cerebrasKeyLookupStatus(), 'pending', 'a new lookup runs in the background');
    assert.equal(toasts.filter(([t]) => /^Keyring not/.test(t)).length, 1);
  });

  test('start-up shows the wallet tab only when the user has not picked a tab meanwhile', async () => {
    for (const picked of [null, 'profile']) {
      const keyring = silentKeyring();
      const { page, clock } = await startedPage({ host: keyring.host });
      await settleMany();
      assert.notEqual(page.ctx.state.tab, 'wallet', 'start-up is still waiting');
      if (picked) page.ctx.switchTab(picked);
      // Every keyring call answers (late), including those start-up makes after the first;
      // the key module never appears, so its wait runs out too.
      for (let i = 0; i < 10; i++) {
        keyring.answerAll();
        clock.advance(6000);
        await settleMany();
      }
      assert.equal(page.ctx.state.tab, picked || 'wallet', String(picked));
    }
  });
});
