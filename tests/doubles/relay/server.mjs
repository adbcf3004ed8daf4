// A Nostr relay for tests, on loopback only: the NIP-01 messages a wallet service and its
// apps exchange (EVENT, REQ, CLOSE; OK, EOSE, NOTICE), over a websocket. Like a real relay
// it checks every event before taking it: its fields, that its id is the hash of its
// content, and its author's BIP-340 signature. Events of ephemeral kinds (20000–29999) go
// to the subscribers present and are not kept; of a replaceable kind (0, 3, 10000–19999)
// only each author's newest is kept.
//
// startRelay({ port }) (any free port unless one is named; a test restarts a relay on the port it had) resolves with { url, port, stored, received, connections, close() };
// `received` lists every message a client sent, in order, for tests to read.
// connectRelay(url) is a small client for tests: send(message), next(predicate), close().
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { schnorr } from '@noble/secp256k1';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// --- Websocket frames (RFC 6455), enough for text messages, ping and close ---------------

function frame(opcode, payload, mask) {
  const length = payload.length;
  const head = [0x80 | opcode];
  const maskBit = mask ? 0x80 : 0;
  if (length < 126) head.push(maskBit | length);
  else if (length < 65536) head.push(maskBit | 126, length >> 8, length & 0xff);
  else {
    head.push(maskBit | 127);
    const big = Buffer.alloc(8);
    big.writeBigUInt64BE(BigInt(length));
    head.push(...big);
  }
  if (!mask) return Buffer.concat([Buffer.from(head), payload]);
  const key = randomBytes(4);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i++) body[i] ^= key[i % 4];
  return Buffer.concat([Buffer.from(head), key, body]);
}

// Reads whole frames from a byte stream; onFrame(opcode, payload) for each.
function frameReader(onFrame) {
  let buffered = Buffer.alloc(0);
  return (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    while (buffered.length >= 2) {
      const opcode = buffered[0] & 0x0f;
      const masked = (buffered[1] & 0x80) !== 0;
      let length = buffered[1] & 0x7f;
      let at = 2;
      if (length === 126) { if (buffered.length < 4) return; length = buffered.readUInt16BE(2); at = 4; }
      else if (length === 127) { if (buffered.length < 10) return; length = Number(buffered.readBigUInt64BE(2)); at = 10; }
      const maskAt = at;
      if (masked) at += 4;
      if (buffered.length < at + length) return;
      const payload = Buffer.from(buffered.subarray(at, at + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= buffered[maskAt + (i % 4)];
      buffered = buffered.subarray(at + length);
      onFrame(opcode, payload);
    }
  };
}

// --- Events ------------------------------------------------------------------------------

const HEX = (n) => new RegExp(`^[0-9a-f]{${n}}$`);

export function eventId(event) {
  const serialised = JSON.stringify([0, event.pubkey, event.created_at, event.kind, event.tags, event.content]);
  return createHash('sha256').update(serialised, 'utf8').digest('hex');
}

// Why a relay refuses an event, in the "invalid: …" words relays use, or '' when it holds.
export async function eventFault(event) {
  if (!event || typeof event !== 'object' || Array.isArray(event)) return 'invalid: not an event';
  if (typeof event.id !== 'string' || !HEX(64).test(event.id)) return 'invalid: id';
  if (typeof event.pubkey !== 'string' || !HEX(64).test(event.pubkey)) return 'invalid: pubkey';
  if (typeof event.sig !== 'string' || !HEX(128).test(event.sig)) return 'invalid: sig';
  if (!Number.isInteger(event.created_at) || event.created_at < 0) return 'invalid: created_at';
  if (!Number.isInteger(event.kind) || event.kind < 0 || event.kind > 65535) return 'invalid: kind';
  if (!Array.isArray(event.tags) || !event.tags.every((t) => Array.isArray(t) && t.every((v) => typeof v === 'string'))) {
    return 'invalid: tags';
  }
  if (typeof event.content !== 'string') return 'invalid: content';
  if (eventId(event) !== event.id) return 'invalid: event id does not match';
  let good = false;
  try {
    good = await schnorr.verifyAsync(Buffer.from(event.sig, 'hex'), Buffer.from(event.id, 'hex'), Buffer.from(event.pubkey, 'hex'));
  } catch { good = false; }
  return good ? '' : 'invalid: bad signature';
}

export function matches(filter, event) {
  if (!filter || typeof filter !== 'object') return false;
  if (Array.isArray(filter.ids) && !filter.ids.includes(event.id)) return false;
  if (Array.isArray(filter.authors) && !filter.authors.includes(event.pubkey)) return false;
  if (Array.isArray(filter.kinds) && !filter.kinds.includes(event.kind)) return false;
  if (Number.isInteger(filter.since) && event.created_at < filter.since) return false;
  if (Number.isInteger(filter.until) && event.created_at > filter.until) return false;
  for (const [key, values] of Object.entries(filter)) {
    if (!/^#[a-zA-Z]$/.test(key) || !Array.isArray(values)) continue;
    const name = key.slice(1);
    if (!event.tags.some((t) => t[0] === name && values.includes(t[1]))) return false;
  }
  return true;
}

const ephemeral = (kind) => kind >= 20000 && kind < 30000;
// Of a replaceable kind a relay keeps one event per author: the newest (by created_at, then
// the lowest id).
const replaceable = (kind) => kind === 0 || kind === 3 || (kind >= 10000 && kind < 20000);

// --- The relay ---------------------------------------------------------------------------

export async function startRelay({ port: wanted = 0 } = {}) {
  const stored = [];
  const received = [];
  const clients = new Set();
  const upgraded = new Set();

  const server = createServer((req, res) => { res.writeHead(426, { 'Content-Type': 'text/plain' }); res.end('websocket only'); });
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if ((req.headers.upgrade || '').toLowerCase() !== 'websocket' || !key) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    socket.write(['HTTP/1.1 101 Switching Protocols', 'Upgrade: websocket', 'Connection: Upgrade',
      `Sec-WebSocket-Accept: ${accept}`, '', ''].join('\r\n'));
    upgraded.add(socket);
    socket.on('close', () => upgraded.delete(socket));
    const client = { subscriptions: new Map(), send: (message) => socket.write(frame(0x1, Buffer.from(JSON.stringify(message)))) };
    clients.add(client);
    const drop = () => { clients.delete(client); socket.destroy(); };
    // Messages are handled one after another, in the order they came.
    let queue = Promise.resolve();
    socket.on('data', frameReader((opcode, payload) => {
      if (opcode === 0x8) { socket.write(frame(0x8, payload.subarray(0, 2))); drop(); return; }
      if (opcode === 0x9) { socket.write(frame(0xa, payload)); return; }
      if (opcode !== 0x1) return;
      queue = queue.then(() => handle(client, payload.toString('utf8'))).catch(() => {});
    }));
    socket.on('error', drop);
    socket.on('close', drop);
  });

  async function handle(client, text) {
    let message;
    try { message = JSON.parse(text); } catch { client.send(['NOTICE', 'invalid: not JSON']); return; }
    received.push(message);
    if (!Array.isArray(message) || typeof message[0] !== 'string') { client.send(['NOTICE', 'invalid: not a message']); return; }
    const [type, ...rest] = message;
    if (type === 'EVENT') {
      const event = rest[0];
      const fault = await eventFault(event);
      client.send(['OK', event && typeof event.id === 'string' ? event.id : '', fault === '', fault]);
      if (fault) return;
      if (!ephemeral(event.kind)) {
        if (stored.some((e) => e.id === event.id)) return;
        if (replaceable(event.kind)) {
          const kept = stored.findIndex((e) => e.kind === event.kind && e.pubkey === event.pubkey);
          if (kept >= 0) {
            const old = stored[kept];
            if (old.created_at > event.created_at || (old.created_at === event.created_at && old.id < event.id)) return;
            stored.splice(kept, 1);
          }
        }
        stored.push(event);
      }
      for (const other of clients) {
        for (const [id, filters] of other.subscriptions) {
          if (filters.some((f) => matches(f, event))) other.send(['EVENT', id, event]);
        }
      }
      return;
    }
    if (type === 'REQ') {
      const [id, ...filters] = rest;
      if (typeof id !== 'string' || id === '' || id.length > 64) { client.send(['CLOSED', String(id ?? ''), 'invalid: subscription id']); return; }
      client.subscriptions.set(id, filters);
      const newestFirst = [...stored].sort((a, b) => b.created_at - a.created_at);
      const sent = new Set();
      for (const filter of filters) {
        let found = newestFirst.filter((e) => matches(filter, e));
        if (Number.isInteger(filter.limit)) found = found.slice(0, filter.limit);
        for (const event of found) {
          if (sent.has(event.id)) continue;
          sent.add(event.id);
          client.send(['EVENT', id, event]);
        }
      }
      client.send(['EOSE', id]);
      return;
    }
    if (type === 'CLOSE') {
      client.subscriptions.delete(rest[0]);
      return;
    }
    client.send(['NOTICE', `invalid: unknown message ${type}`]);
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(wanted, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `ws://127.0.0.1:${port}`,
    port,
    stored,
    received,
    connections: () => clients.size,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      for (const socket of upgraded) socket.destroy();
    }),
  };
}

// --- A client for tests ------------------------------------------------------------------

export function connectRelay(url) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = connect(Number(port), hostname);
    const key = randomBytes(16).toString('base64');
    let handshaken = false;
    let head = Buffer.alloc(0);
    const inbox = [];
    let waiters = [];
    const deliver = () => {
      waiters = waiters.filter((w) => {
        const at = inbox.findIndex(w.predicate);
        if (at < 0) return true;
        w.resolve(inbox.splice(at, 1)[0]);
        return false;
      });
    };
    const reader = frameReader((opcode, payload) => {
      if (opcode === 0x1) { inbox.push(JSON.parse(payload.toString('utf8'))); deliver(); }
      if (opcode === 0x9) socket.write(frame(0xa, payload, true));
    });
    socket.on('connect', () => {
      socket.write([`GET / HTTP/1.1`, `Host: ${hostname}:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
        `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13', '', ''].join('\r\n'));
    });
    socket.on('data', (chunk) => {
      if (handshaken) { reader(chunk); return; }
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      const expected = createHash('sha1').update(key + GUID).digest('base64');
      if (!head.subarray(0, end).toString().includes(`Sec-WebSocket-Accept: ${expected}`)) {
        reject(new Error(`no websocket: ${head.subarray(0, end).toString()}`));
        return;
      }
      handshaken = true;
      resolve({
        send: (message) => socket.write(frame(0x1, Buffer.from(typeof message === 'string' ? message : JSON.stringify(message)), true)),
        // The next message the predicate accepts (taken out of the inbox), waited for.
        next: (predicate = () => true) => new Promise((done) => { waiters.push({ predicate, resolve: done }); deliver(); }),
        close: () => socket.destroy(),
      });
      if (head.length > end + 4) reader(head.subarray(end + 4));
    });
    socket.on('error', reject);
  });
}
