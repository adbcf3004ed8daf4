// One running program per user. A second start in the same session hands its arguments to
// the running program, which brings its window to the front, and ends with 0; a start from
// another session (another bus) on the same home folder is refused by the data folder's
// lock; automated programs neither take the application id nor hand over. The programs run
// without WebDriver, as a person starts them. Needs a build configured with
// -DQUENVIK_TEST_HOOKS=ON: the running program writes what it is handed to a file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { binary, makeHome, programEnv, removeHome } from './lib/driver.mjs';
import { requireTestBuild } from './lib/test-build.mjs';

requireTestBuild();

const APP_ID = 'app.quenvik.desktop.app';
const LOCK_TEXT = /^Quenvik is already running for this user in another session \(process (\d+) on host [^)]+\)\. Quit it there before starting it here\.\n$/;

const exec = promisify(execFile);
const tool = async (command, ...args) => (await exec(command, args, { env: process.env })).stdout.trim();

// Waits for a state, not for a time: `probe` is asked again until it answers something.
async function until(probe, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Whether a program owns the application id on the bus at `address` (the session's own
// when none is given).
async function idOwned(address) {
  const env = address ? { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } : process.env;
  const { stdout } = await exec('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', APP_ID], { env });
  return stdout.trim() === '(true,)';
}

// A bus of its own, as another login on the same home folder would have.
async function privateBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  return { child, address: line.trim() };
}

// Starts the program as a person would, on the folders of `home`. `ended` settles with the
// exit code and everything it wrote to standard error.
function start(home, args = [], env = {}) {
  const child = spawn(binary, args, {
    env: programEnv(home, { QUENVIK_TEST_ARGUMENTS_LOG: join(home, 'arguments.log'), ...env }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  const ended = new Promise((done) => child.once('close', (code, signal) => done({ code, signal, stderr })));
  return { child, ended };
}

// The program's exit code and standard error once it has ended; a program that keeps
// running instead fails the test rather than hanging it.
async function finish(program, what, limitMs = 30000) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => {
      program.child.kill('SIGKILL');
      fail(new Error(`${what} did not end`));
    }, limitMs);
  });
  try {
    return await Promise.race([program.ended, late]);
  } finally {
    clearTimeout(timer);
  }
}

async function stop(program) {
  if (!program || program.child.exitCode !== null || program.child.signalCode !== null) return;
  program.child.kill('SIGTERM');
  await program.ended;
}

// The visible top-level window of the program with this process id, once it is shown.
const shownWindow = (pid) => tool('xdotool', 'search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Quenvik$')
  .then((out) => out.split('\n')[0]);
const mapState = async (window) => /Map State: (\w+)/.exec(await tool('xwininfo', '-id', window))[1];
const focused = () => tool('xdotool', 'getwindowfocus', '-f');
// The window GTK keeps the program's startup notice on (its client leader).
async function startupNotice(window) {
  const leader = /# (0x[0-9a-f]+)/.exec(await tool('xprop', '-id', window, 'WM_CLIENT_LEADER'))[1];
  const out = await tool('xprop', '-id', leader, '_NET_STARTUP_ID');
  return /= "(.*)"$/.exec(out)?.[1] ?? null;
}

describe('one running program per user', () => {
  let home, first, window;
  const handed = () => (existsSync(join(home, 'arguments.log')) ? readFileSync(join(home, 'arguments.log'), 'utf8') : '');

  before(async () => {
    assert.equal(await idOwned(), false, 'another program already owns the id on this test session bus');
    home = makeHome('quenvik-instance-');
    first = start(home);
    // Only the test ends the first program; anything else is worth seeing in the output.
    first.ended.then(({ code, stderr }) => {
      if (code !== null) console.error(`the first program ended by itself with ${code}: ${stderr}`);
    });
    await until(() => idOwned(), 'the first program to register on the bus');
    window = await until(() => shownWindow(first.child.pid), 'the first program to show its window');
  });

  after(async () => {
    await stop(first);
    removeHome(home);
  });

  test('a second start hands over its argument, ends with 0, and the running window comes forward', async () => {
    // Focus goes elsewhere first, so bringing the window forward is something that can fail.
    const root = /Window id: (0x[0-9a-f]+)/.exec(await tool('xwininfo', '-root'))[1];
    await tool('xdotool', 'windowfocus', '--sync', root);
    assert.notEqual(Number(await focused()), Number(window));
    assert.equal(handed(), '');

    // A launcher's startup notice; its time 0 lets the display take any focus request.
    const second = start(home, ['lightning:lnbc1test'], { DESKTOP_STARTUP_ID: 'quenvik-e2e-1_TIME0' });
    const { code, signal, stderr } = await finish(second, 'the second start');
    assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });

    // The running program took the argument before the second start was answered.
    assert.equal(handed(), '["lightning:lnbc1test"]\n');
    assert.equal(first.child.exitCode, null, 'the first program still runs');
    assert.equal(await mapState(window), 'IsViewable');
    await until(async () => Number(await focused()) === Number(window), 'the first window to take the focus');
    assert.equal(await startupNotice(window), 'quenvik-e2e-1_TIME0');
    const windows = await tool('xdotool', 'search', '--onlyvisible', '--name', '^Quenvik$');
    assert.deepEqual(windows.split('\n').map(Number), [Number(window)], 'the second start opened no window');
  });

  test('a start from another session on the same home folder is refused by the lock', async () => {
    const bus = await privateBus();
    try {
      const before = handed();
      const other = start(home, ['lightning:lnbc1other'], { DBUS_SESSION_BUS_ADDRESS: bus.address });
      const { code, stderr } = await finish(other, 'the start from another session');
      assert.notEqual(code, 0);
      const match = LOCK_TEXT.exec(stderr);
      assert.ok(match, stderr);
      assert.equal(Number(match[1]), first.child.pid, 'the refusal names the running program');
      assert.equal(handed(), before, 'the refused start reached nothing of the running program');
      assert.equal(first.child.exitCode, null);
    } finally {
      bus.child.kill();
    }
  });

  test('an automated program never hands over and never takes the id', async () => {
    // On the running program's home folder it does not hand over: it reaches the lock.
    const before = handed();
    const same = start(home, ['--automation', 'lightning:lnbc1auto']);
    const refused = await finish(same, 'the automated start on the same home folder');
    assert.notEqual(refused.code, 0);
    assert.match(refused.stderr, LOCK_TEXT);
    assert.equal(handed(), before);

    // On folders of its own and a bus where nothing owns the id, it runs without taking it.
    const bus = await privateBus();
    const ownHome = makeHome('quenvik-instance-auto-');
    const automated = start(ownHome, ['--automation'], { DBUS_SESSION_BUS_ADDRESS: bus.address });
    try {
      await until(() => shownWindow(automated.child.pid), 'the automated program to show its window');
      assert.equal(await idOwned(bus.address), false);
      // It holds its own data folder's lock: flock(1) finds it taken.
      const lockFile = join(ownHome, '.local/share/quenvik/instance.lock');
      const held = await exec('flock', ['--nonblock', '--conflict-exit-code', '75', lockFile, 'true']).then(() => 0, (e) => e.code);
      assert.equal(held, 75);
    } finally {
      await stop(automated);
      bus.child.kill();
      removeHome(ownHome);
    }
  });
});
