#!/usr/bin/env node
// A faithful local stand-in for the maker's backend, listening on 127.0.0.1 only.
//
// It answers every call the page makes, keeps its state in memory, and answers errors in
// the backend's own shapes ({detail: {message, reason}} or {error}). A control endpoint
// makes it fail, slow down, answer non-JSON or answer one path with a scripted reply
// (an override: {method, path, status, body | raw, times, delayMs, passThrough}). It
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
// The short ids name the chat tab's OpenRouter models; the provider ids are the ones the
// council and the pop-out panel ask for, as OpenRouter names them.
const OPENROUTER_MODELS = ['or-gpt', 'or-claude', 'or-gemini',
  'openai/gpt-4o', 'anthropic/claude-3.5-sonnet', 'google/gemini-2.0-flash-001'];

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
    pool: {
      baseUsers: 36, registered: new Set(), contributors: 12, contributorNpubs: new Set(),
      balance: 30, totalUsed: 10, totalTokensServed: 1234567, totalContributed: 41.5, cutPct: 1,
    },
    grid: freshGrid(),
    tokens: new Map([
      ['admin-token', { userId: 'user_admin', role: 'admin' }],
      ['user-token', { userId: 'user_basic', role: 'member' }],
    ]),
    links: new Map(),
    heartbeats: [],
    feedback: [],
    behaviour: { mode: 'normal', delayMs: 1500, status: 502 },
    overrides: [],
    requests: [],
    chat: {},
    openrouter: {},
    arkade: { offline: true, balance: { offchain: 0, onchain: 0 } },
  };
}

function poolFigures(s) {
  const uniqueUsers = s.pool.baseUsers + s.pool.registered.size;
  return {
    balance: s.pool.balance,
    totalUsed: s.pool.totalUsed,
    totalTokensServed: s.pool.totalTokensServed,
    totalContributed: s.pool.totalContributed,
    contributors: s.pool.contributors,
    uniqueUsers,
    difficultyPct: Math.floor(uniqueUsers / 10) * 5 / 100,
    cutPct: s.pool.cutPct,
    available: s.pool.balance > 0,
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

// --- Fiat ramp, ramp account setup and community pool -----------------------------------
//
// The payments platform behind the ramp, as the backend relays it: customers made by
// e-mail, an e-mail one-time code per authentication method, customer accounts holding
// USDB millionths, external accounts, quotes with currencies and rates, execution that
// moves money, the platform's own accounts and transactions, and sandbox funding.

const GRID_OTP = '123456';
const USDB = { code: 'USDB', name: 'USD Balance', decimals: 6 };
const GRID_CURRENCIES = {
  USD: { code: 'USD', name: 'US Dollar', decimals: 2, rate: 1 },
  MXN: { code: 'MXN', name: 'Mexican Peso', decimals: 2, rate: 17.1 },
  BRL: { code: 'BRL', name: 'Brazilian Real', decimals: 2, rate: 5.02 },
  EUR: { code: 'EUR', name: 'Euro', decimals: 2, rate: 0.92 },
  GBP: { code: 'GBP', name: 'Pound Sterling', decimals: 2, rate: 0.79 },
  INR: { code: 'INR', name: 'Indian Rupee', decimals: 2, rate: 83.2 },
};
const ACCOUNT_INFO_FIELD = { USD: 'accountNumber', MXN: 'clabeNumber', BRL: 'pixKey', EUR: 'iban', GBP: 'accountNumber', INR: 'upiId' };
const PLATFORM_ID = 'platform_quenvik_sandbox_0001';

function usdb(amount) { return { amount, currency: { ...USDB } }; }

// A seeded customer with two funded accounts, so a ramp user has a balance before any
// deposit, and two platform transactions in and out.
function freshGrid() {
  const demo = {
    id: 'Customer:demo0000000000000001', email: 'demo@example.com', authMethodId: 'AuthMethod:demo0001', verified: true,
    accounts: [{ id: 'InternalAccount:demo-a', balance: 1500000 }, { id: 'InternalAccount:demo-b', balance: 250000 }],
  };
  return {
    customers: new Map([[demo.id, demo]]),
    challenges: new Map(),
    verified: [],
    externalAccounts: new Map(),
    quotes: new Map(),
    // How long a quote holds, as the service gives it.
    quoteTtlMs: 300e3,
    platformAccounts: [{ id: 'InternalAccount:platform-usdb', balance: 250000000 }, { id: 'InternalAccount:platform-reserve', balance: 5000000 }],
    transactions: [
      { id: 'Transaction:seed-2', direction: 'OUTGOING', type: 'OUTGOING_PAYMENT', amount: { amount: 12345, currency: { code: 'EUR', decimals: 2 } }, createdAt: '2026-12-01T14:05:00Z' },
      { id: 'Transaction:seed-1', direction: 'INCOMING', type: 'INCOMING_DEPOSIT', amount: usdb(100000000), createdAt: '2026-11-30T09:30:00Z' },
    ],
    requestsSeen: { quotes: [], externalAccounts: [], fund: [], verify: [], contribute: [] },
  };
}

function gridSnapshot(g) {
  return {
    customers: [...g.customers.values()],
    externalAccounts: [...g.externalAccounts.values()],
    quotes: [...g.quotes.values()],
    platformAccounts: g.platformAccounts,
    transactions: g.transactions,
    verified: g.verified,
  };
}

function gridAccount(g, accountId) {
  for (const customer of g.customers.values()) {
    const account = customer.accounts.find((a) => a.id === accountId);
    if (account) return { customer, account };
  }
  return null;
}

function gridId(kind) { return `${kind}:${randomBytes(10).toString('hex')}`; }
const isMinor = (v) => Number.isSafeInteger(v) && v > 0;

const rampRoutes = {
  'GET /api/config': ({ s }) => ({
    id: PLATFORM_ID,
    sandbox: true,
    supportedCurrencies: Object.values(GRID_CURRENCIES).map(({ rate, ...c }) => c),
  }),
  'GET /api/account/refresh': ({ s, query }) => {
    const customerId = query.get('customerId');
    if (!customerId) throw reasonError(400, 'customerId is required');
    const customer = s.grid.customers.get(customerId);
    if (!customer) throw detailError(404, 'Customer not found', 'unknown_customer');
    return { customerId, data: customer.accounts.map((a) => ({ id: a.id, type: 'INTERNAL_FIAT', balance: usdb(a.balance) })) };
  },
  'POST /api/external-accounts': ({ s, body }) => {
    const customer = s.grid.customers.get(body.customerId);
    if (!customer) throw detailError(404, 'Customer not found', 'unknown_customer');
    const currency = GRID_CURRENCIES[body.currency];
    if (!currency) throw detailError(400, `Unsupported currency: ${body.currency}`, 'unsupported_currency');
    const field = ACCOUNT_INFO_FIELD[body.currency];
    const info = body.accountInfo && typeof body.accountInfo === 'object' ? body.accountInfo : {};
    if (typeof info[field] !== 'string' || !info[field]) throw detailError(400, `accountInfo.${field} is required for ${body.currency}`, 'invalid_account_info');
    if (typeof body.platformAccountId !== 'string' || !body.platformAccountId) throw detailError(400, 'platformAccountId is required', 'invalid_request');
    s.grid.requestsSeen.externalAccounts.push(body);
    const account = { id: gridId('ExternalAccount'), customerId: customer.id, currency: body.currency, platformAccountId: body.platformAccountId, accountInfo: info, status: 'ACTIVE' };
    s.grid.externalAccounts.set(account.id, account);
    return account;
  },
  'POST /api/quotes': ({ s, body }) => {
    s.grid.requestsSeen.quotes.push(body);
    const source = body.source || {};
    if (source.sourceType !== 'ACCOUNT' || !gridAccount(s.grid, source.accountId)) throw detailError(404, 'Source account not found', 'unknown_account');
    if (body.lockedCurrencySide !== 'SENDING') throw detailError(400, 'lockedCurrencySide must be SENDING', 'invalid_request');
    if (!isMinor(body.lockedCurrencyAmount)) throw detailError(400, 'lockedCurrencyAmount must be a positive whole number of minor units', 'invalid_amount');
    const dest = body.destination || {};
    const currency = GRID_CURRENCIES[dest.currency];
    if (!currency) throw detailError(400, `Unsupported currency: ${dest.currency}`, 'unsupported_currency');
    if (dest.destinationType === 'UMA_ADDRESS') {
      if (typeof dest.umaAddress !== 'string' || !/^\$?[^@\s]+@[^@\s]+\.[^@\s]+$/.test(dest.umaAddress)) throw detailError(400, 'Invalid UMA address', 'invalid_uma_address');
    } else if (dest.destinationType === 'ACCOUNT') {
      if (!s.grid.externalAccounts.has(dest.accountId)) throw detailError(404, 'External account not found', 'unknown_account');
    } else {
      throw detailError(400, 'Unknown destinationType', 'invalid_request');
    }
    const sending = body.lockedCurrencyAmount;
    // USDB millionths to the receiving currency's hundredths at the quoted rate.
    const receiving = Math.round((sending * currency.rate) / 10000);
    const quote = {
      id: gridId('Quote'),
      sourceAccountId: source.accountId,
      totalSendingAmount: sending,
      sendingCurrency: { ...USDB },
      totalReceivingAmount: receiving,
      receivingCurrency: { code: currency.code, name: currency.name, decimals: currency.decimals },
      exchangeRate: currency.rate,
      expiresAt: new Date(Date.now() + s.grid.quoteTtlMs).toISOString(),
    };
    s.grid.quotes.set(quote.id, quote);
    return quote;
  },
  'POST /api/execute': ({ s, body }) => {
    const quote = s.grid.quotes.get(body.quoteId);
    if (!quote) throw detailError(404, 'Quote not found or expired', 'unknown_quote');
    if (Date.parse(quote.expiresAt) <= Date.now()) throw detailError(400, 'Quote expired', 'quote_expired');
    const found = gridAccount(s.grid, quote.sourceAccountId);
    // Money leaves only for a customer who has proved the e-mail with its one-time code.
    if (found && !found.customer.verified) throw detailError(403, 'Customer has not completed verification', 'customer_not_verified');
    if (!found || found.account.balance < quote.totalSendingAmount) throw detailError(400, 'Insufficient balance', 'insufficient_balance');
    found.account.balance -= quote.totalSendingAmount;
    s.grid.quotes.delete(quote.id);
    s.grid.transactions.unshift({
      id: gridId('Transaction'), direction: 'OUTGOING', type: 'OUTGOING_PAYMENT', status: 'PENDING',
      amount: usdb(quote.totalSendingAmount), createdAt: new Date().toISOString(),
    });
    return {};
  },
  'GET /api/transactions': ({ s, headers, query }) => {
    requireAdmin(s, headers);
    const limit = Math.max(1, Math.min(100, Number(query.get('limit')) || 20));
    return { data: s.grid.transactions.slice(0, limit) };
  },
  'GET /api/platform/accounts': ({ s, headers }) => {
    requireAdmin(s, headers);
    return { data: s.grid.platformAccounts.map((a) => ({ id: a.id, balance: usdb(a.balance) })) };
  },
  'POST /api/fund': ({ s, headers, body }) => {
    requireAdmin(s, headers);
    s.grid.requestsSeen.fund.push(body);
    const found = gridAccount(s.grid, body.accountId);
    if (!found) throw detailError(404, 'Account not found', 'unknown_account');
    if (!isMinor(body.amount)) throw detailError(400, 'amount must be a positive whole number of minor units', 'invalid_amount');
    found.account.balance += body.amount;
    s.grid.transactions.unshift({ id: gridId('Transaction'), direction: 'INCOMING', type: 'INCOMING_SANDBOX_FUNDING', amount: usdb(body.amount), createdAt: new Date().toISOString() });
    return {};
  },

  // Customers are found by e-mail or made; each gets one account and one e-mail OTP method.
  'POST /api/customers': ({ s, body }) => {
    if (typeof body.email !== 'string' || !/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(body.email)) throw detailError(400, 'A valid email is required', 'invalid_email');
    if (body.type !== 'INDIVIDUAL') throw detailError(400, 'type must be INDIVIDUAL', 'invalid_request');
    let customer = [...s.grid.customers.values()].find((c) => c.email === body.email);
    if (!customer) {
      customer = { id: gridId('Customer'), email: body.email, firstName: body.firstName, lastName: body.lastName, authMethodId: gridId('AuthMethod'), verified: false, accounts: [{ id: gridId('InternalAccount'), balance: 0 }] };
      s.grid.customers.set(customer.id, customer);
    }
    return { id: customer.id, email: customer.email };
  },
  'GET /api/credentials': ({ s, query }) => {
    const accountId = query.get('accountId');
    if (!accountId) throw reasonError(400, 'accountId is required');
    const customer = s.grid.customers.get(accountId);
    if (!customer) throw detailError(404, 'Customer not found', 'unknown_customer');
    return { credentials: [{ id: customer.authMethodId, type: 'EMAIL_OTP', nickname: customer.email }] };
  },
  'POST /api/challenge': ({ s, body }) => {
    const customer = [...s.grid.customers.values()].find((c) => c.authMethodId === body.authMethodId);
    if (!customer) throw detailError(404, 'Authentication method not found', 'unknown_auth_method');
    s.grid.challenges.set(customer.authMethodId, GRID_OTP);
    return { success: true };
  },
  'POST /api/verify': ({ s, body }) => {
    s.grid.requestsSeen.verify.push(body);
    const expected = s.grid.challenges.get(body.authMethodId);
    if (!expected) throw detailError(400, 'No active challenge for this authentication method', 'no_challenge');
    if (String(body.otp ?? '') !== expected) throw detailError(400, 'Invalid verification code', 'invalid_code');
    s.grid.challenges.delete(body.authMethodId);
    s.grid.verified.push({ authMethodId: body.authMethodId, clientPublicKey: body.clientPublicKey });
    for (const customer of s.grid.customers.values()) if (customer.authMethodId === body.authMethodId) customer.verified = true;
    return { success: true };
  },

  'GET /api/pool/stats': ({ s }) => poolFigures(s),
  // Dollars in, the platform's cut taken to a hundredth of a cent, the rest added.
  'POST /api/pool/contribute': ({ s, body }) => {
    s.grid.requestsSeen.contribute.push(body);
    const amount = Number(body.amount);
    if (typeof body.amount !== 'number' || !isFinite(amount) || amount <= 0) throw plainError(400, 'amount must be a positive number of dollars');
    if (body.npub !== 'anon' && !isNpub(body.npub)) throw plainError(400, 'npub must be a valid npub or "anon"');
    if (amount > 10000) throw plainError(400, 'Contributions are limited to $10,000');
    const cut = Math.round(amount * s.pool.cutPct * 100) / 10000;
    const added = Math.round((amount - cut) * 10000) / 10000;
    s.pool.balance = Math.round((s.pool.balance + added) * 10000) / 10000;
    s.pool.totalContributed = Math.round((s.pool.totalContributed + amount) * 10000) / 10000;
    if (body.npub === 'anon' || !s.pool.contributorNpubs.has(body.npub)) s.pool.contributors += 1;
    if (body.npub !== 'anon') s.pool.contributorNpubs.add(body.npub);
    return { added, cut, balance: s.pool.balance };
  },
};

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

  // The backend asks the named arkd node (or the hosted service) for its balance. The
  // double's node is unreachable until `arkade: {offline: false}` in the control body.
  'POST /api/arkade/balance': ({ s, body }) => {
    if (body.arkdUrl !== undefined && typeof body.arkdUrl !== 'string') throw detailError(400, 'arkdUrl must be a string', 'invalid_request');
    const arkdUrl = body.arkdUrl || 'http://localhost:7070';
    if (s.arkade.offline) return { offline: true, arkdUrl, message: 'The Arkade node did not answer from the backend.' };
    return { offline: false, arkdUrl, balance: { ...s.arkade.balance } };
  },

  ...rampRoutes,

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
    const entry = { id: id('fb'), category: body.category || null, message: body.message, npub: body.npub ?? null, appVersion: body.appVersion ?? null, at: Date.now() };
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

// The origins whose pages may call the backend from a browser: the program's own page, the
// development server, and pages this server serves itself (under either loopback name).
const ALLOWED_ORIGINS = ['quenvik://app', 'http://localhost:4000'];

function originAllowed(req) {
  const origin = req.headers.origin;
  if (origin === undefined || ALLOWED_ORIGINS.includes(origin)) return true;
  const port = req.socket.localPort;
  return origin === `http://127.0.0.1:${port}` || origin === `http://localhost:${port}`;
}

// A page from any other origin gets no Access-Control-Allow-Origin, so its browser keeps
// the answer from it, and its preflight is refused as the backend's framework refuses one.
function corsHeaders(req) {
  if (!originAllowed(req)) return { Vary: 'Origin' };
  const headers = {
    'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
    Vary: 'Origin',
  };
  if (req.headers.origin !== undefined) headers['Access-Control-Allow-Origin'] = req.headers.origin;
  return headers;
}

async function serveStatic(uiDir, pathname, res) {
  let rel = pathname;
  if (rel === '/app') { res.writeHead(301, { Location: '/app/' }); res.end(); return; }
  if (rel.startsWith('/app/')) rel = rel.slice(4);
  if (rel === '/' || rel === '') rel = '/index.html';
  // The backend serves the pop-out panel page at /panel, as the desktop program asks for it.
  if (rel === '/panel') rel = '/panel.html';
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
      grid: gridSnapshot(s.grid),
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
    if (body.quoteTtlMs !== undefined) s.grid.quoteTtlMs = Number(body.quoteTtlMs);
    if (body.tokens) for (const [token, user] of Object.entries(body.tokens)) s.tokens.set(token, user);
    if (body.clearOverrides) s.overrides.length = 0;
    if (body.chat) s.chat = { ...body.chat };
    if (body.openrouter) Object.assign(s.openrouter, body.openrouter);
    if (body.arkade) Object.assign(s.arkade, body.arkade);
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
      if (req.method === 'OPTIONS') {
        if (!originAllowed(req)) { res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8', ...cors }); res.end('Disallowed CORS origin'); return; }
        res.writeHead(204, cors); res.end(); return;
      }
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
        // `delayMs` slows just this call; with `passThrough` the real route answers after it.
        if (override.delayMs) await new Promise((r) => setTimeout(r, Number(override.delayMs)));
      }
      if (override && !override.passThrough) {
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
