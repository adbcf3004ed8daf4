// Browser mode: the AI tab's chat and its saved conversations, against the backend double.
import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { openWithStorage, useBrowserSession } from './lib/harness.mjs';

const NPUB = 'npub1' + 'q'.repeat(58);
let double;
let page;
let app;

useBrowserSession((s) => ({ double, page, app } = s));

const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem('qv_' + k)), key);
const lastToast = () => page.evaluate(() => {
  const t = [...document.querySelectorAll('#toasts .toast')].pop();
  return t ? [t.querySelector('.toast-title').textContent, t.querySelector('.toast-sub')?.textContent ?? ''] : null;
});
const chatPosts = async () => (await double.requests()).filter((r) => r.path === '/api/cerebras/chat').map((r) => JSON.parse(r.body));

async function openChat(extra = {}) {
  await openWithStorage(page, app, { qv_advanced: 'true', ...extra });
  await page.evaluate(() => switchTab('ai'));
}

async function send(text) {
  await page.fill('#chat-input', text);
  await page.press('#chat-input', 'Enter');
}

const replyDone = () => page.waitForFunction(() => !state.isStreaming);

describe('chatting without a key', () => {
  beforeEach(() => double.clearRequests());

  test('posts the pool setting and the npub, and a reply cut at every few bytes assembles whole', async () => {
    const reply = 'Naïve café — 日本語 ✓ and "quotes" <i>kept</i>';
    await double.control({ chat: { reply, splitAt: 3, delayMs: 1 } });
    await openChat({ qv_poolMode: 'true', qv_identity: JSON.stringify({ npub: NPUB, nsec: 'nsec1x' }) });
    await send('First question');
    await replyDone();
    const [post] = await chatPosts();
    assert.equal(post.usePool, true);
    assert.equal(post.npub, NPUB);
    assert.equal(post.model, 'gpt-oss-120b');
    assert.deepEqual(post.messages, [{ role: 'user', content: 'First question' }]);
    // HTML written in a reply reads as the text it is.
    const shown = await page.$$eval('#chat-area .chat-assistant', (b) => b.map((x) => [x.textContent, x.querySelectorAll('i').length]));
    assert.deepEqual(shown, [[reply, 0]]);
    assert.deepEqual((await page.evaluate(() => state.chat)).at(-1), { role: 'assistant', content: reply });
    assert.match(await page.textContent('#token-count'), /^\d+ tokens$/);
  });

  test('without an identity the npub is null; markup typed by the user is shown as typed', async () => {
    await double.control({ chat: { reply: 'ok' } });
    await openChat({ qv_poolMode: 'false' });
    await page.evaluate(() => { state.identity = null; window.__pwned = false; });
    const typed = '<img src=x onerror="window.__pwned=true"><b>bold</b> & "q"';
    await send(typed);
    await replyDone();
    const [post] = await chatPosts();
    assert.equal(post.npub, null);
    assert.equal(post.usePool, false);
    const user = await page.$eval('#chat-area .chat-user', (b) => [b.textContent, b.children.length]);
    assert.deepEqual(user, [typed, 0]);
    assert.equal(await page.evaluate(() => window.__pwned), false);
  });

  test('a failing answer shows its error text in the bubble and a toast, and the prompt stays', async () => {
    await double.control({ chat: { failStatus: 502, error: { message: 'Upstream model overloaded' } } });
    await openChat();
    await send('Will this fail?');
    await replyDone();
    const bubble = await page.$eval('#chat-area .chat-assistant', (b) => [b.textContent, b.classList.contains('chat-cursor')]);
    assert.deepEqual(bubble, ['Error: Upstream model overloaded', false]);
    assert.deepEqual(await lastToast(), ['AI error', 'Upstream model overloaded']);
    // The toast shares the Send button's corner and lets clicks through to what it covers.
    const hitsToast = await page.evaluate(() => {
      const r = document.querySelector('#toasts .toast').getBoundingClientRect();
      return Boolean(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('.toast'));
    });
    assert.equal(hitsToast, false);
    assert.deepEqual(await page.evaluate(() => state.chat), [{ role: 'user', content: 'Will this fail?' }]);
    assert.equal(await page.isDisabled('#send-btn'), true);
  });

  test('Stop ends the reply at once and keeps what arrived, marked as stopped', async () => {
    await double.control({ chat: { reply: 'one two three four five six seven', hangAfter: 3 } });
    await openChat();
    await send('Tell me a long story');
    await page.waitForFunction(() => document.querySelector('#chat-area .chat-assistant')?.textContent.trim() === 'one two three');
    assert.equal(await page.textContent('#send-btn'), 'Stop');
    // A screen reader waits for the streaming reply instead of reading every piece.
    assert.equal(await page.getAttribute('#chat-area .chat-assistant', 'aria-busy'), 'true');
    // Enter while the reply streams sends nothing.
    await send('another');
    assert.equal((await chatPosts()).length, 1);
    await page.click('#send-btn');
    assert.equal(await page.evaluate(() => state.isStreaming), false);
    assert.equal(await page.textContent('#send-btn'), 'Send');
    const chat = await page.evaluate(() => state.chat);
    assert.deepEqual(chat.at(-1), { role: 'assistant', content: 'one two three ' });
    assert.equal(chat.length, 2);
    assert.equal(await page.$eval('#chat-area .chat-assistant', (b) => b.classList.contains('chat-stopped')), true);
    assert.equal(await page.getAttribute('#chat-area .chat-assistant', 'aria-busy'), null);
    assert.match(await page.textContent('#chat-area .chat-figures'), /^Stopped · /);

    // The next prompt goes out normally and carries the partial reply as its history.
    await double.control({ chat: { reply: 'fine' } });
    await page.fill('#chat-input', 'Go on');
    await page.click('#send-btn');
    await replyDone();
    const posts = await chatPosts();
    assert.deepEqual(posts.at(-1).messages.map((m) => m.content), ['Tell me a long story', 'one two three ', 'Go on']);
  });
});

describe('saved conversations', () => {
  test('a chat is saved when left, reopens, and is updated in place under the same id', async () => {
    await double.control({ chat: { reply: 'Answer' } });
    const older = { id: 'chat_1', title: 'Older', model: 'gpt-oss-120b', type: 'api', messages: [{ role: 'user', content: 'Older' }], updatedAt: '2026-01-01T00:00:00.000Z' };
    await openChat({ qv_chatSessions: JSON.stringify([older]) });
    await send('A question about <tags>');
    await replyDone();
    await page.evaluate(() => newChat());
    let sessions = await stored('chatSessions');
    assert.equal(sessions.length, 2);
    const saved = sessions[0];
    assert.match(saved.id, /^chat_\d+$/);
    assert.equal(saved.title, 'A question about <tags>');
    assert.equal(saved.type, 'api');
    assert.equal(saved.messages.length, 2);
    assert.deepEqual(await page.$$eval('#api-chat-history .history-title', (n) => n.map((x) => x.textContent)), ['A question about <tags>', 'Older']);
    assert.equal(await page.$$eval('#chat-area .chat-bubble', (n) => n.length), 0);

    await page.click(`#api-chat-history [data-session-id="${saved.id}"]`);
    assert.deepEqual(await page.$$eval('#chat-area .chat-bubble', (n) => n.map((x) => x.textContent)), ['A question about <tags>', 'Answer']);
    assert.equal(await page.$eval(`[data-session-id="${saved.id}"]`, (n) => n.classList.contains('active')), true);

    // The older session is reopened and continued: it stays second and keeps its id.
    await page.click('#api-chat-history [data-session-id="chat_1"]');
    await send('Follow-up');
    await replyDone();
    await page.evaluate(() => newChat());
    sessions = await stored('chatSessions');
    assert.deepEqual(sessions.map((s) => s.id), [saved.id, 'chat_1']);
    assert.equal(sessions[1].messages.length, 3);
    assert.ok(sessions[1].updatedAt > older.updatedAt);

    // A conversation not yet saved is kept when the user opens another from the sidebar,
    // also while its reply is still coming; the reply stops there.
    await double.control({ chat: { reply: 'a b c d e f', hangAfter: 2 } });
    await send('Unsaved thought');
    await page.waitForFunction(() => document.querySelector('#chat-area .chat-assistant')?.textContent.trim() === 'a b');
    await page.click('#api-chat-history [data-session-id="chat_1"]');
    assert.equal(await page.evaluate(() => state.isStreaming), false);
    sessions = await stored('chatSessions');
    assert.equal(sessions.length, 3);
    assert.deepEqual(sessions[0].messages, [{ role: 'user', content: 'Unsaved thought' }, { role: 'assistant', content: 'a b ' }]);
    assert.equal(await page.evaluate(() => state.currentChatId), 'chat_1');

    // Search finds sessions by their message text.
    await page.fill('#chat-search', 'follow');
    assert.deepEqual(await page.$$eval('#api-chat-history .history-title', (n) => n.map((x) => x.textContent)), ['Older']);
    await page.fill('#chat-search', '');
  });

  test('a long chat opens at its end and draws older messages, in order and in place, as the user scrolls up', async () => {
    const messages = Array.from({ length: 300 }, (_, i) => (i % 2
      ? { role: 'assistant', content: `## Reply ${i}\n\nSome **formatted** text for message ${i}.\n\n- a\n- b` }
      : { role: 'user', content: `Question ${i}` }));
    const long = { id: 'chat_9', title: 'Long', model: 'gpt-oss-120b', type: 'api', messages, updatedAt: '2026-03-03T00:00:00.000Z' };
    await openChat({ qv_chatSessions: JSON.stringify([long]) });
    await page.click('#api-chat-history [data-session-id="chat_9"]');
    const view = () => page.$eval('#chat-area', (a) => {
      const bubbles = [...a.querySelectorAll('.chat-bubble')];
      return { count: bubbles.length, first: bubbles[0]?.textContent, last: bubbles.at(-1)?.querySelector('h2')?.textContent,
        top: a.scrollTop, atEnd: a.scrollTop + a.clientHeight >= a.scrollHeight - 2, scrollable: a.scrollHeight > a.clientHeight };
    });
    const opened = await view();
    assert.ok(opened.count < messages.length, `only the end is drawn at first, not ${opened.count}`);
    assert.equal(opened.last, 'Reply 299');
    assert.ok(opened.atEnd && opened.scrollable);

    // A bubble in view stays where it is on the screen while older ones are drawn above it.
    const moved = await page.evaluate(() => {
      const area = byId('chat-area');
      area.scrollTop = 0;
      area.dispatchEvent(new Event('scroll'));
      const first = area.querySelectorAll('.chat-bubble')[0];
      const before = first.getBoundingClientRect().top;
      return { before, after: first.getBoundingClientRect().top, drew: area.querySelectorAll('.chat-bubble').length };
    });
    assert.ok(moved.drew > opened.count);
    assert.ok(Math.abs(moved.after - moved.before) < 1);

    // Scrolled to the very top, every message is there once, in order, formatted as always.
    await page.evaluate(async () => {
      const area = byId('chat-area');
      for (let i = 0; i < 500 && area.scrollTop + area.querySelectorAll('.chat-bubble').length > 0; i++) {
        area.scrollTop = 0;
        await new Promise((r) => requestAnimationFrame(r));
        if (area.querySelectorAll('.chat-bubble').length === state.chat.length && area.scrollTop === 0) break;
      }
    });
    const texts = await page.$$eval('#chat-area .chat-bubble', (b) => b.map((x) => x.querySelector('h2')?.textContent ?? x.textContent));
    assert.deepEqual(texts, messages.map((m, i) => (i % 2 ? `Reply ${i}` : m.content)));

    // A chat opened in its place draws only its own messages, however the old one was scrolled.
    await page.evaluate(() => newChat());
    await page.click('#api-chat-history [data-session-id="chat_9"]');
    await page.evaluate(() => { state.chat = [{ role: 'user', content: 'Replaced' }]; renderMessages(); });
    await page.evaluate(() => { const a = byId('chat-area'); a.scrollTop = 0; a.dispatchEvent(new Event('scroll')); });
    assert.deepEqual(await page.$$eval('#chat-area .chat-bubble', (b) => b.map((x) => x.textContent)), ['Replaced']);
  });

  test('export then import gives back the same sessions; broken entries are skipped and counted', async () => {
    const sessions = [
      { id: 'chat_2', title: 'Two', model: 'pcc', type: 'pcc', messages: [{ role: 'user', content: 'Two' }], updatedAt: '2026-02-02T00:00:00.000Z' },
      { id: 'chat_1', title: 'One', model: 'qwen-3.8-27b', type: 'api', messages: [], updatedAt: '2026-01-01T00:00:00.000Z' },
    ];
    await openChat({ qv_chatSessions: JSON.stringify(sessions) });
    assert.deepEqual(await page.$$eval('#pcc-chat-history .history-badge', (n) => n.map((x) => x.textContent)), ['🍎']);
    const [download] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => exportChats())]);
    assert.match(download.suggestedFilename(), /^quenvik-chats-\d{4}-\d{2}-\d{2}\.json$/);
    const text = await readFile(await download.path(), 'utf8');
    const file = JSON.parse(text);
    assert.equal(text, JSON.stringify(file, null, 2));
    assert.equal(file.version, 1);
    assert.deepEqual(file.sessions, sessions);

    await page.evaluate(() => localStorage.removeItem('qv_chatSessions'));
    file.sessions.push({ id: 7, messages: [] }, 'not a session');
    await page.setInputFiles('#import-chats-input', { name: 'back.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(file)) });
    await page.waitForFunction(() => localStorage.getItem('qv_chatSessions'));
    assert.deepEqual(await stored('chatSessions'), sessions);
    assert.deepEqual(await lastToast(), ['Chats imported', '2 sessions added, 2 skipped']);
    assert.equal(await page.$eval('#import-chats-input', (i) => i.value), '');

    await page.setInputFiles('#import-chats-input', { name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from('{not json') });
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Import failed'));
    assert.deepEqual(await stored('chatSessions'), sessions);
  });
});

describe('formatted replies', () => {
  const MARKDOWN = [
    '# Heading one', '',
    'Some **bold** text and a [site](https://example.com/page).', '',
    'Underlined heading', '------------------', '',
    '- first', '- second', '',
    '| a | b |', '|---|---|', '| 1 | 2 |', '',
    '```js', 'const x = 1 < 2;', '', 'console.log(x);', '```', '',
    'The end.',
  ].join('\n');

  test('a streamed reply renders its Markdown, its links leave the window alone, and it reopens the same', async () => {
    await double.control({ chat: { reply: MARKDOWN, delayMs: 2 } });
    await openChat();
    await send('Show me formatting');
    await replyDone();
    const bubble = '#chat-area .chat-assistant';
    const seen = await page.$eval(bubble, (b) => ({
      h1: b.querySelector('h1')?.textContent,
      h2: b.querySelector('h2')?.textContent,
      items: [...b.querySelectorAll('ul > li')].map((li) => li.textContent),
      cells: [...b.querySelectorAll('table td')].map((td) => td.textContent),
      code: b.querySelector('.md-code pre code')?.textContent,
      copy: b.querySelector('.md-code .md-copy-btn')?.textContent,
      bold: b.querySelector('strong')?.textContent,
      last: b.lastElementChild.textContent.trim(),
    }));
    assert.deepEqual(seen, { h1: 'Heading one', h2: 'Underlined heading', items: ['first', 'second'], cells: ['1', '2'],
      code: 'const x = 1 < 2;\n\nconsole.log(x);\n', copy: 'Copy', bold: 'bold', last: 'The end.' });
    // The conversation keeps the Markdown source, not the formatted text.
    assert.equal((await page.evaluate(() => state.chat)).at(-1).content, MARKDOWN);

    const streamed = await page.$eval(bubble, (b) => b.innerHTML);

    // A link opens outside (a new browser tab here, the system browser in the program).
    const before = page.url();
    await page.evaluate(() => { window.__opened = []; window.open = (url) => { window.__opened.push(url); return null; }; });
    await page.click(`${bubble} a`);
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://example.com/page']);
    assert.equal(page.url(), before);

    // The copy button puts the code on the clipboard.
    await page.evaluate(() => { window.__copied = null; navigator.clipboard.writeText = async (t) => { window.__copied = t; }; });
    await page.click(`${bubble} .md-copy-btn`);
    await page.waitForFunction(() => document.querySelector('.md-copy-btn').textContent === 'Copied');
    assert.equal(await page.evaluate(() => window.__copied), 'const x = 1 < 2;\n\nconsole.log(x);\n');

    // Reopened from the history, the reply is drawn exactly as it was when it streamed.
    await page.evaluate(() => newChat());
    await page.click('#api-chat-history .history-chat-item');
    assert.equal(await page.$eval(bubble, (b) => b.innerHTML), streamed);
    assert.equal(await page.$eval('#chat-area .chat-user', (b) => b.children.length), 0);
    // Its link and copy button work as they did while it streamed.
    await page.click(`${bubble} a`);
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://example.com/page', 'https://example.com/page']);
    assert.equal(page.url(), before);
    await page.evaluate(() => { window.__copied = null; });
    await page.click(`${bubble} .md-copy-btn`);
    await page.waitForFunction(() => window.__copied !== null);
    assert.equal(await page.evaluate(() => window.__copied), 'const x = 1 < 2;\n\nconsole.log(x);\n');
  });

  test('a streaming reply keeps its end in view as it grows past the chat area', async () => {
    await double.control({ chat: { reply: Array(12).fill(MARKDOWN).join('\n\n'), splitAt: 60, delayMs: 12 } });
    await openChat();
    await send('A long one');
    // Sampled between frames while the reply streams: once it overflows the area, the area
    // shows its end every time.
    const samples = await page.evaluate(async () => {
      const area = byId('chat-area');
      const seen = [];
      while (state.isStreaming) {
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        if (area.scrollHeight > area.clientHeight) seen.push(area.scrollTop + area.clientHeight >= area.scrollHeight - 2);
      }
      return seen;
    });
    await replyDone();
    assert.ok(samples.length >= 3, `the reply overflowed the area in ${samples.length} samples`);
    assert.deepEqual(samples.filter((atEnd) => !atEnd), []);
  });

  for (const plain of [false, true]) test(`while a reply streams, the bubble shows exactly the text so far: nothing lost, doubled or out of order${plain ? ' (shown plain)' : ''}`, async () => {
    // Prose without Markdown marks reads the same formatted and raw, so what the bubble shows
    // can be compared with the reply, whitespace aside.
    const words = Array.from({ length: 400 }, (_, i) => `word${i}`);
    const prose = [0, 1, 2, 3].map((p) => words.slice(p * 100, (p + 1) * 100).join(' ')).join('\n\n');
    await double.control({ chat: { reply: prose, delayMs: 4 } });
    await openChat();
    // A page without the parser shows the reply as the text it is.
    if (plain) await page.evaluate(() => { window.markdownAvailable = () => false; });
    await send('Four paragraphs');
    const samples = await page.evaluate(async () => {
      const seen = [];
      while (state.isStreaming) {
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const bubble = document.querySelector('#chat-area .chat-assistant');
        if (bubble) seen.push(bubble.textContent.replace(/\s+/g, ''));
      }
      return seen;
    });
    await replyDone();
    const whole = prose.replace(/\s+/g, '');
    const grown = samples.filter((s) => s.length > 0 && s.length < whole.length);
    assert.ok(grown.length >= 5, `the reply was seen part-way ${grown.length} times`);
    for (const s of samples) assert.ok(whole.startsWith(s), `shown while streaming: ...${s.slice(-40)}`);
    assert.equal(await page.$eval('#chat-area .chat-assistant', (b) => b.textContent.replace(/\s+/g, '')), whole);
  });

  test('while frames stall, a streaming reply still grows at least every 100 ms', async () => {
    const words = Array.from({ length: 150 }, (_, i) => `word${i}`).join(' ');
    await double.control({ chat: { reply: words, delayMs: 12 } });
    await openChat();
    // No frame comes while the reply streams, as in a window that is not drawn.
    await page.evaluate(() => {
      window.__raf = window.requestAnimationFrame;
      window.requestAnimationFrame = () => 0;
    });
    await send('Words while hidden');
    const samples = await page.evaluate(async () => {
      const seen = [];
      while (state.isStreaming) {
        await new Promise((r) => setTimeout(r, 20));
        const bubble = document.querySelector('#chat-area .chat-assistant');
        seen.push({ at: performance.now(), length: bubble ? bubble.textContent.length : 0 });
      }
      window.requestAnimationFrame = window.__raf;
      return seen;
    });
    await replyDone();
    // The text grew many times while it streamed, and never stood still for much longer
    // than the longest wait while more was arriving.
    const grew = samples.filter((s, i) => i > 0 && s.length > samples[i - 1].length);
    assert.ok(grew.length >= 5, `the reply grew ${grew.length} times without frames`);
    for (let i = 1; i < grew.length; i++) assert.ok(grew[i].at - grew[i - 1].at < 250, `no growth for ${grew[i].at - grew[i - 1].at} ms`);
    assert.equal(await page.$eval('#chat-area .chat-assistant', (b) => b.textContent), words);
  });

  test('blocks still with the worker when a reply ends are drawn at once, and its late answers change nothing', async () => {
    // Slow enough that blocks finish, and go to the worker, while the reply still streams.
    await double.control({ chat: { reply: MARKDOWN, splitAt: 20, delayMs: 40 } });
    await openChat();
    // The worker's answers are held back until the reply has finished.
    await page.evaluate(() => {
      const worker = markdownWorker();
      const post = worker.postMessage.bind(worker);
      window.__posted = 0;
      window.__held = [];
      worker.postMessage = (job) => { window.__posted++; post(job); };
      worker.onmessage = (e) => window.__held.push(e);
    });
    await send('Show me formatting');
    await replyDone();
    const bubble = '#chat-area .chat-assistant';
    const finished = await page.$eval(bubble, (b) => b.innerHTML);
    assert.ok(await page.evaluate(() => window.__posted) > 0, 'the streamed blocks went to the worker');
    assert.equal(await page.$eval(bubble, (b) => b.lastElementChild.textContent.trim()), 'The end.');
    await page.waitForFunction(() => window.__held.length === window.__posted);
    await page.evaluate(() => {
      window.__held.forEach((e) => onMarkdownWorkerAnswer(e));
      markdownWorker().onmessage = onMarkdownWorkerAnswer;
      return new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150)));
    });
    assert.equal(await page.$eval(bubble, (b) => b.innerHTML), finished);
    await page.evaluate(() => newChat());
    await page.click('#api-chat-history .history-chat-item');
    assert.equal(await page.$eval(bubble, (b) => b.innerHTML), finished);
  });

  test('script, event-handler and javascript: payloads in a reply do nothing', async () => {
    const payload = [
      '<script>window.__pwned = 1</script>', '',
      '<img src=x onerror="window.__pwned = 2">', '',
      '[click me](javascript:window.__pwned=3) and <a href="javascript:window.__pwned=4">raw link</a>', '',
      '<iframe src="javascript:window.__pwned=5"></iframe><div id="send-btn" onclick="window.__pwned=6">fake</div>', '',
      '<svg><animate onbegin="window.__pwned=7" attributeName="x"/></svg><form action="https://evil.test"><input name="q"></form>', '',
      // A Markdown image is parsed into an element; the sanitiser drops it, so nothing loads.
      '![pixel](/api/pixel.png)',
    ].join('\n');
    await double.control({ chat: { reply: payload, delayMs: 1 } });
    await openChat();
    await page.evaluate(() => { window.__pwned = 0; window.open = () => { window.__pwned = 8; }; });
    await send('Attack me');
    await replyDone();
    const bubble = '#chat-area .chat-assistant';
    const found = await page.$eval(bubble, (b) => ({
      dangerous: b.querySelectorAll('script, img, iframe, svg, form, input, [id], [style]').length,
      handlers: [...b.querySelectorAll('*')].flatMap((n) => [...n.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
      hrefs: [...b.querySelectorAll('a')].map((a) => a.getAttribute('href')),
      text: b.textContent,
    }));
    assert.equal(found.dangerous, 0);
    assert.deepEqual(found.handlers, []);
    // The Markdown link keeps its text and loses its address; written HTML reads as text.
    assert.deepEqual(found.hrefs, [null]);
    assert.match(found.text, /click me/);
    assert.match(found.text, /<script>window.__pwned = 1<\/script>/);
    assert.match(found.text, /<a href="javascript:window.__pwned=4">raw link<\/a>/);
    for (const link of await page.$$(`${bubble} a`)) await link.click();
    await page.$$eval(`${bubble} div`, (nodes) => nodes.forEach((n) => n.click()));
    assert.equal(await page.evaluate(() => window.__pwned), 0);
    assert.deepEqual((await double.requests()).filter((r) => r.path === '/api/pixel.png'), []);
    assert.equal(await page.$$eval('#send-btn', (n) => n.length), 1);
    assert.deepEqual(page.__errors || [], []);
  });
});
