// The search for secrets in the program's files, on a made-up home folder: it finds a secret
// in each form WebKit may write it, in every one of the three folders, and names no secret.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assertNoSecretsOnDisk } from './lib/secrets-on-disk.mjs';

const NSEC = 'nsec1' + 'q'.repeat(58);
const HEX = 'ab'.repeat(32);
const SEED = 'abandon ability able about above absent absorb abstract absurd abuse access accident';

function homeWith(files) {
  const home = mkdtempSync(join(tmpdir(), 'qv-secrets-'));
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(join(home, path, '..'), { recursive: true });
    writeFileSync(join(home, path), bytes);
  }
  return home;
}

test('each form of a secret in each folder is found; the Downloads folder and links are not searched', () => {
  const cases = [
    ['.local/share/quenvik/localstorage/file.sqlite3', Buffer.concat([Buffer.from([0, 1]), Buffer.from(NSEC, 'utf16le')]), /as utf-16/],
    ['.cache/quenvik/WebKitCache/Records/x', Buffer.from(`{"seed":"${SEED}"}`), /as utf-8/],
    ['.config/quenvik/state', Buffer.concat([Buffer.from('x'), Buffer.from(HEX, 'hex')]), /as raw bytes/],
  ];
  for (const [path, bytes, form] of cases) {
    const home = homeWith({ [path]: bytes, '.config/other': 'nothing here' });
    try {
      assert.throws(() => assertNoSecretsOnDisk(home, [NSEC, HEX, SEED]), (e) => {
        assert.match(e.message, form);
        assert.ok(e.message.includes(path), e.message);
        for (const s of [NSEC, HEX, SEED]) assert.ok(!e.message.includes(s), 'the message repeats no secret');
        return true;
      });
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  }

  const clean = homeWith({ '.local/share/quenvik/db': 'npub only', 'Downloads/quenvik-backup-2026-01-01-000000.txt': `nsec: ${NSEC}` });
  const outside = homeWith({ 'secret.txt': NSEC });
  try {
    symlinkSync(join(outside, 'secret.txt'), join(clean, '.local/share/quenvik/link'));
    assertNoSecretsOnDisk(clean, [NSEC, HEX, SEED]);
    // A search of an empty home would prove nothing, so it fails.
    assert.throws(() => assertNoSecretsOnDisk(outside, [NSEC]), /left no files/);
  } finally {
    rmSync(clean, { recursive: true, force: true });
    rmSync(outside, { recursive: true, force: true });
  }
});
