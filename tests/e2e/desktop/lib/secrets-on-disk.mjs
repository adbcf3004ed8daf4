// Looks through everything the program left in its data, cache and config folders (page
// storage, IndexedDB, caches, logs) for secrets, once it has closed. Backups the user asked
// for go to the Downloads folder, which is not searched.
import assert from 'node:assert/strict';
import { lstatSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';

const FOLDERS = ['.local/share', '.cache', '.config'];

// Every regular file under `dir`, links not followed.
function filesUnder(dir) {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
  const files = [];
  for (const entry of entries) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...filesUnder(path));
    else if (entry.isFile()) files.push(path);
  }
  return files;
}

// The byte forms a secret may take in a file: UTF-8 and UTF-16 (WebKit keeps page storage
// and many IndexedDB strings as UTF-16), and for a hexadecimal key also its raw bytes.
function byteForms(secret) {
  const forms = [['utf-8', Buffer.from(secret, 'utf8')], ['utf-16', Buffer.from(secret, 'utf16le')]];
  if (/^([0-9a-f]{2}){16,}$/i.test(secret)) forms.push(['raw bytes', Buffer.from(secret, 'hex')]);
  return forms;
}

// A name for a secret in a failure message that does not repeat it.
function label(secret, index) {
  return `secret ${index + 1} (${secret.slice(0, 6)}…, ${secret.length} characters)`;
}

// Fails, naming the file, the secret and the form, when any file under the program's data,
// cache or config folder of `home` holds one of `secrets` (texts: an nsec, a private key in
// hex, a seed phrase). Call it after `app.close()`, so nothing is still held in memory only.
export function assertNoSecretsOnDisk(home, secrets) {
  const wanted = [...new Set(secrets.filter((s) => typeof s === 'string' && s.length >= 8))];
  assert.ok(wanted.length > 0, 'no secrets given to look for');
  const files = FOLDERS.flatMap((folder) => filesUnder(join(home, folder)));
  assert.ok(files.length > 0, `the program left no files under ${home}: the search would prove nothing`);
  const hits = [];
  for (const file of files) {
    if (!lstatSync(file).isFile()) continue;
    const bytes = readFileSync(file);
    wanted.forEach((secret, index) => {
      for (const [form, needle] of byteForms(secret)) {
        if (bytes.includes(needle)) hits.push(`${relative(home, file)} holds ${label(secret, index)} as ${form}`);
      }
    });
  }
  assert.deepEqual(hits, [], `secrets found on disk:\n${hits.join('\n')}`);
}
