// A stand-in for a local model server of the kind local runners offer: the
// OpenAI-compatible GET /v1/models and POST /v1/chat/completions with stream true, with
// their error shapes ({"error": {"code", "message", "type"}}). Loopback only.
//
// In a test:  const local = await startLocalModel({ models: ['m'], tokens: ['Hi'] });
// From a shell: node server.mjs [--port N] [--models a,b | --no-models] [--tokens "a|b"]
//                               [--error-status 500 --error-message text] [--mid-stream-error text]
//                               [--delay-ms N]
// prints "port N" once listening. GET /_double/requests lists what it received (each
// request's method, path and body, so the model a request named can be read back).
// `delayMs` waits that long before each token, as a model producing words one by one does;
// `closed` counts the streams whose client went away before the end.
import { createServer } from 'node:http';

function sseChunk(model, delta, finish = null) {
  return `data: ${JSON.stringify({
    id: 'chatcmpl-local',
    object: 'chat.completion.chunk',
    created: Math.floor(Date.now() / 1000),
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;
}

export async function startLocalModel({ models = ['local-test-model'], tokens = ['Hello', ' from', ' here'],
  error = null, midStreamError = null, delayMs = 0, port = 0 } = {}) {
  const requests = [];
  const counts = { closed: 0 };
  // Tests may change these between requests through configure().
  const cfg = { models, tokens, error, midStreamError, delayMs };
  const server = createServer(async (req, res) => {
    const parts = [];
    for await (const c of req) parts.push(c);
    const raw = Buffer.concat(parts).toString('utf8');
    const json = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && req.url === '/_double/requests') return json(200, requests);
    let body = null;
    try { body = JSON.parse(raw); } catch { /* left null */ }
    requests.push({ method: req.method, url: req.url, body });

    const { models, tokens, error, midStreamError, delayMs } = cfg;
    if (req.method === 'GET' && req.url === '/v1/models') {
      return json(200, {
        object: 'list',
        data: models.map((id) => ({ id, object: 'model', created: 1700000000, owned_by: 'local' })),
      });
    }
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      return json(404, { error: { code: 404, message: 'File Not Found', type: 'not_found_error' } });
    }
    if (!body || !Array.isArray(body.messages)) {
      return json(400, { error: { code: 400, message: 'Invalid request body', type: 'invalid_request_error' } });
    }
    if (error) return json(error.status, { error: { code: error.status, message: error.message, type: 'server_error' } });
    if (!models.includes(body.model)) {
      return json(404, { error: { code: 404, message: `model '${body.model}' not found`, type: 'not_found_error' } });
    }
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(sseChunk(body.model, { role: 'assistant', content: '' }));
    let gone = false;
    res.on('close', () => { if (!res.writableFinished) { gone = true; counts.closed++; } });
    for (const token of tokens) {
      if (delayMs > 0) await new Promise((r) => setTimeout(r, delayMs));
      if (gone) return;
      res.write(sseChunk(body.model, { content: token }));
    }
    if (midStreamError) {
      res.end(`data: ${JSON.stringify({ error: { code: 500, message: midStreamError, type: 'server_error' } })}\n\n`);
      return;
    }
    res.write(sseChunk(body.model, {}, 'stop'));
    res.end('data: [DONE]\n\n');
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const actual = server.address().port;
  return {
    port: actual,
    base: `http://127.0.0.1:${actual}/v1`,
    requests,
    counts,
    configure(patch) { Object.assign(cfg, patch); },
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = (name) => {
    const at = process.argv.indexOf(name);
    return at > 0 ? process.argv[at + 1] : undefined;
  };
  const options = {};
  if (process.argv.includes('--no-models')) options.models = [];
  else if (arg('--models')) options.models = arg('--models').split(',');
  if (arg('--tokens') !== undefined) options.tokens = arg('--tokens').split('|');
  if (arg('--error-status')) options.error = { status: Number(arg('--error-status')), message: arg('--error-message') || 'error' };
  if (arg('--mid-stream-error')) options.midStreamError = arg('--mid-stream-error');
  if (arg('--delay-ms')) options.delayMs = Number(arg('--delay-ms'));
  if (arg('--port')) options.port = Number(arg('--port'));
  const local = await startLocalModel(options);
  console.log(`port ${local.port}`);
}
