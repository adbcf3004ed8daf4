// The reply in its bubble: drawing it as it streams and when it is done, its error line and
// its token and cost figures, and keeping the chat's end in view while it grows.

import { byId, el, fmtSats, setText } from '../frame/dom.js';
import { estimateChatSats, estimateChatTokens } from './chat-stream.js';
import { state } from '../frame/state.js';
import { cancelReplyRender, finishReplyRender, scheduleReplyRender } from './markdown.js';
import { adjustedSats } from './difficulty.js';

export function chatBubbleNode(bubbleId) {
  return byId(bubbleId);
}

// While a reply streams, the chat keeps its end in view. It scrolls where the engine has
// just laid the page out (a size observer's callback runs after layout and before the
// frame is painted), so following a growing reply never makes the page lay itself out a
// second time in the middle of a frame's script.
var _replyFollower = null;

export function scrollChatAreasToEnd(entries) {
  for (var i = 0; i < entries.length; i++) {
    var area = entries[i].target.parentNode;
    if (area) area.scrollTop = area.scrollHeight;
  }
}

function followReplyEnd(bubble) {
  var parent = bubble && bubble.parentNode;
  if (!parent) return;
  if (typeof ResizeObserver !== 'function') {
    parent.scrollTop = parent.scrollHeight;
    return;
  }
  if (bubble._qvFollowed) return;
  if (!_replyFollower) _replyFollower = new ResizeObserver(function (entries) { scrollChatAreasToEnd(entries); });
  bubble._qvFollowed = true;
  _replyFollower.observe(bubble);
}

export function stopFollowingReply(bubble) {
  if (!_replyFollower || !bubble || !bubble._qvFollowed) return;
  _replyFollower.unobserve(bubble);
  bubble._qvFollowed = false;
}

// Shows the reply so far as formatted text. Pieces that arrive within one frame are drawn
// together (markdown.js), so a fast stream costs one render per frame, not one per piece.
// `piece` is what `reply` adds to the reply of the call before, when the caller knows it:
// the render then reads only what is new.
export function showReplySoFar(bubbleId, reply, piece) {
  var bubble = chatBubbleNode(bubbleId);
  if (!bubble) return;
  // Checked first: removing a class the bubble does not have still rewrites its class
  // attribute, and this runs for every piece of a reply.
  if (bubble.classList.contains('chat-cursor')) bubble.classList.remove('chat-cursor');
  followReplyEnd(bubble);
  scheduleReplyRender(bubble, reply, null, piece);
}

// Shows a reply that will not grow any more (finished or stopped), whole and at once.
export function showFinalReply(bubbleId, reply) {
  var bubble = chatBubbleNode(bubbleId);
  if (!bubble) return;
  bubble.classList.remove('chat-cursor');
  finishReplyRender(bubble, reply);
  if (bubble.parentNode) bubble.parentNode.scrollTop = bubble.parentNode.scrollHeight;
}

// An error replaces whatever the bubble showed, and no render still waiting may bring the
// partial reply back over it.
export function showReplyError(bubble, message) {
  cancelReplyRender(bubble);
  bubble.classList.remove('chat-md');
  bubble._qvMarkdown = null;
  bubble.textContent = 'Error: ' + message;
}

// The quiet line under an assistant reply: model, estimated tokens and sats, and for a
// reply that streamed, the wait for its first text and its measured speed.
export function replyFigures(bubbleId, figures) {
  var bubble = chatBubbleNode(bubbleId);
  if (!bubble || !bubble.parentNode) return;
  var parts = [figures.model, '~' + fmtSats(figures.tokens) + ' tokens', '~' + fmtSats(figures.sats) + ' sats'];
  if (figures.firstTokenMs) parts.push('first token ' + fmtSats(figures.firstTokenMs) + ' ms');
  if (figures.tokPerSec) parts.push(fmtSats(figures.tokPerSec) + ' tok/s');
  if (figures.stopped) parts.unshift('Stopped');
  var line = el('div', { class: 'chat-figures' + (figures.stopped ? ' chat-figures-stopped' : ''), 'data-for': bubbleId }, parts.join(' · '));
  bubble.parentNode.insertBefore(line, bubble.nextSibling);
}

export function addEstimate(prompt, reply) {
  var tokens = estimateChatTokens(prompt, reply);
  var sats = estimateChatSats(tokens, state.selectedModel, adjustedSats);
  state.totalTokens += tokens;
  state.totalSats += sats;
  var strip = byId('token-strip');
  if (strip) strip.style.display = '';
  setText('token-count', fmtSats(state.totalTokens) + ' tokens');
  setText('session-cost', state.totalSats + ' sats');
  return { tokens: tokens, sats: sats };
}

// Under automation a test may put a wrapper in place of this (page-globals.js); the size
// observer then calls the wrapper.
export const chatReplacements = {
  scrollChatAreasToEnd(fn) { scrollChatAreasToEnd = fn; },
};
