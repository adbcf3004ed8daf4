// lightning: links opened while the program runs: a second start hands its link to the
// running program, whose page hears the payment request as an event (or why the link was
// refused), and the second start ends. Needs a build configured with -DQUENVIK_TEST_HOOKS=ON:
// the program driven here is told to take the application id as a person's program does.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { binary, buildDir, launch, programEnv } from './lib/driver.mjs';

const cache = (() => { try { return readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8'); } catch { return ''; } })();
const skip = /^QUENVIK_TEST_HOOKS:BOOL=(ON|1|TRUE)$/m.test(cache) ? false : 'the build was not configured with -DQUENVIK_TEST_HOOKS=ON';

// A second start as the desktop makes it for a link: the program with the link, nothing else.
async function openLink(home, link) {
  const child = spawn(binary, [link], { env: programEnv(home), stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  return code;
}

describe('lightning: links reach the running program', { skip }, () => {
  let app;

  before(async () => {
    app = await launch({ env: { QUENVIK_TEST_CLAIM_INSTANCE: '1' } });
    await app.navigate();
    await app.waitFor('!!window.qvHost');
    await app.run(`
      window.__links = [];
      for (const name of ['lightning-link', 'lightning-link-refused']) {
        await window.qvHost.listen(name, (e) => window.__links.push([name, e.payload]));
      }`);
  });

  after(async () => app && app.close());

  test('a link opened elsewhere arrives as the payment request; a malformed one as its reason', async () => {
    assert.equal(await openLink(app.home, 'LIGHTNING:Alice%40Example.com'), 0);
    await app.waitFor('window.__links.length === 1', 15000);
    assert.equal(await openLink(app.home, 'lightning:lnbc1notaninvoice'), 0);
    await app.waitFor('window.__links.length === 2', 15000);
    const seen = await app.execute('return window.__links;');
    assert.deepEqual(seen, [
      ['lightning-link', { kind: 'address', request: 'alice@example.com' }],
      ['lightning-link-refused', {
        link: 'lightning:lnbc1notaninvoice',
        error: 'The invoice in the lightning: link is damaged: its checksum does not hold.',
      }],
    ]);
  });
});
