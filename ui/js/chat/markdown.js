// Formatted assistant replies. A model's reply is Markdown: the vendored `marked` cuts it
// into tokens, and the page builds the reply's elements from those tokens itself, from a
// fixed list of tags and attributes, with every text as a text node; nothing of a reply is
// ever read as HTML, because the reply is outside input on a page that holds the command
// bridge. User text, titles and everything else stay plain text; only assistant bubbles are
// rendered here.
//
// Replies stream in thousands of small pieces, so re-parsing the whole reply on every piece
// would cost time that grows with the square of its length. The reply is therefore cut into
// blocks at blank lines outside fenced code: a finished block is parsed once and kept, only
// the last, unfinished block is parsed again, and that at most once per animation frame.
// A finished reply and a reopened one are cut by the same rule, so both look alike.
//
// While a reply streams, its finished blocks are parsed in a worker (js/markdown-worker.js,
// which loads this same file and the same parser settings) into trees of plain data, so the
// page's own thread only builds and inserts their elements; a finished reply, a reopened
// one and any page without workers parse here, with the same result.

import { el, openExternal, safeHttpUrl, writeClipboard } from '../frame/dom.js';
import { IS_NATIVE } from '../frame/bridge.js';

// --- Cutting a reply into blocks (pure) -------------------------------------------------

// The fence a line opens, or null: three or more backticks or tildes after at most three
// spaces. Backtick fences may not carry a backtick in their info text.
function markdownFenceOpen(line) {
  var m = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line);
  if (!m) return null;
  if (m[1].charAt(0) === '`' && m[2].indexOf('`') >= 0) return null;
  return { ch: m[1].charAt(0), code: m[1].charCodeAt(0), len: m[1].length };
}

function markdownFenceCloses(line, fence) {
  var m = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
  return !!m && m[1].charAt(0) === fence.ch && m[1].length >= fence.len;
}

// The code of the first character of the line at `start` after at most three spaces, where
// a fence would begin; NaN when the line ends first.
function markdownFenceCharAt(text, start, end) {
  var at = start;
  while (at < end && at - start < 3 && text.charCodeAt(at) === 32) at++;
  return at < end ? text.charCodeAt(at) : NaN;
}

// Whether the line from `start` to `end` holds only spaces and tabs, and perhaps the
// carriage return of a CRLF line end.
function markdownLineBlank(text, start, end) {
  var at = start;
  for (var c = text.charCodeAt(at); at < end && (c === 32 || c === 9); c = text.charCodeAt(++at));
  return at === end || (at === end - 1 && text.charCodeAt(at) === 13);
}

// An incremental cutter over a growing text. update(text) looks only at the lines completed
// since the last call and answers the end offsets of the blocks it found finished. A block
// ends before a line that follows a blank line, is not indented (an indented line continues
// a list item or an indented code block) and is not inside a fenced code block.
//
// update(text, offset) takes the text from `offset` on instead (the rest of a streaming reply
// after its drawn blocks, so the whole reply is never read again); offsets in and out still
// count from the start of the whole text, and `offset` may not pass the last block end.
//
// It runs at every frame of a streaming reply, so a line is read by its character codes and
// cut out as a string only when it could open or close a fence (a backtick or a tilde after
// at most three spaces), where the fence rules read it in full.
export function createMarkdownBlockCutter() {
  var scanned = 0;      // offset of the first line not yet looked at
  var fence = null;     // the open fence, if any
  var afterBlank = false;
  var lastEnd = 0;      // the last block end answered, so none is answered twice
  function endAt(at, ends) {
    if (at > lastEnd) { ends.push(at); lastEnd = at; }
  }
  return {
    update: function (text, offset) {
      var base = offset || 0;
      var ends = [];
      // Positions below are in `text`; `scanned` and the block ends count from the start.
      for (;;) {
        var nl = text.indexOf('\n', scanned - base);
        if (nl < 0) break;
        var start = scanned - base;
        scanned = nl + 1 + base;
        var mark = markdownFenceCharAt(text, start, nl);
        if (fence) {
          if (mark === fence.code && markdownFenceCloses(text.slice(start, nl), fence)) fence = null;
          continue;
        }
        if (markdownLineBlank(text, start, nl)) { afterBlank = true; continue; }
        var first = text.charCodeAt(start);
        if (afterBlank && first !== 32 && first !== 9) endAt(start + base, ends);
        afterBlank = false;
        fence = mark === 96 || mark === 126 ? markdownFenceOpen(text.slice(start, nl)) : null;
      }
      // The first character of an unfinished line already tells whether a block ended
      // before it, so a reply's last paragraph does not wait for a line break that never
      // comes.
      if (afterBlank && !fence && scanned - base < text.length) {
        var next = text.charCodeAt(scanned - base);
        if (next !== 32 && next !== 9 && next !== 13) endAt(scanned, ends);
      }
      return ends;
    },
  };
}

// The whole text as blocks, cut exactly as a stream of it would have been.
export function splitMarkdownBlocks(text) {
  var source = String(text);
  var ends = createMarkdownBlockCutter().update(source);
  var blocks = [];
  var from = 0;
  for (var i = 0; i < ends.length; i++) {
    blocks.push(source.slice(from, ends[i]));
    from = ends[i];
  }
  if (from < source.length || blocks.length === 0) blocks.push(source.slice(from));
  return blocks;
}

// --- Parsing into a tree of plain data --------------------------------------------------

// What a reply may contain: text formatting, lists, quotes, tables, code and links. No
// images (they would load from outside hosts), forms, media, styles or ids (an id could
// stand in for one of the page's own elements).
export const MARKDOWN_TAGS = ['a', 'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 'del',
  'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'div'];

const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+) *(?:\n|$)/;
// A character reference (`&copy;`, `&#169;`), as the parser leaves them in a text.
const MARKDOWN_CHAR_REF = /&(?:#\d{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/;
// An ampersand that starts no character reference.
const MARKDOWN_BARE_AMP = /&(?!(?:#\d{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});)/g;

let _markdownParser = null;
let _markdownDocument = null;

// The global object of this page or worker.
function markdownGlobal() {
  return typeof self !== 'undefined' ? self : (typeof window !== 'undefined' ? window : null);
}

export function markdownAvailable() {
  return typeof window !== 'undefined' && !!window.marked && typeof window.marked.Marked === 'function';
}

// A parser of our own, so that no other page script's settings change how replies parse.
// The worker builds the same one, so a block reads the same wherever it was parsed.
function markdownParser() {
  if (!_markdownParser) {
    _markdownParser = new (markdownGlobal().marked.Marked)({ gfm: true, breaks: true, async: false });
    // The underlined-heading rule is the parser's slowest in this engine and is tried on
    // every paragraph. Without an underline line in the text it cannot match, so it is
    // only tried when there is one (false hands the text to the parser's own rule).
    _markdownParser.use({
      tokenizer: { lheading: function (src) { return SETEXT_UNDERLINE.test(src) ? false : undefined; } },
    });
  }
  return _markdownParser;
}

// A reply is never read as HTML. The parser only cuts it into tokens; the tokens become a
// tree of plain data (a text is a string, an element is [tag, attributes or null,
// ...children]), and the page builds elements from that tree one by one, from the fixed
// list of tags above, with texts as text nodes. HTML written into a reply is shown as the
// text it is, as in other chat programs. The tree is built here or in the worker; either
// way the page checks every tag and attribute again as it builds it (markdownTreeNodes).
//
// The parser leaves character references (`&copy;`) in a text for the HTML it would
// write; such a text is kept as { refs: text }, its other characters escaped, and the page
// reads the references in a text-only element (markdownRefsText). Any other text holds
// only `&amp;` for a written `&`.
function markdownText(text) {
  var value = String(text);
  if (!MARKDOWN_CHAR_REF.test(value.replace(/&amp;/g, ''))) return value.replace(/&amp;/g, '&');
  return { refs: value.replace(MARKDOWN_BARE_AMP, '&amp;')
    .replace(/</g, '&lt;').replace(/>/g, '&gt;') };
}

function markdownInlineTree(tokens, out) {
  for (var i = 0; i < (tokens || []).length; i++) {
    var token = tokens[i];
    switch (token.type) {
      case 'text':
      case 'escape':
        if (token.tokens && token.tokens.length) markdownInlineTree(token.tokens, out);
        else out.push(token.escaped ? String(token.text) : markdownText(token.text));
        break;
      case 'strong': case 'em': case 'del':
        out.push(markdownInlineTree(token.tokens, [token.type, null]));
        break;
      case 'codespan':
        out.push(['code', null, String(token.text)]);
        break;
      case 'br':
        out.push(['br', null]);
        break;
      case 'link': {
        var attrs = { href: String(token.href || '') };
        if (token.title) attrs.title = markdownText(token.title);
        out.push(markdownInlineTree(token.tokens, ['a', attrs]));
        break;
      }
      case 'html':
        // Written HTML reads as the text it is.
        out.push(String(token.text));
        break;
      default:
        // Images (and anything not listed here) show nothing: an image would load from an
        // outside host.
        break;
    }
  }
  return out;
}

function markdownCellTree(cell, tag, align) {
  return markdownInlineTree(cell.tokens, [tag, align ? { align: String(align) } : null]);
}

// `top` is false inside a tight list item, whose texts stand without paragraphs.
function markdownBlockTree(tokens, out, top) {
  for (var i = 0; i < (tokens || []).length; i++) {
    var token = tokens[i];
    switch (token.type) {
      case 'paragraph':
        out.push(markdownInlineTree(token.tokens, ['p', null]));
        break;
      case 'heading':
        out.push(markdownInlineTree(token.tokens, ['h' + Math.min(6, Math.max(1, token.depth | 0)), null]));
        break;
      case 'text': {
        // Texts that follow one another are one paragraph, a line apart.
        var run = [];
        markdownInlineTree([token], run);
        while (i + 1 < tokens.length && tokens[i + 1].type === 'text') {
          run.push('\n');
          markdownInlineTree([tokens[++i]], run);
        }
        if (top) out.push(['p', null].concat(run));
        else out.push.apply(out, run);
        break;
      }
      case 'code':
        out.push(['pre', null, ['code', null, String(token.text).replace(/\n$/, '') + '\n']]);
        break;
      case 'blockquote':
        out.push(markdownBlockTree(token.tokens, ['blockquote', null], true));
        break;
      case 'hr':
        out.push(['hr', null]);
        break;
      case 'list': {
        var ordered = !!token.ordered;
        var start = ordered && token.start !== '' && Number(token.start) !== 1 ? { start: String(token.start) } : null;
        var list = [ordered ? 'ol' : 'ul', start];
        for (var j = 0; j < token.items.length; j++) {
          var item = token.items[j];
          list.push(markdownBlockTree(item.tokens, ['li', null], !!item.loose));
        }
        out.push(list);
        break;
      }
      case 'table': {
        var head = ['tr', null];
        for (var h = 0; h < token.header.length; h++) head.push(markdownCellTree(token.header[h], 'th', token.align[h]));
        var table = ['table', null, ['thead', null, head]];
        if (token.rows.length) {
          var body = ['tbody', null];
          for (var r = 0; r < token.rows.length; r++) {
            var row = ['tr', null];
            for (var c = 0; c < token.rows[r].length; c++) row.push(markdownCellTree(token.rows[r][c], 'td', token.align[c]));
            body.push(row);
          }
          table.push(body);
        }
        out.push(table);
        break;
      }
      default:
        // Written HTML reads as text; blank space, link definitions and task-list boxes
        // show nothing.
        markdownInlineTree([token], out);
        break;
    }
  }
  return out;
}

// Blocks of Markdown as trees, one `div` per block. Runs in the page and in the worker.
export function markdownSourcesTrees(sources) {
  var parser = markdownParser();
  var trees = [];
  for (var i = 0; i < sources.length; i++) {
    trees.push(markdownBlockTree(parser.lexer(String(sources[i])), ['div', null], true));
  }
  return trees;
}

// The text of `value`, read with its character references. Every `<` is escaped first, so
// the text holds no tag (a tree from the worker is checked here, not trusted), and it is read
// as a text area's content, which is text only, in a document that has no window.
function markdownRefsText(value) {
  if (!_markdownDocument) _markdownDocument = document.implementation.createHTMLDocument('');
  var area = _markdownDocument.createElement('textarea');
  area.innerHTML = String(value).replace(/</g, '&lt;');
  return area.textContent;
}

function markdownTreeText(value) {
  if (typeof value === 'string') return value;
  return value && typeof value.refs === 'string' ? markdownRefsText(value.refs) : '';
}

// The value an element of a reply may carry for an attribute, or null.
export function markdownAttribute(tag, name, value) {
  var text = markdownTreeText(value);
  // Only absolute web addresses stay links; anything else keeps its text and loses its
  // address.
  if (name === 'href' && tag === 'a') return /^https?:\/\//i.test(text.trim()) ? (safeHttpUrl(text) || null) : null;
  if (name === 'title' && tag === 'a') return text;
  if (name === 'start' && tag === 'ol') return /^\d{1,9}$/.test(text) ? text : null;
  if (name === 'align' && (tag === 'th' || tag === 'td')) return /^(left|center|right)$/.test(text) ? text : null;
  return null;
}

const MARKDOWN_TAG_SET = new Set(MARKDOWN_TAGS);

// Adds what `tree` shows to `out`, the children of an element being built: a text as a
// string, an element as itself, and for a tag off the list its children in its place (it
// keeps its text and loses its element). The blocks of a streaming reply are built at every
// frame, so each element takes all its children in one step (append turns the strings into
// text nodes).
function markdownTreeChildren(tree, out) {
  if (!Array.isArray(tree)) {
    out.push(markdownTreeText(tree));
    return;
  }
  var tag = tree[0];
  if (!MARKDOWN_TAG_SET.has(tag)) {
    for (var k = 2; k < tree.length; k++) markdownTreeChildren(tree[k], out);
    return;
  }
  var node = document.createElement(tag);
  var attrs = tree[1];
  // Only these tags may carry an attribute at all (markdownAttribute).
  if (attrs && typeof attrs === 'object' && (tag === 'a' || tag === 'ol' || tag === 'th' || tag === 'td')) {
    for (var name in attrs) {
      if (!Object.prototype.hasOwnProperty.call(attrs, name)) continue;
      var value = markdownAttribute(tag, name, attrs[name]);
      if (value !== null) node.setAttribute(name, value);
    }
  }
  // An element holding one text (a heading, a list item, a code span) gets it in one step.
  if (tree.length === 3 && !Array.isArray(tree[2])) {
    node.textContent = markdownTreeText(tree[2]);
  } else if (tree.length > 2) {
    var children = [];
    for (var i = 2; i < tree.length; i++) markdownTreeChildren(tree[i], children);
    node.append.apply(node, children);
  }
  // Links, code blocks and tables are made usable as they are built.
  if (tag === 'a') {
    if (node.hasAttribute('href')) finishMarkdownLink(node);
  } else if (tag === 'pre') {
    node = markdownCodeFrame(node);
  } else if (tag === 'table') {
    node = markdownTableFrame(node);
  }
  out.push(node);
}

// The trees of some blocks as elements, one per block, together in a fragment that goes
// into the bubble in one step.
function markdownTreeNodes(trees) {
  var nodes = [];
  for (var i = 0; i < trees.length; i++) markdownTreeChildren(trees[i], nodes);
  var blocks = document.createDocumentFragment();
  for (var j = 0; j < nodes.length; j++) {
    if (typeof nodes[j] === 'string') continue;
    nodes[j].className = 'md-block';
    blocks.appendChild(nodes[j]);
  }
  return blocks;
}

// Reply links open in the system browser (or a new browser tab), never in this window.
// Their clicks, and those of the copy buttons, are heard once for the whole bubble
// (listenToReplyClicks), not by a listener on each element.
function finishMarkdownLink(link) {
  link.setAttribute('target', '_blank');
  link.setAttribute('rel', 'noopener noreferrer nofollow');
  if (!link.getAttribute('title')) link.setAttribute('title', link.getAttribute('href'));
}

function listenToReplyClicks(bubble) {
  if (bubble._qvReplyClicks) return;
  bubble._qvReplyClicks = true;
  bubble.addEventListener('click', onReplyClick);
}

function onReplyClick(event) {
  var bubble = event.currentTarget;
  var target = event.target;
  if (!target || typeof target.closest !== 'function') return;
  var button = target.closest('.md-copy-btn');
  if (button && bubble.contains(button)) {
    copyReplyCode(button);
    return;
  }
  var link = target.closest('a[href]');
  if (link && bubble.contains(link)) {
    event.preventDefault();
    openReplyLink(link.getAttribute('href'));
  }
}

// The desktop program hands every page-opened address on another origin to the system
// browser; a browser opens a new tab. The window itself never leaves the page.
function openReplyLink(value) {
  var url = safeHttpUrl(value);
  if (!url) return false;
  if (IS_NATIVE) return openExternal(url);
  window.open(url, '_blank', 'noopener,noreferrer');
  return true;
}

// Each fenced or indented code block gets a frame with a copy button, copied from one
// made once.
let _markdownCodeFrame = null;

function markdownCodeFrame(pre) {
  if (!_markdownCodeFrame) {
    _markdownCodeFrame = el('div', { class: 'md-code' },
      el('button', { type: 'button', class: 'md-copy-btn', title: 'Copy code' }, 'Copy'));
  }
  var frame = _markdownCodeFrame.cloneNode(true);
  frame.appendChild(pre);
  return frame;
}

function copyReplyCode(button) {
  var frame = button.parentNode;
  var pre = frame ? frame.querySelector('pre') : null;
  if (!pre) return;
  writeClipboard(pre.textContent).then(function (ok) {
    button.textContent = ok ? 'Copied' : 'Copy failed';
    setTimeout(function () { button.textContent = 'Copy'; }, 1500);
  });
}

// Wide tables scroll inside the bubble rather than widening it.
function markdownTableFrame(table) {
  var wrap = document.createElement('div');
  wrap.className = 'md-table';
  wrap.appendChild(table);
  return wrap;
}

// --- Parsing in a worker while a reply streams -------------------------------------------

// The worker, once started; null when this page has none or it failed.
let _markdownWorker;
let _markdownJobs = {};
let _markdownJobCount = 0;
let MARKDOWN_WORKER_URL = new URL('markdown-worker.js', import.meta.url).href;

export function markdownWorker() {
  if (_markdownWorker !== undefined) return _markdownWorker;
  _markdownWorker = null;
  if (typeof Worker !== 'function' || !MARKDOWN_WORKER_URL) return null;
  try {
    _markdownWorker = new Worker(MARKDOWN_WORKER_URL, { type: 'module' });
  } catch (e) {
    return null;
  }
  // Called through its name, so that a wrapper put in its place (page-globals.js) hears the
  // answers too.
  _markdownWorker.onmessage = function (event) { onMarkdownWorkerAnswer(event); };
  // A worker that cannot start or breaks leaves its blocks to the page, which parses them at
  // the next frame; nothing is lost and nothing waits for an answer that never comes.
  _markdownWorker.onerror = function () {
    if (_markdownWorker) _markdownWorker.terminate();
    _markdownWorker = null;
    var jobs = _markdownJobs;
    _markdownJobs = {};
    for (var id in jobs) {
      if (Object.prototype.hasOwnProperty.call(jobs, id)) requestReplyRedraw(jobs[id].bubble);
    }
  };
  return _markdownWorker;
}

// The tree for a job comes back; it joins the bubble at the next frame, in order.
export function onMarkdownWorkerAnswer(event) {
  var answer = event.data || {};
  var job = _markdownJobs[answer.id];
  if (!job) return;
  delete _markdownJobs[answer.id];
  job.trees = Array.isArray(answer.trees) ? answer.trees : null;
  if (job.bubble._qvMarkdown === job.md) requestReplyRedraw(job.bubble);
}

// Hands blocks to the worker. Answers false when there is none, and the caller parses them.
function sendMarkdownJob(bubble, md, sources, end) {
  var worker = markdownWorker();
  if (!worker) return false;
  var job = { id: ++_markdownJobCount, bubble: bubble, md: md, sources: sources, end: end, trees: undefined };
  try {
    worker.postMessage({ id: job.id, sources: sources });
  } catch (e) {
    return false;
  }
  _markdownJobs[job.id] = job;
  md.jobs.push(job);
  return true;
}

// Puts the blocks of answered jobs into the bubble, in the order they were cut. A job the
// worker has not answered holds back the ones after it, unless `now` (a finished reply) or
// the worker is gone: then the page parses it itself.
function insertReadyBlocks(bubble, md, now) {
  var trees = [];
  while (md.jobs.length) {
    var job = md.jobs[0];
    var waiting = job.trees === undefined && _markdownWorker && _markdownJobs[job.id] === job;
    if (waiting && !now) break;
    md.jobs.shift();
    delete _markdownJobs[job.id];
    trees = trees.concat(Array.isArray(job.trees) ? job.trees : markdownSourcesTrees(job.sources));
    md.drawn = job.end;
  }
  if (trees.length) bubble.insertBefore(markdownTreeNodes(trees), md.tail);
}

// --- Rendering into a bubble ------------------------------------------------------------

// While a reply streams, its finished blocks are formatted together at most this often;
// until then they show as the plain text they are, in the bubble's tail. Every new character
// is shown at the frame it arrives; only its formatting waits. Building a few blocks at once
// costs the page far less than building one or two at every frame, since each round of it
// starts with nothing of it in the processor's caches.
let REPLY_FORMAT_INTERVAL_MS = 50;

// The render state of one bubble: how much of the reply it has taken (`length`), how much
// of that its finished blocks were made from (`settled`; their sources are kept so that a
// whole text can be checked against them) and how much of that is in the bubble already
// (`drawn`; the rest is with the worker, or waits in `unsent` to be formatted), the cutter
// that finds further blocks, and the node that shows the rest (`tailText`, from `drawn` to
// `length`) as plain text.
function newReplyRenderState(bubble) {
  bubble.textContent = '';
  bubble.classList.add('chat-md');
  listenToReplyClicks(bubble);
  var md = { length: 0, settled: 0, drawn: 0, head: '', sources: [], cutter: createMarkdownBlockCutter(),
    tail: el('div', { class: 'md-tail' }), tailNode: document.createTextNode(''), tailText: '', jobs: [],
    unsent: [], sentAt: -Infinity };
  md.tail.appendChild(md.tailNode);
  bubble.appendChild(md.tail);
  bubble._qvMarkdown = md;
  return md;
}

// Whether `text` continues what the bubble was given: its settled blocks, then its tail.
function continuesReply(md, text) {
  if (text.length < md.length) return false;
  if (md.sources.length) {
    md.head += md.sources.join('');
    md.sources = [];
  }
  return text.startsWith(md.head) && text.startsWith(md.tailText, md.drawn);
}

// Shows `text` in the bubble as formatted Markdown. Each finished block is parsed once;
// the unfinished rest is shown as it reads until its block is finished, so the work of a
// whole stream is about one parse of the reply, not one per piece. `final` formats the rest
// as the last block; the bubble then holds exactly what a reopened reply holds.
//
// While a reply streams, `added` is what `text` adds to the text the bubble was last given.
// The render then reads only the rest after the drawn blocks and the new characters, never
// the whole reply again, so a frame costs the same however long the reply has grown. A text
// without `added`, the first of a stream, or one whose length does not fit, is checked
// whole; one that does not continue what was shown (a stream that started over) starts
// from an empty bubble.
export function renderReplyMarkdown(bubble, text, final, added) {
  if (!bubble) return;
  var reply = typeof text === 'string' ? text : String(text === undefined || text === null ? '' : text);
  if (!markdownAvailable()) {
    renderReplyPlain(bubble, reply, final, added);
    return;
  }
  var md = bubble._qvMarkdown;
  if (!(md && md.length > 0 && !final && typeof added === 'string' && reply.length === md.length + added.length)) {
    if (!md || !continuesReply(md, reply)) md = newReplyRenderState(bubble);
    added = reply.slice(md.length);
  }
  // The reply from the first character not yet drawn in a block.
  var rest = added ? md.tailText + added : md.tailText;
  md.length += added.length;
  var ends = md.cutter.update(rest, md.drawn);
  if (final && (ends.length ? ends[ends.length - 1] : md.settled) < md.length) ends.push(md.length);
  for (var i = 0; i < ends.length; i++) {
    var source = rest.slice(md.settled - md.drawn, ends[i] - md.drawn);
    md.unsent.push(source);
    md.sources.push(source);
    md.settled = ends[i];
  }
  var now = performance.now();
  if (md.unsent.length && (final || now - md.sentAt >= REPLY_FORMAT_INTERVAL_MS)) {
    var sources = md.unsent;
    md.unsent = [];
    md.sentAt = now;
    // Blocks finished while the reply streams go to the worker; a finished reply is drawn
    // whole at once, here.
    if (final || !sendMarkdownJob(bubble, md, sources, md.settled)) {
      md.jobs.push({ id: 0, sources: sources, end: md.settled, trees: null });
    }
  }
  var drawn = md.drawn;
  insertReadyBlocks(bubble, md, final);
  if (final) {
    bubble.removeChild(md.tail);
    bubble._qvMarkdown = null;
    return;
  }
  // Usually the tail only grows by the new characters; when blocks joined the bubble, it
  // loses their text from its start.
  if (md.drawn !== drawn) {
    md.tailText = rest.slice(md.drawn - drawn);
    md.tailNode.data = md.tailText;
  } else if (added) {
    md.tailNode.appendData(added);
    md.tailText = rest;
  }
  // Blocks still waiting to be formatted are not left behind when the reply pauses.
  if (md.unsent.length) requestReplyRedraw(bubble);
}

// A page without the parser shows the reply as it reads, in one text node that grows by
// the new characters while it streams; a whole text replaces it.
function renderReplyPlain(bubble, reply, final, added) {
  var node = bubble._qvPlainText;
  if (!final && typeof added === 'string' && node && node.parentNode === bubble && bubble.firstChild === node &&
      node === bubble.lastChild && node.length > 0 && reply.length === node.length + added.length) {
    if (added) node.appendData(added);
    return;
  }
  bubble.textContent = reply;
  bubble._qvPlainText = bubble.firstChild;
}

// Draws the bubble again at the next frame, for blocks that came back from the worker. A
// render already waiting for that frame draws them.
function requestReplyRedraw(bubble) {
  var md = bubble._qvMarkdown;
  if (!md || bubble._qvPendingText !== undefined || typeof bubble._qvShownText !== 'string') return;
  scheduleReplyRender(bubble, bubble._qvShownText, bubble._qvLastOnRendered || null, '');
}

// The replies waiting for the next frame, by bubble.
let _pendingReplyRenders = [];
// Whether a frame is asked for them, since when, and the fallback timer while one is set.
let _replyFrame = false;
let _replyFrameSince = 0;
let _replyWatch = 0;

// Frames can stall for a while (a window coming back from the background, a display that
// is slow to start painting again); the reply still grows at least this often.
let REPLY_RENDER_MAX_WAIT_MS = 100;

function onReplyFrame() {
  if (_replyFrame) flushReplyRenders();
}

// One timer, not one for every frame of a stream, keeps a render from waiting longer than
// the longest wait: it renders what has waited that long, and otherwise sets itself again
// for the rest of the wait, for as long as renders are asked for.
function onReplyWatch() {
  _replyWatch = 0;
  if (!_replyFrame) return;
  var waited = performance.now() - _replyFrameSince;
  if (waited >= REPLY_RENDER_MAX_WAIT_MS) flushReplyRenders();
  else _replyWatch = setTimeout(onReplyWatch, Math.min(REPLY_RENDER_MAX_WAIT_MS, REPLY_RENDER_MAX_WAIT_MS - waited));
}

// Asks for the bubble to show `text` at the next frame; many pieces arriving within one
// frame cost one render. Without frames (a page not shown) it renders at once. `piece`, when
// given, is what `text` adds to the text of the call before (renderReplyMarkdown's `added`);
// the pieces of one frame are joined.
export function scheduleReplyRender(bubble, text, onRendered, piece) {
  if (!bubble) return;
  var waiting = bubble._qvPendingText !== undefined;
  if (typeof piece !== 'string') bubble._qvPendingAdded = null;
  else if (!waiting) bubble._qvPendingAdded = piece;
  else if (bubble._qvPendingAdded !== null) bubble._qvPendingAdded += piece;
  bubble._qvPendingText = typeof text === 'string' ? text : String(text);
  bubble._qvOnRendered = onRendered || null;
  bubble._qvLastOnRendered = onRendered || null;
  if (!waiting) _pendingReplyRenders.push(bubble);
  if (_replyFrame) return;
  if (typeof window === 'undefined' || typeof window.requestAnimationFrame !== 'function') {
    flushReplyRenders();
    return;
  }
  _replyFrame = true;
  _replyFrameSince = performance.now();
  window.requestAnimationFrame(onReplyFrame);
  if (!_replyWatch) _replyWatch = setTimeout(onReplyWatch, REPLY_RENDER_MAX_WAIT_MS);
}

export function flushReplyRenders() {
  _replyFrame = false;
  var bubbles = _pendingReplyRenders;
  _pendingReplyRenders = [];
  for (var i = 0; i < bubbles.length; i++) {
    var bubble = bubbles[i];
    if (bubble._qvPendingText === undefined) continue;
    var text = bubble._qvPendingText;
    var added = bubble._qvPendingAdded;
    var done = bubble._qvOnRendered;
    bubble._qvPendingText = undefined;
    bubble._qvPendingAdded = null;
    bubble._qvOnRendered = null;
    bubble._qvShownText = text;
    renderReplyMarkdown(bubble, text, false, added === null ? undefined : added);
    if (done) done(bubble);
  }
}

// Drops a render the bubble still waits for, so a late frame cannot overwrite what was
// shown since (an error text, a finished reply).
export function cancelReplyRender(bubble) {
  if (!bubble) return;
  bubble._qvPendingText = undefined;
  bubble._qvPendingAdded = null;
  bubble._qvOnRendered = null;
}

// Shows a finished (or stopped) reply at once, whole.
export function finishReplyRender(bubble, text) {
  if (!bubble) return;
  cancelReplyRender(bubble);
  renderReplyMarkdown(bubble, text, true);
}

// A new assistant bubble for a saved message, rendered the same way as a streamed one.
export function assistantBubble(content) {
  var bubble = el('div', { class: 'chat-bubble chat-assistant' });
  finishReplyRender(bubble, content);
  return bubble;
}

// The first reply after the program started drew one frame some 50 ms late, whatever its
// speed: the engine's first layout of formatted text (bold, italic and monospace faces, a
// table, a code block's button) loads what that needs. A small reply of each kind is laid
// out once, hidden, when the chat first shows and the page is idle, so that the first reply
// draws like every later one; the parsing worker starts then too.
const REPLY_DRAWING_SAMPLE = ['## Heading', '', 'Text with **bold**, *em*, `code` and [a link](https://example.com/).', '',
  '- item', '1. item', '', '> quote', '', '```js', 'const ready = true;', '```', '', '| a | b |', '|---|:-:|', '| 1 | 2 |'].join('\n');
let _replyDrawingPrepared = false;

export function prepareReplyDrawing(area) {
  if (_replyDrawingPrepared || !area || !markdownAvailable()) return;
  _replyDrawingPrepared = true;
  markdownWorker();
  var whenIdle = typeof requestIdleCallback === 'function'
    ? function (fn) { requestIdleCallback(fn, { timeout: 1000 }); }
    : function (fn) { setTimeout(fn, 200); };
  whenIdle(function () {
    var sample = assistantBubble(REPLY_DRAWING_SAMPLE);
    sample.setAttribute('aria-hidden', 'true');
    sample.style.visibility = 'hidden';
    sample.style.position = 'absolute';
    sample.style.pointerEvents = 'none';
    area.appendChild(sample);
    // Laid out now, in the idle moment, and gone before any frame draws it.
    void sample.offsetHeight;
    area.removeChild(sample);
  });
}

// Under automation a test may put a wrapper in place of one of these (page-globals.js);
// every caller in the page then calls the wrapper.
export const markdownReplacements = {
  flushReplyRenders(fn) { flushReplyRenders = fn; },
  finishReplyRender(fn) { finishReplyRender = fn; },
  markdownAvailable(fn) { markdownAvailable = fn; },
  onMarkdownWorkerAnswer(fn) { onMarkdownWorkerAnswer = fn; },
};
