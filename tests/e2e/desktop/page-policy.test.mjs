// The page's content policy in the real program: script the page did not load from the
// program's own files does not run, whatever way it was put into the page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/driver.mjs';

describe('content policy of the page', () => {
  let app;
  before(async () => {
    app = await launch();
    await app.navigate();
    await app.waitFor("document.documentElement.classList.contains('desktop')", 15000);
  });
  after(async () => { await app?.close(); });

  test('injected inline handlers, inline script and script addresses do not run; handlers bound by the page do', async () => {
    // Each injected piece would record itself in window.__ran. Each has a twin whose
    // handler is bound from script, as the page binds its own; once a twin has run, the
    // injected piece has had its chance too.
    await app.execute(`
      window.__ran = [];
      window.__controls = [];
      const box = document.createElement('div');
      box.id = 'policy-probe';
      box.style.cssText = 'position:fixed;top:40%;left:40%;z-index:99999;background:#fff';
      box.innerHTML =
        '<img alt="" src="missing-image.png" onerror="window.__ran.push(\\'onerror\\')">' +
        '<button type="button" id="probe-inline" onclick="window.__ran.push(\\'onclick\\')">inline</button>' +
        '<a id="probe-link" href="javascript:window.__ran.push(\\'javascript-url\\')">link</a>' +
        '<button type="button" id="probe-bound">bound</button>';
      document.body.appendChild(box);
      const twin = document.createElement('img');
      twin.addEventListener('error', () => window.__controls.push('error'));
      twin.src = 'missing-image.png';
      box.appendChild(twin);
      document.getElementById('probe-bound').addEventListener('click', () => window.__controls.push('click'));
      const script = document.createElement('script');
      script.textContent = "window.__ran.push('inline-script')";
      document.body.appendChild(script);
    `);
    await app.click('#probe-inline');
    await app.click('#probe-link');
    await app.click('#probe-bound');
    await app.waitFor("window.__controls.includes('error') && window.__controls.includes('click')");
    assert.deepEqual(await app.execute('return window.__ran'), []);

    // The page's own handlers, named in its markup, still run.
    await app.click('.nav-btn.nav-profile');
    await app.waitFor("state.tab === 'profile'");
    await app.execute("document.getElementById('policy-probe').remove()");
  });
});
