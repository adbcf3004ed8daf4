// Updates in the real program, installed per user by the installer into a temporary
// prefix, against the update double serving releases made by the release script: the
// silent check, the card's states, every refused download, a folder the user may not
// replace, a new version that does not start (the previous one stays in place and
// running), and a good update that swaps only the program's own folder and hands over to
// the new version. Needs a build configured with -DQUENVIK_TEST_HOOKS=ON.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync, chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync,
  readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { buildDir, launch } from './lib/driver.mjs';
import { requireTestBuild } from './lib/test-build.mjs';
import { PLATFORM, makeKeyPair, packFolder, startUpdateServer } from '../../doubles/updates/server.mjs';

const source = resolve(process.env.QUENVIK_SOURCE_DIR || '.');
requireTestBuild();

// Every file below `dir` with its mode and a hash of its contents.
function snapshot(dir) {
  const out = [];
  const walk = (sub) => {
    for (const name of readdirSync(join(dir, sub)).sort()) {
      const rel = join(sub, name);
      const info = lstatSync(join(dir, rel));
      const hash = info.isFile() ? createHash('sha256').update(readFileSync(join(dir, rel))).digest('hex')
        : info.isSymbolicLink() ? readlinkSync(join(dir, rel)) : '';
      out.push(`${rel} ${info.mode.toString(8)} ${info.uid} ${hash}`);
      if (info.isDirectory()) walk(rel);
    }
  };
  walk('');
  return out.join('\n');
}

// The processes whose executable is `program` (a path; a replaced file shows as deleted).
function processesOf(program) {
  const pids = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === program) pids.push(Number(pid));
    } catch { /* gone, or not ours to read */ }
  }
  return pids;
}

async function until(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const STATES = "['idle','checking','available','current','downloading','error','managed']";
const cardState = (app) => app.execute(`return ${STATES}
  .filter((s) => { const el = document.getElementById('update-' + s); return el && el.style.display !== 'none'; })`);
const toastTitles = (app) => app.execute("return [...document.querySelectorAll('#toasts .toast-title')].map((e) => e.textContent)");
const errorAfter = async (app, call) => {
  await app.execute(`document.getElementById('update-error').textContent = ''; ${call}`);
  await app.waitFor("document.getElementById('update-error').textContent !== ''", 30000);
  return app.execute("return document.getElementById('update-error').textContent");
};

describe('updates in the installed program', () => {
  let work, keys, prefix, folder, program, bin, double, releaseHelper;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'quenvik-update-e2e-'));
    keys = join(work, 'keys');
    mkdirSync(keys);
    const releaseKey = makeKeyPair(keys, 'release');
    // A per-user install of this build, made by the installer, in a prefix whose bin folder
    // other programs share.
    prefix = join(work, 'home', '.local');
    bin = join(prefix, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'other-tool'), '#!/bin/sh\necho another program\n', { mode: 0o755 });
    execFileSync(join(source, 'scripts', 'install-user'), [buildDir, prefix], { stdio: 'ignore' });
    folder = join(prefix, 'lib', 'quenvik');
    program = join(folder, 'quenvik');

    // Release 0.3.0: this very build repacked under that version by the release script.
    const out = join(work, 'releases');
    execFileSync(join(source, 'scripts', 'make-release'), [buildDir, out, '--version', '0.3.0'],
      { stdio: 'ignore', env: { ...process.env, QUENVIK_RELEASE_KEY: releaseKey.secFile } });
    const good = join(out, `quenvik-0.3.0-${PLATFORM}.tar.gz`);
    // The helper the build made (the build puts it beside the program) is in the install
    // and in the release; without it the update would be checked against a folder that
    // never had one.
    assert.ok(existsSync(join(buildDir, 'quenvik-ai')), `${buildDir}/quenvik-ai is missing: build it first`);
    assert.ok(existsSync(join(folder, 'quenvik-ai')), 'the installer left out the helper');
    const unpacked = join(work, 'release-0.3.0');
    mkdirSync(unpacked);
    execFileSync('tar', ['-xzf', good, '-C', unpacked]);
    const helperInRelease = join(unpacked, `quenvik-0.3.0-${PLATFORM}`, 'quenvik-ai');
    assert.ok(existsSync(helperInRelease), 'the release lacks the helper');
    releaseHelper = readFileSync(helperInRelease);
    // Release 0.3.1: properly signed and runnable, but it exits at once when started.
    const broken = join(work, 'broken', `quenvik-0.3.1-${PLATFORM}`);
    mkdirSync(broken, { recursive: true });
    writeFileSync(join(broken, 'quenvik'),
      '#!/bin/sh\nif [ "$1" = --version ]; then echo "quenvik 0.3.1"; exit 0; fi\nexit 3\n', { mode: 0o755 });
    writeFileSync(join(broken, 'quenvik-ai'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const brokenArchive = packFolder(join(work, 'broken'), join(work, 'quenvik-0.3.1.tar.gz'));
    double = await startUpdateServer({
      releases: {
        '0.3.0': { archive: good, signature: readFileSync(`${good}.minisig`, 'utf8') },
        '0.3.1': { archive: brokenArchive },
      },
      releaseKey, otherKey: makeKeyPair(keys, 'other'), version: '0.3.0', notes: null,
    });
  });

  after(async () => {
    for (const pid of program ? processesOf(program) : []) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    if (double) await double.close();
    if (work) rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  });

  const env = () => ({
    QUENVIK_UPDATE_ENDPOINT: double.manifestUrl,
    QUENVIK_UPDATE_PUBKEY: readFileSync(join(keys, 'release.pub')).toString('base64'),
  });

  test('check, refusals, a folder of another user, a version that does not start, then a good update', async () => {
    const app = await launch({ program, env: env() });
    const installed = snapshot(folder);
    const bins = snapshot(bin);
    let handedOver = false;
    try {
      // The silent start-up check: the pill and the "available" block, and no toast.
      await app.waitFor("getComputedStyle(document.getElementById('update-pill')).display !== 'none'", 20000);
      assert.deepEqual(await cardState(app), ['available']);
      assert.equal(await app.execute("return document.getElementById('update-new-version').textContent"), '0.3.0');
      assert.equal(await app.execute("return document.getElementById('update-notes').textContent"), 'Improvements and bug fixes.');
      assert.equal(await app.execute("return document.getElementById('install-btn').style.display"), '');
      assert.ok(!(await toastTitles(app)).includes('Update available'));

      // The same version: "current", then "idle" 3 s later.
      double.set({ version: '0.2.5' });
      await app.execute('checkForUpdates()');
      await app.waitFor("document.getElementById('update-current').style.display !== 'none'", 10000);
      await app.waitFor("document.getElementById('update-idle').style.display !== 'none'", 5000);
      assert.match(await app.execute("return document.getElementById('update-last-check').textContent"), /^Last checked /);
      // The pill, once shown, stays.
      assert.notEqual(await app.execute("return getComputedStyle(document.getElementById('update-pill')).display"), 'none');

      // "Download & Restart" when nothing newer is published any more says so and installs nothing.
      await app.execute('installUpdate()');
      await app.waitFor("document.getElementById('update-current').style.display !== 'none'", 10000);
      assert.ok((await toastTitles(app)).includes('Up to date'));
      assert.equal(snapshot(folder), installed);

      // Every refused download: the reason on the card, the installed folder unchanged.
      const refusals = [
        ['flipped-byte', /^Install failed: the update's signature does not verify: /],
        ['other-key', /^Install failed: the update's signature is refused: the signature was made with a different key$/],
        ['wrong-key-id', /^Install failed: the update's signature is refused: the signature was made with a different key$/],
        ['altered-comment', /^Install failed: the update's signature is refused: the trusted comment's signature does not verify$/],
        ['truncated-signature', /^Install failed: the update's signature is unreadable: the signature file is incomplete$/],
        // A manifest without a signature is refused by the check already.
        ['empty-signature', /^Update check failed: the update manifest has no signature for linux-x86_64$/],
        ['unsigned', /^Update check failed: the update manifest has no signature for linux-x86_64$/],
        ['drop', /^Install failed: the download failed: /],
      ];
      double.set({ version: '0.3.0' });
      for (const [mode, expected] of refusals) {
        double.set({ mode });
        // Each install takes what a check showed: check first, as a user does.
        await app.execute("document.getElementById('update-error').textContent = ''; return checkForUpdates(true)");
        const text = (await cardState(app)).includes('error')
          ? await app.execute("return document.getElementById('update-error').textContent")
          : await errorAfter(app, 'installUpdate()');
        assert.match(text, expected, mode);
        assert.deepEqual(await cardState(app), ['error'], mode);
        assert.equal(await app.execute("return document.getElementById('install-btn').disabled"), false, mode);
        assert.equal(snapshot(folder), installed, `${mode} changed the installed folder`);
        assert.deepEqual(readdirSync(join(prefix, 'lib')), ['quenvik'], `${mode} left files beside the folder`);
      }
      assert.ok((await toastTitles(app)).includes('Install failed'));

      // A folder this user may not replace is not touched. The superuser may write
      // anywhere, so there the folder is given to another user.
      {
        double.set({ mode: 'good' });
        const root = process.getuid() === 0;
        if (root) chownSync(folder, 65534, 65534); else chmodSync(join(prefix, 'lib'), 0o555);
        const locked = snapshot(folder);
        try {
          const text = await errorAfter(app, 'installUpdate()');
          assert.match(text, root
            ? /^Install failed: the installed folder .* belongs to another user, as an installation by the system's package manager does; update it the way it was installed$/
            : /^Install failed: this user cannot write to .*, so the update cannot replace the installed folder$/);
          assert.equal(snapshot(folder), locked);
        } finally {
          if (root) chownSync(folder, 0, 0); else chmodSync(join(prefix, 'lib'), 0o755);
        }
      }

      // A signed release that exits at once when started: the previous version is put back
      // and keeps running, and the card says why.
      const before = processesOf(program);
      assert.equal(before.length, 1, `one running program, found ${before}`);
      double.set({ version: '0.3.1', mode: 'good' });
      await app.execute('checkForUpdates(true)');
      await app.waitFor("document.getElementById('update-new-version').textContent === '0.3.1'", 10000);
      assert.equal(await errorAfter(app, 'installUpdate()'),
        'Install failed: Quenvik 0.3.1 did not start (it exited with status 3), so version 0.2.5 is back in place');
      assert.equal(snapshot(folder), installed);
      assert.deepEqual(readdirSync(join(prefix, 'lib')), ['quenvik']);
      assert.deepEqual(processesOf(program), before);
      assert.equal(await app.execute('return 1 + 1'), 2);

      // The good update, slowly: the progress bar advances, the folder is swapped, and the
      // new version takes over from this one.
      double.set({ version: '0.3.0', mode: 'slow' });
      await app.execute('checkForUpdates(true)');
      await app.waitFor("document.getElementById('update-new-version').textContent === '0.3.0'", 10000);
      await app.execute(`window.__qvWidths = [];
        const bar = document.getElementById('update-progress-bar');
        new MutationObserver(() => window.__qvWidths.push(parseFloat(bar.style.width))).observe(bar, { attributes: true });
        installUpdate();`);
      await app.waitFor("window.__qvWidths.filter((w) => w > 0 && w < 100).length >= 3", 20000);
      const widths = await app.execute('return window.__qvWidths.slice()');
      for (let i = 1; i < widths.length; i++) assert.ok(widths[i] >= widths[i - 1], `progress went back: ${widths}`);
      handedOver = true;

      // The old process ends and one new one runs from the same folder.
      const after = await until(() => {
        const now = processesOf(program);
        return now.length === 1 && now[0] !== before[0] && !existsSync(`/proc/${before[0]}`) ? now : null;
      }, 60000, 'the new version to take over').catch((e) => {
        const seen = readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map((pid) => {
          try { return `${pid} ${readlinkSync(`/proc/${pid}/exe`)}`; } catch { return ''; }
        }).filter((line) => line.includes('quenvik'));
        throw new Error(`${e.message}; before ${before}; lib ${readdirSync(join(prefix, 'lib'))}; running ${seen.join(', ')}`);
      });
      assert.equal(execFileSync(join(bin, 'quenvik'), ['--version'], { encoding: 'utf8' }), 'quenvik 0.3.0\n');
      assert.equal(realpathSync(join(bin, 'quenvik')), program);
      // Once running, the new version removes the old one.
      await until(() => readdirSync(join(prefix, 'lib')).length === 1, 30000, 'the previous version to be removed');
      assert.deepEqual(readdirSync(join(prefix, 'lib')), ['quenvik']);
      assert.ok(readFileSync(join(folder, 'quenvik-ai')).equals(releaseHelper), 'the updated folder lacks the release\'s helper');
      const marker = readFileSync(join(folder, 'quenvik-install.marker'), 'utf8');
      assert.match(marker, /^kind=per-user$/m);
      assert.match(marker, /^version=0\.3\.0$/m);
      assert.match(marker, /^file=bin\/quenvik$/m);
      assert.match(marker, /^file=lib\/quenvik\/test-version$/m);
      // Nothing outside the program's own folder changed.
      assert.equal(snapshot(bin), bins);
      assert.equal(readFileSync(join(bin, 'other-tool'), 'utf8'), '#!/bin/sh\necho another program\n');
      process.kill(after[0], 'SIGTERM');
      await until(() => !existsSync(`/proc/${after[0]}`) || /\bZ\b/.test(readFileSync(`/proc/${after[0]}/stat`, 'utf8').split(') ')[1].slice(0, 1)),
        20000, 'the new version to quit');
    } finally {
      try { await app.close(); } catch (e) { if (!handedOver) throw e; }
    }
  });
});
