// Formatted assistant replies. A model's reply is Markdown: it is parsed by the vendored
// `marked` and the resulting HTML always passes through the vendored `DOMPurify` before it
// reaches the page, because the reply is outside input on a page that holds the command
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
// which loads this same file and the same parser settings), so the page's own thread only
// sanitises and inserts them; a finished reply, a reopened one and any page without workers
// parse here, with the same result.

import { el, openExternal, safeHttpUrl, writeClipboard } from './dom.js';
import { IS_NATIVE } from './bridge.js';

// --- Cutting a reply into blocks (pure) -------------------------------------------------

// The fence a line opens, or null: three or more backticks or tildes after at most three
// spaces. Backtick fences may not carry a backtick in their info text.
function markdownFenceOpen(line) {
  var m = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line);
  if (!m) return null;
  if (m[1].charAt(0) === '`' && m[2].indexOf('`') >= 0) return null;
  return { ch: m[1].charAt(0), len: m[1].length };
}

function markdownFenceCloses(line, fence) {
  var m = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
  return !!m && m[1].charAt(0) === fence.ch && m[1].length >= fence.len;
}

// An incremental cutter over a growing text. update(text) looks only at the lines completed
// since the last call and answers the end offsets of the blocks it found finished. A block
// ends before a line that follows a blank line, is not indented (an indented line continues
// a list item or an indented code block) and is not inside a fenced code block.
export function createMarkdownBlockCutter() {
  var scanned = 0;      // offset of the first line not yet looked at
  var fence = null;     // the open fence, if any
  var afterBlank = false;
  var lastEnd = 0;      // the last block end answered, so none is answered twice
  function endAt(at, ends) {
    if (at > lastEnd) { ends.push(at); lastEnd = at; }
  }
  return {
    update: function (text) {
      var ends = [];
      for (;;) {
        var nl = text.indexOf('\n', scanned);
        if (nl < 0) break;
        var start = scanned;
        var line = text.slice(start, nl);
        scanned = nl + 1;
        if (fence) {
          if (markdownFenceCloses(line, fence)) fence = null;
          continue;
        }
        if (/^[ \t]*\r?$/.test(line)) { afterBlank = true; continue; }
        if (afterBlank && !/^[ \t]/.test(line)) endAt(start, ends);
        afterBlank = false;
        fence = markdownFenceOpen(line);
      }
      // The first character of an unfinished line already tells whether a block ended
      // before it, so a reply's last paragraph does not wait for a line break that never
      // comes.
      if (afterBlank && !fence && scanned < text.length && !/[ \t\r]/.test(text.charAt(scanned))) endAt(scanned, ends);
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

// --- Parsing and sanitising -------------------------------------------------------------

// What a reply may contain: text formatting, lists, quotes, tables, code and links. No
// images (they would load from outside hosts), forms, media, styles or ids (an id could
// stand in for one of the page's own elements).
let MARKDOWN_TAGS = ['a', 'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 'del', 's',
  'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'sup', 'sub', 'kbd', 'div'];
let MARKDOWN_ATTRS = ['href', 'title', 'start', 'align'];

let SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+) *(?:\n|$)/;

let _markdownParser = null;
let _markdownDocument = null;

// The global object of this page or worker.
function markdownGlobal() {
  return typeof self !== 'undefined' ? self : (typeof window !== 'undefined' ? window : null);
}

export function markdownAvailable() {
  return typeof window !== 'undefined' && !!window.marked && typeof window.marked.Marked === 'function' &&
    !!window.DOMPurify && typeof window.DOMPurify.sanitize === 'function' && window.DOMPurify.isSupported !== false;
}

// A parser of our own, so that no other page script's settings change how replies parse.
// The worker builds the same one, so a block reads the same wherever it was parsed.
function markdownParser() {
  if (!_markdownParser) {
    _markdownParser = new (markdownGlobal().marked.Marked)({ gfm: true, breaks: true, async: false });
    // HTML written into a reply is shown as the text it is, as in other chat programs; the
    // sanitiser below still cleans everything, but no reply's markup reaches it.
    _markdownParser.use({
      renderer: { html: function (token) { return escapeMarkdownHtml(token.text); } },
      // The underlined-heading rule is the parser's slowest in this engine and is tried on
      // every paragraph. Without an underline line in the text it cannot match, so it is
      // only tried when there is one (false hands the text to the parser's own rule).
      tokenizer: { lheading: function (src) { return SETEXT_UNDERLINE.test(src) ? false : undefined; } },
    });
  }
  return _markdownParser;
}

// The sanitiser's settings are set once: parsing them again on every block would cost
// more than the block itself. They hold for every sanitise call on the page (settings
// passed to a call are then ignored), so another script that needs the sanitiser must
// reset them with DOMPurify.clearConfig() and set its own.
//
// Parsed HTML is read into a document of its own that has no window: nothing in it runs or
// loads, as in a template's content, and the sanitiser walks it about twice as fast.
function markdownSanitiserDocument() {
  if (!_markdownDocument) {
    window.DOMPurify.setConfig({ ALLOWED_TAGS: MARKDOWN_TAGS, ALLOWED_ATTR: MARKDOWN_ATTRS, ALLOW_DATA_ATTR: false,
      IN_PLACE: true });
    _markdownDocument = document.implementation.createHTMLDocument('');
  }
  return _markdownDocument;
}

function escapeMarkdownHtml(value) {
  return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Blocks of Markdown as the parser's HTML, one wrapper per block. Runs in the page and in
// the worker.
export function markdownBlocksHtml(sources) {
  var parser = markdownParser();
  var html = '';
  for (var i = 0; i < sources.length; i++) {
    // The parser ends every block with a line break; dropped, a one-paragraph reply reads
    // back as exactly its text.
    html += '<div>' + String(parser.parse(String(sources[i]))).trim() + '</div>';
  }
  return html;
}

// Blocks of Markdown as sanitised elements (one per block), with links and code blocks made
// usable.
function markdownBlockNodes(sources) {
  return markdownHtmlNodes(markdownBlocksHtml(sources));
}

// The parser's HTML for some blocks as sanitised elements. The HTML is read into the
// sanitiser's own document and cleaned there in place in one pass, before anything of it
// joins the page; it is never serialised and read a second time.
function markdownHtmlNodes(html) {
  var doc = markdownSanitiserDocument();
  doc.body.innerHTML = '<div>' + html + '</div>';
  var root = doc.body.firstChild;
  window.DOMPurify.sanitize(root);
  // Only what the sanitiser kept comes over into the page's document.
  document.adoptNode(root);
  finishMarkdownLinks(root);
  finishMarkdownCode(root);
  finishMarkdownTables(root);
  var nodes = Array.prototype.slice.call(root.children);
  for (var j = 0; j < nodes.length; j++) nodes[j].className = 'md-block';
  return nodes;
}

// Reply links open in the system browser (or a new browser tab), never in this window.
// Only absolute web addresses stay links; anything else keeps its text and loses its
// address.
function finishMarkdownLinks(root) {
  var links = root.querySelectorAll('a');
  for (var i = 0; i < links.length; i++) {
    var link = links[i];
    var raw = link.getAttribute('href') || '';
    var url = /^https?:\/\//i.test(raw.trim()) ? safeHttpUrl(raw) : '';
    if (!url) {
      link.removeAttribute('href');
      continue;
    }
    link.setAttribute('href', url);
    link.setAttribute('target', '_blank');
    link.setAttribute('rel', 'noopener noreferrer nofollow');
    if (!link.getAttribute('title')) link.setAttribute('title', url);
    link.addEventListener('click', onMarkdownLinkClick);
  }
}

function onMarkdownLinkClick(event) {
  event.preventDefault();
  openReplyLink(event.currentTarget.getAttribute('href'));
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

// Each fenced or indented code block gets a frame with a copy button.
function finishMarkdownCode(root) {
  var blocks = root.querySelectorAll('pre');
  for (var i = 0; i < blocks.length; i++) {
    var pre = blocks[i];
    var frame = el('div', { class: 'md-code' });
    pre.parentNode.insertBefore(frame, pre);
    frame.appendChild(el('button', { type: 'button', class: 'md-copy-btn', title: 'Copy code', onclick: onCopyCodeClick }, 'Copy'));
    frame.appendChild(pre);
  }
}

function onCopyCodeClick(event) {
  var button = event.currentTarget;
  var frame = button.parentNode;
  var pre = frame ? frame.querySelector('pre') : null;
  if (!pre) return;
  writeClipboard(pre.textContent).then(function (ok) {
    button.textContent = ok ? 'Copied' : 'Copy failed';
    setTimeout(function () { button.textContent = 'Copy'; }, 1500);
  });
}

// Wide tables scroll inside the bubble rather than widening it.
function finishMarkdownTables(root) {
  var tables = root.querySelectorAll('table');
  for (var i = 0; i < tables.length; i++) {
    var wrap = el('div', { class: 'md-table' });
    tables[i].parentNode.insertBefore(wrap, tables[i]);
    wrap.appendChild(tables[i]);
  }
}

// --- Rendering into a bubble ------------------------------------------------------------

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
  _markdownWorker.onmessage = onMarkdownWorkerAnswer;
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

// The parser's HTML for a job comes back; it joins the bubble at the next frame, in order.
export function onMarkdownWorkerAnswer(event) {
  var answer = event.data || {};
  var job = _markdownJobs[answer.id];
  if (!job) return;
  delete _markdownJobs[answer.id];
  job.html = typeof answer.html === 'string' ? answer.html : null;
  if (job.bubble._qvMarkdown === job.md) requestReplyRedraw(job.bubble);
}

// Hands blocks to the worker. Answers false when there is none, and the caller parses them.
function sendMarkdownJob(bubble, md, sources, end) {
  var worker = markdownWorker();
  if (!worker) return false;
  var job = { id: ++_markdownJobCount, bubble: bubble, md: md, sources: sources, end: end, html: undefined };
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
  var html = '';
  var sources = [];
  while (md.jobs.length) {
    var job = md.jobs[0];
    var waiting = job.html === undefined && _markdownWorker && _markdownJobs[job.id] === job;
    if (waiting && !now) break;
    md.jobs.shift();
    delete _markdownJobs[job.id];
    if (typeof job.html === 'string') {
      if (sources.length) { html += markdownBlocksHtml(sources); sources = []; }
      html += job.html;
    } else {
      sources = sources.concat(job.sources);
    }
    md.drawn = job.end;
  }
  if (sources.length) html += markdownBlocksHtml(sources);
  if (!html) return;
  var nodes = markdownHtmlNodes(html);
  for (var j = 0; j < nodes.length; j++) bubble.insertBefore(nodes[j], md.tail);
}

// --- Rendering into a bubble ------------------------------------------------------------

// The render state of one bubble: the text its finished blocks were made from (`settled`
// characters of it), how much of that is in the bubble already (`drawn`; the rest is with
// the worker), the cutter that finds further blocks, and the node that shows the rest as
// plain text.
function replyRenderState(bubble, text) {
  var md = bubble._qvMarkdown;
  if (md && text.length >= md.settled && text.slice(0, md.settled) === md.prefix) return md;
  // First render, or the text no longer continues what was shown (a stream that started
  // over): start from an empty bubble.
  bubble.textContent = '';
  bubble.classList.add('chat-md');
  md = { settled: 0, drawn: 0, prefix: '', cutter: createMarkdownBlockCutter(), tail: null, tailText: '', jobs: [],
    text: '' };
  md.tail = el('div', { class: 'md-tail' });
  bubble.appendChild(md.tail);
  bubble._qvMarkdown = md;
  return md;
}

// Shows `text` in the bubble as formatted Markdown. Each finished block is parsed once;
// the unfinished rest is shown as it reads until its block is finished, so the work of a
// whole stream is about one parse of the reply, not one per piece. `final` formats the rest
// as the last block; the bubble then holds exactly what a reopened reply holds.
export function renderReplyMarkdown(bubble, text, final) {
  if (!bubble) return;
  var reply = String(text === undefined || text === null ? '' : text);
  if (!markdownAvailable()) {
    bubble.textContent = reply;
    return;
  }
  var md = replyRenderState(bubble, reply);
  md.text = reply;
  var ends = md.cutter.update(reply);
  if (final && (ends.length ? ends[ends.length - 1] : md.settled) < reply.length) ends.push(reply.length);
  if (ends.length) {
    var sources = [];
    for (var i = 0; i < ends.length; i++) {
      sources.push(reply.slice(md.settled, ends[i]));
      md.settled = ends[i];
    }
    md.prefix = reply.slice(0, md.settled);
    // Blocks finished while the reply streams go to the worker; a finished reply is drawn
    // whole at once, here.
    if (final || !sendMarkdownJob(bubble, md, sources, md.settled)) {
      md.jobs.push({ id: 0, sources: sources, end: md.settled, html: null });
    }
  }
  insertReadyBlocks(bubble, md, final);
  if (final) {
    bubble.removeChild(md.tail);
    bubble._qvMarkdown = null;
    return;
  }
  var rest = reply.slice(md.drawn);
  if (rest !== md.tailText) {
    md.tailText = rest;
    md.tail.textContent = rest;
  }
}

// Draws the bubble again at the next frame with the text it last showed, for blocks that
// came back from the worker. A newer text waiting for that frame is left as it is.
function requestReplyRedraw(bubble) {
  var md = bubble._qvMarkdown;
  if (!md) return;
  if (bubble._qvPendingText === undefined) scheduleReplyRender(bubble, md.text, bubble._qvLastOnRendered || null);
  else scheduleReplyRender(bubble, bubble._qvPendingText, bubble._qvOnRendered);
}

// The replies waiting for the next frame, by bubble.
let _pendingReplyRenders = [];
let _replyFrame = 0;

// Frames can stall for a while (a window coming back from the background, a display that
// is slow to start painting again); the reply still grows at least this often.
let REPLY_RENDER_MAX_WAIT_MS = 100;

// Runs `fn` once, at the next frame or after the longest wait, whichever comes first.
function requestFrame(fn) {
  if (typeof window === 'undefined' || typeof window.requestAnimationFrame !== 'function') return 0;
  var ran = false;
  var once = function () {
    if (ran) return;
    ran = true;
    fn();
  };
  window.requestAnimationFrame(once);
  setTimeout(once, REPLY_RENDER_MAX_WAIT_MS);
  return 1;
}

// Asks for the bubble to show `text` at the next frame; many pieces arriving within one
// frame cost one render. Without frames (a page not shown) it renders at once.
export function scheduleReplyRender(bubble, text, onRendered) {
  if (!bubble) return;
  bubble._qvPendingText = String(text);
  bubble._qvOnRendered = onRendered || null;
  bubble._qvLastOnRendered = onRendered || null;
  if (_pendingReplyRenders.indexOf(bubble) < 0) _pendingReplyRenders.push(bubble);
  if (_replyFrame) return;
  _replyFrame = requestFrame(flushReplyRenders);
  if (!_replyFrame) flushReplyRenders();
}

export function flushReplyRenders() {
  _replyFrame = 0;
  var bubbles = _pendingReplyRenders;
  _pendingReplyRenders = [];
  for (var i = 0; i < bubbles.length; i++) {
    var bubble = bubbles[i];
    if (bubble._qvPendingText === undefined) continue;
    var text = bubble._qvPendingText;
    var done = bubble._qvOnRendered;
    bubble._qvPendingText = undefined;
    bubble._qvOnRendered = null;
    renderReplyMarkdown(bubble, text, false);
    if (done) done(bubble);
  }
}

// Drops a render the bubble still waits for, so a late frame cannot overwrite what was
// shown since (an error text, a finished reply).
export function cancelReplyRender(bubble) {
  if (!bubble) return;
  bubble._qvPendingText = undefined;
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

// Under automation a test may put a wrapper in place of one of these (page-globals.js);
// every caller in the page then calls the wrapper.
export const markdownReplacements = {
  flushReplyRenders(fn) { flushReplyRenders = fn; },
  finishReplyRender(fn) { finishReplyRender = fn; },
  markdownAvailable(fn) { markdownAvailable = fn; },
};
