// Saved conversations (the sidebar's history, export and import) and usage statistics.
// Everything lives in the page's storage on this device; nothing is sent anywhere.

import { STORE_PREFIX, store } from '../frame/store.js';
import { state } from '../frame/state.js';
import { chatEmptySubtitle, chatRouteName } from './chat.js';
import { byId, el, errorText, fillElement, fmtSats, setText } from '../frame/dom.js';
import { callPart, switchTab, toast } from '../frame/shell.js';
import { assistantBubble } from './markdown.js';
import { hostPlatform } from '../frame/bridge.js';
import { numberOrZero } from './difficulty.js';

let CHAT_SESSIONS_MAX = 200;
let CHAT_HISTORY_SHOWN = 30;
let CHAT_TITLE_LENGTH = 50;

let SESSION_BADGES = {
  'llama-3.3-70b': '🦙', 'gpt-oss-120b': '⚡', 'qwen-3-235b': '🔮',
  'or-gpt': '🤖', 'or-claude': '🧡', 'or-gemini': '💎', pcc: '🍎',
};

export function sessionBadge(model) {
  return Object.prototype.hasOwnProperty.call(SESSION_BADGES, model) ? SESSION_BADGES[model] : '💬';
}

export function isPrivateSession(session) {
  return !!session && (session.type === 'pcc' || session.type === 'local');
}

// A stored entry the page can show and reopen: an object with a text id and a message list.
function isUsableSession(entry) {
  return !!entry && typeof entry === 'object' && !Array.isArray(entry) &&
    typeof entry.id === 'string' && Array.isArray(entry.messages);
}

// The parsed list is kept with the stored text it came from. The sidebar search reads the
// list on every key press, and 200 long sessions are megabytes of JSON: parsing them once
// per change of the stored text, not once per key, keeps the search instant. Another page
// of the program writing the list changes the text, so it is never read stale.
let _chatSessionsCache = { raw: null, list: [] };

export function getChatSessions() {
  var raw = null;
  try { raw = window.localStorage.getItem(STORE_PREFIX + 'chatSessions'); } catch (e) { raw = null; }
  if (raw === null || raw === undefined) return [];
  if (raw !== _chatSessionsCache.raw) {
    var parsed = null;
    try { parsed = JSON.parse(raw); } catch (e) { parsed = null; }
    _chatSessionsCache = { raw: raw, list: Array.isArray(parsed) ? parsed : [] };
  }
  // Callers may reorder or replace entries before storing; the kept list stays as read.
  return _chatSessionsCache.list.slice();
}

function storeChatSessions(list) {
  return store.set('chatSessions', list.slice(0, CHAT_SESSIONS_MAX));
}

// Replaces a session with the same id where it stands, else puts the new one first.
export function saveChatSession(session) {
  var list = getChatSessions();
  var at = -1;
  for (var i = 0; i < list.length; i++) {
    if (list[i] && list[i].id === session.id) { at = i; break; }
  }
  if (at >= 0) list[at] = session; else list.unshift(session);
  storeChatSessions(list);
}

// The first 50 characters of the first user message, or "Chat".
export function chatSessionTitle(messages) {
  var list = Array.isArray(messages) ? messages : [];
  for (var i = 0; i < list.length; i++) {
    if (list[i] && list[i].role === 'user') return String(list[i].content === undefined ? '' : list[i].content).slice(0, CHAT_TITLE_LENGTH);
  }
  return 'Chat';
}

// The session's kind follows the route the chat takes when it is saved: the private-cloud
// route is "pcc", the on-device (local model) route "local", the cloud routes "api". A chat
// that never left this computer is thus listed with the private ones, not under the cloud.
let SESSION_TYPE_BY_ROUTE = { pcc: 'pcc', ondevice: 'local' };

export function buildChatSession(id, messages, model, route, now) {
  return {
    id: id,
    title: chatSessionTitle(messages),
    model: model,
    type: Object.prototype.hasOwnProperty.call(SESSION_TYPE_BY_ROUTE, route) ? SESSION_TYPE_BY_ROUTE[route] : 'api',
    messages: messages.slice(),
    updatedAt: new Date(now).toISOString(),
  };
}

export function saveCurrentChatSession() {
  if (!state.chat || state.chat.length === 0) return;
  var now = Date.now();
  if (!state.currentChatId) state.currentChatId = 'chat_' + now;
  saveChatSession(buildChatSession(state.currentChatId, state.chat, state.selectedModel, chatRouteName(), now));
  renderChatHistory();
}

// Whether the open conversation holds messages its saved session does not (or has none).
function openChatChanged() {
  if (!state.chat || state.chat.length === 0) return false;
  if (!state.currentChatId) return true;
  var sessions = getChatSessions();
  for (var i = 0; i < sessions.length; i++) {
    if (sessions[i] && sessions[i].id === state.currentChatId) {
      return JSON.stringify(sessions[i].messages) !== JSON.stringify(state.chat);
    }
  }
  return true;
}

// Short age text: "now", minutes "m", hours "h", days "d".
export function formatTimeAgo(ts, now) {
  if (ts === undefined || ts === null || ts === '') return '';
  var then = new Date(ts).getTime();
  if (!isFinite(then)) return '';
  var minutes = Math.floor(((now === undefined ? Date.now() : now) - then) / 60000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return minutes + 'm';
  var hours = Math.floor(minutes / 60);
  if (hours < 24) return hours + 'h';
  return Math.floor(hours / 24) + 'd';
}

// --- Sidebar ----------------------------------------------------------------------------

let _chatHistoryQuery = '';

// Sessions whose title or message text contains every word of the query, ignoring case.
// Stored order is kept.
export function searchChatSessions(sessions, query) {
  var words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return sessions;
  return sessions.filter(function (session) {
    var text = sessionSearchText(session);
    for (var i = 0; i < words.length; i++) if (text.indexOf(words[i]) < 0) return false;
    return true;
  });
}

// Lower-cased search text by session object; the objects live as long as the parsed list.
let _sessionSearchTexts = typeof WeakMap === 'function' ? new WeakMap() : null;

function sessionSearchText(session) {
  if (_sessionSearchTexts && session && typeof session === 'object') {
    var known = _sessionSearchTexts.get(session);
    if (known !== undefined) return known;
    var text = buildSessionSearchText(session);
    _sessionSearchTexts.set(session, text);
    return text;
  }
  return buildSessionSearchText(session);
}

function buildSessionSearchText(session) {
  var parts = [typeof session.title === 'string' ? session.title : ''];
  var messages = Array.isArray(session.messages) ? session.messages : [];
  for (var i = 0; i < messages.length; i++) {
    if (messages[i] && typeof messages[i].content === 'string') parts.push(messages[i].content);
  }
  return parts.join('\n').toLowerCase();
}

export function onChatSearchInput(event) {
  _chatHistoryQuery = event && event.target ? String(event.target.value || '') : '';
  renderChatHistory();
}

function historyRow(session, now) {
  var model = typeof session.model === 'string' && session.model ? session.model : '';
  var title = typeof session.title === 'string' && session.title ? session.title : 'Untitled chat';
  return el('button', {
    type: 'button',
    class: 'history-chat-item' + (session.id === state.currentChatId ? ' active' : ''),
    'data-session-id': session.id,
    onclick: function () { loadChatSession(session.id); },
  },
  el('span', { class: 'history-badge', title: model || 'unknown' }, sessionBadge(model)),
  el('span', { class: 'history-title' }, title),
  el('span', { class: 'history-age' }, formatTimeAgo(session.updatedAt, now)));
}

function fillHistoryList(id, sessions, now, searching) {
  var list = byId(id);
  if (!list) return;
  var shown = sessions.slice(0, CHAT_HISTORY_SHOWN);
  if (shown.length === 0) {
    fillElement(list, el('div', { class: 'history-empty' }, searching ? 'No matching chats' : 'No chats yet'));
    return;
  }
  fillElement(list, shown.map(function (s) { return historyRow(s, now); }));
}

export function renderChatHistory() {
  var all = getChatSessions().filter(isUsableSession);
  var sessions = searchChatSessions(all, _chatHistoryQuery);
  var now = Date.now();
  var searching = _chatHistoryQuery.trim() !== '';
  fillHistoryList('pcc-chat-history', sessions.filter(isPrivateSession), now, searching);
  fillHistoryList('api-chat-history', sessions.filter(function (s) { return !isPrivateSession(s); }), now, searching);
}

// --- Opening and drawing ----------------------------------------------------------------

function loadChatSession(id) {
  var sessions = getChatSessions();
  var session = null;
  for (var i = 0; i < sessions.length; i++) {
    if (isUsableSession(sessions[i]) && sessions[i].id === id) { session = sessions[i]; break; }
  }
  if (!session) return;
  // A reply still coming belongs to the conversation being left: it stops and keeps what
  // arrived there, rather than landing in the reopened one.
  if (state.isStreaming) callPart('stopChatReply');
  // The open conversation is kept before another replaces it: a click in the sidebar must
  // not throw away a chat the user has not left through "New chat".
  if (session.id !== state.currentChatId && openChatChanged()) saveCurrentChatSession();
  state.currentChatId = session.id;
  state.chat = session.messages.slice();
  switchTab('ai');
  renderMessages();
  renderChatHistory();
}

function chatEmptyState() {
  return el('div', { class: 'chat-empty' },
    el('div', { class: 'chat-empty-icon', 'aria-hidden': 'true' }, '⚡'),
    el('div', { class: 'chat-empty-title' }, 'Quenvik AI'),
    el('div', { class: 'chat-empty-sub' },
      'Cerebras fast inference · up to 3,000 tokens/sec', el('br'), chatEmptySubtitle()));
}

function chatBubble(message) {
  var role = message && typeof message.role === 'string' ? message.role : 'assistant';
  var content = message && message.content !== undefined && message.content !== null ? String(message.content) : '';
  // A reopened reply is formatted exactly as it was while it streamed; everything else,
  // the user's own text above all, stays plain text.
  if (role === 'assistant') return assistantBubble(content);
  return el('div', { class: 'chat-bubble chat-' + role }, content);
}

function scrollChatToEnd() {
  var area = byId('chat-area');
  if (area) area.scrollTop = area.scrollHeight;
}

// A conversation is drawn from its end: its last messages at once, older ones a few at a
// time as the user scrolls up towards them. Opening a chat of a thousand formatted replies
// then costs about what one screenful costs, and scrolling back through it formats only
// the replies about to come into view.
let CHAT_FIRST_DRAWN = 12;
let CHAT_OLDER_BATCH = 8;
// Older messages are drawn while the view is still this far from the top, so they are
// ready before they are reached.
let CHAT_OLDER_MARGIN_PX = 1500;

// Which messages of the open conversation are not drawn yet: those before `from` in
// `messages`. Only appended to while the chat stays open, so the indexes stay true; a chat
// replaced by another (a new array) stops the drawing of older ones.
function olderMessagesLeft(area) {
  var older = area && area._qvOlder;
  return older && older.messages === state.chat && older.from > 0 ? older : null;
}

// Draws the next batch of older messages above the drawn ones, keeping what the user looks
// at where it is. Answers whether anything was drawn.
function drawOlderMessages(area) {
  var older = olderMessagesLeft(area);
  if (!older) return false;
  var start = Math.max(0, older.from - CHAT_OLDER_BATCH);
  var batch = document.createDocumentFragment();
  for (var i = start; i < older.from; i++) batch.appendChild(chatBubble(older.messages[i]));
  var height = area.scrollHeight;
  var top = area.scrollTop;
  area.insertBefore(batch, area.firstChild);
  area.scrollTop = top + (area.scrollHeight - height);
  older.from = start;
  return true;
}

function onChatAreaScroll(event) {
  var area = event.currentTarget;
  if (area.scrollTop < CHAT_OLDER_MARGIN_PX) drawOlderMessages(area);
}

export function renderMessages() {
  var area = byId('chat-area');
  if (!area) return;
  area._qvOlder = null;
  if (!state.chat || state.chat.length === 0) {
    fillElement(area, chatEmptyState());
    return;
  }
  var from = Math.max(0, state.chat.length - CHAT_FIRST_DRAWN);
  fillElement(area, state.chat.slice(from).map(chatBubble));
  area._qvOlder = { messages: state.chat, from: from };
  if (!area._qvScrollWatched) {
    area.addEventListener('scroll', onChatAreaScroll, { passive: true });
    area._qvScrollWatched = true;
  }
  scrollChatToEnd();
  // Short messages may not fill the view: without more of them there would be nothing
  // to scroll, and so no way to reach the older ones. A screenful above the view is enough
  // to start with; the first scroll draws more.
  while (area.scrollHeight - area.clientHeight < area.clientHeight && drawOlderMessages(area)) scrollChatToEnd();
}

export function newChat() {
  if (state.isStreaming) callPart('stopChatReply');
  if (state.chat && state.chat.length > 0) saveCurrentChatSession();
  state.chat = [];
  state.currentChatId = null;
  switchTab('ai');
  renderMessages();
  renderChatHistory();
}

// --- Export and import ------------------------------------------------------------------

export function chatExportFileName(now) {
  return 'quenvik-chats-' + new Date(now).toISOString().slice(0, 10) + '.json';
}

export function buildChatExport(sessions, now) {
  return JSON.stringify({ version: 1, exportedAt: new Date(now).toISOString(), sessions: sessions }, null, 2);
}

// Offers text as a file download. The page's own anchor download works in a browser and in
// the desktop program alike.
function offerDownload(fileName, text, mime) {
  var blob = new Blob([text], { type: mime || 'application/json' });
  var url = URL.createObjectURL(blob);
  var link = el('a', { href: url, download: fileName, style: { display: 'none' } });
  document.body.appendChild(link);
  link.click();
  setTimeout(function () {
    if (link.parentNode) link.parentNode.removeChild(link);
    URL.revokeObjectURL(url);
  }, 1000);
}

// Where the file went. Only the macOS build knows its downloads land on the Desktop; other
// builds and browsers name the file, which the user finds in their downloads.
function exportedSubline(count, fileName) {
  return hostPlatform() === 'macos' ? count + ' sessions saved to Desktop' : count + ' sessions saved as ' + fileName;
}

export function exportChats() {
  var sessions = getChatSessions();
  if (sessions.length === 0) {
    toast('No chats to export', '', 'warn');
    return;
  }
  var now = Date.now();
  var fileName = chatExportFileName(now);
  offerDownload(fileName, buildChatExport(sessions, now), 'application/json');
  toast('Chats exported', exportedSubline(sessions.length, fileName), 'success');
}

export function importChats() {
  var input = byId('import-chats-input');
  if (input) input.click();
}

// The sessions a parsed export file holds: its `sessions`, or the file itself when it is an
// array. Entries the page could not show or reopen are counted as skipped, so one broken
// entry cannot spoil the history for every later start. Answers null when there is no list.
export function importedChatSessions(parsed) {
  var list = null;
  if (Array.isArray(parsed)) list = parsed;
  else if (parsed && typeof parsed === 'object' && Array.isArray(parsed.sessions)) list = parsed.sessions;
  if (!list) return null;
  var sessions = list.filter(isUsableSession);
  return { sessions: sessions, skipped: list.length - sessions.length };
}

// The imported sessions first, then the stored ones, cut to the cap. Ids are not merged:
// an import is taken as the user chose it.
function mergeImportedSessions(imported, existing) {
  return imported.concat(existing).slice(0, CHAT_SESSIONS_MAX);
}

function importSummary(result) {
  var text = result.sessions.length + ' sessions added';
  return result.skipped > 0 ? text + ', ' + result.skipped + ' skipped' : text;
}

// Takes the text of a chosen file and stores what it holds. Answers what was done.
export function importChatsText(text) {
  var parsed;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    toast('Import failed', 'File must be a valid JSON export', 'error');
    return null;
  }
  var result = importedChatSessions(parsed);
  if (!result || result.sessions.length === 0) {
    toast('No chats found in file', result && result.skipped > 0 ? importSummary(result) : '', 'warn');
    return result;
  }
  if (!storeChatSessions(mergeImportedSessions(result.sessions, getChatSessions()))) {
    toast('Import failed', 'The chats could not be stored on this device', 'error');
    return null;
  }
  renderChatHistory();
  toast('Chats imported', importSummary(result), 'success');
  return result;
}

export async function handleImportChats(event) {
  var input = event && event.target ? event.target : byId('import-chats-input');
  var file = input && input.files && input.files[0];
  if (!file) return;
  try {
    importChatsText(await file.text());
  } catch (e) {
    toast('Import failed', errorText(e), 'error');
  } finally {
    // The same file can be chosen again.
    input.value = '';
  }
}

// --- Usage ------------------------------------------------------------------------------

function readUsageStats() {
  var stored = store.get('usageStats');
  var stats = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  var models = stats.models && typeof stats.models === 'object' && !Array.isArray(stats.models) ? stats.models : {};
  var clean = {};
  for (var name in models) {
    if (Object.prototype.hasOwnProperty.call(models, name)) clean[name] = numberOrZero(models[name]);
  }
  return {
    tokens: numberOrZero(stats.tokens),
    chats: numberOrZero(stats.chats),
    credits: numberOrZero(stats.credits),
    pccSessions: numberOrZero(stats.pccSessions),
    models: clean,
  };
}

export function trackUsage(model, tokens, isPCC) {
  var stats = readUsageStats();
  var count = numberOrZero(tokens);
  stats.tokens += count;
  stats.chats += 1;
  stats.credits += Math.ceil(count / 1000);
  if (isPCC) stats.pccSessions += 1;
  stats.models[model] = numberOrZero(stats.models[model]) + count;
  store.set('usageStats', stats);
  callPart('updateTitlebarCredits');
}

export function loadUsageStats() {
  var stats = readUsageStats();
  setText('usage-total-tokens', fmtSats(stats.tokens));
  setText('usage-total-chats', fmtSats(stats.chats));
  setText('usage-credits-used', fmtSats(stats.credits));
  setText('usage-pcc-sessions', fmtSats(stats.pccSessions));
  var list = byId('usage-models-list');
  if (!list) return;
  var names = Object.keys(stats.models).sort(function (a, b) { return stats.models[b] - stats.models[a]; });
  if (names.length === 0) {
    fillElement(list, el('div', { class: 'history-empty' }, 'No usage recorded yet'));
    return;
  }
  fillElement(list, names.map(function (name) {
    return el('div', { class: 'usage-model-row' }, name + ': ' + fmtSats(stats.models[name]) + ' tokens');
  }));
}
