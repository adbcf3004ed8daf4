// A stand-in for the cloud chat-completions service (OpenAI-compatible, streamed as
// server-sent events). It checks the bearer key like the service, answers with the
// service's flat JSON errors, and can be told to misbehave: cut its body into pieces at
// any byte, stream slowly, stall, or close mid-body. Loopback only.
//
// In a test:  const cloud = await startCloudChat({ apiKey: 'k' }); cloud.scenario = {...};
// From a shell: node server.mjs [--key K] [--port N]   (prints "port N"; POST /_double/scenario
// sets the scenario, GET /_double/requests lists what it received)
import { createServer } from 'node:http';

export const WRONG_KEY = {
  message: 'Wrong API Key',
  type: 'invalid_request_error',
  param: 'api_key',
  code: 'wrong_api_key',
};

// The flat error bodies the service answers with.
export const RATE_LIMITED = {
  message: 'Requests per minute limit exceeded - too many requests sent.',
  type: 'too_many_requests_error',
  param: 'quota',
  code: 'request_quota_exceeded',
};
export const SERVER_ERROR = { message: 'Internal server error', type: 'server_error', param: '', code: 'internal_error' };
const STATUS_BODIES = { 429: RATE_LIMITED, 500: SERVER_ERROR, 503: { ...SERVER_ERROR, message: 'Service unavailable' } };

export function unknownModel(model) {
  return {
    message: `Model ${model} does not exist or you do not have access to it.`,
    type: 'not_found_error',
    param: 'model',
    code: 'model_not_found',
  };
}

// The models the double serves; any other answers 404 as the service does.
export const MODELS = ['llama3.1-8b', 'llama-3.3-70b', 'gpt-oss-120b', 'qwen-3.8-27b'];

function chunk(id, model, delta, finish = null) {
  return {
    id,
    choices: [{ delta, finish_reason: finish, index: 0 }],
    created: Math.floor(Date.now() / 1000),
    model,
    system_fingerprint: 'fp_double',
    object: 'chat.completion.chunk',
  };
}

// The full body of a streamed answer made of `tokens`, as the service writes it. With
// `error` ({after, message, type}) the service fails after that many tokens: it writes an
// event holding an error object and ends the body, still under status 200.
export function streamBody(tokens, { model = 'llama3.1-8b', done = true, error = null } = {}) {
  const id = 'chatcmpl-double';
  const parts = [`data: ${JSON.stringify(chunk(id, model, { role: 'assistant' }))}\n\n`];
  for (const [i, token] of tokens.entries()) {
    if (error && i === (error.after ?? 0)) {
      const { message = 'Internal server error', type = 'server_error' } = error;
      parts.push(`data: ${JSON.stringify({ error: { message, type, param: null, code: null } })}\n\n`);
      return parts.join('');
    }
    parts.push(`data: ${JSON.stringify(chunk(id, model, { content: token }))}\n\n`);
  }
  const last = chunk(id, model, {}, 'stop');
  last.usage = { prompt_tokens: 10, completion_tokens: tokens.length, total_tokens: 10 + tokens.length };
  // The service's timings, in seconds, travel with the last chunk too.
  last.time_info = { queue_time: 0.0001, prompt_time: 0.001, completion_time: 0.001 * tokens.length, total_time: 0.002 + 0.001 * tokens.length, created: last.created };
  parts.push(`data: ${JSON.stringify(last)}\n\n`);
  if (done) parts.push('data: [DONE]\n\n');
  return parts.join('');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Scenario members (all optional):
//   status, errorBody   answer this status and body instead of a stream (without errorBody,
//                       the service's own body for 429, 500 and 503, else an empty one)
//   tokens              the answer's content pieces (default a short greeting)
//   body                the raw stream body (instead of tokens)
//   done                end with "data: [DONE]" (default true)
//   streamError         {after, message, type}: an error event after that many tokens ends the stream
//   cuts                byte offsets where the body is cut into separate writes
//   pieceBytes          cut the body into writes of this many bytes
//   intervalMs          pause between writes
//   headDelayMs         pause before the response head
//   stallAfter          after this many bytes stop writing but keep the connection open
//   closeAfter          after this many bytes drop the connection
export async function startCloudChat({ apiKey = 'test-key', port = 0, models = MODELS } = {}) {
  const sockets = new Set();
  const state = { scenario: {}, requests: [] };

  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    if (req.method === 'GET' && req.url === '/_double/requests') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(state.requests));
      return;
    }
    if (req.method === 'POST' && req.url === '/_double/scenario') {
      state.scenario = JSON.parse(raw || '{}');
      res.writeHead(204).end();
      return;
    }
    const scenario = state.scenario;
    let body = null;
    try { body = JSON.parse(raw); } catch { /* left null */ }
    state.requests.push({ method: req.method, url: req.url, headers: req.headers, raw, body });
    // The service lets pages of any origin call it with a bearer key (no cookies), so
    // browsers may use it directly: the preflight is answered before the key is looked at,
    // and every answer carries the allowed origin.
    res.setHeader('access-control-allow-origin', '*');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'access-control-allow-methods': 'GET, POST, OPTIONS',
        'access-control-allow-headers': req.headers['access-control-request-headers'] || 'authorization, content-type',
        'access-control-max-age': '86400',
      });
      res.end();
      return;
    }
    const json = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };

    if (scenario.headDelayMs) await sleep(scenario.headDelayMs);
    if (req.headers.authorization !== `Bearer ${apiKey}`) return json(401, WRONG_KEY);
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      return json(404, { message: 'Not Found', type: 'not_found_error', param: '', code: 'not_found' });
    }
    if (!body || typeof body !== 'object' || typeof body.model !== 'string' || !Array.isArray(body.messages)) {
      return json(400, {
        message: 'Request body is not a valid chat completion request',
        type: 'invalid_request_error',
        param: 'body',
        code: 'wrong_api_format',
      });
    }
    if (!models.includes(body.model)) return json(404, unknownModel(body.model));
    if (scenario.status) {
      const errorBody = scenario.errorBody ?? (STATUS_BODIES[scenario.status] ? JSON.stringify(STATUS_BODIES[scenario.status]) : '');
      res.writeHead(scenario.status, errorBody ? { 'content-type': 'application/json' } : {});
      res.end(errorBody);
      return;
    }

    const text = scenario.body ?? streamBody(scenario.tokens ?? ['Hello', ', ', 'world', '!'],
      { model: body.model, done: scenario.done !== false, error: scenario.streamError ?? null });
    const bytes = Buffer.from(text, 'utf8');
    let cuts = [];
    if (scenario.cuts) cuts = [...scenario.cuts];
    else if (scenario.pieceBytes) for (let i = scenario.pieceBytes; i < bytes.length; i += scenario.pieceBytes) cuts.push(i);
    const ends = [...cuts.filter((c) => c > 0 && c < bytes.length).sort((a, b) => a - b), bytes.length];

    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    let at = 0;
    for (const end of ends) {
      let stop = end;
      const limit = scenario.stallAfter ?? scenario.closeAfter;
      if (limit !== undefined && limit < stop) stop = limit;
      if (stop > at) {
        res.write(bytes.subarray(at, stop));
        at = stop;
      }
      if (scenario.stallAfter !== undefined && at >= scenario.stallAfter) return; // stays open
      if (scenario.closeAfter !== undefined && at >= scenario.closeAfter) {
        await sleep(20);
        res.socket.destroy();
        return;
      }
      if (scenario.intervalMs && end < bytes.length) await sleep(scenario.intervalMs);
      if (res.destroyed) return;
    }
    res.end();
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const actual = server.address().port;
  return {
    port: actual,
    base: `http://127.0.0.1:${actual}/v1`,
    get requests() { return state.requests; },
    get scenario() { return state.scenario; },
    set scenario(value) { state.scenario = value; },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const keyAt = process.argv.indexOf('--key');
  const portAt = process.argv.indexOf('--port');
  const cloud = await startCloudChat({
    apiKey: keyAt > 0 ? process.argv[keyAt + 1] : 'test-key',
    port: portAt > 0 ? Number(process.argv[portAt + 1]) : 0,
  });
  console.log(`port ${cloud.port}`);
}
