// Updates in the real program, installed into a temporary folder, against the update
// double: the silent check, the card's states, every refused download, a folder the user
// may not replace, and a good update that swaps the folder and restarts into the new
// program. Needs a build configured with -DQUENVIK_TEST_HOOKS=ON.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  chmodSync, chownSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync,
  readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary, buildDir, freePort, launch } from './lib/driver.mjs';
import { makeKeyPair, packFolder, startUpdateServer } from '../../doubles/updates/server.mjs';

const cache = (() => { try { return readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8'); } catch { return ''; } })();
const hooks = /^QUENVIK_TEST_HOOKS:BOOL=(ON|1|TRUE)$/m.test(cache);
const skip = hooks ? false : 'the build was not configured with -DQUENVIK_TEST_HOOKS=ON';

// Every file below `dir` with its mode and a hash of its contents.
function snapshot(dir) {
  const out = [];
  const walk = (sub) => {
    for (const name of readdirSync(join(dir, sub)).sort()) {
      const rel = join(sub, name);
      const info = lstatSync(join(dir, rel));
      const hash = info.isFile() ? createHash('sha256').update(readFileSync(join(dir, rel))).digest('hex') : '';
      out.push(`${rel} ${info.mode.toString(8)} ${info.uid} ${hash}`);
      if (info.isDirectory()) walk(rel);
    }
  };
  walk('');
  return out.join('\n');
}

const cardState = (app) => app.execute(`return ['idle','checking','available','current','downloading','error']
  .filter((s) => { const el = document.getElementById('update-' + s); return el && el.style.display !== 'none'; })`);
const toastTitles = (app) => app.execute("return [...document.querySelectorAll('#toasts .toast-title')].map((e) => e.textContent)");

describe('updates in the installed program', { skip }, () => {
  let work, keys, install, program, double, restartLog;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'quenvik-update-e2e-'));
    keys = join(work, 'keys');
    mkdirSync(keys);
    // The installed folder: this build of the program, as a user would have it.
    install = join(work, 'apps', 'Quenvik');
    mkdirSync(install, { recursive: true });
    program = join(install, 'quenvik');
    copyFileSync(binary, program);
    chmodSync(program, 0o755);
    const helper = join(buildDir, 'helper', 'quenvik-ai');
    if (existsSync(helper)) copyFileSync(helper, join(install, 'quenvik-ai'));
    // The new release: a program that says which version started and with what arguments.
    restartLog = join(work, 'restarted.log');
    const release = join(work, 'release', 'Quenvik');
    mkdirSync(release, { recursive: true });
    writeFileSync(join(release, 'quenvik'),
      '#!/bin/sh\nprintf "quenvik 0.3.0 %s\\n" "$*" >> "$QV_E2E_RESTART_LOG"\n', { mode: 0o755 });
    writeFileSync(join(release, 'quenvik-ai'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    writeFileSync(join(release, 'VERSION'), '0.3.0\n');
    const archive = packFolder(join(work, 'release'), join(work, 'quenvik-0.3.0.tar.gz'));
    double = await startUpdateServer({
      archive, releaseKey: makeKeyPair(keys, 'release'), otherKey: makeKeyPair(keys, 'other'),
      version: '0.3.0', notes: null,
    });
  });

  after(async () => {
    if (double) await double.close();
    if (work) rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  });

  const envFor = (endpoint) => ({
    QUENVIK_UPDATE_ENDPOINT: endpoint,
    QUENVIK_UPDATE_PUBKEY: readFileSync(join(keys, 'release.pub')).toString('base64'),
    QV_E2E_RESTART_LOG: restartLog,
  });

  test('an unreachable endpoint shows the check failure for 4 s', async () => {
    const port = await freePort();
    const app = await launch({ program, env: envFor(`http://127.0.0.1:${port}/update.json`) });
    try {
      await app.waitFor("typeof checkForUpdates === 'function' && document.readyState === 'complete'", 15000);
      await app.execute('checkForUpdates()');
      await app.waitFor("document.getElementById('update-error').style.display !== 'none'", 10000);
      const text = await app.execute("return document.getElementById('update-error').textContent");
      assert.match(text, /^Update check failed: cannot reach the update server: /);
      assert.ok((await toastTitles(app)).includes('Update check failed'));
      await new Promise((r) => setTimeout(r, 2500));
      assert.deepEqual(await cardState(app), ['error']);
      await app.waitFor("document.getElementById('update-idle').style.display !== 'none'", 4000);
      assert.equal(await app.execute("return getComputedStyle(document.getElementById('update-pill')).display"), 'none');
    } finally {
      await app.close();
    }
  });

  test('check, refusals, a folder of another user, then a good update restarts into the new version', async () => {
    const app = await launch({ program, env: envFor(double.manifestUrl) });
    const installed = snapshot(install);
    try {
      // The silent start-up check: the pill and the "available" block, and no toast.
      await app.waitFor("getComputedStyle(document.getElementById('update-pill')).display !== 'none'", 20000);
      assert.deepEqual(await cardState(app), ['available']);
      assert.equal(await app.execute("return document.getElementById('update-new-version').textContent"), '0.3.0');
      assert.equal(await app.execute("return document.getElementById('update-notes').textContent"), 'Improvements and bug fixes.');
      assert.ok(!(await toastTitles(app)).includes('Update available'));

      // The same version: "current", then "idle" 3 s later.
      double.set({ version: '0.2.5' });
      await app.execute('checkForUpdates()');
      await app.waitFor("document.getElementById('update-current').style.display !== 'none'", 10000);
      await app.waitFor("document.getElementById('update-idle').style.display !== 'none'", 5000);
      assert.match(await app.execute("return document.getElementById('update-last-check').textContent"), /^Last checked /);
      // The pill, once shown, stays.
      assert.notEqual(await app.execute("return getComputedStyle(document.getElementById('update-pill')).display"), 'none');

      // Every refused download: the reason on the card, the installed folder unchanged.
      const refusals = [
        ['flipped-byte', /^Install failed: the update's signature does not verify: /],
        ['other-key', /^Install failed: the update's signature is refused: the signature was made with a different key$/],
        ['wrong-key-id', /^Install failed: the update's signature is refused: the signature was made with a different key$/],
        ['altered-comment', /^Install failed: the update's signature is refused: the trusted comment's signature does not verify$/],
        ['truncated-signature', /^Install failed: the update's signature is unreadable: the signature file is incomplete$/],
        ['empty-signature', /^Install failed: the update manifest has no signature for linux-x86_64$/],
        ['unsigned', /^Install failed: the update manifest has no signature for linux-x86_64$/],
        ['drop', /^Install failed: the download failed: /],
      ];
      double.set({ version: '0.3.0' });
      for (const [mode, expected] of refusals) {
        double.set({ mode });
        await app.execute("document.getElementById('update-error').textContent = ''; installUpdate()");
        await app.waitFor("document.getElementById('update-error').textContent !== ''", 20000);
        const shown = await app.execute(`return { text: document.getElementById('update-error').textContent,
          state: ['error'].filter((s) => document.getElementById('update-' + s).style.display !== 'none'),
          disabled: document.getElementById('install-btn').disabled }`);
        assert.match(shown.text, expected, mode);
        assert.deepEqual(shown.state, ['error'], mode);
        assert.equal(shown.disabled, false, mode);
        assert.equal(snapshot(install), installed, `${mode} changed the installed folder`);
        assert.deepEqual(readdirSync(join(work, 'apps')), ['Quenvik'], `${mode} left files beside the folder`);
      }
      assert.ok((await toastTitles(app)).includes('Install failed'));

      // A folder this user may not replace is not touched. The superuser may write
      // anywhere, so there the folder is given to another user, as a package manager's is.
      {
        double.set({ mode: 'good' });
        const root = process.getuid() === 0;
        if (root) chownSync(install, 65534, 65534); else chmodSync(join(work, 'apps'), 0o555);
        const locked = snapshot(install);
        try {
          await app.execute("document.getElementById('update-error').textContent = ''; installUpdate()");
          await app.waitFor("document.getElementById('update-error').textContent !== ''", 20000);
          assert.match(await app.execute("return document.getElementById('update-error').textContent"), root
            ? /^Install failed: the installed folder .* belongs to another user, as an installation by the system's package manager does; update it the way it was installed$/
            : /^Install failed: this user cannot write to .*, so the update cannot replace the installed folder$/);
          assert.equal(snapshot(install), locked);
        } finally {
          if (root) chownSync(install, 0, 0); else chmodSync(join(work, 'apps'), 0o755);
        }
      }

      // The good update, slowly: the progress bar advances, then the folder is swapped and
      // the new program starts with the same arguments.
      double.set({ mode: 'slow' });
      await app.execute(`window.__qvWidths = [];
        const bar = document.getElementById('update-progress-bar');
        new MutationObserver(() => window.__qvWidths.push(parseFloat(bar.style.width))).observe(bar, { attributes: true });
        installUpdate();`);
      await app.waitFor("window.__qvWidths.filter((w) => w > 0 && w < 100).length >= 3", 20000);
      const widths = await app.execute('return window.__qvWidths.slice()');
      for (let i = 1; i < widths.length; i++) assert.ok(widths[i] >= widths[i - 1], `progress went back: ${widths}`);
      for (let i = 0; i < 100 && !existsSync(restartLog); i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(readFileSync(restartLog, 'utf8').trim(), 'quenvik 0.3.0 --automation');
      assert.equal(readFileSync(join(install, 'VERSION'), 'utf8'), '0.3.0\n');
      assert.deepEqual(readdirSync(install).sort(), ['VERSION', 'quenvik', 'quenvik-ai']);
      assert.deepEqual(readdirSync(join(work, 'apps')), ['Quenvik']);
    } finally {
      await app.close();
    }
  });
});
