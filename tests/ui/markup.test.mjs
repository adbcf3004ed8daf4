// The page runs no inline script: no markup file and no string a page script builds may
// carry an inline handler, an inline <script> or a javascript: address, and every handler
// the markup names is one the page offers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui');

function pageFiles(dir = UI) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) { if (entry.name !== 'vendor') out.push(...pageFiles(path)); }
    else if (/\.(html|js|mjs)$/.test(entry.name)) out.push(path);
  }
  return out;
}

const INLINE_HANDLER = /<[a-z][^>]*\son[a-z]+\s*=/i;
const INLINE_SCRIPT = /<script(?![^>]*\ssrc\s*=)[^>]*>/i;
const SCRIPT_ADDRESS = /(?:href|src|action)\s*=\s*["']?\s*javascript:/i;

// Markup, or the literal strings of a script (where markup would be built).
function offences(text) {
  const found = [];
  for (const [what, pattern] of [['inline handler', INLINE_HANDLER], ['inline script', INLINE_SCRIPT], ['javascript: address', SCRIPT_ADDRESS]]) {
    const at = text.search(pattern);
    if (at >= 0) found.push(`${what}: ${text.slice(at, at + 80).split('\n')[0]}`);
  }
  const setter = /setAttribute\(\s*['"]on[a-z]+['"]/i.exec(text);
  if (setter) found.push(`handler attribute set from script: ${setter[0]}`);
  return found;
}

test('no markup file or page script carries inline script', () => {
  const files = pageFiles();
  assert.ok(files.some((f) => f.endsWith('index.html')) && files.some((f) => f.endsWith('panel.html')));
  const found = files.flatMap((file) => offences(readFileSync(file, 'utf8')).map((o) => `${relative(UI, file)}: ${o}`));
  assert.deepEqual(found, []);
});

test('the check finds each kind of inline script', () => {
  const cases = [
    '<button onclick="go()">',
    "<img src=x\n  onerror='go()'>",
    '<script>go()</script>',
    '<script type="module">go()</script>',
    "'<a href=\"javascript:go()\">'",
    "node.setAttribute('onclick', 'go()')",
  ];
  for (const text of cases) assert.notDeepEqual(offences(text), [], text);
  for (const text of ['<script src="js/app.js"></script>', '<button data-click="go">', 'el("button", { onclick: go })', 'button.onclick = go;']) {
    assert.deepEqual(offences(text), [], text);
  }
});

test('the page list of handlers is exactly what the markup names', () => {
  const actions = readFileSync(join(UI, 'js/frame/actions.js'), 'utf8');
  const listed = new Set(JSON.parse(actions.match(/PAGE_ACTIONS = (\[[^\]]*\])/)[1].replace(/'/g, '"').replace(/,\s*\]/, ']')));
  const named = new Set();
  for (const file of pageFiles().filter((f) => f.endsWith('.html'))) {
    for (const m of readFileSync(file, 'utf8').matchAll(/\sdata-(?:click|change|input|keydown)="([^"]*)"/g)) named.add(m[1]);
  }
  assert.ok(named.size > 0);
  assert.deepEqual([...named].filter((n) => !listed.has(n)), [], 'named in markup but not listed');
  assert.deepEqual([...listed].filter((n) => !named.has(n)), [], 'listed but named nowhere');
});

// Ids the markup holds and ids the scripts give the elements they build, each with where it
// is written. A script that builds the same element in two places of its own may repeat an
// id; two files naming one id means two elements answer to it.
function idSources() {
  const seen = new Map();
  const note = (id, where) => { if (!seen.has(id)) seen.set(id, new Set()); seen.get(id).add(where); };
  for (const file of pageFiles()) {
    const text = readFileSync(file, 'utf8');
    const where = relative(UI, file);
    if (file.endsWith('.html')) {
      const counts = new Map();
      for (const m of text.matchAll(/\sid="([^"]+)"/g)) counts.set(m[1], (counts.get(m[1]) || 0) + 1);
      for (const [id, n] of counts) for (let i = 0; i < n; i++) note(id, `${where}#${i + 1}`);
    } else {
      for (const m of text.matchAll(/\bid:\s*'([A-Za-z][\w-]*)'/g)) note(m[1], where);
    }
  }
  return seen;
}

test('no id names two elements of the main page', () => {
  const twice = [];
  for (const [id, places] of idSources()) {
    // The pop-out panel page is a window of its own; its ids may repeat the main page's.
    const main = [...places].filter((p) => !p.startsWith('panel.html'));
    if (main.length > 1) twice.push(`${id}: ${main.join(', ')}`);
  }
  assert.deepEqual(twice, []);
});
