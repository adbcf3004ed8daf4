// The wallet bridge's server addresses and the program's content-security policy are set in
// two languages; a page whose wallet talks to a host the policy does not list fails only at
// run time, in the real window. This keeps the two the same.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const bark = readFileSync(new URL('../../ui/bark.js', import.meta.url), 'utf8');
const config = readFileSync(new URL('../../src/config.h.in', import.meta.url), 'utf8');

function bridgeOrigins() {
  const table = bark.slice(bark.indexOf('const NETWORKS'), bark.indexOf('const STORAGE_PREFIX'));
  const urls = [...table.matchAll(/(serverAddress|esploraAddress|swapAddress): '([^']+)'/g)].map((m) => m[2]);
  assert.equal(urls.length, 6, 'two networks with three addresses each');
  return urls.map((u) => new URL(u).origin);
}

function policyOrigins() {
  return [...config.matchAll(/kArk(Signet|Main)(Server|Esplora|Swap) = "([^"]+)"/g)].map((m) => m[3]);
}

test('every wallet server origin is a configured policy origin, and no other', () => {
  assert.deepEqual([...new Set(bridgeOrigins())].sort(), [...new Set(policyOrigins())].sort());
});

test('every address is HTTPS and the main network\'s esplora path is /api', () => {
  for (const origin of bridgeOrigins()) assert.match(origin, /^https:\/\//);
  assert.match(bark, /esploraAddress: 'https:\/\/[^'/]+\/api',\n    swapAddress: 'https:\/\/api\.boltz\.exchange'/);
});
