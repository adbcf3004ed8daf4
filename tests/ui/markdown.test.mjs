// How streamed replies are cut into Markdown blocks, and how the council reads an answer.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';

const page = await loadPage({ scripts: [...SHELL_SCRIPTS, 'js/markdown.js', 'js/council.js'] });
const { splitMarkdownBlocks, createMarkdownBlockCutter, councilReplyText } = page.ctx;
const blocks = (text) => [...splitMarkdownBlocks(text)];

describe('cutting a reply into blocks', () => {
  test('blocks end at blank lines, never inside fenced code or before an indented line', () => {
    const cases = [
      ['one paragraph', ['one paragraph']],
      ['', ['']],
      ['# Title\n\nText\n', ['# Title\n\n', 'Text\n']],
      // A blank line inside a fence belongs to the code, also with a longer closing fence.
      ['```js\na\n\nb\n````\n\nafter', ['```js\na\n\nb\n````\n\n', 'after']],
      ['~~~\n```\n\nstill code\n~~~\n\nout', ['~~~\n```\n\nstill code\n~~~\n\n', 'out']],
      // An unclosed fence keeps everything after it.
      ['```\ncode\n\nmore', ['```\ncode\n\nmore']],
      // Indented lines continue a list item or an indented code block.
      ['- item\n\n  more of the item\n\nnext', ['- item\n\n  more of the item\n\n', 'next']],
      ['    code\n\n    more code\n\ntext', ['    code\n\n    more code\n\n', 'text']],
      // A table has no blank line inside, so it stays whole.
      ['| a | b |\n|---|---|\n| 1 | 2 |\n\nend', ['| a | b |\n|---|---|\n| 1 | 2 |\n\n', 'end']],
      ['\n\nleading blank', ['\n\n', 'leading blank']],
    ];
    for (const [text, expected] of cases) assert.deepEqual(blocks(text), expected, JSON.stringify(text));
  });

  test('a stream cut anywhere finds the same blocks as the whole reply', () => {
    const reply = ['# Plan', '', 'Intro with `code`.', '', '```py', 'def f():', '', '    return 1', '```', '',
      '1. one', '', '2. two', '   continued', '', '| x |', '|---|', '| 1 |', '', 'Done.'].join('\n');
    const whole = blocks(reply);
    assert.equal(whole.join(''), reply);
    assert.ok(whole.length >= 5);
    for (const size of [1, 2, 3, 7, 13, 64]) {
      const cutter = createMarkdownBlockCutter();
      const ends = [];
      for (let at = size; at < reply.length + size; at += size) ends.push(...cutter.update(reply.slice(0, at)));
      let from = 0;
      const streamed = ends.map((end) => { const b = reply.slice(from, end); from = end; return b; });
      streamed.push(reply.slice(from));
      assert.deepEqual(streamed, whole, `pieces of ${size}`);
    }
  });
});

describe('without the vendored libraries', () => {
  test('a reply is shown as plain text', () => {
    const bubble = page.ctx.document.createElement('div');
    page.ctx.renderReplyMarkdown(bubble, '<b>not</b> **parsed**', true);
    assert.equal(bubble.textContent, '<b>not</b> **parsed**');
    assert.equal(bubble.children.length, 0);
  });
});

describe('council answers', () => {
  test('the reply text of an answer', () => {
    const cases = [
      [{ choices: [{ message: { role: 'assistant', content: 'Hi' } }] }, 'Hi'],
      [{ choices: [{ message: { content: '' } }], content: 'fallback' }, 'fallback'],
      [{ choices: [], content: 'plain' }, 'plain'],
      [{ choices: [{ message: { content: null } }] }, 'No response'],
      [{ id: 'gen-1', model: 'x' }, 'No response'],
      [{}, 'No response'],
      [null, 'No response'],
      ['text', 'No response'],
    ];
    for (const [body, text] of cases) assert.equal(councilReplyText(body), text, JSON.stringify(body));
  });
});
