// scripts/run-app (what `make run` starts): the program runs in the user's own session,
// never in a throwaway one whose keyring and data would be deleted on exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const script = resolve('scripts/run-app');

// A stand-in program that reports the session it was given.
function fakeApp(dir) {
  const app = join(dir, 'app');
  writeFileSync(app, '#!/bin/sh\necho "bus=${DBUS_SESSION_BUS_ADDRESS:-}"\necho "data=${XDG_DATA_HOME:-}"\necho "inner=${QV_SESSION_INNER:-}"\n');
  chmodSync(app, 0o755);
  return app;
}

async function runApp(env) {
  const { stdout, stderr } = await promisify(execFile)(script, [env.APP], {
    env: { PATH: process.env.PATH, HOME: env.HOME, DISPLAY: ':404', ...env },
  });
  return { lines: Object.fromEntries(stdout.trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)])), stderr };
}

test('finds the session bus in the runtime folder, and otherwise says keys cannot be saved', async () => {
  const scratch = mkdtempSync(join(tmpdir(), 'qv-run-app-'));
  const bus = createServer();
  try {
    const app = fakeApp(scratch);
    const cases = [
      // The address in the environment is kept as it is.
      { env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/run/user/7/bus', XDG_RUNTIME_DIR: scratch },
        bus: 'unix:path=/run/user/7/bus', warns: false },
      { env: { XDG_RUNTIME_DIR: scratch }, bus: `unix:path=${scratch}/bus`, warns: false },
      { env: { XDG_RUNTIME_DIR: join(scratch, 'empty') }, bus: '', warns: true },
      { env: {}, bus: '', warns: true },
    ];
    await new Promise((done) => bus.listen(join(scratch, 'bus'), done));
    for (const c of cases) {
      const { lines, stderr } = await runApp({ APP: app, HOME: scratch, XDG_DATA_HOME: join(scratch, 'data'), ...c.env });
      assert.equal(lines.bus, c.bus, JSON.stringify(c.env));
      // The user's own data folder, not a private session's throwaway one.
      assert.equal(lines.data, join(scratch, 'data'));
      assert.equal(lines.inner, '');
      assert.equal(/keyring cannot be reached/.test(stderr), c.warns, stderr);
    }
  } finally {
    bus.close();
    rmSync(scratch, { recursive: true, force: true });
  }
});
