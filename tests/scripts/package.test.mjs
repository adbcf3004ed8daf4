// scripts/make-package on the test build: the Debian package's metadata, its files under
// /usr (the same layout as a per-user install, marked as the package's), and the unpacked
// program starting to its window from the package's own link.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  buildDir, buildVersion, nodeName, parseMarker, run, scratch, script, sourceDir, tree,
} from './lib/build.mjs';

let root, deb, debArch;

before(() => {
  root = scratch('package');
  debArch = run('dpkg', ['--print-architecture']).stdout.trim();
  const made = run(script('make-package'), [buildDir, join(root, 'out')], { env: { QUENVIK_INSTALL_KIND: '' } });
  assert.equal(made.status, 0, made.stdout + made.stderr);
  deb = join(root, 'out', `quenvik_${buildVersion()}_${debArch}.deb`);
  assert.equal(made.stdout.trim(), deb);
  assert.deepEqual(readdirSync(join(root, 'out')), [`quenvik_${buildVersion()}_${debArch}.deb`],
    'only the package is left in the out folder');
});
after(() => rmSync(root, { recursive: true, force: true }));

const field = (name) => run('dpkg-deb', ['--field', deb, name]).stdout.trim();

test('the package names itself, its version and maintainer, and depends on the libraries the programs link', () => {
  assert.equal(field('Package'), 'quenvik');
  assert.equal(field('Version'), buildVersion());
  assert.equal(field('Architecture'), debArch);
  assert.equal(field('Section'), 'utils');
  assert.match(field('Homepage'), /^https:\/\//);
  assert.match(field('Maintainer'), /^.+ <[^@\s]+@[^@\s]+>$/);
  assert.match(field('Description'), /\S/);
  const depends = field('Depends').split(/,\s*/);
  for (const library of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libsecret-1-0', 'libcurl4']) {
    assert.ok(depends.some((d) => d.split(' ')[0] === library), `Depends names ${library}: ${depends}`);
  }
});

test('the package holds the program folder, the link, the launcher entry and the icons under /usr, owned by root', () => {
  const entries = run('dpkg-deb', ['--contents', deb]).stdout.trim().split('\n').map((line) => {
    const [mode, owner, , , , path, arrow, target] = line.split(/\s+/);
    return { mode, owner, path: path.replace(/^\.\//, '/').replace(/\/$/, ''), target: arrow === '->' ? target : null };
  });
  const byPath = Object.fromEntries(entries.map((e) => [e.path, e]));
  for (const e of entries) {
    assert.equal(e.owner, 'root/root', e.path);
    assert.ok(e.path === '/usr' || e.path.startsWith('/usr/'), `${e.path} is under /usr`);
  }
  for (const program of ['quenvik', 'quenvik-ai']) {
    assert.equal(byPath[`/usr/lib/quenvik/${program}`]?.mode, '-rwxr-xr-x', program);
  }
  assert.equal(byPath['/usr/lib/quenvik/quenvik-install.marker']?.mode, '-rw-r--r--');
  assert.equal(byPath['/usr/bin/quenvik']?.mode[0], 'l');
  assert.equal(byPath['/usr/bin/quenvik'].target, '../lib/quenvik/quenvik');
  assert.equal(byPath['/usr/share/applications/app.quenvik.desktop.app.desktop']?.mode, '-rw-r--r--');
  for (const icon of Object.keys(tree(join(sourceDir, 'icons/hicolor'))).filter((p) => !p.endsWith('/'))) {
    assert.ok(byPath[`/usr/share/icons/hicolor/${icon}`], icon);
  }
  // A node only travels with the package when the build folder holds one.
  assert.equal(Boolean(byPath[`/usr/lib/quenvik/${nodeName}`]), existsSync(join(buildDir, nodeName)));
});

test('unpacked, the marker says package and /usr, lists every file, and the launcher entry names /usr', () => {
  const unpacked = join(root, 'unpacked');
  assert.equal(run('dpkg-deb', ['-x', deb, unpacked]).status, 0);
  const marker = parseMarker(readFileSync(join(unpacked, 'usr/lib/quenvik/quenvik-install.marker'), 'utf8'));
  assert.equal(marker.kind, 'package');
  assert.equal(marker.prefix, '/usr');
  assert.equal(marker.version, buildVersion());
  assert.equal(marker.files.at(-1), 'lib/quenvik/quenvik-install.marker');
  const files = Object.keys(tree(join(unpacked, 'usr'))).filter((p) => !p.endsWith('/')).sort();
  assert.deepEqual([...marker.files].sort(), files);

  const entry = join(unpacked, 'usr/share/applications/app.quenvik.desktop.app.desktop');
  const lines = readFileSync(entry, 'utf8').split('\n');
  assert.ok(lines.includes('Exec=/usr/lib/quenvik/quenvik %u'), lines.join('\n'));
  assert.ok(lines.includes('MimeType=x-scheme-handler/lightning;'), lines.join('\n'));
  assert.ok(lines.includes('Icon=quenvik'));
  assert.ok(lines.includes('StartupWMClass=quenvik'));
  const validate = run('desktop-file-validate', [entry]);
  assert.equal(validate.status, 0, validate.stdout + validate.stderr);
});

test('the unpacked program, started through the package\'s link, opens its window', async () => {
  const unpacked = join(root, 'started');
  assert.equal(run('dpkg-deb', ['-x', deb, unpacked]).status, 0);
  const home = join(root, 'home');
  mkdirSync(home);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_HOME: join(home, '.local/share'),
    // Quits at the main page's first DOMContentLoaded: exit status 0 means the window and
    // its page came up.
    QUENVIK_EXIT_ON_LOAD: '1',
    // Nowhere to find a node, so no node is started by this test.
    QUENVIK_PHOENIXD_CANDIDATES: join(home, 'no-node', 'phoenixd'),
  };
  const status = await new Promise((done) => {
    execFile(script('with-session'), [join(unpacked, 'usr/bin/quenvik')],
      { env, cwd: home, timeout: 180_000 },
      (error, stdout, stderr) => done({ code: error ? (error.code ?? error.signal) : 0, stderr }));
  });
  assert.equal(status.code, 0, status.stderr);
});
