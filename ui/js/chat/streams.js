// Reading replies as they stream: the local helper's pieces, and the cloud service's
// stream, natively with the user's key or over HTTP (with the key, or keyless through the
// backend).

import { IS_NATIVE, nativeInvoke, nativeListen } from '../frame/bridge.js';
import { errorText } from '../frame/dom.js';
import { interruptedReplyError, readChatStream } from './chat-stream.js';
import { CEREBRAS_DEFAULT_ENDPOINT, currentApiBase, state } from '../frame/state.js';
import { store } from '../frame/store.js';
import { toast } from '../frame/shell.js';
import { cerebrasKeyLookupStatus, isRealKey, loadSavedCerebrasKey } from '../identity/keys.js';
import { chatBubbleNode, showReplySoFar } from './replies.js';

function newStreamId() {
  var random = Math.random().toString(36).slice(2, 10);
  return 'chat-' + Date.now() + '-' + random;
}

// --- Local model stream -----------------------------------------------------------------

// Streams a reply of the local model into the bubble: the helper's pieces arrive as
// "pcc-chunk" events named by this turn's stream id. Resolves with the whole reply.
export async function streamLocalReply(conversation, bubbleId, turn) {
  var streamId = newStreamId();
  var reply = '';
  var stop = await nativeListen('pcc-chunk', function (event) {
    if (turn.stopped) return;
    var parsed;
    try { parsed = JSON.parse(String(event && event.payload)); } catch (e) { return; }
    if (!parsed || parsed.streamId !== streamId || typeof parsed.text !== 'string' || parsed.text === '') return;
    reply += parsed.text;
    if (!turn.firstTextAt) turn.firstTextAt = Date.now();
    turn.reply = reply;
    showReplySoFar(bubbleId, reply, parsed.text);
  });
  turn.localStreamId = streamId;
  turn.unlisten = stop;
  var args = { messages: conversation, useCloud: turn.route === 'pcc', streamId: streamId };
  if (turn.model) args.model = turn.model;
  try {
    return String(await nativeInvoke('pcc_generate', args));
  } finally {
    if (turn.unlisten === stop) { stop(); turn.unlisten = null; }
    turn.localStreamId = null;
  }
}

// --- Cloud streams ----------------------------------------------------------------------

// The error text of a failing answer. The backend nests it under `error`; the cloud service
// itself answers a flat object whose `message` is the text ("Wrong API Key"), which must
// reach the user rather than a bare status number.
export function replyErrorText(body, status) {
  var error = body && typeof body === 'object' ? body.error : undefined;
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  if (body && typeof body === 'object' && typeof body.message === 'string' && body.message) return body.message;
  return 'Cerebras error ' + status;
}

function cerebrasEndpointBase() {
  var stored = store.get('cerebrasEndpoint');
  var base = typeof stored === 'string' && stored ? stored : (state.cerebrasEndpoint || CEREBRAS_DEFAULT_ENDPOINT);
  return String(base).replace(/\/+$/, '');
}

let KEYRING_SILENT_NOTICE = 'Your saved Cerebras key could not be read from the keyring yet, so chat goes ' +
  'through the Quenvik backend until the keyring answers.';
let _keyringSilentNoticeShown = false;

// The saved cloud key for a send. The chat has a route that needs no key (the backend), so
// a keyring lookup that is still waiting or has failed is not waited on again: the send
// goes on at once without the key, and the user is told once why. A failed lookup is
// started again in the background, so a keyring that opens later is heard.
async function cerebrasKeyForSend() {
  var status = IS_NATIVE ? cerebrasKeyLookupStatus() : '';
  if (status === 'pending' || status === 'failed') {
    if (status === 'failed') {
      loadSavedCerebrasKey().then(function (key) { if (key && !state.cerebrasKey) state.cerebrasKey = key; }, function () {});
    }
    if (!_keyringSilentNoticeShown) {
      _keyringSilentNoticeShown = true;
      toast(status === 'pending' ? 'Keyring not answering' : 'Keyring not readable', KEYRING_SILENT_NOTICE, 'warn');
    }
    return '';
  }
  try {
    return (await loadSavedCerebrasKey()) || '';
  } catch (e) {
    return '';
  }
}

// Streams a cloud reply into the bubble; resolves with the whole reply. `turn` (optional)
// is the chat's record of the reply in progress: it carries the abort signal and learns the
// native stream's id, so that Stop can end either route.
export async function streamCerebras(conversation, bubbleId, turn) {
  var record = turn || { reply: '', stopped: false };
  var key = state.cerebrasKey || (await cerebrasKeyForSend()) || '';
  if (IS_NATIVE && isRealKey(key)) {
    try {
      return await streamCerebrasNative(conversation, bubbleId, key, record);
    } catch (e) {
      if (record.stopped) throw e;
      // Only a request that never reached the service is sent again, over HTTP: any other
      // could already be paid for.
      var failure = nativeStreamFailure(e, record.reply);
      if (failure) throw failure;
      console.warn('Native cloud stream could not reach the service, trying HTTP:', e);
      record.reply = '';
    }
  }
  var url;
  var headers = { 'Content-Type': 'application/json' };
  var body;
  if (isRealKey(key)) {
    url = cerebrasEndpointBase() + '/chat/completions';
    headers.Authorization = 'Bearer ' + key;
    body = { model: state.selectedModel, messages: conversation, stream: true, max_tokens: 2048 };
  } else {
    url = currentApiBase() + '/api/cerebras/chat';
    body = { messages: conversation, model: state.selectedModel, usePool: !!state.poolMode,
      npub: state.identity && state.identity.npub ? state.identity.npub : null };
  }
  var init = { method: 'POST', headers: headers, body: JSON.stringify(body) };
  if (record.controller) init.signal = record.controller.signal;
  var res = await fetch(url, init);
  if (res.status < 200 || res.status >= 300) {
    var failure = {};
    try { failure = await res.json(); } catch (e) { failure = {}; }
    throw new Error(replyErrorText(failure, res.status));
  }
  if (!res.body || typeof res.body.getReader !== 'function') {
    // A body that cannot be read in pieces is read whole and parsed the same way.
    var whole = await res.text();
    return await readChatStream(singleBlockBody(whole), function (piece, reply) { onReplyText(record, bubbleId, reply, piece); });
  }
  var reply = await readChatStream(res.body, function (piece, soFar) { onReplyText(record, bubbleId, soFar, piece); });
  var bubble = chatBubbleNode(bubbleId);
  if (bubble) bubble.classList.remove('chat-cursor');
  return reply;
}

// What a failed cerebras_stream call means for the page, by the start of its error text:
// "Cerebras request not sent: " (answers null: the page may send the request itself),
// "Cerebras <status>: <body>" (the service refused; its own message is shown),
// "Cerebras request failed: " and "Cerebras stream …: " (the service may have taken the
// request on: the reply is interrupted), anything else as it is.
function nativeStreamFailure(e, replySoFar) {
  var text = errorText(e);
  if (text.indexOf('Cerebras request not sent: ') === 0) return null;
  var status = /^Cerebras (\d{3}): ([\s\S]*)$/.exec(text);
  if (status) {
    var body = {};
    try { body = JSON.parse(status[2]); } catch (err) { body = {}; }
    return new Error(replyErrorText(body, Number(status[1])));
  }
  if (/^Cerebras (request failed|stream [a-z ]+): /.test(text)) return interruptedReplyError(text, replySoFar);
  return e instanceof Error ? e : new Error(text);
}

function singleBlockBody(text) {
  var given = false;
  return { getReader: function () {
    return { read: function () {
      if (given) return Promise.resolve({ done: true });
      given = true;
      return Promise.resolve({ done: false, value: text });
    } };
  } };
}

// `piece` is what `soFar` adds to the reply of the call before.
export function onReplyText(record, bubbleId, soFar, piece) {
  if (record.stopped) return;
  if (!record.firstTextAt) record.firstTextAt = Date.now();
  record.reply = soFar;
  showReplySoFar(bubbleId, soFar, piece);
}

async function streamCerebrasNative(conversation, bubbleId, key, turn) {
  var record = turn || { reply: '', stopped: false };
  var reply = '';
  record.streamId = newStreamId();
  var streamId = record.streamId;
  // One event carries every piece that arrived within a few milliseconds, for this stream or
  // another one running beside it: the whole batch is added, then shown once.
  var stopChunks = await nativeListen('cerebras-chunk', function (event) {
    if (record.stopped) return;
    var batch;
    try { batch = JSON.parse(String(event && event.payload)); } catch (e) { return; }
    if (!batch || batch.streamId !== streamId || !Array.isArray(batch.data)) return;
    var added = '';
    for (var i = 0; i < batch.data.length; i++) {
      var parsed;
      try { parsed = JSON.parse(String(batch.data[i])); } catch (e) { continue; }
      if (parsed && Array.isArray(parsed.choices) && parsed.choices[0] && parsed.choices[0].delta &&
          typeof parsed.choices[0].delta.content === 'string') added += parsed.choices[0].delta.content;
    }
    if (!added) return;
    reply += added;
    onReplyText(record, bubbleId, reply, added);
  });
  var stopDone = await nativeListen('cerebras-done', function () {});
  record.unlisten = function () { stopChunks(); stopDone(); };
  var stored = store.get('cerebrasEndpoint');
  var endpoint = typeof stored === 'string' && stored ? stored : (state.cerebrasEndpoint || null);
  try {
    await nativeInvoke('cerebras_stream', { messages: conversation, model: state.selectedModel, apiKey: key,
      endpoint: endpoint, streamId: record.streamId });
    return reply;
  } finally {
    if (record.unlisten) { record.unlisten(); record.unlisten = null; }
    record.streamId = null;
    var bubble = chatBubbleNode(bubbleId);
    if (bubble) bubble.classList.remove('chat-cursor');
  }
}
