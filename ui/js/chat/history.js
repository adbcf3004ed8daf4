// The sidebar's list of saved conversations and its search.

import { state } from '../frame/state.js';
import { byId, el, fillElement } from '../frame/dom.js';
import { loadChatSession } from './conversation.js';
import { CHAT_HISTORY_SHOWN, formatTimeAgo, getChatSessions, isPrivateSession, isUsableSession, sessionBadge } from './sessions.js';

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
