// Saved conversations: kept in the page's storage on this device, newest first, at most a
// few hundred; nothing is sent anywhere.

import { STORE_PREFIX, store } from '../frame/store.js';
import { state } from '../frame/state.js';
import { chatRouteName } from './sending.js';
import { renderChatHistory } from './history.js';

export let CHAT_SESSIONS_MAX = 200;
export let CHAT_HISTORY_SHOWN = 30;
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
export function isUsableSession(entry) {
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

export function storeChatSessions(list) {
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
export function openChatChanged() {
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
