#!/usr/bin/env node
// A faithful local stand-in for the maker's backend, listening on 127.0.0.1 only.
//
// It answers every call the page makes, keeps its state in memory, and answers errors in
// the backend's own shapes ({detail: {message, reason}} or {error}). A control endpoint
// makes it fail, slow down, answer non-JSON or answer one path with a scripted reply. It
// also serves the UI folder for browser mode, at "/" and at "/app/".
//
//   node tests/doubles/backend/server.mjs --port 0     prints "listening <port>" first.

import http from 'node:http';
import { randomBytes, randomUUID } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { generateIdentity, identityFromNsec } from './nostr.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const DEFAULT_UI_DIR = resolve(here, '../../../ui');

const MIME = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon', '.wasm': 'application/wasm', '.txt': 'text/plain; charset=utf-8',
};

const CEREBRAS_MODELS = ['gpt-oss-120b', 'qwen-3.8-27b'];
const OPENROUTER_MODELS = ['or-gpt', 'or-claude', 'or-gemini'];
const VERIFY_CODE = '123456';

class HttpError extends Error {
  constructor(status, body) { super(`HTTP ${status}`); this.status = status; this.body = body; }
}
const detailError = (status, message, reason) =>
  new HttpError(status, { detail: reason === undefined ? { message } : { message, reason } });
const reasonError = (status, reason) => new HttpError(status, { detail: { reason } });
const plainError = (status, error) => new HttpError(status, { error });

function id(prefix) { return `${prefix}_${randomBytes(8).toString('hex')}`; }
function isPositiveInt(v) { return Number.isInteger(v) && v > 0; }
function isNpub(v) { return typeof v === 'string' && /^npub1[02-9ac-hj-np-z]{58}$/.test(v); }

function freshState() {
  return {
    config: {
      clerkPublishableKey: null,
      downloadUrl: 'https://quenvik.app/download/Quenvik_0.2.5_aarch64.dmg',
      openrouterEnabled: true,
      cerebrasEnabled: true,
    },
    pool: { baseUsers: 36, registered: new Set(), contributors: 12, poolSats: 48200, totalContributed: 61350 },
    tokens: new Map([
      ['admin-token', { userId: 'user_admin', role: 'admin' }],
      ['user-token', { userId: 'user_basic', role: 'member' }],
    ]),
    links: new Map(),
    customers: new Map(),
    externalAccounts: new Map(),
    quotes: new Map(),
    transactions: [],
    heartbeats: [],
    feedback: [],
    fundedMinor: 0,
    behaviour: { mode: 'normal', delayMs: 1500, status: 502 },
    overrides: [],
    requests: [],
    chat: {},
    openrouter: {},
  };
}

function poolFigures(s) {
  const uniqueUsers = s.pool.baseUsers + s.pool.registered.size;
  return {
    uniqueUsers,
    contributors: s.pool.contributors,
    difficultyPct: Math.floor(uniqueUsers / 10) * 5 / 100,
    poolSats: s.pool.poolSats,
    totalContributed: s.pool.totalContributed,
    cutPct: 5,
  };
}

function userOf(s, headers) {
  const auth = headers.authorization || '';
  const match = /^Bearer\s+(.+)$/i.exec(auth);
  return match ? s.tokens.get(match[1].trim()) || null : null;
}
function requireUser(s, headers) {
  const user = userOf(s, headers);
  if (!user) throw detailError(401, 'Sign in required', 'unauthenticated');
  return user;
}
function requireAdmin(s, headers) {
  const user = requireUser(s, headers);
  if (user.role !== 'admin') throw detailError(403, 'Administrator role required', 'admin_only');
  return user;
}

function chatReply(messages) {
  const lastUser = [...messages].reverse().find((m) => m && m.role === 'user');
  const text = lastUser && typeof lastUser.content === 'string' ? lastUser.content.trim() : '';
  return text ? `You asked: "${text.slice(0, 200)}". This is the local backend double answering.` : 'Hello from the local backend double.';
}

function validMessages(messages) {
  return Array.isArray(messages) && messages.length > 0 &&
    messages.every((m) => m && typeof m.role === 'string' && typeof m.content === 'string');
}

function fakeBolt11(amountSats) {
  const charset = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
  let tail = '';
  const bytes = randomBytes(180);
  for (const b of bytes) tail += charset[b & 31];
  return `lnbc${amountSats * 10}n1p${tail}`;
}

// Route table: "METHOD /path" → handler({s, body, query, headers}) returning a JSON value
// (status 200) or {status, json}; or a streaming handler marked with `stream`.
const routes = {
  'GET /api/config/public': ({ s }) => {
    const { clerkPublishableKey, ...rest } = s.config;
    return clerkPublishableKey ? { clerkPublishableKey, ...rest } : rest;
  },

  'POST /api/pool/register-user': ({ s, body }) => {
    if (!isNpub(body.npub)) throw detailError(400, 'A valid npub is required', 'invalid_npub');
    s.pool.registered.add(body.npub);
    return poolFigures(s);
  },
  'GET /api/pool/stats': ({ s }) => poolFigures(s),
  'POST /api/pool/contribute': ({ s, body }) => {
    if (!isPositiveInt(body.amount)) throw plainError(400, 'amount must be a positive whole number of sats');
    if (!isNpub(body.npub)) throw plainError(400, 'npub is required');
    const cut = Math.floor(body.amount * 0.05);
    const added = body.amount - cut;
    s.pool.poolSats += added;
    s.pool.totalContributed += body.amount;
    s.pool.contributors += 1;
    return { added, cut, poolSats: s.pool.poolSats };
  },

  'POST /api/identity/generate': () => generateIdentity(),
  'POST /api/identity/from-nsec': ({ body }) => {
    if (typeof body.nsec !== 'string' || !body.nsec.trim()) throw detailError(400, 'nsec is required', 'missing_nsec');
    try { return identityFromNsec(body.nsec); }
    catch (e) { throw detailError(400, e.message, 'invalid_nsec'); }
  },

  'GET /api/phoenixd': () => ({
    running: false,
    note: 'Website is demo. phoenixd runs on your Mac in the Quenvik desktop app.',
  }),

  // Streams the reply in the cloud service's line format. `chat` in the control body scripts
  // it: {reply, splitAt (cut the body into blocks of this many bytes, also inside a line or a
  // character), delayMs (between blocks), failStatus + error (answer an error instead),
  // hangAfter (send this many blocks, then keep the connection open without more)}.
  'POST /api/cerebras/chat': {
    stream: true,
    validate: ({ s, body }) => {
      if (s.chat.failStatus) throw new HttpError(s.chat.failStatus, { error: s.chat.error ?? 'Upstream model error' });
      if (!s.config.cerebrasEnabled) throw plainError(503, 'No operator key is configured on this backend');
      if (!validMessages(body.messages)) throw plainError(400, 'messages must be a non-empty array of {role, content}');
      if (!CEREBRAS_MODELS.includes(body.model)) throw new HttpError(400, { error: { message: `Unknown model: ${body.model}` } });
    },
    run: async ({ s, body }, res) => {
      const script = s.chat;
      res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-store' });
      const text = typeof script.reply === 'string' ? script.reply : chatReply(body.messages);
      const pieces = text.split(/(?<= )/);
      let wire = '';
      for (const piece of pieces) wire += `data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`;
      wire += 'data: [DONE]\n\n';
      const bytes = Buffer.from(wire, 'utf8');
      const size = Number.isInteger(script.splitAt) && script.splitAt > 0 ? script.splitAt : null;
      const blocks = [];
      if (size) for (let at = 0; at < bytes.length; at += size) blocks.push(bytes.subarray(at, at + size));
      else for (const piece of pieces) blocks.push(Buffer.from(`data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`, 'utf8'));
      if (!size) blocks.push(Buffer.from('data: [DONE]\n\n'));
      const delay = Number.isFinite(script.delayMs) ? script.delayMs : 5;
      let closed = false;
      res.on('close', () => { closed = true; });
      for (let i = 0; i < blocks.length && !closed; i++) {
        if (script.hangAfter !== undefined && i >= script.hangAfter) {
          await new Promise((r) => res.on('close', r));
          return;
        }
        res.write(blocks[i]);
        await new Promise((r) => setTimeout(r, delay));
      }
      if (!closed) res.end();
    },
  },
  // Answers like the service per model. `openrouter` in the control body maps a model to
  // {status, error} (a failing answer), {empty: true} (an answer with neither choices nor
  // content) or {content}, and `delayMs` per model delays its answer.
  'POST /api/openrouter/chat': async ({ s, body }) => {
    if (!s.config.openrouterEnabled) throw plainError(503, 'OpenRouter is not configured on this backend');
    if (!validMessages(body.messages)) throw plainError(400, 'messages must be a non-empty array of {role, content}');
    if (!OPENROUTER_MODELS.includes(body.model)) throw plainError(400, `Unknown model: ${body.model}`);
    const script = s.openrouter[body.model] || {};
    if (script.delayMs) await new Promise((r) => setTimeout(r, script.delayMs));
    if (script.status) throw new HttpError(script.status, { error: script.error ?? 'Upstream provider returned 502 Bad Gateway' });
    if (script.empty) return { id: id('gen'), model: body.model, object: 'chat.completion' };
    const content = typeof script.content === 'string' ? script.content : chatReply(body.messages);
    return { id: id('gen'), model: body.model, choices: [{ message: { role: 'assistant', content } }] };
  },

  'POST /api/lightning/invoice': ({ body }) => {
    if (!isPositiveInt(body.amountSats)) throw detailError(400, 'amountSats must be a positive whole number', 'invalid_amount');
    return { invoice: fakeBolt11(body.amountSats), amountSats: body.amountSats, expiresAt: new Date(Date.now() + 3600e3).toISOString() };
  },

  'GET /api/config': () => ({
    id: 'platform_quenvik_sandbox',
    sandbox: true,
    supportedCurrencies: [
      { code: 'USD', name: 'US Dollar', decimals: 2 },
      { code: 'EUR', name: 'Euro', decimals: 2 },
      { code: 'MXN', name: 'Mexican Peso', decimals: 2 },
      { code: 'USDB', name: 'USD Balance', decimals: 6 },
    ],
  }),
  'GET /api/account/refresh': ({ s, query }) => {
    const customerId = query.get('customerId');
    if (!customerId) throw reasonError(400, 'customerId is required');
    const customer = s.customers.get(customerId);
    if (!customer) throw detailError(404, 'Customer not found', 'unknown_customer');
    return { id: customer.id, data: [{ id: customer.accountId, balance: { amount: customer.balanceMinor, currency: { code: 'USDB', decimals: 6 } } }] };
  },
  'POST /api/external-accounts': ({ s, body }) => {
    if (!body.customerId || !s.customers.has(body.customerId)) throw detailError(404, 'Customer not found', 'unknown_customer');
    const account = { id: id('extacct'), customerId: body.customerId, currency: body.currency || 'USD', status: 'ACTIVE' };
    s.externalAccounts.set(account.id, account);
    return account;
  },
  'POST /api/quotes': ({ s, body }) => {
    const amount = Number(body.amount ?? body.sendingAmount);
    if (!isPositiveInt(amount)) throw detailError(400, 'amount must be a positive whole number of minor units', 'invalid_amount');
    const rate = 0.998;
    const quote = {
      id: id('quote'),
      sendingAmount: amount,
      sendingCurrency: body.sendingCurrency || 'USDB',
      receivingAmount: Math.floor(amount * rate),
      receivingCurrency: body.receivingCurrency || 'USD',
      exchangeRate: rate,
      feesIncluded: Math.ceil(amount * 0.002),
      expiresAt: new Date(Date.now() + 300e3).toISOString(),
    };
    s.quotes.set(quote.id, quote);
    return quote;
  },
  'POST /api/execute': ({ s, body }) => {
    const quote = s.quotes.get(body.quoteId);
    if (!quote) throw detailError(404, 'Quote not found or expired', 'unknown_quote');
    s.quotes.delete(quote.id);
    s.transactions.unshift({ id: id('txn'), type: 'OUTGOING', status: 'COMPLETED', amount: quote.sendingAmount, currency: quote.sendingCurrency, createdAt: new Date().toISOString() });
    return {};
  },
  'GET /api/transactions': ({ s, headers, query }) => {
    requireAdmin(s, headers);
    const limit = Math.max(1, Math.min(100, Number(query.get('limit')) || 20));
    return { data: s.transactions.slice(0, limit) };
  },
  'GET /api/platform/accounts': ({ s, headers }) => {
    requireAdmin(s, headers);
    return { data: [{ id: 'platform_acct_usdb', currency: 'USDB', balance: { amount: 250000000 + s.fundedMinor, currency: { code: 'USDB', decimals: 6 } } }] };
  },
  'POST /api/fund': ({ s, headers, body }) => {
    requireAdmin(s, headers);
    const amount = Number(body.amount);
    if (!isPositiveInt(amount)) throw detailError(400, 'amount must be a positive whole number of minor units', 'invalid_amount');
    s.fundedMinor += amount;
    return {};
  },

  'POST /api/customers': ({ s, body }) => {
    if (typeof body.email !== 'string' || !/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(body.email)) throw detailError(400, 'A valid email is required', 'invalid_email');
    const customer = { id: id('cust'), email: body.email, accountId: id('acct'), authMethodId: id('authm'), balanceMinor: 0, verified: false };
    s.customers.set(customer.id, customer);
    return { id: customer.id, email: customer.email };
  },
  'GET /api/credentials': ({ s, query }) => {
    const accountId = query.get('accountId');
    if (!accountId) throw reasonError(400, 'accountId is required');
    const customer = s.customers.get(accountId);
    if (!customer) throw detailError(404, 'Customer not found', 'unknown_customer');
    return { id: customer.authMethodId, data: [{ id: customer.authMethodId, type: 'EMAIL_OTP', nickname: customer.email }] };
  },
  'POST /api/challenge': ({ s, body }) => {
    const customer = [...s.customers.values()].find((c) => c.authMethodId === body.authMethodId || c.id === body.customerId);
    if (!customer) throw detailError(404, 'Authentication method not found', 'unknown_auth_method');
    return { success: true, challengeId: id('chal') };
  },
  'POST /api/verify': ({ s, body }) => {
    const customer = [...s.customers.values()].find((c) => c.authMethodId === body.authMethodId || c.id === body.customerId);
    if (!customer) throw detailError(404, 'Authentication method not found', 'unknown_auth_method');
    if (String(body.code || '') !== VERIFY_CODE) throw detailError(400, 'Invalid verification code', 'invalid_code');
    customer.verified = true;
    return { success: true, customerId: customer.id };
  },

  'POST /api/arkade/balance': ({ body }) => ({
    offline: true,
    arkdUrl: body.arkdUrl || 'http://localhost:7070',
    message: 'The Arkade node did not answer from the backend.',
  }),

  'POST /api/account/heartbeat': ({ s, headers, body }) => {
    s.heartbeats.push({ user: userOf(s, headers)?.userId || null, ...body, at: Date.now() });
    return {};
  },
  'POST /api/clerk/link-npub': ({ s, headers, body }) => {
    const user = requireUser(s, headers);
    if (!isNpub(body.npub)) throw detailError(400, 'A valid npub is required', 'invalid_npub');
    const linked = s.links.get(user.userId);
    if (linked && linked !== body.npub && !body.force) {
      throw new HttpError(409, { detail: { message: 'This account is already linked to a different npub', reason: 'npub_conflict' }, existingNpub: linked });
    }
    s.links.set(user.userId, body.npub);
    return { success: true, npub: body.npub };
  },
  'POST /api/feedback': ({ s, body }) => {
    if (typeof body.message !== 'string' || !body.message.trim()) throw plainError(400, 'message is required');
    const entry = { id: id('fb'), category: body.category || null, email: body.email || null, message: body.message, at: Date.now() };
    s.feedback.push(entry);
    return {};
  },
};

function send(res, status, json, extraHeaders = {}) {
  const text = JSON.stringify(json);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...extraHeaders });
  res.end(text);
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

function corsHeaders(req) {
  return {
    'Access-Control-Allow-Origin': req.headers.origin || '*',
    'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
    Vary: 'Origin',
  };
}

async function serveStatic(uiDir, pathname, res) {
  let rel = pathname;
  if (rel === '/app') { res.writeHead(301, { Location: '/app/' }); res.end(); return; }
  if (rel.startsWith('/app/')) rel = rel.slice(4);
  if (rel === '/' || rel === '') rel = '/index.html';
  let decoded;
  try { decoded = decodeURIComponent(rel); } catch { decoded = null; }
  const file = decoded === null ? null : resolve(uiDir, '.' + decoded);
  if (!file || (file !== uiDir && !file.startsWith(uiDir + sep))) {
    res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('Not found'); return;
  }
  try {
    const info = await stat(file);
    if (!info.isFile()) throw new Error('not a file');
    const data = await readFile(file);
    res.writeHead(200, { 'Content-Type': MIME[extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(data);
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Not found');
  }
}

async function handleControl(s, req, res, url, rawBody) {
  if (url.pathname === '/__requests') {
    if (req.method === 'DELETE') { s.requests.length = 0; return send(res, 200, {}); }
    return send(res, 200, s.requests);
  }
  if (url.pathname === '/__state') {
    return send(res, 200, {
      behaviour: s.behaviour, config: s.config, pool: poolFigures(s),
      heartbeats: s.heartbeats, feedback: s.feedback, links: Object.fromEntries(s.links),
      customers: [...s.customers.values()], transactions: s.transactions,
    });
  }
  if (url.pathname === '/__control' && req.method === 'POST') {
    let body;
    try { body = rawBody ? JSON.parse(rawBody) : {}; } catch { return send(res, 400, { error: 'control body is not JSON' }); }
    if (body.reset) Object.assign(s, freshState());
    if (body.mode !== undefined) {
      if (!['normal', 'fail', 'slow', 'nonjson'].includes(body.mode)) return send(res, 400, { error: `unknown mode ${body.mode}` });
      s.behaviour.mode = body.mode;
    }
    if (body.delayMs !== undefined) s.behaviour.delayMs = Number(body.delayMs) || 0;
    if (body.status !== undefined) s.behaviour.status = Number(body.status) || 502;
    if (body.config) Object.assign(s.config, body.config);
    if (body.pool) Object.assign(s.pool, body.pool);
    if (body.tokens) for (const [token, user] of Object.entries(body.tokens)) s.tokens.set(token, user);
    if (body.clearOverrides) s.overrides.length = 0;
    if (body.chat) s.chat = { ...body.chat };
    if (body.openrouter) Object.assign(s.openrouter, body.openrouter);
    if (body.override) {
      const o = body.override;
      if (!o.method || !o.path) return send(res, 400, { error: 'override needs method and path' });
      s.overrides.unshift({ times: Infinity, status: 200, ...o, method: o.method.toUpperCase() });
    }
    return send(res, 200, { behaviour: s.behaviour, overrides: s.overrides.length });
  }
  return send(res, 404, { error: 'unknown control endpoint' });
}

export function createBackend({ uiDir = DEFAULT_UI_DIR } = {}) {
  const s = freshState();
  const root = resolve(uiDir);

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      const rawBody = await readBody(req);
      if (url.pathname.startsWith('/__')) return await handleControl(s, req, res, url, rawBody);
      if (!url.pathname.startsWith('/api/')) {
        if (req.method !== 'GET' && req.method !== 'HEAD') { res.writeHead(405); res.end(); return; }
        return await serveStatic(root, url.pathname, res);
      }

      const cors = corsHeaders(req);
      if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
      for (const [k, v] of Object.entries(cors)) res.setHeader(k, v);

      s.requests.push({ method: req.method, path: url.pathname, search: url.search, headers: req.headers, body: rawBody, at: Date.now() });

      const { mode, delayMs, status } = s.behaviour;
      if (mode === 'slow') await new Promise((r) => setTimeout(r, delayMs));
      if (mode === 'fail') return send(res, 503, { detail: { message: 'Backend unavailable (simulated failure)', reason: 'simulated_failure' } });
      if (mode === 'nonjson') {
        res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(`<html><body><h1>${status} Bad Gateway</h1><p>upstream answered garbage</p></body></html>`);
        return;
      }

      const override = s.overrides.find((o) => o.method === req.method && o.path === url.pathname && o.times > 0);
      if (override) {
        override.times -= 1;
        if (override.raw !== undefined) {
          res.writeHead(override.status, { 'Content-Type': override.contentType || 'text/plain' });
          res.end(String(override.raw));
        } else {
          send(res, override.status, override.body ?? {});
        }
        return;
      }

      const route = routes[`${req.method} ${url.pathname}`];
      if (!route) {
        const known = Object.keys(routes).some((k) => k.endsWith(' ' + url.pathname));
        if (known) return send(res, 405, { detail: { message: 'Method not allowed' } });
        return send(res, 404, { detail: { message: `No route for ${url.pathname}` } });
      }

      let body = {};
      if (rawBody) {
        try { body = JSON.parse(rawBody); } catch { throw detailError(400, 'Request body is not valid JSON', 'invalid_json'); }
        if (!body || typeof body !== 'object') body = {};
      }
      const ctx = { s, body, query: url.searchParams, headers: req.headers };
      if (route.stream) {
        route.validate(ctx);
        await route.run(ctx, res);
        return;
      }
      const result = await route(ctx);
      send(res, 200, result);
    } catch (err) {
      if (err instanceof HttpError) return send(res, err.status, err.body);
      if (!res.headersSent) send(res, 500, { detail: { message: 'Internal error in the backend double' } });
      else res.end();
      console.error(err);
    }
  });

  return {
    server,
    state: s,
    listen(port = 0) {
      return new Promise((resolveListen, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => resolveListen(server.address().port));
      });
    },
    close() { return new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }); },
  };
}

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') out.port = argv[++i];
    else if (argv[i].startsWith('--port=')) out.port = argv[i].slice(7);
    else if (argv[i] === '--ui') out.ui = argv[++i];
  }
  return out;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = parseArgs(process.argv.slice(2));
  const port = Number(args.port ?? process.env.QV_BACKEND_PORT ?? 0);
  const backend = createBackend({ uiDir: args.ui ? resolve(args.ui) : DEFAULT_UI_DIR });
  const chosen = await backend.listen(port);
  process.stdout.write(`listening ${chosen}\n`);
  const stop = () => backend.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
