// scripts/install-user and scripts/uninstall-user on the test build: the layout a per-user
// install makes (which the program's updater relies on), the marker that lists it, the
// launcher entry a desktop can start, and an uninstall that removes exactly what the marker
// lists and refuses anything that is not a per-user install of ours.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync,
  statSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import {
  buildDir, buildVersion, nodeName, parseMarker, run, scratch, script, sourceDir, tree,
} from './lib/build.mjs';

const root = scratch('install');
after(() => rmSync(root, { recursive: true, force: true }));

const MARKER = 'lib/quenvik/quenvik-install.marker';
const ENTRY = 'share/applications/app.quenvik.desktop.app.desktop';
// Made by the desktop's cache tools after the install, not by the install itself.
const CACHES = new Set(['share/applications/mimeinfo.cache', 'share/icons/hicolor/icon-theme.cache']);

function installUser(prefix) {
  const result = run(script('install-user'), [buildDir, prefix], { env: { QUENVIK_INSTALL_KIND: '' } });
  assert.equal(result.status, 0, result.stderr);
  return result;
}

// The files and links under the prefix, without folders and the desktop's caches.
function installedPaths(prefix) {
  return Object.keys(tree(prefix)).filter((p) => !p.endsWith('/') && !CACHES.has(p)).sort();
}

const readMarker = (prefix) => parseMarker(readFileSync(join(prefix, MARKER), 'utf8'));

// Waits, with a limit, for a file that a started program writes.
async function waitForFile(path) {
  for (let i = 0; i < 100 && !existsSync(path); i++) await new Promise((r) => setTimeout(r, 100));
  return existsSync(path) ? readFileSync(path, 'utf8') : null;
}

test('a per-user install makes the program folder, the link, the launcher entry and the icons, and its marker lists exactly them', async () => {
  // Quotes and a space in the prefix: the launcher entry must still name the program.
  const prefix = join(root, `someone's "home"`, '.local');
  const { stdout } = installUser(prefix);
  assert.match(stdout, new RegExp(`Installed Quenvik ${buildVersion().replaceAll('.', '\\.')}`));

  for (const program of ['quenvik', 'quenvik-ai']) {
    const path = join(prefix, 'lib/quenvik', program);
    assert.ok(lstatSync(path).isFile(), path);
    assert.equal(statSync(path).mode & 0o111, 0o111, `${program} can be run`);
  }
  assert.equal(readlinkSync(join(prefix, 'bin/quenvik')), '../lib/quenvik/quenvik');
  assert.ok(statSync(join(prefix, 'bin/quenvik')).isFile(), 'the link reaches the program');
  const icons = Object.keys(tree(join(sourceDir, 'icons/hicolor'))).filter((p) => !p.endsWith('/'));
  assert.ok(icons.length > 0);
  for (const icon of icons) {
    assert.deepEqual(readFileSync(join(prefix, 'share/icons/hicolor', icon)),
      readFileSync(join(sourceDir, 'icons/hicolor', icon)), icon);
  }

  const text = readFileSync(join(prefix, MARKER), 'utf8');
  assert.match(text.split('\n')[0], /^# Quenvik install marker: /);
  const marker = parseMarker(text);
  assert.equal(marker.kind, 'per-user');
  assert.equal(marker.version, buildVersion());
  assert.equal(marker.prefix, prefix);
  assert.equal(marker.files.at(-1), MARKER, 'the marker is listed last');
  assert.equal(new Set(marker.files).size, marker.files.length, 'each file once');
  assert.deepEqual([...marker.files].sort(), installedPaths(prefix));
  assert.equal(marker.files.includes(`lib/quenvik/${nodeName}`), existsSync(join(buildDir, nodeName)),
    'the node is installed exactly when the build holds one');

  const entry = readFileSync(join(prefix, ENTRY), 'utf8');
  const validate = run('desktop-file-validate', [join(prefix, ENTRY)]);
  assert.equal(validate.status, 0, validate.stdout + validate.stderr);
  assert.equal(validate.stdout + validate.stderr, '', 'not even a hint');
  for (const line of ['Icon=quenvik', 'StartupWMClass=quenvik', 'Type=Application']) {
    assert.ok(entry.split('\n').includes(line), line);
  }
  assert.match(entry, /^Exec=.* %u$/m);
  assert.ok(entry.split('\n').includes('MimeType=x-scheme-handler/lightning;'), 'the entry takes lightning: links');
  // The desktop's own lookup (GLib, through the cache the install refreshed) names this
  // entry for lightning: links.
  const handler = run('gio', ['mime', 'x-scheme-handler/lightning'], { env: { XDG_DATA_DIRS: join(prefix, 'share'), XDG_DATA_HOME: join(root, 'no-data-home') } });
  assert.match(handler.stdout, /app\.quenvik\.desktop\.app\.desktop/, handler.stdout + handler.stderr);

  // The desktop's own reader (GLib) starts what the entry names: a stand-in that reports the
  // path it was started as takes the program's place.
  const program = join(prefix, 'lib/quenvik/quenvik');
  const report = join(root, 'launched');
  writeFileSync(program, `#!/bin/sh\nprintf '%s' "$0" > '${report}'\n`);
  chmodSync(program, 0o755);
  const launch = run('gio', ['launch', join(prefix, ENTRY)], { env: { DISPLAY: '' } });
  assert.equal(launch.status, 0, launch.stderr);
  assert.equal(await waitForFile(report), program);
});

test('installing again replaces our install and drops what the new one no longer has; the node comes only from the build folder', (t) => {
  const builtNode = join(buildDir, nodeName);
  if (existsSync(builtNode)) {
    // A real node fetched for this build is never moved aside by a test; the first test has
    // already checked that it is installed.
    t.skip('this build holds a node of its own');
    return;
  }
  const prefix = join(root, 'again', '.local');
  installUser(prefix);
  assert.equal(existsSync(join(prefix, 'lib/quenvik', nodeName)), false);

  // The build places a fetched node beside the program; the install takes it from there.
  writeFileSync(builtNode, '#!/bin/sh\necho made-up node\n', { mode: 0o755 });
  try {
    installUser(prefix);
  } finally {
    rmSync(builtNode, { force: true });
  }
  const installedNode = join(prefix, 'lib/quenvik', nodeName);
  assert.equal(readFileSync(installedNode, 'utf8'), '#!/bin/sh\necho made-up node\n');
  assert.equal(statSync(installedNode).mode & 0o111, 0o111);
  assert.ok(readMarker(prefix).files.includes(`lib/quenvik/${nodeName}`));

  // Without a node in the build, a new install removes the copy the earlier one listed.
  installUser(prefix);
  assert.equal(existsSync(installedNode), false);
  assert.equal(readMarker(prefix).files.includes(`lib/quenvik/${nodeName}`), false);
  assert.deepEqual([...readMarker(prefix).files].sort(), installedPaths(prefix));
});

test('uninstalling removes exactly the listed files, then the program folder once it is empty', () => {
  const prefix = join(root, 'uninstall', '.local');
  installUser(prefix);
  const listed = readMarker(prefix).files;
  // What others put under the same prefix stays.
  const others = {
    'bin/other-tool': '#!/bin/sh\n',
    'share/applications/other.desktop': '[Desktop Entry]\n',
    'share/icons/hicolor/48x48/apps/other.png': 'png',
    'lib/quenvik/notes.txt': 'the user keeps a note here',
  };
  for (const [path, text] of Object.entries(others)) writeFileSync(join(prefix, path), text);

  const result = run(script('uninstall-user'), [prefix]);
  assert.equal(result.status, 0, result.stderr);
  for (const path of listed) assert.equal(existsSync(join(prefix, path)), false, path);
  for (const [path, text] of Object.entries(others)) assert.equal(readFileSync(join(prefix, path), 'utf8'), text, path);
  assert.ok(lstatSync(join(prefix, 'share/icons/hicolor/48x48/apps')).isDirectory(), 'shared folders stay');

  // Run again once the note is gone: nothing is left to remove, and the marker is gone, so
  // it says so and changes nothing.
  rmSync(join(prefix, 'lib/quenvik/notes.txt'));
  const again = run(script('uninstall-user'), [prefix]);
  assert.notEqual(again.status, 0);
  assert.match(again.stderr, /no Quenvik install marker/);

  const second = join(root, 'uninstall-empty', '.local');
  installUser(second);
  assert.equal(run(script('uninstall-user'), [second]).status, 0);
  assert.equal(existsSync(join(second, 'lib/quenvik')), false, 'the empty program folder goes');
  assert.deepEqual(installedPaths(second), []);
});

test('what is not a per-user install of ours is refused, and nothing under the prefix changes', () => {
  const victim = join(root, 'victim.txt');
  writeFileSync(victim, 'not ours');
  const marker = (kind, ...files) =>
    `# Quenvik install marker\nkind=${kind}\nversion=0.2.5\nprefix=/somewhere\n${files.map((f) => `file=${f}\n`).join('')}`;
  const cases = [
    { name: 'installing over a program folder without a marker', script: 'install-user',
      files: { 'lib/quenvik/quenvik': 'someone else\'s program' }, error: /no Quenvik install marker: it is not ours/ },
    { name: 'installing over the Debian package', script: 'install-user',
      files: { 'lib/quenvik/quenvik': 'packaged', [MARKER]: marker('package', 'lib/quenvik/quenvik', MARKER) },
      error: /belongs to the Debian package/ },
    { name: 'installing where the program folder is a file', script: 'install-user',
      files: { 'lib/quenvik': 'a file' }, error: /is not a folder/ },
    { name: 'uninstalling with no marker', script: 'uninstall-user',
      files: { 'lib/quenvik/quenvik': 'a program', 'bin/quenvik': 'a link' }, error: /no Quenvik install marker/ },
    { name: 'uninstalling the Debian package', script: 'uninstall-user',
      files: { 'bin/quenvik': 'packaged', [MARKER]: marker('package', 'bin/quenvik', MARKER) },
      error: /belongs to the Debian package/ },
    { name: 'uninstalling an install of an unknown kind', script: 'uninstall-user',
      files: { 'bin/quenvik': 'x', [MARKER]: marker('system', 'bin/quenvik', MARKER) }, error: /not per-user/ },
    { name: 'a marker naming a path above the prefix', script: 'uninstall-user',
      files: { 'bin/quenvik': 'x', [MARKER]: marker('per-user', 'bin/quenvik', '../../victim.txt', MARKER) },
      error: /not a path inside the prefix/ },
    { name: 'a marker with ".." inside a path', script: 'uninstall-user',
      files: { 'bin/quenvik': 'x', [MARKER]: marker('per-user', 'bin/quenvik', 'bin/../../../victim.txt', MARKER) },
      error: /not a path inside the prefix/ },
    { name: 'a marker naming an absolute path', script: 'uninstall-user',
      files: { 'bin/quenvik': 'x', [MARKER]: marker('per-user', 'bin/quenvik', victim, MARKER) },
      error: /not a path inside the prefix/ },
    { name: 'a marker with a line that is not key=value', script: 'uninstall-user',
      files: { 'bin/quenvik': 'x', [MARKER]: `${marker('per-user', 'bin/quenvik')}rm -rf /\n` },
      error: /is not key=value/ },
  ];
  for (const [i, c] of cases.entries()) {
    const prefix = join(root, `refused-${i}`, '.local');
    for (const [path, text] of Object.entries(c.files)) {
      mkdirSync(join(prefix, path, '..'), { recursive: true });
      writeFileSync(join(prefix, path), text);
    }
    const before = tree(join(root, `refused-${i}`));
    const args = c.script === 'install-user' ? [buildDir, prefix] : [prefix];
    const result = run(script(c.script), args);
    assert.notEqual(result.status, 0, c.name);
    assert.match(result.stderr, c.error, c.name);
    assert.deepEqual(tree(join(root, `refused-${i}`)), before, `${c.name}: nothing changed`);
  }
  assert.equal(readFileSync(victim, 'utf8'), 'not ours');

  // A prefix the marker or the launcher entry cannot name is refused before anything is made.
  for (const name of ['with%percent', 'with;semicolon', 'with\\backslash', 'with\nbreak']) {
    const prefix = join(root, 'unnamable', name);
    const result = run(script('install-user'), [buildDir, prefix]);
    assert.notEqual(result.status, 0, JSON.stringify(name));
    assert.match(result.stderr, /choose another prefix/);
    assert.equal(existsSync(join(root, 'unnamable')), false);
  }
  assert.deepEqual(readdirSync(root).filter((n) => n.startsWith('unnamable')), []);
});
