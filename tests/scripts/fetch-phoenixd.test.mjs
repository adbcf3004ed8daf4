// scripts/fetch-phoenixd.sh against a local release server with a made-up archive.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { arch, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const script = resolve('scripts/fetch-phoenixd.sh');
const platform = arch() === 'arm64' ? 'linux-arm64' : 'linux-x64';
const triple = arch() === 'arm64' ? 'aarch64-unknown-linux-gnu' : 'x86_64-unknown-linux-gnu';
let server, base, scratch, archive, digest;
const requests = [];

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'qv-fetch-'));
  const folder = join(scratch, `phoenixd-0.6.2-${platform}`);
  mkdirSync(folder);
  writeFileSync(join(folder, 'phoenixd'), '#!/bin/sh\necho made-up node\n');
  writeFileSync(join(folder, 'phoenix-cli'), '#!/bin/sh\n');
  execFileSync('zip', ['-qr', `phoenixd-0.6.2-${platform}.zip`, `phoenixd-0.6.2-${platform}`], { cwd: scratch });
  archive = readFileSync(join(scratch, `phoenixd-0.6.2-${platform}.zip`));
  digest = createHash('sha256').update(archive).digest('hex');
  server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url === `/v0.6.2/phoenixd-0.6.2-${platform}.zip`) {
      res.writeHead(200, { 'content-type': 'application/zip' });
      res.end(archive);
    } else {
      res.writeHead(404);
      res.end('Not Found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => {
  server.close();
  rmSync(scratch, { recursive: true, force: true });
});

// Runs the script without blocking this process, which also serves the releases.
function fetchInto(dest, version, sha) {
  return new Promise((done) => {
    execFile(script, [version, sha], {
      env: { ...process.env, PHOENIXD_RELEASE_BASE: base, PHOENIXD_BINARIES_DIR: dest },
    }, (error, stdout, stderr) => done({ status: error ? error.code : 0, stderr }));
  });
}

test('installs the executable under its triple name when the checksum matches', async () => {
  const dest = join(scratch, 'ok');
  const run = await fetchInto(dest, '0.6.2', digest.toUpperCase());
  assert.equal(run.status, 0, run.stderr);
  const target = join(dest, `phoenixd-${triple}`);
  assert.equal(readFileSync(target, 'utf8'), '#!/bin/sh\necho made-up node\n');
  assert.equal(statSync(target).mode & 0o777, 0o755);
  assert.deepEqual(readdirSync(dest), [`phoenixd-${triple}`]);
});

test('refuses and leaves nothing behind on a wrong checksum, a missing release or bad arguments', async () => {
  const cases = [
    ['0.6.2', 'a'.repeat(64), 1, /checksum mismatch/],
    ['0.6.3', digest, 1, /404|error/i],
    ['0.6.2/../../x', digest, 2, /VERSION/],
    ['0.6.2', 'not-a-hash', 2, /SHA256/],
  ];
  for (const [version, sha, status, message] of cases) {
    const dest = join(scratch, `bad-${requests.length}-${status}`);
    const run = await fetchInto(dest, version, sha);
    assert.equal(run.status, status, `${version} ${sha}: ${run.stderr}`);
    assert.match(run.stderr, message);
    assert.equal(existsSync(dest), false, 'nothing installed');
  }
});
