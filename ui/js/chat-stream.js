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
function createChatLineReader() {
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

// What one line means: {skip: true} for blank lines, comments, "[DONE]" and lines that are
// not JSON; otherwise {text, done}.
function parseChatLine(line) {
  var trimmed = String(line).trim();
  if (trimmed === '' || trimmed === 'data: [DONE]' || trimmed.indexOf('data: ') !== 0) return { skip: true };
  var parsed;
  try { parsed = JSON.parse(trimmed.slice(6)); } catch (e) { return { skip: true }; }
  return { text: chatChunkText(parsed), done: !!(parsed && parsed.done === true) };
}

// Reads a fetch body to its end, calling onText(piece) for every non-empty piece. A line
// that reports done ends the handling of the rest of its block; reading goes on until the
// body ends, so a stream that says "done" early still closes cleanly. Resolves with the
// whole reply.
async function readChatStream(body, onText) {
  var reader = body.getReader();
  var lines = createChatLineReader();
  var reply = '';
  function handle(batch) {
    for (var i = 0; i < batch.length; i++) {
      var line = parseChatLine(batch[i]);
      if (line.skip) continue;
      if (line.text) {
        reply += line.text;
        onText(line.text, reply);
      }
      if (line.done) return;
    }
  }
  for (;;) {
    var step = await reader.read();
    if (step.done) break;
    handle(lines.push(step.value));
  }
  handle(lines.finish());
  return reply;
}

// --- Estimates --------------------------------------------------------------------------

// Four characters (UTF-16 code units) make a token; only the latest prompt is counted.
function estimateChatTokens(prompt, reply) {
  return Math.ceil((String(prompt).length + String(reply).length) / 4);
}

// The estimated price in whole sats of `tokens` with the given model's rate (10 sats per
// thousand tokens for a model not in the catalogue), after the community discount.
function estimateChatSats(tokens, modelId, discount) {
  var model = findCatalogueModel(modelId);
  var perK = model ? model.satsPerKTok : 10;
  var base = (Number(tokens) / 1000) * perK;
  var price = typeof discount === 'function' ? discount(base) : base;
  return Math.ceil(price);
}

var CEREBRAS_MODELS = [
  { id: 'gpt-oss-120b', name: 'GPT OSS 120B', params: '120B', tokPerSec: 3000, satsPerKTok: 12 },
  { id: 'qwen-3.8-27b', name: 'Qwen 3.8 27B', params: '27B', tokPerSec: 1850, satsPerKTok: 10 },
];

function findCatalogueModel(id) {
  for (var i = 0; i < CEREBRAS_MODELS.length; i++) if (CEREBRAS_MODELS[i].id === id) return CEREBRAS_MODELS[i];
  return null;
}
