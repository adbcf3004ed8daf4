// scripts/make-release on the test build, signed with a throwaway key: the archive the
// updater unpacks, a signature the minisign tool accepts with the exact trusted comment, a
// manifest that carries that signature, and refusals that leave the out folder as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { buildDir, buildVersion, releaseArch, run, scratch, script, tree } from './lib/build.mjs';

let root, publicKey, secretKey;
const platform = `linux-${releaseArch}`;

before(() => {
  root = scratch('release');
  publicKey = join(root, 'release.pub');
  secretKey = join(root, 'release.key');
  const made = run('minisign', ['-G', '-f', '-W', '-p', publicKey, '-s', secretKey]);
  assert.equal(made.status, 0, made.stderr);
});
after(() => rmSync(root, { recursive: true, force: true }));

const release = (build, out, args = [], env = { QUENVIK_RELEASE_KEY: secretKey }) =>
  run(script('make-release'), [build, out, ...args], { env });

// The archive's entries as `tar -tv` lists them: type and mode, and the path.
function archiveEntries(archive) {
  const listing = run('tar', ['-tvzf', archive]);
  assert.equal(listing.status, 0, listing.stderr);
  return listing.stdout.trim().split('\n').map((line) => {
    const fields = line.split(/\s+/);
    return { mode: fields[0], path: fields.at(-1).replace(/\/$/, '') };
  });
}

// A build folder that is not a test build, made of the test build's programs, for the
// cases that depend on the kind of build.
function plainBuild(name) {
  const folder = join(root, name);
  mkdirSync(folder);
  for (const program of ['quenvik', 'quenvik-ai']) symlinkSync(join(buildDir, program), join(folder, program));
  writeFileSync(join(folder, 'CMakeCache.txt'), [
    `CMAKE_PROJECT_VERSION:STATIC=${buildVersion()}`,
    'QUENVIK_TEST_HOOKS:BOOL=OFF',
    `QUENVIK_TARGET_ARCH:INTERNAL=${releaseArch}`,
    '',
  ].join('\n'));
  return folder;
}

test('a release holds the two programs in one folder, is signed with the exact trusted comment, and its manifest carries the signature', () => {
  const out = join(root, 'out');
  const version = buildVersion();
  const name = `quenvik-${version}-${platform}`;
  const archive = join(out, `${name}.tar.gz`);
  const result = release(buildDir, out, ['--url-base', 'https://downloads.example/quenvik/', '--notes', 'Fixes "quoted" things\nand more']);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(readdirSync(out).sort(), [`${name}.tar.gz`, `${name}.tar.gz.minisig`, 'update.json']);

  assert.deepEqual(archiveEntries(archive), [
    { mode: 'drwxr-xr-x', path: name },
    { mode: '-rwxr-xr-x', path: `${name}/quenvik` },
    { mode: '-rwxr-xr-x', path: `${name}/quenvik-ai` },
  ]);
  // The programs themselves, not a link or a script: what the updater puts in place runs.
  const unpacked = join(root, 'unpacked');
  mkdirSync(unpacked);
  assert.equal(run('tar', ['-xzf', archive, '-C', unpacked]).status, 0);
  for (const program of ['quenvik', 'quenvik-ai']) {
    assert.deepEqual(readFileSync(join(unpacked, name, program)).subarray(0, 4), Buffer.from('\x7fELF', 'latin1'), program);
  }

  const verified = run('minisign', ['-Vm', archive, '-p', publicKey]);
  assert.equal(verified.status, 0, verified.stderr);
  assert.ok(verified.stdout.split('\n').includes(`Trusted comment: quenvik ${version} ${platform}`), verified.stdout);

  const manifest = JSON.parse(readFileSync(join(out, 'update.json'), 'utf8'));
  assert.deepEqual(Object.keys(manifest), ['version', 'notes', 'pub_date', 'platforms']);
  assert.equal(manifest.version, version);
  assert.equal(manifest.notes, 'Fixes "quoted" things\nand more');
  assert.match(manifest.pub_date, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.ok(!Number.isNaN(Date.parse(manifest.pub_date)));
  assert.deepEqual(Object.keys(manifest.platforms), [platform]);
  const entry = manifest.platforms[platform];
  assert.equal(entry.url, `https://downloads.example/quenvik/${name}.tar.gz`);
  assert.deepEqual(Buffer.from(entry.signature, 'base64'), readFileSync(`${archive}.minisig`));

  // The signature is of this archive: a changed archive fails the check.
  const changed = join(root, 'changed.tar.gz');
  writeFileSync(changed, Buffer.concat([readFileSync(archive), Buffer.from('x')]));
  writeFileSync(`${changed}.minisig`, readFileSync(`${archive}.minisig`));
  assert.notEqual(run('minisign', ['-Vm', changed, '-p', publicKey]).status, 0);
});

test('a test build repacked under another version says so in test-version; the build\'s own version needs no test build', () => {
  const out = join(root, 'other-version');
  const name = `quenvik-9.8.7-beta.2-${platform}`;
  const result = release(buildDir, out, ['--version', '9.8.7-beta.2']);
  assert.equal(result.status, 0, result.stderr);
  const archive = join(out, `${name}.tar.gz`);
  assert.deepEqual(archiveEntries(archive).map((e) => e.path),
    [name, `${name}/quenvik`, `${name}/quenvik-ai`, `${name}/test-version`]);
  assert.equal(run('tar', ['-xzOf', archive, `${name}/test-version`]).stdout, '9.8.7-beta.2\n');
  const verified = run('minisign', ['-Vm', archive, '-p', publicKey]);
  assert.ok(verified.stdout.split('\n').includes(`Trusted comment: quenvik 9.8.7-beta.2 ${platform}`), verified.stdout);
  const manifest = JSON.parse(readFileSync(join(out, 'update.json'), 'utf8'));
  assert.equal(manifest.version, '9.8.7-beta.2');
  assert.equal('notes' in manifest, false, 'no notes given, none written');

  const plainOut = join(root, 'plain-out');
  const plain = release(plainBuild('plain-own'), plainOut);
  assert.equal(plain.status, 0, plain.stderr);
  const plainName = `quenvik-${buildVersion()}-${platform}`;
  assert.deepEqual(archiveEntries(join(plainOut, `${plainName}.tar.gz`)).map((e) => e.path),
    [plainName, `${plainName}/quenvik`, `${plainName}/quenvik-ai`]);
  assert.doesNotMatch(plain.stderr, /test build/);
});

test('a missing key, another version on a build that is not a test build, or a malformed version leave the out folder as it was', () => {
  const plain = plainBuild('plain-refused');
  const cases = [
    { name: 'no key', build: buildDir, args: [], env: { QUENVIK_RELEASE_KEY: '' }, error: /QUENVIK_RELEASE_KEY is not set/ },
    { name: 'a key that is not there', build: buildDir, args: [], env: { QUENVIK_RELEASE_KEY: join(root, 'no-such.key') },
      error: /not a readable file/ },
    { name: 'another version on a build that is not a test build', build: plain, args: ['--version', '9.9.9'],
      env: { QUENVIK_RELEASE_KEY: secretKey }, error: /only a test build .* may be released as 9\.9\.9/ },
    { name: 'a version that is not a semantic version', build: buildDir, args: ['--version', '1.2'],
      env: { QUENVIK_RELEASE_KEY: secretKey }, error: /not a semantic version/ },
    { name: 'an unknown option', build: buildDir, args: ['--sign-with', 'x'],
      env: { QUENVIK_RELEASE_KEY: secretKey }, error: /unknown argument --sign-with/ },
    { name: 'a key minisign cannot read', build: buildDir, args: [],
      env: { QUENVIK_RELEASE_KEY: publicKey }, error: /could not sign/ },
  ];
  for (const [i, c] of cases.entries()) {
    // An out folder that did not exist is not made; one that did keeps what it held.
    const fresh = join(root, `refused-${i}`, 'fresh');
    const result = release(c.build, fresh, c.args, c.env);
    assert.notEqual(result.status, 0, c.name);
    assert.match(result.stderr, c.error, c.name);
    assert.equal(existsSync(fresh), false, `${c.name}: no out folder made`);

    const kept = join(root, `refused-${i}`, 'kept');
    mkdirSync(kept, { recursive: true });
    writeFileSync(join(kept, 'update.json'), '{"version": "0.0.1"}\n');
    const before = tree(kept);
    assert.notEqual(release(c.build, kept, c.args, c.env).status, 0, c.name);
    assert.deepEqual(tree(kept), before, `${c.name}: the out folder is unchanged`);
  }
});
