// Reading streamed chat replies and estimating what they cost. Pure functions that need no
// page elements, shared by the chat tab and any other screen that streams a model's reply.

// The text one reply line adds: the delta of the first choice, else a plain `text` member.
function chatChunkText(parsed) {
  if (!parsed || typeof parsed !== 'object') return '';
  var choices = parsed.choices;
  if (Array.isArray(choices) && choices.length > 0 && choices[0] && typeof choices[0] === 'object') {
    var delta = choices[0].delta;
    if (delta && typeof delta.content === 'string' && delta.content !== '') return delta.content;
  }
  return typeof parsed.text === 'string' ? parsed.text : '';
}

// Turns the blocks of a streamed body into whole lines. A body may be cut anywhere, also in
// the middle of a line or of a multi-byte character, so the unfinished end of each block is
// kept and joined to the next one; nothing is dropped at a block boundary.
//
// push(block) takes a Uint8Array or a string and answers the lines completed by it;
// finish() answers the last line when the body ended without a line break.
export function createChatLineReader() {
  var decoder = typeof TextDecoder === 'function' ? new TextDecoder('utf-8') : null;
  var carried = '';
  function split(text) {
    var parts = (carried + text).split('\n');
    carried = parts.pop();
    return parts;
  }
  return {
    push: function (block) {
      if (typeof block === 'string') return split(block);
      return split(decoder ? decoder.decode(block, { stream: true }) : String(block));
    },
    finish: function () {
      var rest = carried + (decoder ? decoder.decode() : '');
      carried = '';
      return rest === '' ? [] : [rest];
    },
  };
}

// Turns the blocks of an event stream into the data of its events, by the event-stream
// format: a line "data:value" or "data: value" (one space after the colon dropped) adds a
// line of data, the data lines of one event are joined with "\n", and a blank line ends the
// event. Comments (":") and other fields are ignored; an event without data gives nothing.
// An event that the body ends without a blank line after it still counts.
//
// push(block) answers the data of the events completed by the block; finish() the data of
// the event still open when the body ended.
function createChatEventReader() {
  var lines = createChatLineReader();
  var data = null;
  function take(line, out) {
    if (line.charAt(line.length - 1) === '\r') line = line.slice(0, -1);
    if (line === '') {
      if (data !== null) out.push(data);
      data = null;
      return;
    }
    if (line.charAt(0) === ':') return;
    var colon = line.indexOf(':');
    var field = colon < 0 ? line : line.slice(0, colon);
    if (field !== 'data') return;
    var value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.charAt(0) === ' ') value = value.slice(1);
    data = data === null ? value : data + '\n' + value;
  }
  function takeAll(batch) {
    var out = [];
    for (var i = 0; i < batch.length; i++) take(batch[i], out);
    return out;
  }
  return {
    push: function (block) { return takeAll(lines.push(block)); },
    finish: function () {
      var out = takeAll(lines.finish());
      if (data !== null) out.push(data);
      data = null;
      return out;
    },
  };
}

// The message of an error that the service reports inside a stream ({"error": {...}} or
// {"error": "..."}), or '' when the chunk is no error.
function chatChunkError(parsed) {
  if (!parsed || typeof parsed !== 'object' || parsed.error === undefined || parsed.error === null || parsed.error === false) return '';
  var error = parsed.error;
  if (typeof error === 'string') return error || 'unknown error';
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return error.message;
  return JSON.stringify(error);
}

// What the data of one event means: {skip: true} for "[DONE]" and data that is not JSON;
// otherwise {text, done, error}.
function parseChatEvent(data) {
  if (data === '[DONE]') return { skip: true };
  var parsed;
  try { parsed = JSON.parse(data); } catch (e) { return { skip: true }; }
  return { text: chatChunkText(parsed), done: !!(parsed && parsed.done === true), error: chatChunkError(parsed) };
}

// A reply that the service may have taken on but did not finish: what arrived stays, and
// the user may ask again. `reply` is the text that arrived before the failure.
export function interruptedReplyError(reason, reply) {
  var error = new Error(reason);
  error.interrupted = true;
  error.reply = reply || '';
  return error;
}

// Reads a fetch body to its end, calling onText(piece, replySoFar) once per block that
// adds text. An event that reports done ends the handling of the rest of its block; reading
// goes on until the body ends, so a stream that says "done" early still closes cleanly.
// Resolves with the whole reply. An error that the service sends inside the stream, and a
// body that breaks off, reject with an interrupted-reply error that holds the reply so far.
export async function readChatStream(body, onText) {
  var reader = body.getReader();
  var events = createChatEventReader();
  var reply = '';
  function handle(batch) {
    var added = '';
    try {
      for (var i = 0; i < batch.length; i++) {
        var event = parseChatEvent(batch[i]);
        if (event.skip) continue;
        if (event.error) throw interruptedReplyError('Cerebras stream error: ' + event.error, reply + added);
        added += event.text;
        if (event.done) break;
      }
    } finally {
      if (added) {
        reply += added;
        onText(added, reply);
      }
    }
  }
  for (;;) {
    var step;
    try {
      step = await reader.read();
    } catch (e) {
      if (e && e.name === 'AbortError') throw e;
      throw interruptedReplyError('Cerebras stream broke off: ' + (e && e.message ? e.message : String(e)), reply);
    }
    if (step.done) break;
    handle(events.push(step.value));
  }
  handle(events.finish());
  return reply;
}

// --- Estimates --------------------------------------------------------------------------

// Four characters (UTF-16 code units) make a token; only the latest prompt is counted.
export function estimateChatTokens(prompt, reply) {
  return Math.ceil((String(prompt).length + String(reply).length) / 4);
}

// The estimated price in whole sats of `tokens` with the given model's rate (10 sats per
// thousand tokens for a model not in the catalogue), after the community discount.
export function estimateChatSats(tokens, modelId, discount) {
  var model = findCatalogueModel(modelId);
  var perK = model ? model.satsPerKTok : 10;
  var base = (Number(tokens) / 1000) * perK;
  var price = typeof discount === 'function' ? discount(base) : base;
  return Math.ceil(price);
}

export let CEREBRAS_MODELS = [
  { id: 'gpt-oss-120b', name: 'GPT OSS 120B', params: '120B', tokPerSec: 3000, satsPerKTok: 12 },
  { id: 'qwen-3.8-27b', name: 'Qwen 3.8 27B', params: '27B', tokPerSec: 1850, satsPerKTok: 10 },
];

export function findCatalogueModel(id) {
  for (var i = 0; i < CEREBRAS_MODELS.length; i++) if (CEREBRAS_MODELS[i].id === id) return CEREBRAS_MODELS[i];
  return null;
}
