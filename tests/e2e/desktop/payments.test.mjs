// Payments arriving at the node reach the page at once through the node's event stream, and
// the desktop's notification server while the program's window is not the active one. The
// node double and a notification server double stand in for the node and the desktop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { buildDir, launch } from './lib/driver.mjs';
import { stopDoubles } from './lib/node-double.mjs';

const DOUBLE = resolve(dirname(fileURLToPath(import.meta.url)), '../../doubles/phoenixd/phoenixd');
const NOTIFICATIONS = join(buildDir, 'quenvik-notifications');
const NODE_PORT = 9740;
const exec = promisify(execFile);
const tool = async (command, ...args) => (await exec(command, args, { env: process.env })).stdout.trim();
const focused = () => tool('xdotool', 'getwindowfocus', '-f');

describe('payments arriving at the node', () => {
  let app;
  let scratch;
  let startLog;
  let notices;
  let server;
  let window;

  // A payment to an invoice the node issued, made through the double's test hook.
  const arrive = async (sats, description) => {
    const made = await app.run(`return nativeInvoke('phoenixd_request',
      { method: 'POST', path: '/createinvoice', form: { amountSat: ${sats}, description: ${JSON.stringify(description)} } });`);
    assert.ok(made.value, `createinvoice failed: ${made.rejected}`);
    const conf = readFileSync(join(app.home, '.phoenix', 'phoenix.conf'), 'utf8');
    const password = /^http-password=(.+)$/m.exec(conf)[1];
    const res = await fetch(`http://127.0.0.1:${NODE_PORT}/double/receive`, {
      method: 'POST',
      headers: { authorization: 'Basic ' + Buffer.from(':' + password).toString('base64'),
        'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ invoice: made.value.serialized }),
    });
    assert.equal(res.status, 200, await res.text());
    return made.value.paymentHash;
  };
  const heard = () => app.execute('return window.__payments;');
  const shownNotices = () => (existsSync(notices) ? readFileSync(notices, 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse) : []);

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'quenvik-payments-'));
    startLog = join(scratch, 'starts.txt');
    notices = join(scratch, 'notices.jsonl');
    server = spawn(NOTIFICATIONS, ['--log', notices], { stdio: ['ignore', 'pipe', 'inherit'] });
    const [line] = await once(createInterface({ input: server.stdout }), 'line');
    assert.equal(line, 'ready');
    app = await launch({
      env: {
        QUENVIK_PHOENIXD_CANDIDATES: DOUBLE,
        PHOENIXD_DOUBLE_START_LOG: startLog,
        QUENVIK_TEST_NODE_EVENTS_BACKOFF_MS: '200',
      },
    });
    await app.navigate();
    await app.waitFor('!!window.qvHost && typeof nativeInvoke === "function"');
    await app.run(`window.__payments = [];
      await window.qvHost.listen('node-payment-received', (e) => window.__payments.push(e.payload));`);
    const status = await app.run("return nativeInvoke('phoenixd_status');");
    assert.equal(status.value.mode, 'live', JSON.stringify(status));
    window = (await tool('xdotool', 'search', '--onlyvisible', '--name', '^Quenvik$')).split('\n')[0];
  });

  after(async () => {
    try {
      if (app) await app.close();
    } finally {
      if (startLog) stopDoubles(startLog);
      if (server) server.kill();
      if (scratch) rmSync(scratch, { recursive: true, force: true });
    }
  });

  test('each payment reaches the page with its amount, hash and description; the desktop hears of it only while the window is elsewhere', async () => {
    await tool('xdotool', 'windowfocus', '--sync', window);
    assert.equal(Number(await focused()), Number(window));
    // The stream opens a moment after the node is up: pay until one is heard.
    for (let i = 0; i < 50 && (await heard()).length === 0; i++) {
      await arrive(1000, 'while you look');
      await new Promise((r) => setTimeout(r, 200));
    }
    await app.waitFor('window.__payments.length > 0', 5000);
    const [payment] = await heard();
    assert.equal(payment.amountSat, 1000);
    assert.equal(payment.description, 'while you look');
    assert.match(payment.paymentHash, /^[0-9a-f]{64}$/);
    // No notice while the window is active: the notice for the payment below, made while the
    // window is elsewhere, is the sentinel. A notice for these would have gone the same way
    // before it, so the desktop would have heard of it first.

    // Focus goes elsewhere (the root window), and the pointer too, or the window would keep
    // the focus that follows the pointer: the program's window is not the active one.
    const root = /Window id: (0x[0-9a-f]+)/.exec(await tool('xwininfo', '-root'))[1];
    const screen = /Width: (\d+)[\s\S]*Height: (\d+)/.exec(await tool('xwininfo', '-root'));
    await tool('xdotool', 'mousemove', String(Number(screen[1]) - 1), String(Number(screen[2]) - 1));
    await tool('xdotool', 'windowfocus', '--sync', root);
    assert.notEqual(Number(await focused()), Number(window));
    const before = (await heard()).length;
    const hash = await arrive(21000, 'coffee');
    await app.waitFor(`window.__payments.length > ${before}`, 10000);
    const { timestamp, ...latest } = (await heard()).at(-1);
    assert.deepEqual(latest, { amountSat: 21000, paymentHash: hash, description: 'coffee' });
    assert.equal(typeof timestamp, 'number');
    const coffee = (notice) => notice.body === '+21,000 sats — coffee';
    for (let i = 0; i < 100 && !shownNotices().some(coffee); i++) await new Promise((r) => setTimeout(r, 100));
    const shown = shownNotices();
    assert.equal(shown.length, 1, `only the payment made while the window was elsewhere: ${JSON.stringify(shown)}`);
    assert.equal(shown[0].summary, 'Payment received');
    assert.equal(shown[0].body, '+21,000 sats — coffee');
    assert.equal(shown[0].hints['desktop-entry'], 'app.quenvik.desktop.app');
  });
});
