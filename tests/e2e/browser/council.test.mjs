// Browser mode: the LLM Council card against the backend double's OpenRouter proxy.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { handlerFinished, openWithStorage, useBrowserSession, watchHandlers } from './lib/harness.mjs';

const GPT = 'openai/gpt-4o';
const CLAUDE = 'anthropic/claude-3.5-sonnet';
const GEMINI = 'google/gemini-2.0-flash-001';
const KEYS = ['gpt', 'claude', 'gemini'];

let double;
let page;
let app;

useBrowserSession((s) => ({ double, page, app } = s));

const posts = async () => (await double.requests()).filter((r) => r.path === '/api/openrouter/chat').map((r) => JSON.parse(r.body));
const columns = () => page.evaluate((keys) => Object.fromEntries(keys.map((k) =>
  [k, [...document.getElementById('council-chat-' + k).children].map((n) => [n.className, n.textContent, n.children.length])])), KEYS);
const settled = () => page.waitForFunction(() => _councilPending === 0 && !document.querySelector('.council-thinking'));

async function openCouncil() {
  await openWithStorage(page, app, { qv_advanced: 'true' });
  await page.evaluate(() => switchTab('ai'));
  await double.clearRequests();
}

async function ask(text) {
  await page.fill('#council-input', text);
  await page.press('#council-input', 'Enter');
}

describe('model council', () => {
  test('asks every member at once; a 502 and an empty answer stay in their own columns', async () => {
    await double.control({ openrouter: {
      [GPT]: { content: 'GPT says <b>hi</b>', delayMs: 300 },
      [CLAUDE]: { status: 502 },
      [GEMINI]: { empty: true, delayMs: 100 },
    } });
    await openCouncil();
    await ask('First question');
    assert.equal(await page.inputValue('#council-input'), '');
    assert.equal(await page.isDisabled('#council-send-btn'), true);
    await settled();
    assert.deepEqual(await columns(), {
      gpt: [['council-user-msg', 'First question', 0], ['council-ai-msg', 'GPT says <b>hi</b>', 0]],
      claude: [['council-user-msg', 'First question', 0], ['council-ai-msg', 'Error 502', 0]],
      gemini: [['council-user-msg', 'First question', 0], ['council-ai-msg', 'No response', 0]],
    });
    const sent = await posts();
    assert.deepEqual(sent.map((p) => p.model).sort(), [CLAUDE, GEMINI, GPT]);
    for (const p of sent) assert.deepEqual(p.messages, [{ role: 'user', content: 'First question' }]);

    // Each member continues its own conversation: the failed one has no answer to carry,
    // and "No response" is a turn like any other.
    await double.clearRequests();
    await double.control({ openrouter: { [CLAUDE]: { content: 'Claude is back' } } });
    await ask('Second');
    await settled();
    const byModel = Object.fromEntries((await posts()).map((p) => [p.model, p.messages.map((m) => `${m.role}:${m.content}`)]));
    assert.deepEqual(byModel, {
      [GPT]: ['user:First question', 'assistant:GPT says <b>hi</b>', 'user:Second'],
      [CLAUDE]: ['user:First question', 'user:Second'],
      [GEMINI]: ['user:First question', 'assistant:No response', 'user:Second'],
    });
    assert.deepEqual((await columns()).claude.at(-1), ['council-ai-msg', 'Claude is back', 0]);
  });

  test('a switched-off member is skipped; with every switch off nothing is sent', async () => {
    await openCouncil();
    await page.uncheck('#council-claude-enabled');
    assert.deepEqual(await page.$eval('#council-panel-claude', (n) => [n.classList.contains('active-model'), n.classList.contains('disabled-model')]), [false, true]);
    await ask('Only two');
    await settled();
    assert.deepEqual((await posts()).map((p) => p.model).sort(), [GEMINI, GPT]);
    assert.deepEqual((await columns()).claude, [['council-empty', 'Claude will respond here', 0]]);

    await double.clearRequests();
    await page.uncheck('#council-gpt-enabled');
    await page.uncheck('#council-gemini-enabled');
    const before = await columns();
    // Sent with the button, whose handler the test can wait for: once it has ended, every
    // request it was going to make has been made and answered.
    await watchHandlers(page, ['sendCouncil']);
    await page.fill('#council-input', 'Nobody listens');
    await page.click('#council-send-btn');
    await handlerFinished(page, 'sendCouncil');
    assert.equal(await page.inputValue('#council-input'), '');
    assert.deepEqual(await posts(), []);
    assert.deepEqual(await columns(), before);
  });

  test('Clear all with answers pending empties every column, and the late answers are dropped', async () => {
    await double.control({ openrouter: { [GPT]: { delayMs: 700 }, [CLAUDE]: { delayMs: 700 }, [GEMINI]: { status: 502, delayMs: 700 } } });
    await openCouncil();
    await ask('Slow question');
    await page.waitForFunction(() => document.querySelectorAll('.council-thinking').length === 3);
    // The send button stays disabled while answers are coming, even with new text typed.
    await page.fill('#council-input', 'typed meanwhile');
    assert.equal(await page.isDisabled('#council-send-btn'), true);
    await page.click('#council-card button:text("Clear all")');
    const cleared = {
      gpt: [['council-empty', 'GPT-4o will respond here', 0]],
      claude: [['council-empty', 'Claude will respond here', 0]],
      gemini: [['council-empty', 'Gemini will respond here', 0]],
    };
    assert.deepEqual(await columns(), cleared);
    await page.waitForFunction(() => _councilPending === 0);
    assert.equal((await posts()).length, 3);
    assert.deepEqual(await columns(), cleared);
    assert.deepEqual(await page.evaluate(() => councilState), { gpt: [], claude: [], gemini: [] });
    // With the answers in, the typed text can be sent again.
    assert.equal(await page.isDisabled('#council-send-btn'), false);
  });
});
