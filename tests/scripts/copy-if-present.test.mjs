// cmake/CopyIfPresent.cmake, which the build runs to put binaries/phoenixd-<target> beside
// the program: it copies a node that was fetched, keeps it runnable, and removes a copy
// whose source has gone so a stale node is never started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const script = resolve('cmake/CopyIfPresent.cmake');
const run = (source, destination) =>
  execFileSync('cmake', [`-DSOURCE=${source}`, `-DDESTINATION=${destination}`, '-P', script]);

test('copies a fetched node beside the program, runnable, and removes it once the source is gone', () => {
  const scratch = mkdtempSync(join(tmpdir(), 'qv-copy-'));
  try {
    const source = join(scratch, 'phoenixd-x86_64-unknown-linux-gnu');
    const destination = join(scratch, 'build-phoenixd');
    writeFileSync(source, '#!/bin/sh\necho node\n', { mode: 0o644 });

    run(source, destination);
    assert.equal(readFileSync(destination, 'utf8'), '#!/bin/sh\necho node\n');
    assert.equal(statSync(destination).mode & 0o111, 0o111, 'the copy can be run');

    writeFileSync(source, '#!/bin/sh\necho newer node\n');
    run(source, destination);
    assert.equal(readFileSync(destination, 'utf8'), '#!/bin/sh\necho newer node\n');

    rmSync(source);
    run(source, destination);
    assert.equal(existsSync(destination), false);
    run(source, destination);  // nothing on either side is not an error
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
