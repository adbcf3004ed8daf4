// The chat's pure parts (estimates, stream lines, sessions, import) and its routes in
// desktop mode against a fake host.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeResponse } from './lib/page.mjs';
import { identityPage, settle } from './lib/identity-page.mjs';

const plain = (value) => JSON.parse(JSON.stringify(value));
const CHAT_ELEMENTS = ['chat-input', 'send-btn', 'chat-area', 'token-strip', 'token-count', 'session-cost',
  'pcc-status-chip', 'pcc-status-strip', 'pcc-status-text', 'pcc-device-info', 'pcc-toggle', 'pcc-prompt-area',
  'api-chat-history', 'pcc-chat-history', 'usage-total-tokens', 'usage-total-chats', 'usage-credits-used',
  'usage-pcc-sessions', 'usage-models-list'];

async function chatPage(options = {}) {
  return await identityPage({ elements: CHAT_ELEMENTS, ...options, window: { TextDecoder, ...(options.window || {}) } });
}

// A desktop host with events: `answers` maps a command to (args, host) => value or promise.
function desktopHost(answers = {}, platform = 'linux') {
  const host = { calls: [], listeners: new Map(), platform };
  host.emit = (event, payload) => { for (const fn of host.listeners.get(event) || []) fn({ event, payload }); };
  host.invoke = async (cmd, args) => {
    host.calls.push({ cmd, args: plain(args) });
    if (cmd === 'keychain_get') throw 'No entry in the credential store';
    if (!(cmd in answers)) throw `Unknown command: ${cmd}`;
    return answers[cmd](args, host);
  };
  host.listen = async (event, fn) => {
    if (!host.listeners.has(event)) host.listeners.set(event, new Set());
    host.listeners.get(event).add(fn);
    return () => host.listeners.get(event).delete(fn);
  };
  return host;
}

const chunk = (content) => JSON.stringify({ choices: [{ delta: { content } }] });
// A "cerebras-chunk" payload as the program sends it: the data of several stream events.
const batch = (streamId, data) => JSON.stringify({ streamId, data });

describe('estimates', () => {
  test('tokens and sats by model and discount', async () => {
    const page = await chatPage();
    const cases = [
      // prompt length, reply length, model, discount %, tokens, sats
      [10, 30, 'gpt-oss-120b', 0, 10, 1],
      [2000, 2000, 'gpt-oss-120b', 0, 1000, 12],
      [2000, 2000, 'qwen-3.8-27b', 0, 1000, 10],
      [2000, 2000, 'unknown-model', 0, 1000, 10],
      [2000, 2000, 'gpt-oss-120b', 50, 1000, 6],
      [1, 0, 'gpt-oss-120b', 0, 1, 1],
      [0, 0, 'gpt-oss-120b', 0, 0, 0],
    ];
    for (const [p, r, model, pct, tokens, sats] of cases) {
      page.state().difficultyPct = pct;
      const t = page.ctx.estimateChatTokens('x'.repeat(p), 'y'.repeat(r));
      assert.equal(t, tokens, `${p}+${r}`);
      assert.equal(page.ctx.estimateChatSats(t, model, page.ctx.adjustedSats), sats, `${model} ${pct}%`);
    }
    // Lengths are UTF-16 code units: an emoji counts two.
    assert.equal(page.ctx.estimateChatTokens('😀😀', ''), 1);
    assert.equal(page.ctx.estimateChatTokens('😀😀😀', ''), 2);
  });
});

describe('stream lines', () => {
  const reply = 'Grüße — 日本 ✓ "q" 😀';
  const pieces = ['Grüße ', '— 日本 ', '✓ "q" ', '😀'];
  const wire = Buffer.from(
    ': keep-alive\n\n' + pieces.map((p, i) => `data:${i % 2 ? ' ' : ''}${chunk(p)}\r\n\r\n`).join('') +
    'data: {not json}\n\nevent: ping\ndata: {"text":""}\n\ndata: [DONE]\n', 'utf8');

  function bodyOf(blocks) {
    let i = 0;
    return { getReader: () => ({ read: async () => (i < blocks.length ? { done: false, value: blocks[i++] } : { done: true }) }) };
  }

  test('a body cut at any byte, once or at every byte, gives the whole reply', async () => {
    const page = await chatPage();
    for (let at = 0; at <= wire.length; at++) {
      const got = await page.ctx.readChatStream(bodyOf([wire.subarray(0, at), wire.subarray(at)]), () => {});
      assert.equal(got, reply, `cut at byte ${at}`);
    }
    const bytes = [...wire].map((b) => Uint8Array.of(b));
    const seen = [];
    assert.equal(await page.ctx.readChatStream(bodyOf(bytes), (piece) => seen.push(piece)), reply);
    assert.deepEqual(seen, pieces);
  });

  test('event rules: data fields with or without the space, joined lines, blank-line dispatch, text and done', async () => {
    const page = await chatPage();
    const cases = [
      // blocks, reply
      [['data: {"text":"plain"}\n\n'], 'plain'],
      [[`data:${chunk('no space')}\n\n`], 'no space'],
      [[`data:  ${chunk('two spaces')}\n\n`], 'two spaces'],
      // The data lines of one event are one JSON text.
      [['data: {"choices":[{"delta":\ndata: {"content":"joined"}}]}\n\n'], 'joined'],
      [[`data: ${chunk('a')}\r\n\r\ndata: ${chunk('b')}\r\n\r\n`], 'ab'],
      // Without a blank line between them, two data lines are one event that is no JSON.
      [[`data: ${chunk('a')}\ndata: ${chunk('b')}\n\ndata: ${chunk('c')}\n\n`], 'c'],
      [[`: comment\nevent: delta\nid: 1\ndata: ${chunk('x')}\nretry: 10\n\n`], 'x'],
      [[`data: [DONE]\n\ndata: ${chunk('after')}\n\n`], 'after'],
      [[`data: ${chunk('a')}\n\ndata: {"done":true}\n\ndata: ${chunk('lost')}\n\n`], 'a'],
      [[`data: ${chunk('a')}\n\ndata: {"done":true}\n\n`, `data: ${chunk('b')}\n\n`], 'ab'],
      // The last event counts without a blank line, even without a line end.
      [[`data: ${chunk('tail')}\n`], 'tail'],
      [[`data: ${chunk('tail')}`], 'tail'],
      [['data: {"choices":[{"delta":{}}],"text":"fallback"}\n\n'], 'fallback'],
    ];
    for (const [blocks, expected] of cases) {
      const got = await page.ctx.readChatStream(bodyOf(blocks.map((b) => Buffer.from(b))), () => {});
      assert.equal(got, expected, JSON.stringify(blocks));
    }
  });

  test('an error inside the stream or a body that breaks off rejects with the reply so far', async () => {
    const page = await chatPage();
    const error = 'data: {"error":{"message":"Model overloaded","type":"server_error"}}\n\n';
    const cases = [
      // blocks, message, reply so far
      [[`data: ${chunk('par')}\n\n`, `data: ${chunk('tial')}\n\n${error}data: ${chunk('never')}\n\n`],
        'Cerebras stream error: Model overloaded', 'partial'],
      [[error], 'Cerebras stream error: Model overloaded', ''],
      [[`data: ${chunk('x')}\n\ndata: {"error":"Upstream closed"}`], 'Cerebras stream error: Upstream closed', 'x'],
      [[`data: ${chunk('half')}\n\n`, new Error('network connection was lost')],
        'Cerebras stream broke off: network connection was lost', 'half'],
    ];
    for (const [blocks, message, partial] of cases) {
      let i = 0;
      const seen = [];
      const body = { getReader: () => ({ read: async () => {
        const block = blocks[i++];
        if (block instanceof Error) throw block;
        return block === undefined ? { done: true } : { done: false, value: Buffer.from(block) };
      } }) };
      await assert.rejects(page.ctx.readChatStream(body, (piece, soFar) => seen.push(soFar)), (e) => {
        assert.equal(e.message, message);
        assert.equal(e.interrupted, true);
        assert.equal(e.reply, partial);
        return true;
      });
      assert.equal(seen.at(-1) ?? '', partial, 'the bubble was shown everything before the failure');
    }
  });
});

describe('sessions', () => {
  test('the kept list follows the stored text, and a caller cannot change it by accident', async () => {
    const page = await chatPage();
    const session = (id, content) => ({ id, title: content, model: 'gpt-oss-120b', type: 'api', messages: [{ role: 'user', content }], updatedAt: '2026-01-01T00:00:00.000Z' });
    const write = (list) => page.ctx.localStorage.setItem('qv_chatSessions', JSON.stringify(list));
    const ids = () => [...page.ctx.getChatSessions()].map((s) => s.id);
    const found = (q) => [...page.ctx.searchChatSessions(page.ctx.getChatSessions(), q)].map((s) => s.id);
    write([session('chat_1', 'about apples')]);
    assert.deepEqual(found('apples'), ['chat_1']);
    page.ctx.getChatSessions().unshift(session('chat_x', 'not stored'));
    assert.deepEqual(ids(), ['chat_1']);
    // Another page of the program rewrites the list: the next read and search see it.
    write([session('chat_2', 'about pears'), session('chat_1', 'about apples')]);
    assert.deepEqual(found('pears'), ['chat_2']);
    page.ctx.localStorage.setItem('qv_chatSessions', '{broken');
    assert.deepEqual(ids(), []);
    page.ctx.localStorage.removeItem('qv_chatSessions');
    assert.deepEqual(ids(), []);
  });

  test('titles, ages and badges', async () => {
    const page = await chatPage();
    const long = 'x'.repeat(80);
    const titles = [
      [[{ role: 'assistant', content: 'hi' }, { role: 'user', content: long }], 'x'.repeat(50)],
      [[{ role: 'assistant', content: 'only me' }], 'Chat'],
      [[], 'Chat'],
      [[{ role: 'user', content: 'short' }, { role: 'user', content: 'second' }], 'short'],
    ];
    for (const [messages, title] of titles) assert.equal(page.ctx.chatSessionTitle(messages), title);

    const now = Date.parse('2026-03-01T12:00:00Z');
    const ages = [[45e3, 'now'], [59 * 60e3, '59m'], [60 * 60e3, '1h'], [90 * 60e3, '1h'], [23.9 * 3600e3, '23h'], [49 * 3600e3, '2d']];
    for (const [ago, text] of ages) assert.equal(page.ctx.formatTimeAgo(new Date(now - ago).toISOString(), now), text);
    for (const missing of [undefined, null, '', 'not a date']) assert.equal(page.ctx.formatTimeAgo(missing, now), '');

    assert.deepEqual(['gpt-oss-120b', 'pcc', 'or-claude', 'qwen-3.8-27b', undefined].map(page.ctx.sessionBadge), ['⚡', '🍎', '🧡', '💬', '💬']);
  });

  test('a saved chat is filed by the route it takes: private cloud, local model or cloud', async () => {
    const page = await chatPage();
    const messages = [{ role: 'user', content: 'hi' }];
    const routes = [['pcc', 'pcc'], ['ondevice', 'local'], ['cloud', 'api'], [undefined, 'api']];
    for (const [route, type] of routes) {
      const session = page.ctx.buildChatSession('chat_1', messages, 'gpt-oss-120b', route, 0);
      assert.equal(session.type, type, String(route));
      assert.equal(page.ctx.isPrivateSession(session), type !== 'api', String(route));
    }
  });

  test('the export file: name by UTC date, two-space JSON, version and the whole list', async () => {
    const page = await chatPage();
    const now = Date.parse('2026-12-31T23:30:00Z');
    assert.equal(page.ctx.chatExportFileName(now), 'quenvik-chats-2026-12-31.json');
    const sessions = [{ id: 'chat_1', messages: [] }];
    const text = page.ctx.buildChatExport(sessions, now);
    assert.equal(text, JSON.stringify({ version: 1, exportedAt: '2026-12-31T23:30:00.000Z', sessions }, null, 2));
  });

  test('import takes an array or an object with sessions, and skips entries that are not sessions', async () => {
    const page = await chatPage();
    const good = { id: 'chat_9', messages: [{ role: 'user', content: 'hi' }] };
    const cases = [
      [[good], 1, 0],
      [{ version: 1, sessions: [good, good] }, 2, 0],
      [{ sessions: [good, null, 5, 'x', [], { id: 1, messages: [] }, { id: 'a' }, { id: 'b', messages: {} }] }, 1, 7],
      [{ sessions: 'nope' }, null],
      [{ nothing: true }, null],
      [null, null],
      [42, null],
    ];
    for (const [parsed, added, skipped] of cases) {
      const result = page.ctx.importedChatSessions(parsed);
      if (added === null) { assert.equal(result, null, JSON.stringify(parsed)); continue; }
      assert.equal(result.sessions.length, added, JSON.stringify(parsed));
      assert.equal(result.skipped, skipped);
    }
  });

  test('a broken import leaves the history as it was; a mixed one reports what it skipped', async () => {
    const existing = [{ id: 'chat_1', messages: [] }];
    const page = await chatPage({ storage: { qv_chatSessions: JSON.stringify(existing) } });
    page.ctx.importChatsText('{"sessions": [');
    page.ctx.importChatsText('{"sessions": [7, null]}');
    assert.deepEqual(page.stored('chatSessions'), existing);
    page.ctx.importChatsText(JSON.stringify([{ id: 'chat_2', messages: [] }, { id: 3 }]));
    assert.deepEqual(page.stored('chatSessions').map((s) => s.id), ['chat_2', 'chat_1']);
    assert.deepEqual(page.toasts.map((t) => [t.title, t.sub]), [
      ['Import failed', 'File must be a valid JSON export'],
      ['No chats found in file', '0 sessions added, 2 skipped'],
      ['Chats imported', '1 sessions added, 1 skipped'],
    ]);
  });

  test('the list keeps 200: a new session drops the oldest; an import goes first', async () => {
    const list = (n, tag) => Array.from({ length: n }, (_, i) => ({ id: `${tag}_${i}`, messages: [] }));
    const page = await chatPage({ storage: { qv_chatSessions: JSON.stringify(list(200, 'old')) } });
    page.ctx.saveChatSession({ id: 'new', messages: [] });
    let ids = page.stored('chatSessions').map((s) => s.id);
    assert.equal(ids.length, 200);
    assert.equal(ids[0], 'new');
    assert.equal(ids.at(-1), 'old_198');
    // Saving an existing id replaces it where it stands.
    page.ctx.saveChatSession({ id: 'old_5', messages: [{ role: 'user', content: 'x' }] });
    ids = page.stored('chatSessions').map((s) => s.id);
    assert.equal(ids[6], 'old_5');
    assert.equal(page.stored('chatSessions')[6].messages.length, 1);

    const onto = await chatPage({ storage: { qv_chatSessions: JSON.stringify(list(100, 'stored')) } });
    onto.ctx.importChatsText(JSON.stringify({ sessions: list(150, 'imp') }));
    ids = onto.stored('chatSessions').map((s) => s.id);
    assert.equal(ids.length, 200);
    assert.deepEqual(ids.slice(0, 150), list(150, 'imp').map((s) => s.id));
    assert.deepEqual(ids.slice(150), list(50, 'stored').map((s) => s.id));
  });

  test('search matches every word in titles or message text, ignoring case', async () => {
    const page = await chatPage();
    const sessions = [
      { id: 'a', title: 'Lightning fees', messages: [{ role: 'user', content: 'How do channels work?' }] },
      { id: 'b', title: 'Recipes', messages: [{ role: 'assistant', content: 'Bake the BREAD at 220°C' }] },
    ];
    const cases = [['', ['a', 'b']], ['lightning', ['a']], ['bread bake', ['b']], ['bread channels', []], ['  CHANNELS ', ['a']]];
    for (const [query, ids] of cases) assert.deepEqual(page.ctx.searchChatSessions(sessions, query).map((s) => s.id), ids, query);
  });
});

describe('usage', () => {
  test('recording adds tokens, calls, credits, private calls and per-model counts; the card lists models by size', async () => {
    const page = await chatPage();
    page.ctx.loadUsageStats();
    assert.equal(page.el('usage-total-tokens').textContent, '0');
    assert.equal(page.el('usage-models-list').textContent, 'No usage recorded yet');
    page.ctx.trackUsage('pcc', 1001, true);
    page.ctx.trackUsage('gpt-oss-120b', 1500, false);
    page.ctx.trackUsage('gpt-oss-120b', 700, false);
    assert.deepEqual(page.stored('usageStats'), { tokens: 3201, chats: 3, credits: 5, pccSessions: 1, models: { pcc: 1001, 'gpt-oss-120b': 2200 } });
    page.ctx.loadUsageStats();
    assert.equal(page.el('usage-credits-used').textContent, '5');
    assert.deepEqual(page.el('usage-models-list').children.map((c) => c.textContent), ['gpt-oss-120b: 2,200 tokens', 'pcc: 1,001 tokens']);
  });
});

describe('routes in desktop mode', () => {
  async function desktopChat(host, storage = {}, fetch) {
    const page = await chatPage({ storage, fetch, window: { qvHost: host } });
    page.state().advanced = true;
    return page;
  }
  async function send(page, text) {
    page.el('chat-input').value = text;
    const done = page.ctx.sendMessage();
    await settle();
    return done;
  }
  const bubble = (page) => page.el('chat-area').children.find((c) => c.classList.contains('chat-assistant'));

  test('by default a prompt goes to the local helper without the cloud flag', async () => {
    const host = desktopHost({ pcc_generate: () => 'local answer' });
    const page = await desktopChat(host);
    await send(page, 'hello');
    const calls = host.calls.filter((c) => c.cmd === 'pcc_generate').map((c) => c.args);
    assert.equal(calls.length, 1);
    assert.match(calls[0].streamId, /^chat-/);
    assert.deepEqual({ ...calls[0], streamId: 'id' },
      { messages: [{ role: 'user', content: 'hello' }], useCloud: false, streamId: 'id' });
    assert.equal(bubble(page).textContent, 'local answer');
    assert.equal(page.el('token-count').textContent, '5 tokens');
  });

  test('a local reply grows from its own pieces; another stream\'s pieces are ignored', async () => {
    let finish;
    const shown = [];
    const host = desktopHost({
      pcc_generate: (args, h) => {
        h.emit('pcc-chunk', JSON.stringify({ streamId: 'someone-else', text: 'WRONG' }));
        h.emit('pcc-chunk', JSON.stringify({ streamId: args.streamId, text: 'Hel' }));
        h.emit('pcc-chunk', 'not json');
        h.emit('pcc-chunk', JSON.stringify({ streamId: args.streamId, text: 'lo' }));
        return new Promise((r) => { finish = () => r('Hello'); });
      },
    });
    const page = await desktopChat(host, { qv_localModel: '"qwen-2.5-7b"' });
    page.ctx.showReplySoFar = (id, soFar) => shown.push(soFar);
    const done = send(page, 'hi');
    await settle();
    assert.deepEqual(shown, ['Hel', 'Hello']);
    assert.equal(host.calls.find((c) => c.cmd === 'pcc_generate').args.model, 'qwen-2.5-7b');
    finish();
    await done;
    assert.equal(bubble(page).textContent, 'Hello');
    assert.equal(host.listeners.get('pcc-chunk').size, 0, 'the listener is removed at the end');
    const figures = page.el('chat-area').children.find((c) => c.classList.contains('chat-figures'));
    assert.match(figures.textContent, /^local · qwen-2\.5-7b · ~\d+ tokens · ~\d+ sats · first token [\d,]+ ms/);
  });

  test('Stop ends the local helper by its stream id and keeps what arrived', async () => {
    let reject;
    const host = desktopHost({
      pcc_generate: (args, h) => {
        h.emit('pcc-chunk', JSON.stringify({ streamId: args.streamId, text: 'so far' }));
        return new Promise((_, r) => { reject = r; });
      },
      pcc_cancel: () => { reject('Cancelled'); return null; },
    });
    const page = await desktopChat(host);
    const done = send(page, 'story');
    await settle();
    page.ctx.stopChatReply();
    await done;
    const streamId = host.calls.find((c) => c.cmd === 'pcc_generate').args.streamId;
    assert.deepEqual(host.calls.find((c) => c.cmd === 'pcc_cancel').args, { streamId });
    assert.deepEqual(plain(page.state().chat), [{ role: 'user', content: 'story' }, { role: 'assistant', content: 'so far' }]);
    assert.equal(bubble(page).classList.contains('chat-stopped'), true);
    assert.equal(bubble(page).classList.contains('chat-error'), false);
    assert.equal(page.toasts.some((t) => t.title === 'AI error'), false);
    const figures = page.el('chat-area').children.find((c) => c.classList.contains('chat-figures'));
    assert.match(figures.textContent, /^Stopped · local/);
  });

  test('a failed local request is shown as the error and is not sent to the cloud', async () => {
    const host = desktopHost({ pcc_generate: () => { throw 'The local model server at http://127.0.0.1:11434 has no model loaded'; } });
    const page = await desktopChat(host, { qv_cerebrasKey: '"csk-abc"' }, async () => fakeResponse(200, ''));
    await send(page, 'hello');
    assert.equal(bubble(page).textContent, 'Error: The local model server at http://127.0.0.1:11434 has no model loaded');
    assert.equal(page.fetchCalls.length, 0);
    assert.equal(host.calls.some((c) => c.cmd === 'cerebras_stream'), false);
    assert.deepEqual(page.toasts.at(-1).title, 'AI error');
    assert.equal(page.state().isStreaming, false);
  });

  test('with the flag off and a key, the reply streams natively, one bubble update per event of its own stream', async () => {
    const streamed = desktopHost({
      cerebras_stream: (args, host) => {
        host.emit('cerebras-chunk', batch(args.streamId, [chunk('Hel')]));
        // Another stream's pieces and a payload that is not a batch are not this reply's.
        host.emit('cerebras-chunk', batch('chat-other', [chunk('XX')]));
        host.emit('cerebras-chunk', 'garbage');
        host.emit('cerebras-chunk', batch(args.streamId, [chunk('l'), '{not json', chunk(''), chunk('o'), chunk(' you')]));
        return null;
      },
      keychain_set: () => null,
    });
    const page = await desktopChat(streamed, { qv_onDeviceOnly: 'false', qv_cerebrasKey: '"csk-abc"' });
    const shown = [];
    const show = page.ctx.onReplyText;
    page.ctx.onReplyText = (record, bubbleId, soFar) => { shown.push(soFar); return show(record, bubbleId, soFar); };
    await send(page, 'hi');
    const call = streamed.calls.find((c) => c.cmd === 'cerebras_stream');
    assert.equal(call.args.apiKey, 'csk-abc');
    assert.match(call.args.streamId, /^chat-/);
    assert.deepEqual(shown, ['Hel', 'Hello you']);
    assert.equal(bubble(page).textContent, 'Hello you');
    assert.deepEqual(plain(page.state().chat.at(-1)), { role: 'assistant', content: 'Hello you' });
    assert.equal(streamed.listeners.get('cerebras-chunk').size, 0);
  });

  test('only a request that never reached the service is sent again over HTTP; a refusal shows its message', async () => {
    const wire = `data: ${chunk('via http')}\n\ndata: [DONE]\n\n`;
    const cases = [
      // native error, HTTP requests, bubble text
      ['Cerebras request not sent: Failed to connect to 127.0.0.1 port 9: Connection refused', 1, 'via http'],
      ['Cerebras request not sent: SSL connect error', 1, 'via http'],
      [`Cerebras 401: ${JSON.stringify({ message: 'Wrong API Key', type: 'invalid_request_error' })}`, 0, 'Error: Wrong API Key'],
      ['Cerebras 429: ', 0, 'Error: Cerebras error 429'],
      ['no window', 0, 'Error: no window'],
    ];
    for (const [failure, fetches, text] of cases) {
      const failing = desktopHost({ cerebras_stream: () => { throw failure; }, keychain_set: () => null });
      const page = await desktopChat(failing, { qv_onDeviceOnly: 'false', qv_cerebrasKey: '"csk-bad"', qv_cerebrasEndpoint: '"http://127.0.0.1:9/v1/"' },
        async () => fakeResponse(200, wire));
      await send(page, 'hi');
      assert.equal(page.fetchCalls.length, fetches, failure);
      if (fetches) {
        assert.equal(page.fetchCalls[0].url, 'http://127.0.0.1:9/v1/chat/completions');
        assert.equal(page.fetchCalls[0].init.headers.Authorization, 'Bearer csk-bad');
        assert.deepEqual(JSON.parse(page.fetchCalls[0].init.body).stream, true);
      }
      assert.equal(bubble(page).textContent, text, failure);
      assert.equal(page.el('chat-area').children.some((c) => c.classList.contains('chat-interrupted-line')), false);
    }
  });

  test('a reply that breaks off after text is kept as interrupted, not stored, and Retry asks once more', async () => {
    const failures = [
      ['Cerebras stream broke off: transfer closed with outstanding read data remaining', 'partial '],
      ['Cerebras stream error: Model overloaded', 'partial '],
      ['Cerebras request failed: Timeout was reached: no response within 30000 ms', ''],
    ];
    for (const [failure, partial] of failures) {
      let calls = 0;
      const host = desktopHost({
        cerebras_stream: (args, h) => {
          calls += 1;
          if (calls === 1) {
            if (partial) h.emit('cerebras-chunk', batch(args.streamId, [chunk(partial)]));
            throw failure;
          }
          h.emit('cerebras-chunk', batch(args.streamId, [chunk('whole'), chunk(' answer')]));
          return null;
        },
        keychain_set: () => null,
      });
      const page = await desktopChat(host, { qv_onDeviceOnly: 'false', qv_cerebrasKey: '"csk-abc"' }, async () => fakeResponse(200, ''));
      await send(page, 'story');
      const area = page.el('chat-area');
      const line = area.children.find((c) => c.classList.contains('chat-interrupted-line'));
      assert.ok(line, failure);
      assert.equal(page.fetchCalls.length, 0, 'nothing is sent again by itself');
      assert.equal(calls, 1);
      assert.equal(bubble(page).textContent, partial);
      assert.equal(bubble(page).classList.contains('chat-interrupted'), true);
      assert.equal(line.textContent, `Interrupted: ${failure}Retry`);
      assert.deepEqual(plain(page.state().chat), [{ role: 'user', content: 'story' }]);
      assert.equal(page.toasts.at(-1).title, 'AI error');
      assert.equal(page.state().isStreaming, false);

      const retry = line.children.find((c) => c.classList.contains('chat-retry-btn'));
      assert.equal(retry.textContent, 'Retry');
      retry.listeners.click[0]();
      await settle();
      const asked = host.calls.filter((c) => c.cmd === 'cerebras_stream');
      assert.equal(asked.length, 2);
      assert.deepEqual(asked[1].args.messages, [{ role: 'user', content: 'story' }]);
      assert.equal(bubble(page).textContent, 'whole answer');
      assert.equal(bubble(page).classList.contains('chat-interrupted'), false);
      assert.equal(area.children.some((c) => c.classList.contains('chat-interrupted-line')), false);
      assert.equal(area.children.filter((c) => c.classList.contains('chat-assistant')).length, 1, 'in place of the interrupted one');
      assert.deepEqual(plain(page.state().chat), [{ role: 'user', content: 'story' }, { role: 'assistant', content: 'whole answer' }]);
    }
  });

  test('a failing HTTP answer shows its own error text, in either peer\'s shape', async () => {
    const cases = [
      // status, body, bubble text
      [401, JSON.stringify({ message: 'Wrong API Key', type: 'invalid_request_error', param: 'api_key', code: 'wrong_api_key' }), 'Error: Wrong API Key'],
      [502, JSON.stringify({ error: 'Upstream model error' }), 'Error: Upstream model error'],
      [400, JSON.stringify({ error: { message: 'Unknown model: x' } }), 'Error: Unknown model: x'],
      [429, '', 'Error: Cerebras error 429'],
      [500, '<html>oops</html>', 'Error: Cerebras error 500'],
      [503, JSON.stringify({ message: 42 }), 'Error: Cerebras error 503'],
    ];
    for (const [status, body, text] of cases) {
      const host = desktopHost({ cerebras_stream: () => { throw 'Cerebras request not sent: Could not resolve host: api.example'; } });
      const page = await desktopChat(host, { qv_onDeviceOnly: 'false', qv_cerebrasKey: '"csk-abc"' }, async () => fakeResponse(status, body));
      await send(page, 'hi');
      assert.equal(page.fetchCalls.length, 1, `${status}`);
      assert.equal(bubble(page).textContent, text, `${status} ${body}`);
      assert.equal(page.toasts.at(-1).title, 'AI error');
    }
  });

  test('Stop cancels the native stream by its id, keeps the partial reply and does not fall back', async () => {
    let reject;
    const host = desktopHost({
      cerebras_stream: (args, h) => { h.emit('cerebras-chunk', batch(args.streamId, [chunk('partial ')])); return new Promise((_, r) => { reject = r; }); },
      cerebras_cancel: () => { reject('Cancelled'); return null; },
      keychain_set: () => null,
    });
    const page = await desktopChat(host, { qv_onDeviceOnly: 'false', qv_cerebrasKey: '"csk-abc"' }, async () => fakeResponse(200, ''));
    const done = send(page, 'story');
    await settle();
    assert.equal(page.el('send-btn').textContent, 'Stop');
    page.ctx.sendMessage();
    assert.equal(page.state().isStreaming, false);
    await done;
    const streamId = host.calls.find((c) => c.cmd === 'cerebras_stream').args.streamId;
    assert.deepEqual(host.calls.find((c) => c.cmd === 'cerebras_cancel').args, { streamId });
    assert.equal(page.fetchCalls.length, 0);
    assert.deepEqual(plain(page.state().chat), [{ role: 'user', content: 'story' }, { role: 'assistant', content: 'partial ' }]);
    assert.equal(bubble(page).classList.contains('chat-stopped'), true);
    assert.equal(page.el('send-btn').textContent, 'Send');
  });
});

describe('status texts by platform', () => {
  const hostFor = (platform, answer) => desktopHost({ check_pcc_availability: answer }, platform);
  const texts = (page) => [page.el('pcc-status-chip').textContent, page.el('pcc-status-text').textContent, page.el('pcc-device-info').textContent].join(' | ');

  test('Linux says what is true there; the macOS build keeps its own texts', async () => {
    // usable: the switch can be turned; stored: the private setting after one press of it
    // (it was on). A failed check leaves the setting as the user left it.
    const cases = [
      ['linux', () => ({ available: true, version: '6.1.0', reason: null }), /Linux 6\.1\.0/, { usable: true, stored: false }],
      ['linux', () => ({ available: false, version: '6.1.0', reason: 'The local model server at http://127.0.0.1:11434 has no model loaded' }), /Linux 6\.1\.0 — no local model \| The local model server/, { usable: false, stored: false }],
      ['linux', () => ({ available: false, version: '6.1.0', reason: null }), /quenvik-ai helper was not found/, { usable: false, stored: false }],
      ['linux', () => { throw 'helper crashed'; }, /^Error \| Could not query the local model: helper crashed/, { usable: false, stored: true }],
      ['macos', () => ({ available: true, version: '26.0' }), /Apple Private Cloud Compute · Ready · macOS 26\.0/, { usable: true, stored: false }],
      ['macos', () => ({ available: false, version: '14.2' }), /macOS 14\.2 is too old/, { usable: false, stored: false }],
    ];
    for (const [platform, answer, expected, after] of cases) {
      const page = await chatPage({ storage: { qv_pccEnabled: 'true' }, window: { qvHost: hostFor(platform, answer) } });
      await page.ctx.checkPCC();
      const shown = texts(page);
      assert.match(shown, expected, shown);
      if (platform === 'linux') assert.doesNotMatch(shown, /macOS|Apple|Mac\b/, shown);
      page.ctx.togglePCC();
      assert.equal(page.el('pcc-toggle').style.opacity === '.35', !after.usable, `${shown}: switch shown as usable`);
      if (!after.usable) assert.equal(page.el('pcc-toggle').classList.contains('on'), false, shown);
      assert.equal(page.stored('pccEnabled'), after.stored, `${shown}: stored setting`);
    }
  });
});

describe('keyboard', () => {
  test('each key does one thing, and only when it applies', async () => {
    const page = await chatPage();
    const cases = [
      // event, input empty, streaming, action
      [{ key: 'Enter' }, false, false, 'send'],
      [{ key: 'Enter' }, false, true, 'hold'],
      [{ key: 'Enter', shiftKey: true }, false, false, null],
      [{ key: 'Enter', isComposing: true }, false, false, null],
      [{ key: 'Escape' }, true, true, 'stop'],
      [{ key: 'Escape' }, true, false, null],
      [{ key: 'ArrowUp' }, true, false, 'recall'],
      [{ key: 'ArrowUp' }, false, false, null],
      [{ key: 'ArrowUp' }, true, true, null],
      [{ key: 'ArrowUp', shiftKey: true }, true, false, null],
      [{ key: 'k', ctrlKey: true }, false, false, 'search'],
      [{ key: 'K', metaKey: true }, false, true, 'search'],
      [{ key: 'k', ctrlKey: true, shiftKey: true }, false, false, null],
      [{ key: 'k' }, false, false, null],
      [{ key: 'Enter', ctrlKey: true }, false, false, null],
    ];
    for (const [event, empty, streaming, action] of cases) {
      assert.equal(page.ctx.chatKeyAction(event, empty, streaming), action, JSON.stringify([event, empty, streaming]));
    }
  });

  test('in the input: Up brings back the last message, Enter sends it as a new turn, Escape stops, Ctrl+K searches', async () => {
    let reject;
    const host = desktopHost({
      pcc_generate: (args) => (args.messages.length === 1 ? 'first answer' : new Promise((_, r) => { reject = r; })),
      pcc_cancel: () => { reject('Cancelled'); return null; },
    });
    const page = await chatPage({ window: { qvHost: host }, elements: [...CHAT_ELEMENTS, 'chat-search'] });
    const key = (props) => {
      const event = { preventDefault() { event.prevented = true; }, stopPropagation() {}, ...props };
      page.ctx.handleChatKey(event);
      return event;
    };
    const input = page.el('chat-input');
    input.value = 'what is a sat?';
    key({ key: 'Enter' });
    await settle();
    assert.equal(page.state().chat.length, 2);

    assert.equal(key({ key: 'ArrowUp' }).prevented, true);
    assert.equal(input.value, 'what is a sat?');
    const sent = key({ key: 'Enter' });
    assert.equal(sent.prevented, true);
    await settle();
    assert.deepEqual(plain(page.state().chat.map((m) => m.role)), ['user', 'assistant', 'user']);
    assert.equal(page.state().isStreaming, true);
    key({ key: 'Escape' });
    await settle();
    assert.equal(page.state().isStreaming, false);
    assert.equal(host.calls.filter((c) => c.cmd === 'pcc_cancel').length, 1);

    // With text in the input, Up moves the caret as usual.
    input.value = 'draft';
    assert.equal(key({ key: 'ArrowUp' }).prevented, undefined);
    assert.equal(input.value, 'draft');
    let focused = false;
    page.el('chat-search').focus = () => { focused = true; };
    assert.equal(key({ key: 'k', ctrlKey: true }).prevented, true);
    assert.equal(focused, true);
  });
});

describe('local model picker', () => {
  test('the choice follows the server\'s list and says what it did', async () => {
    const page = await chatPage();
    const base = 'http://127.0.0.1:11434/v1';
    const cases = [
      // models, stored, model, notice, warn
      [['a', 'b'], 'b', 'b', `Local model server at ${base} · 2 models`, false],
      [['a'], undefined, 'a', `Local model server at ${base} · 1 model`, false],
      [['a', 'b'], 'gone', 'a', 'The model gone is no longer offered by the local model server; using a.', true],
      [[], 'a', null, `The local model server at ${base} has no model loaded. Load one (for example ollama pull llama3.2) and press ↻.`, true],
    ];
    for (const [models, stored, model, notice, warn] of cases) {
      assert.deepEqual(plain(page.ctx.pickLocalModel(models, stored, base)), { model, notice, warn }, JSON.stringify(models));
    }
  });

  test('no server: the status says so and how to start one; a later answer fills the picker', async () => {
    let up = false;
    const host = desktopHost({
      local_models: () => {
        if (!up) throw 'No local model server answers at http://127.0.0.1:11434/v1, http://127.0.0.1:8080/v1';
        return { base: 'http://127.0.0.1:11434/v1', models: ['llama3.2', 'qwen2.5'] };
      },
    });
    const page = await chatPage({ window: { qvHost: host },
      elements: [...CHAT_ELEMENTS, 'local-model-picker', 'local-model-select', 'local-model-status'] });
    await page.ctx.loadLocalModels();
    const status = page.el('local-model-status').textContent;
    assert.match(status, /^No local model server answers at http:\/\/127\.0\.0\.1:11434\/v1, http:\/\/127\.0\.0\.1:8080\/v1\. Start a local model server/);
    assert.match(status, /OpenAI-compatible/);
    assert.equal(page.el('local-model-select').disabled, true);
    up = true;
    await page.ctx.loadLocalModels();
    assert.deepEqual(page.el('local-model-select').children.map((o) => o.textContent), ['llama3.2', 'qwen2.5']);
    page.ctx.selectLocalModel('qwen2.5');
    assert.equal(page.stored('localModel'), 'qwen2.5');
    page.ctx.selectLocalModel('not offered');
    assert.equal(page.stored('localModel'), 'qwen2.5');

    // The macOS helper runs the system model: nothing to pick, nothing asked, no model sent.
    const mac = desktopHost({ local_models: () => ({ base: 'x', models: ['m'] }) }, 'macos');
    const macPage = await chatPage({ window: { qvHost: mac }, storage: { qv_localModel: '"m"' },
      elements: [...CHAT_ELEMENTS, 'local-model-picker', 'local-model-select', 'local-model-status'] });
    await macPage.ctx.loadLocalModels();
    assert.equal(mac.calls.some((c) => c.cmd === 'local_models'), false);
    assert.equal(macPage.el('local-model-picker').hidden, true);
    assert.equal(macPage.ctx.chosenLocalModel(), null);
  });
});
