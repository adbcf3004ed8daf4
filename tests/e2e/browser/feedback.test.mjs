// Browser mode: the feedback sheet against the backend double, including a send that fails.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { installManualClock, openWithStorage, useBrowserSession } from './lib/harness.mjs';

const cases = JSON.parse(readFileSync(new URL('../../native/identity_import_cases.json', import.meta.url)));

let double;
let page;
let app;

useBrowserSession((s) => ({ double, page, app } = s));

const backendState = async () => (await fetch(`${double.base}/__state`)).json();
const result = () => page.textContent('#feedback-result');

beforeEach(async () => {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await openWithStorage(page, app, { qv_hasLaunched: 'true', qv_identity: JSON.stringify({ nsec: cases.nsec, npub: cases.npub }) });
  await page.evaluate(() => switchTab('profile'));
});

test('a request shortcut picks its category, and a message of spaces is not sent', async () => {
  await page.click('text=Request a workflow');
  assert.equal(await page.isVisible('#feedback-sheet-overlay.open'), true);
  assert.equal(await page.inputValue('#feedback-category'), 'Request a workflow');
  assert.equal(await page.inputValue('#feedback-npub'), cases.npub);
  await page.fill('#feedback-message', '   ');
  await page.click('#feedback-sheet-overlay >> text=Send Feedback');
  assert.equal(await result(), 'Please write a message.');
  assert.deepEqual((await backendState()).feedback, []);
});

test('sent feedback reaches the backend, says so and closes the sheet', async () => {
  await page.evaluate(() => openFeedbackSheet());
  await page.selectOption('#feedback-category', 'Bug report');
  await page.fill('#feedback-message', '  The quote card is great  ');
  await page.click('#feedback-sheet-overlay >> text=Send Feedback');
  await page.waitForFunction(() => document.getElementById('feedback-result').textContent.startsWith('Sent!'));
  assert.equal(await result(), "Sent! We'll respond within 24 hours.");
  const [entry] = (await backendState()).feedback;
  assert.deepEqual([entry.category, entry.message, entry.npub, entry.appVersion], ['Bug report', 'The quote card is great', cases.npub, '0.2.5']);
  await page.waitForSelector('#feedback-sheet-overlay:not(.open)', { state: 'attached', timeout: 4000 });
});

test('feedback that does not arrive is not reported as sent and keeps the message', async () => {
  const failures = [
    ['refused', async () => double.control({ override: { method: 'POST', path: '/api/feedback', status: 500, body: { error: 'Feedback store is full' } } }),
      /^Could not send: Feedback store is full\./],
    ['unreachable', async () => page.route('**/api/feedback', (route) => route.abort('connectionrefused')), /^Could not send: .+\. Your message is kept/],
  ];
  // The page's timers run on a manual clock: a sheet that stays open after a long time here
  // would not close later, and the sent one below shows the clock is the one it closes by.
  const clock = await installManualClock(page);
  const isOpen = () => page.isVisible('#feedback-sheet-overlay.open');
  try {
    for (const [name, breakIt, expected] of failures) {
      await breakIt();
      await page.evaluate(() => openFeedbackSheet());
      await page.fill('#feedback-message', `Message while ${name}`);
      await page.click('#feedback-sheet-overlay >> text=Send Feedback');
      await page.waitForFunction(() => document.getElementById('feedback-result').textContent.startsWith('Could not send'));
      assert.match(await result(), expected, name);
      await clock.advance(10 * 60 * 1000);
      assert.equal(await isOpen(), true, `${name}: the sheet stays open`);
      assert.equal(await page.inputValue('#feedback-message'), `Message while ${name}`);
      await double.control({ clearOverrides: true });
      await page.unrouteAll({ behavior: 'ignoreErrors' });
    }
    // The retry goes through, and the sheet closes two seconds after it says so.
    await page.click('#feedback-sheet-overlay >> text=Send Feedback');
    await page.waitForFunction(() => document.getElementById('feedback-result').textContent.startsWith('Sent!'));
    assert.deepEqual((await backendState()).feedback.map((f) => f.message), ['Message while unreachable']);
    await clock.advance(1999);
    assert.equal(await isOpen(), true, 'open 1999 ms after sending');
    await clock.advance(1);
    assert.equal(await isOpen(), false, 'closed 2000 ms after sending');
  } finally {
    await clock.restore();
  }
});
