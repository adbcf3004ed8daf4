// What the install, package and release tests share: the test build they work from (so CI
// compiles once), a way to run a script and see everything it said, and a picture of a
// folder tree to compare before and after.
import { spawnSync } from 'node:child_process';
import { lstatSync, mkdtempSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { arch, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const sourceDir = resolve(process.env.QUENVIK_SOURCE_DIR || '.');
export const buildDir = resolve(process.env.QUENVIK_BUILD_DIR || 'build-test');

// A value from the build's CMakeCache.txt, for example the project's version.
export function cacheValue(name) {
  const cache = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8');
  const line = cache.split('\n').find((l) => l.startsWith(`${name}:`));
  if (!line) throw new Error(`${buildDir}/CMakeCache.txt has no ${name}`);
  return line.slice(line.indexOf('=') + 1);
}

export const buildVersion = () => cacheValue('CMAKE_PROJECT_VERSION');
export const releaseArch = arch() === 'arm64' ? 'aarch64' : 'x86_64';
export const nodeName = `phoenixd-${releaseArch}-unknown-linux-gnu`;

export function scratch(name) {
  return mkdtempSync(join(tmpdir(), `qv-${name}-`));
}

// Runs a program to its end; a time limit stops one that hangs instead of the whole suite.
export function run(program, args, { env = {}, cwd = sourceDir, limitMs = 300_000 } = {}) {
  const result = spawnSync(program, args, {
    cwd, env: { ...process.env, ...env }, encoding: 'utf8', timeout: limitMs,
  });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

export const script = (name) => join(sourceDir, 'scripts', name);

// Every file and link under `root`, relative to it, with what it holds or points to, so a
// test can say "nothing changed" or "exactly these went".
export function tree(root) {
  const found = {};
  const walk = (dir, relative) => {
    let entries;
    try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const entry of entries) {
      const path = join(dir, entry.name);
      const rel = relative ? `${relative}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        found[`${rel}/`] = 'folder';
        walk(path, rel);
      } else if (entry.isSymbolicLink()) {
        found[rel] = `-> ${readlinkSync(path)}`;
      } else {
        found[rel] = `${lstatSync(path).mode & 0o777}:${readFileSync(path).toString('base64')}`;
      }
    }
  };
  walk(root, '');
  return found;
}

// The marker's settings and its file= lines, in order.
export function parseMarker(text) {
  const settings = {};
  const files = [];
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const at = line.indexOf('=');
    const [key, value] = [line.slice(0, at), line.slice(at + 1)];
    if (key === 'file') files.push(value);
    else settings[key] = value;
  }
  return { ...settings, files };
}
