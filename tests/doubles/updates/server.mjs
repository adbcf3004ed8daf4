#!/usr/bin/env node
// A faithful local stand-in for the update server: a static web host on 127.0.0.1 that
// serves the manifest "/update.json", a release archive and, inside the manifest, the
// archive's minisign signature. Signatures are made with the real minisign tool from
// throwaway keys created by the test, never with a key kept in the repository.
//
// Like a real release host it can hold several releases, each an archive signed with the
// trusted comment "quenvik <version> linux-x86_64" (or the signature its release script
// made); the manifest offers one of them.
//
// Switches (server.set({...}) or POST /control with the same JSON):
//   mode: "good" | "slow" | "drop" | "flipped-byte" | "other-key" | "wrong-key-id" |
//         "altered-comment" | "truncated-signature" | "empty-signature" | "unsigned" |
//         "legacy" | "manifest-error"
//   version: the version the manifest offers (a release the double holds, or any version
//            text, which then offers the first release's archive under that number);
//   notes, pubDate: its optional fields.
//
//   node tests/doubles/updates/server.mjs --archive <file.tar.gz> --port 0
// makes its own keys, prints "listening <port>" and "pubkey <base64>".

import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const MINISIGN = '/usr/bin/minisign';

// A key pair without a password. `publicBase64` is the Base64 text of the public-key file,
// the form the program's setting takes.
export function makeKeyPair(dir, name) {
  const pubFile = join(dir, `${name}.pub`);
  const secFile = join(dir, `${name}.key`);
  execFileSync(MINISIGN, ['-G', '-f', '-W', '-p', pubFile, '-s', secFile], { stdio: 'ignore' });
  const publicText = readFileSync(pubFile, 'utf8');
  return { pubFile, secFile, publicText, publicBase64: Buffer.from(publicText).toString('base64') };
}

// Signs a file and answers the text of the signature file.
export function signFile(key, file, { legacy = false, trustedComment = 'quenvik release' } = {}) {
  const sigFile = `${file}.${legacy ? 'legacy' : 'prehashed'}.minisig`;
  const args = ['-S', '-s', key.secFile, '-m', file, '-x', sigFile, '-t', trustedComment];
  if (legacy) args.splice(1, 0, '-l');
  execFileSync(MINISIGN, args, { stdio: 'ignore' });
  return readFileSync(sigFile, 'utf8');
}

// Replaces one Base64 line of a signature file with its bytes changed by `edit`.
function editLine(signature, index, edit) {
  const lines = signature.split('\n');
  const raw = Buffer.from(lines[index], 'base64');
  edit(raw);
  lines[index] = raw.toString('base64');
  return lines.join('\n');
}

// Makes a .tar.gz of `folder`'s contents with the system's tar.
export function packFolder(folder, archive) {
  execFileSync('tar', ['-czf', archive, '-C', folder, '.'], { stdio: 'ignore' });
  return archive;
}

// Starts the double for `archive` (a file path), signed by `releaseKey`; `otherKey` signs
// the "other-key" case. Answers { url, manifestUrl, archiveUrl, set, requests, close }.
export const PLATFORM = 'linux-x86_64';
export const releaseComment = (version) => `quenvik ${version} ${PLATFORM}`;

// The signatures of one archive in every form a test asks for.
function releaseSignatures(archive, version, releaseKey, otherKey, signature) {
  const trustedComment = releaseComment(version);
  const good = signature || signFile(releaseKey, archive, { trustedComment });
  const body = readFileSync(archive);
  const flipped = Buffer.from(body);
  flipped[Math.floor(flipped.length / 2)] ^= 0x01;
  return {
    body,
    flipped,
    good,
    legacy: signFile(releaseKey, archive, { legacy: true, trustedComment }),
    other: signFile(otherKey, archive, { trustedComment }),
    wrongKeyId: editLine(good, 1, (raw) => { raw[2] ^= 0xff; }),
    alteredComment: good.replace(/\ntrusted comment: [^\n]*/, `\ntrusted comment: ${trustedComment} (altered)`),
    truncated: good.split('\n').slice(0, 2).join('\n') + '\n',
  };
}

// Starts the double. `releases` maps a version to {archive, signature?} (a signature file's
// text, as the release script wrote it); `archive` alone is one release of `version`. Both
// keys sign as `releaseKey`; `otherKey` signs the "other-key" case.
export async function startUpdateServer({
  archive, releases = null, releaseKey, otherKey, version = '0.3.0', notes = null, pubDate = null, port = 0,
}) {
  const held = new Map();
  for (const [v, release] of Object.entries(releases || { [version]: { archive } })) {
    held.set(v, releaseSignatures(release.archive, v, releaseKey, otherKey, release.signature));
  }
  const first = held.values().next().value;
  const offered = () => held.get(settings.version) || first;

  const settings = { mode: 'good', version, notes, pubDate };
  const requests = [];
  let base = '';

  function manifest() {
    const signatures = offered();
    const entry = { url: `${base}/releases/quenvik-${settings.version}-linux-x86_64.tar.gz` };
    const b64 = (text) => Buffer.from(text).toString('base64');
    switch (settings.mode) {
      case 'other-key': entry.signature = b64(signatures.other); break;
      case 'wrong-key-id': entry.signature = b64(signatures.wrongKeyId); break;
      case 'altered-comment': entry.signature = b64(signatures.alteredComment); break;
      case 'truncated-signature': entry.signature = b64(signatures.truncated); break;
      case 'empty-signature': entry.signature = ''; break;
      case 'unsigned': break;
      case 'legacy': entry.signature = b64(signatures.legacy); break;
      default: entry.signature = b64(signatures.good);
    }
    const doc = { version: settings.version };
    if (settings.notes !== null) doc.notes = settings.notes;
    if (settings.pubDate !== null) doc.pub_date = settings.pubDate;
    doc.platforms = { 'darwin-aarch64': { url: `${base}/releases/mac.tar.gz`, signature: 'c2ln' }, 'linux-x86_64': entry };
    return JSON.stringify(doc, null, 2);
  }

  function notFound(res) {
    res.writeHead(404, { 'content-type': 'text/plain', 'content-length': 9 });
    res.end('Not Found');
  }

  function sendArchive(res) {
    const data = settings.mode === 'flipped-byte' ? offered().flipped : offered().body;
    res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': data.length });
    if (settings.mode === 'drop') {
      // Half the announced body, then the connection goes away.
      res.write(data.subarray(0, Math.floor(data.length / 2)), () => res.socket.destroy());
      return;
    }
    if (settings.mode === 'slow') {
      const step = Math.max(1, Math.ceil(data.length / 60));
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed) { clearInterval(timer); return; }
        res.write(data.subarray(at, at + step));
        at += step;
        if (at >= data.length) { clearInterval(timer); res.end(); }
      }, 50);
      return;
    }
    res.end(data);
  }

  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    requests.push({ method: req.method, path });
    if (req.method === 'POST' && path === '/control') {
      let text = '';
      req.on('data', (c) => { text += c; });
      req.on('end', () => {
        Object.assign(settings, JSON.parse(text || '{}'));
        res.writeHead(204).end();
      });
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD', 'content-length': 0 }).end();
      return;
    }
    if (path === '/update.json') {
      if (settings.mode === 'manifest-error') {
        res.writeHead(500, { 'content-type': 'text/html' }).end('<h1>500 Internal Server Error</h1>');
        return;
      }
      const text = manifest();
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
      res.end(text);
      return;
    }
    if (path === `/releases/quenvik-${settings.version}-linux-x86_64.tar.gz`) return sendArchive(res);
    notFound(res);
  });
  await new Promise((done) => server.listen(port, '127.0.0.1', done));
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: base,
    manifestUrl: `${base}/update.json`,
    set(changes) { Object.assign(settings, changes); },
    requests,
    close() { return new Promise((done) => { server.closeAllConnections(); server.close(done); }); },
  };
}

// Command line: a long-running double for trying the program by hand.
if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const arg = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
  const archive = arg('--archive');
  if (!archive) {
    console.error('usage: server.mjs --archive <file.tar.gz> [--port N] [--version V]');
    process.exit(2);
  }
  const keys = mkdtempSync(join(tmpdir(), 'qv-update-keys-'));
  const releaseKey = makeKeyPair(keys, 'release');
  const otherKey = makeKeyPair(keys, 'other');
  const double = await startUpdateServer({
    archive, releaseKey, otherKey, version: arg('--version', '0.3.0'), port: Number(arg('--port', 0)),
  });
  console.log(`listening ${new URL(double.url).port}`);
  console.log(`pubkey ${releaseKey.publicBase64}`);
  const stop = () => double.close().then(() => { rmSync(keys, { recursive: true, force: true }); process.exit(0); });
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

