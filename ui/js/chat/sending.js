// Sending a message: one turn at a time, by the route the user chose (the local helper, the
// cloud service with the user's key, or keyless through the backend), with stop, retry after
// an interrupted reply, and clearing the conversation.

import { IS_NATIVE, nativeInvoke } from '../frame/bridge.js';
import { byId, el, errorText, fillElement, setText } from '../frame/dom.js';
import { estimateChatTokens } from './chat-stream.js';
import { state } from '../frame/state.js';
import { callPart, toast } from '../frame/shell.js';
import { cancelReplyRender } from './markdown.js';
import { updateSendButton } from './composer.js';
import { chosenLocalModel } from './local-models.js';
import {
  addEstimate, chatBubbleNode, replyFigures, showFinalReply, showReplyError, stopFollowingReply,
} from './replies.js';
import { streamCerebras, streamLocalReply } from './streams.js';

// --- Sending ----------------------------------------------------------------------------

// The reply in progress: how to stop it and whether it was stopped. One at a time.
let _chatTurn = null;

function setSendButtonStreaming(streaming) {
  var button = byId('send-btn');
  if (!button) return;
  button.textContent = streaming ? 'Stop' : 'Send';
  button.classList.toggle('send-btn-stop', streaming);
  button.setAttribute('aria-label', streaming ? 'Stop the reply' : 'Send');
}

let _lastSentText = '';

// The last message the user sent in this conversation (or earlier in this window).
export function lastSentMessage() {
  for (var i = state.chat.length - 1; i >= 0; i--) {
    if (state.chat[i] && state.chat[i].role === 'user') return String(state.chat[i].content);
  }
  return _lastSentText;
}

export function chatRouteName() {
  if (IS_NATIVE && state.pccEnabled) return 'pcc';
  if (IS_NATIVE && state.onDeviceOnly) return 'ondevice';
  return 'cloud';
}

export async function sendMessage() {
  if (state.isStreaming) {
    stopChatReply();
    return;
  }
  var input = byId('chat-input');
  var text = input ? String(input.value || '').trim() : '';
  if (!text) return;
  input.value = '';
  input.style.height = '';
  withdrawRetryOffers();
  state.chat.push({ role: 'user', content: text });

  var area = byId('chat-area');
  var bubbleId = 'ai-msg-' + Date.now();
  if (area) {
    var empty = area.querySelector('.chat-empty');
    if (empty) area.removeChild(empty);
    area.appendChild(el('div', { class: 'chat-bubble chat-user' }, text));
    // The chat is a live region; while the reply streams its bubble is marked busy, so a
    // screen reader reads the finished reply once instead of every piece.
    area.appendChild(el('div', { class: 'chat-bubble chat-assistant chat-cursor', id: bubbleId, 'aria-busy': 'true' }));
    area.scrollTop = area.scrollHeight;
  }

  _lastSentText = text;
  await runChatTurn(startChatTurn(bubbleId, text, chatRouteName()));
}

// Opens the record of a reply in progress: it carries the abort signal, learns the stream's
// id so that Stop can end either route, and the times for the figures line.
function startChatTurn(bubbleId, prompt, route) {
  var turn = { bubbleId: bubbleId, prompt: prompt, route: route,
    model: route === 'cloud' ? state.selectedModel : chosenLocalModel(),
    controller: typeof AbortController === 'function' ? new AbortController() : null,
    streamId: null, unlisten: null, reply: '', stopped: false, startedAt: Date.now(), firstTextAt: 0 };
  _chatTurn = turn;
  state.isStreaming = true;
  setSendButtonStreaming(true);
  updateSendButton();
  return turn;
}

// Streams the turn's reply over its route into its bubble; a finished reply joins the
// conversation with its figures, a failed one is shown as such.
async function runChatTurn(turn) {
  try {
    var reply;
    if (turn.route === 'pcc' || turn.route === 'ondevice') reply = await streamLocalReply(state.chat.slice(), turn.bubbleId, turn);
    else reply = await streamCerebras(state.chat.slice(), turn.bubbleId, turn);
    if (turn.stopped) return;
    showFinalReply(turn.bubbleId, reply);
    state.chat.push({ role: 'assistant', content: reply });
    var estimate = addEstimate(turn.prompt, reply);
    replyFigures(turn.bubbleId, { model: turnModelLabel(turn), tokens: estimate.tokens, sats: estimate.sats,
      tokPerSec: measuredSpeed(turn, reply), firstTokenMs: firstTextDelay(turn) });
  } catch (e) {
    if (turn.stopped) return;
    showTurnFailure(turn, e);
  } finally {
    if (!turn.stopped) finishTurn(turn);
  }
}

// A failed reply. One that the cloud service may have taken on keeps what arrived, is
// marked as interrupted and offers Retry; it never joins the conversation as a finished
// turn. Any other failure replaces the bubble with the error.
function showTurnFailure(turn, e) {
  var message = errorText(e);
  var bubble = chatBubbleNode(turn.bubbleId);
  if (e && e.interrupted) {
    if (bubble) showInterruptedReply(turn, bubble, message);
    toast('AI error', message, 'error');
    return;
  }
  if (bubble) {
    showReplyError(bubble, message);
    bubble.classList.remove('chat-cursor');
    bubble.classList.add('chat-error');
    bubble.style.color = 'var(--bad)';
  }
  toast('AI error', message, 'error');
}

// The interrupted reply that may be asked for again: only the latest one, while the
// conversation still ends with its prompt.
let _retryOffer = null;

function showInterruptedReply(turn, bubble, reason) {
  showFinalReply(turn.bubbleId, turn.reply);
  bubble.classList.add('chat-interrupted');
  withdrawRetryOffers();
  var retry = el('button', { type: 'button', class: 'chat-retry-btn',
    onclick: function () { retryChatReply(turn.bubbleId); } }, 'Retry');
  var line = el('div', { class: 'chat-interrupted-line', 'data-for': turn.bubbleId, role: 'status' },
    el('span', { class: 'chat-interrupted-text' }, 'Interrupted: ' + reason), retry);
  if (bubble.parentNode) bubble.parentNode.insertBefore(line, bubble.nextSibling);
  _retryOffer = { bubbleId: turn.bubbleId, line: line, button: retry };
}

// Once the conversation moves on, an interrupted reply can no longer be asked for again in
// its place; its reason stays.
function withdrawRetryOffers() {
  var offer = _retryOffer;
  _retryOffer = null;
  if (offer && offer.button.parentNode) offer.button.parentNode.removeChild(offer.button);
}

// Sends the conversation that ended in an interrupted reply once more, as a new reply in
// the same bubble. Only ever on the user's request.
async function retryChatReply(bubbleId) {
  var bubble = chatBubbleNode(bubbleId);
  var last = state.chat[state.chat.length - 1];
  var offer = _retryOffer;
  if (state.isStreaming || !bubble || !offer || offer.bubbleId !== bubbleId || !last || last.role !== 'user') return;
  _retryOffer = null;
  if (offer.line.parentNode) offer.line.parentNode.removeChild(offer.line);
  cancelReplyRender(bubble);
  bubble._qvMarkdown = null;
  bubble.classList.remove('chat-interrupted');
  bubble.classList.remove('chat-md');
  bubble.textContent = '';
  bubble.classList.add('chat-cursor');
  bubble.setAttribute('aria-busy', 'true');

  await runChatTurn(startChatTurn(bubbleId, last.content, 'cloud'));
}

function finishTurn(turn) {
  if (_chatTurn === turn) _chatTurn = null;
  var bubble = chatBubbleNode(turn.bubbleId);
  if (bubble) bubble.removeAttribute('aria-busy');
  stopFollowingReply(bubble);
  state.isStreaming = false;
  setSendButtonStreaming(false);
  updateSendButton();
  var area = byId('chat-area');
  if (area) area.scrollTop = area.scrollHeight;
}

// What the figures line names as the model: the cloud model, or the local model chosen in
// the picker (the server's first when none is chosen).
function turnModelLabel(turn) {
  if (turn.route === 'cloud') return turn.model;
  var name = turn.route === 'pcc' ? 'pcc' : 'local';
  return turn.model ? name + ' · ' + turn.model : name;
}

// Milliseconds from the send to the first text shown, on either route; 0 when none came.
function firstTextDelay(turn) {
  if (!turn.firstTextAt) return 0;
  return Math.max(1, turn.firstTextAt - turn.startedAt);
}

// Tokens per second from the first streamed text to the end, by the same four-characters
// estimate as the strip.
function measuredSpeed(turn, reply) {
  if (!turn.firstTextAt) return 0;
  var seconds = (Date.now() - turn.firstTextAt) / 1000;
  if (seconds <= 0.05) return 0;
  return Math.round(estimateChatTokens('', reply) / seconds);
}

// Ends the reply in progress at once. What arrived so far stays as the assistant's turn and
// is marked as stopped; the native stream, the HTTP request or the local model's helper is
// ended, and anything that still arrives is dropped.
export function stopChatReply() {
  var turn = _chatTurn;
  if (!turn || turn.stopped) return;
  turn.stopped = true;
  if (turn.unlisten) { try { turn.unlisten(); } catch (e) { /* already gone */ } turn.unlisten = null; }
  if (turn.streamId) {
    nativeInvoke('cerebras_cancel', { streamId: turn.streamId }).catch(function (e) {
      console.warn('Could not cancel the stream:', e);
    });
  }
  if (turn.localStreamId) {
    nativeInvoke('pcc_cancel', { streamId: turn.localStreamId }).catch(function (e) {
      console.warn('Could not stop the local model:', e);
    });
  }
  if (turn.controller) { try { turn.controller.abort(); } catch (e) { /* already ended */ } }
  showFinalReply(turn.bubbleId, turn.reply);
  var bubble = chatBubbleNode(turn.bubbleId);
  if (bubble) bubble.classList.add('chat-stopped');
  var estimate = { tokens: 0, sats: 0 };
  if (turn.reply !== '') {
    state.chat.push({ role: 'assistant', content: turn.reply });
    estimate = addEstimate(turn.prompt, turn.reply);
  }
  replyFigures(turn.bubbleId, { model: turnModelLabel(turn), tokens: estimate.tokens,
    sats: estimate.sats, tokPerSec: 0, firstTokenMs: firstTextDelay(turn), stopped: true });
  finishTurn(turn);
}

// --- Ending the conversation ------------------------------------------------------------

export function clearChat() {
  if (state.isStreaming) stopChatReply();
  if (state.chat.length > 0) callPart('saveCurrentChatSession');
  state.chat = [];
  state.totalTokens = 0;
  state.totalSats = 0;
  state.currentChatId = null;
  var area = byId('chat-area');
  if (area) {
    fillElement(area, el('div', { class: 'chat-empty' },
      el('div', { class: 'chat-empty-icon', 'aria-hidden': 'true' }, '✦'),
      el('div', { class: 'chat-empty-title' }, 'Quenvik AI'),
      el('div', { class: 'chat-empty-sub' }, 'A fresh conversation. Ask anything.')));
  }
  var strip = byId('token-strip');
  if (strip) strip.classList.add('inference-strip');
  setText('token-count', '0 tokens');
  setText('session-cost', '0 sats');
  callPart('renderChatHistory');
}
