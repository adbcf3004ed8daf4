// How streamed replies are cut into Markdown blocks, and how the council reads an answer.
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';

const page = await loadPage({ scripts: [...SHELL_SCRIPTS, 'js/chat/markdown.js', 'js/chat/council.js'] });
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
      // Fences are read by their first characters: up to three spaces before one, four make
      // indented code; a closing fence may have spaces after it; a backtick in the info text
      // opens no fence.
      ['   ```\nx\n\n   ```\n\ny', ['   ```\nx\n\n   ```\n\n', 'y']],
      ['    ```\n\nz', ['    ```\n\n', 'z']],
      ['```\ncode\n  ``` \n\nafter', ['```\ncode\n  ``` \n\n', 'after']],
      ['``` a`b\n\nnot code', ['``` a`b\n\n', 'not code']],
      // Lines ending in CRLF: a line of spaces, tabs and a carriage return is blank.
      ['a\r\n \t\r\nb', ['a\r\n \t\r\n', 'b']],
      ['p\n\n\r', ['p\n\n\r']],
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
      // Given only the text after the last block end it answered, it finds the same ends.
      const rest = createMarkdownBlockCutter();
      const restEnds = [];
      for (let at = size, last = 0; at < reply.length + size; at += size) {
        restEnds.push(...rest.update(reply.slice(last, at), last));
        if (restEnds.length) last = restEnds[restEnds.length - 1];
      }
      assert.deepEqual(restEnds, ends, `pieces of ${size}, from the last end`);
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

describe('replies as trees of plain data', () => {
  // The vendored parser is a plain script that sets a global; the other tests here run
  // without it.
  before(() => { globalThis.marked = createRequire(import.meta.url)('../../ui/vendor/marked.js'); });
  after(() => { delete globalThis.marked; });
  const parsing = page.ctx;
  const tree = (text) => JSON.parse(JSON.stringify(parsing.markdownSourcesTrees(splitMarkdownBlocks(text))));
  const tags = (node, out = new Set()) => {
    if (Array.isArray(node)) { out.add(node[0]); node.slice(2).forEach((c) => tags(c, out)); }
    return out;
  };

  test('tokens become elements from the list; written HTML, images and code stay text', () => {
    const reply = ['# Title', '', 'Some **bold** and <b onclick="x()">tag</b> with `a &amp; <b>`.', '',
      '<script>alert(1)</script>', '', '![pixel](https://example.com/p.png) and [l](https://e.com "T &amp; t")', '',
      '> - [x] task', '', '| a |', '|:-:|', '| 1 |', '', '```', '<i>code</i>', '```'].join('\n');
    const trees = tree(reply);
    const used = new Set();
    trees.forEach((t) => tags(t, used));
    for (const tag of used) assert.ok(parsing.MARKDOWN_TAGS.includes(tag), tag);
    assert.deepEqual(trees.slice(1, 3), [
      ['div', null, ['p', null, 'Some ', ['strong', null, 'bold'], ' and ', '<b onclick="x()">', 'tag', '</b>', ' with ',
        ['code', null, 'a &amp; <b>'], '.']],
      ['div', null, '<script>alert(1)</script>'],
    ]);
    // The image shows nothing; the link keeps its address and title for the page to check.
    assert.deepEqual(trees[3], ['div', null, ['p', null, ' and ', ['a', { href: 'https://e.com', title: 'T & t' }, 'l']]]);
    assert.deepEqual(trees[5], ['div', null, ['table', null, ['thead', null, ['tr', null, ['th', { align: 'center' }, 'a']]],
      ['tbody', null, ['tr', null, ['td', { align: 'center' }, '1']]]]]);
    assert.deepEqual(trees[6], ['div', null, ['pre', null, ['code', null, '<i>code</i>\n']]]);
  });

  test('character references are read by the page, never a written ampersand or tag', () => {
    const cases = [
      ['a & b &amp; c', 'a & b & c'],
      ['x < y > z', 'x < y > z'],
      ['&copy; &#65; &amp;copy;', { refs: '&copy; A &amp;copy;' }],
      ['&copy; 1 < 2 > 0', { refs: '&copy; 1 &lt; 2 &gt; 0' }],
      ['&nope; & 1', { refs: '&nope; &amp; 1' }],
    ];
    for (const [text, expected] of cases) assert.deepEqual(tree(text)[0][2][2], expected, text);
  });

  test('attributes: only absolute web addresses, numbers and alignments pass, each on its own tag', () => {
    const cases = [
      ['a', 'href', 'https://example.com/a b', 'https://example.com/a%20b'],
      ['a', 'href', 'HTTP://example.com', 'http://example.com/'],
      ['a', 'href', 'javascript:alert(1)', null],
      ['a', 'href', ' /relative/path', null],
      ['a', 'href', 'data:text/html,x', null],
      ['a', 'href', 'mailto:me@example.com', null],
      ['a', 'title', 'T', 'T'],
      ['p', 'title', 'T', null],
      ['a', 'onclick', 'x()', null],
      ['ol', 'start', '3', '3'],
      ['ol', 'start', '3" onclick="x', null],
      ['ul', 'start', '3', null],
      ['td', 'align', 'right', 'right'],
      ['td', 'align', 'right;color:red', null],
      ['div', 'style', 'color:red', null],
    ];
    for (const [tag, name, value, expected] of cases) {
      assert.equal(parsing.markdownAttribute(tag, name, value), expected, `${tag} ${name}=${value}`);
    }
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
