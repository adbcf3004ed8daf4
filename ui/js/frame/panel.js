// The page of a pop-out panel window (panel.html): a card's own window with a chat, the
// model council or, for any other card, a notice. Its conversations live in this page only
// and end with the window. Everything a model or the backend answers is shown as text.

import { DESKTOP_API_BASE, store } from './store.js';
import { IS_NATIVE, drawsPlain, nativeEmit } from './bridge.js';
import { byId, el, errorText, fillElement, setText } from './dom.js';
import { createChatLineReader } from '../chat/chat-stream.js';
import { exposePageGlobals, runsUnderAutomation } from './page-globals.js';
import * as bridgeModule from './bridge.js';
import * as domModule from './dom.js';
import * as storeModule from './store.js';
import * as panelModule from './panel.js';

let PANEL_DEFAULT_MODEL = 'llama-3.3-70b';
let PANEL_THEMES = ['burgundy', 'light', 'dark'];

// The council members of the panel, always all three, in this order.
export let COUNCIL_MODELS = [
  { key: 'gpt', id: 'openai/gpt-4o', name: 'GPT-4o', color: '#10a37f' },
  { key: 'claude', id: 'anthropic/claude-3.5-sonnet', name: 'Claude', color: '#c47aff' },
  { key: 'gemini', id: 'google/gemini-2.0-flash-001', name: 'Gemini', color: '#4285f4' },
];

export let _panelChat = [];
export let _councilChat = { gpt: [], claude: [], gemini: [] };
let _panelSending = false;
let _panelSnappedBack = false;

function panelParams() {
  var query;
  try { query = new URLSearchParams(window.location.search); } catch (e) { query = new URLSearchParams(''); }
  return {
    id: query.get('id') || '',
    title: query.get('title') || 'Panel',
    icon: query.get('icon') || '',
  };
}

// The backend this page talks to: the stored override, else the hosted backend in the
// desktop program, else the server that served the page.
function panelApiBase() {
  var stored = store.get('apiBase');
  if (typeof stored === 'string' && stored) return stored;
  return IS_NATIVE ? DESKTOP_API_BASE : '';
}

function panelModel() {
  var stored = store.get('selectedModel');
  return typeof stored === 'string' && stored ? stored : PANEL_DEFAULT_MODEL;
}

function scrollToEnd(node) {
  if (node) node.scrollTop = node.scrollHeight;
}

// --- Snapping back --------------------------------------------------------------------

// The "Snap back" button and the window's close control both come here. In the desktop
// program the main window hears "dock-back-<id>" once and takes the card back; this window
// then closes for good, without asking itself again.
function snapBack() {
  if (!IS_NATIVE) {
    window.close();
    return Promise.resolve();
  }
  if (_panelSnappedBack) return Promise.resolve();
  _panelSnappedBack = true;
  var id = panelParams().id;
  return Promise.resolve()
    .then(function () { return nativeEmit('dock-back-' + id); })
    .catch(function (err) { console.warn('dock-back could not be sent:', errorText(err)); })
    .then(function () { return window.qvHost.currentWindow().destroy(); })
    .catch(function () { window.close(); });
}

function interceptCloseRequests() {
  if (!IS_NATIVE || !window.qvHost || typeof window.qvHost.currentWindow !== 'function') return;
  var current = window.qvHost.currentWindow();
  if (!current || typeof current.onCloseRequested !== 'function') return;
  current.onCloseRequested(function () { snapBack(); }).catch(function (err) {
    console.warn('close requests stay with the window:', errorText(err));
  });
}

// --- Drawing ---------------------------------------------------------------------------

function renderPanel() {
  var params = panelParams();
  var content = byId('panel-content');
  if (!content) return;
  var id = params.id;
  if (id.indexOf('cerebras') >= 0 || id.indexOf('ai-card') >= 0) {
    fillElement(content, panelChatView());
    setTimeout(function () { var input = byId('panel-input'); if (input) input.focus(); }, 100);
  } else if (id.indexOf('council') >= 0) {
    fillElement(content, panelCouncilView());
    setTimeout(function () { var input = byId('council-panel-input'); if (input) input.focus(); }, 100);
  } else {
    fillElement(content, el('div', { class: 'panel-notice' },
      el('p', null, 'Panel ', el('code', { text: id }), ' is now in its own window.'),
      el('p', null, 'Close this window or click Snap Back to dock it back into Quenvik.')));
  }
}

function panelChatView() {
  var base = panelApiBase();
  var input = el('textarea', {
    id: 'panel-input',
    class: 'chat-input',
    rows: '1',
    placeholder: 'Ask anything…',
    'aria-label': 'Message',
    onkeydown: function (event) {
      if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
        event.preventDefault();
        panelSend();
      }
    },
  });
  return el('div', { class: 'panel-chat' },
    el('div', { id: 'panel-chat-area', class: 'panel-chat-area' },
      el('div', { id: 'panel-chat-empty', class: 'panel-chat-empty', text: 'Cerebras chat · ' + (base || 'local server') })),
    el('div', { class: 'chat-composer panel-composer' },
      input,
      el('button', { type: 'button', id: 'panel-send-btn', class: 'btn btn-primary', onclick: function () { panelSend(); } }, 'Send')));
}

function panelCouncilView() {
  var columns = COUNCIL_MODELS.map(function (member) {
    return el('div', { class: 'panel-council-col', style: { borderTopColor: member.color } },
      el('div', { id: 'council-area-' + member.key, class: 'panel-council-area' },
        el('div', { class: 'panel-council-ready', style: { color: member.color }, text: member.name + ' ready' })));
  });
  var input = el('input', {
    id: 'council-panel-input',
    class: 'input',
    type: 'text',
    placeholder: 'Ask all three models…',
    'aria-label': 'Ask all three models',
    onkeydown: function (event) {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        councilPanelSend();
      }
    },
  });
  return el('div', { class: 'panel-council' },
    el('div', { class: 'panel-council-cols' }, columns),
    el('div', { class: 'chat-composer panel-composer' },
      input,
      el('button', { type: 'button', id: 'council-panel-send-btn', class: 'btn btn-primary', onclick: function () { councilPanelSend(); } }, 'Send')));
}

function appendPanelBubble(area, role, text) {
  var bubble = el('div', { class: 'panel-bubble panel-bubble-' + role, text: text });
  if (area) area.appendChild(bubble);
  return bubble;
}

function showPanelError(bubble, err) {
  bubble.textContent = 'Error: ' + errorText(err);
  bubble.style.color = 'var(--red, #e53935)';
  bubble.classList.add('panel-bubble-error');
}

// The error text of a failed answer: its `error` member (a text, or an object with a
// message), else the status.
function panelAnswerError(data, status) {
  var error = data && typeof data === 'object' ? data.error : null;
  if (typeof error === 'string' && error) return error;
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return error.message;
  return 'HTTP ' + status;
}

// --- Chat -------------------------------------------------------------------------------

// The text of one streamed line: only the content of the first choice's delta counts.
function panelLineText(line) {
  var trimmed = String(line).trim();
  if (trimmed === '' || trimmed === 'data: [DONE]' || trimmed.indexOf('data: ') !== 0) return '';
  var parsed;
  try { parsed = JSON.parse(trimmed.slice(6)); } catch (e) { return ''; }
  var choices = parsed && parsed.choices;
  if (!Array.isArray(choices) || !choices[0] || typeof choices[0] !== 'object') return '';
  var delta = choices[0].delta;
  return delta && typeof delta.content === 'string' ? delta.content : '';
}

// Reads the streamed answer to its end. A line cut between two blocks is carried over by
// the line reader and read whole.
async function readPanelStream(response, onReply) {
  var lines = createChatLineReader();
  var reply = '';
  function take(batch) {
    for (var i = 0; i < batch.length; i++) {
      var text = panelLineText(batch[i]);
      if (!text) continue;
      reply += text;
      onReply(reply);
    }
  }
  if (response.body && typeof response.body.getReader === 'function') {
    var reader = response.body.getReader();
    for (;;) {
      var step = await reader.read();
      if (step.done) break;
      take(lines.push(step.value));
    }
  } else {
    take(lines.push(await response.text()));
  }
  take(lines.finish());
  return reply;
}

// One prompt at a time: a second one sent while a reply streams would interleave the turns
// of the conversation, so it waits in the input.
async function panelSend() {
  var input = byId('panel-input');
  if (!input || _panelSending) return;
  var text = input.value.trim();
  if (!text) return;
  input.value = '';
  var area = byId('panel-chat-area');
  var empty = byId('panel-chat-empty');
  if (empty && empty.parentNode) empty.parentNode.removeChild(empty);

  appendPanelBubble(area, 'user', text);
  _panelChat.push({ role: 'user', content: text });
  var bubble = appendPanelBubble(area, 'assistant', '…');
  scrollToEnd(area);
  _panelSending = true;
  try {
    var response = await fetch(panelApiBase() + '/api/cerebras/chat', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ messages: _panelChat, model: panelModel() }),
    });
    if (!response.ok) {
      var data = null;
      try { data = await response.json(); } catch (e) { data = null; }
      throw new Error(panelAnswerError(data, response.status));
    }
    bubble.textContent = '';
    var reply = await readPanelStream(response, function (soFar) {
      bubble.textContent = soFar;
      scrollToEnd(area);
    });
    if (!reply) reply = 'No response';
    bubble.textContent = reply;
    _panelChat.push({ role: 'assistant', content: reply });
  } catch (err) {
    showPanelError(bubble, err);
  } finally {
    _panelSending = false;
  }
  scrollToEnd(area);
}

// --- Council ----------------------------------------------------------------------------

function councilPanelSend() {
  var input = byId('council-panel-input');
  if (!input) return Promise.resolve();
  var text = input.value.trim();
  if (!text) return Promise.resolve();
  input.value = '';
  COUNCIL_MODELS.forEach(function (member) {
    _councilChat[member.key].push({ role: 'user', content: text });
    var area = byId('council-area-' + member.key);
    appendPanelBubble(area, 'user', text);
    scrollToEnd(area);
  });
  return Promise.all(COUNCIL_MODELS.map(function (member) { return councilPanelModel(member); }));
}

// Asks one member. A failed answer (an error status, or an error without content) is
// shown in the member's column but does not become the model's turn: the next prompt must
// not send the backend's error text to the model as if the model had said it.
async function councilPanelModel(member) {
  var area = byId('council-area-' + member.key);
  var bubble = appendPanelBubble(area, 'assistant', '…');
  scrollToEnd(area);
  try {
    var response = await fetch(panelApiBase() + '/api/openrouter/chat', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: member.id, messages: _councilChat[member.key] }),
    });
    var data = null;
    try { data = await response.json(); } catch (e) { data = null; }
    var choices = data && Array.isArray(data.choices) ? data.choices : null;
    var message = choices && choices[0] && typeof choices[0] === 'object' ? choices[0].message : null;
    var content = message && typeof message.content === 'string' ? message.content : '';
    if (content) {
      bubble.textContent = content;
      _councilChat[member.key].push({ role: 'assistant', content: content });
    } else if (!response.ok || (data && data.error)) {
      bubble.textContent = panelAnswerError(data, response.status);
      bubble.classList.add('panel-bubble-error');
    } else {
      bubble.textContent = 'No response';
      _councilChat[member.key].push({ role: 'assistant', content: 'No response' });
    }
  } catch (err) {
    showPanelError(bubble, err);
  }
  scrollToEnd(area);
}

// --- Start ------------------------------------------------------------------------------

function startPanelPage() {
  var theme = store.get('theme');
  if (PANEL_THEMES.indexOf(theme) >= 0) document.documentElement.setAttribute('data-theme', theme);
  if (IS_NATIVE) document.documentElement.classList.add('desktop');
  document.documentElement.classList.toggle('plain-drawing', drawsPlain());
  var params = panelParams();
  setText('snap-bar-icon', params.icon);
  setText('snap-bar-title', params.title);
  document.title = params.title + ' · Quenvik';
  var button = byId('snap-back-btn');
  if (button) button.addEventListener('click', function () { snapBack(); });
  var bar = byId('snap-bar');
  if (bar && IS_NATIVE) {
    // The bar moves the window, as a title bar does; its button still clicks.
    bar.addEventListener('mousedown', function (event) {
      if (event.button !== 0 || (event.target && event.target.closest && event.target.closest('button'))) return;
      try { window.qvHost.currentWindow().startDragging().catch(function () {}); } catch (e) { /* not movable */ }
    });
  }
  renderPanel();
}

// This module is the pop-out panel page's entry. Outside checks written against the classic
// page find its globals again, under automation only.
if (runsUnderAutomation()) exposePageGlobals([bridgeModule, domModule, storeModule, panelModule], bridgeModule.bridgeReplacements);

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', startPanelPage);
} else {
  startPanelPage();
}
if (document.readyState === 'complete') {
  interceptCloseRequests();
} else {
  window.addEventListener('load', interceptCloseRequests);
}
