// Opening a saved conversation and drawing it: its end first, older messages as the user
// scrolls up, and starting a new one.

import { state } from '../frame/state.js';
import { chatEmptySubtitle } from './on-device.js';
import { byId, el, fillElement } from '../frame/dom.js';
import { callPart, switchTab } from '../frame/shell.js';
import { assistantBubble } from './markdown.js';
import { renderChatHistory } from './history.js';
import { getChatSessions, isUsableSession, openChatChanged, saveCurrentChatSession } from './sessions.js';

// --- Opening and drawing ----------------------------------------------------------------

export function loadChatSession(id) {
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
