// The one listener that runs the handlers the markup names in data attributes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './lib/page.mjs';

class Node {
  constructor(attributes = {}, parent = null) {
    this.nodeType = 1;
    this.attributes = attributes;
    this.parentElement = parent;
    this.value = '';
  }
  hasAttribute(name) { return Object.prototype.hasOwnProperty.call(this.attributes, name); }
  getAttribute(name) { return this.hasAttribute(name) ? this.attributes[name] : null; }
}

function fakeEvent(type, target, { bubbles = true } = {}) {
  const event = { type, target, bubbles, cancelBubble: false, prevented: false, stoppedAtOnce: false };
  event.preventDefault = () => { event.prevented = true; };
  event.stopPropagation = () => { event.cancelBubble = true; };
  event.stopImmediatePropagation = () => { event.stoppedAtOnce = true; event.cancelBubble = true; };
  return event;
}

async function actionsPage() {
  const page = await loadPage({ scripts: ['js/frame/shell.js', 'js/frame/actions.js'] });
  const calls = [];
  const record = (name, behaviour) => (...args) => { calls.push([name, ...args]); if (behaviour) behaviour(...args); };
  page.ctx.registerParts({
    switchTab: record('switchTab'),
    openQvWallet: record('openQvWallet'),
    popoutQvWallet: record('popoutQvWallet'),
    onThemeSlider: record('onThemeSlider'),
    handleCouncilKey: record('handleCouncilKey', (event) => event.stopPropagation()),
    nativeInvoke: record('nativeInvoke'),
  });
  return { ctx: page.ctx, calls };
}

test('a click runs the named handlers from the element outwards, with their arguments', async () => {
  const { ctx, calls } = await actionsPage();
  const card = new Node({ 'data-click': 'openQvWallet' });
  const button = new Node({ 'data-click': 'switchTab', 'data-args': '["profile", 2]', 'data-prevent': '' }, card);
  const icon = new Node({}, button);
  const click = fakeEvent('click', icon);
  ctx.onPageAction(click);
  assert.deepEqual(calls, [['switchTab', 'profile', 2], ['openQvWallet']]);
  assert.equal(click.prevented, true);
  assert.equal(click.stoppedAtOnce, false);
});

test('propagation stops where the markup or the handler says', async () => {
  const cases = [
    // inner attributes, event type, handler calls seen
    [{ 'data-click': 'popoutQvWallet', 'data-stop-propagation': '' }, 'click', [['popoutQvWallet']]],
    [{ 'data-keydown': 'handleCouncilKey', 'data-with': 'event' }, 'keydown', [['handleCouncilKey', 'EVENT']]],
  ];
  for (const [attributes, type, expected] of cases) {
    const { ctx, calls } = await actionsPage();
    const outer = new Node({ 'data-click': 'openQvWallet', 'data-keydown': 'openQvWallet' });
    const inner = new Node(attributes, outer);
    const event = fakeEvent(type, inner);
    ctx.onPageAction(event);
    assert.deepEqual(calls.map((c) => c.map((a) => (a === event ? 'EVENT' : a))), expected, type);
    assert.equal(event.stoppedAtOnce, true, `${type}: the document's other listeners are held back too`);
  }
});

test('only listed handlers run, values are passed, and an event that does not bubble is caught on its way down', async () => {
  const { ctx, calls } = await actionsPage();
  ctx.onPageAction(fakeEvent('click', new Node({ 'data-click': 'nativeInvoke', 'data-args': '["save_backup_text"]' })));
  ctx.onPageAction(fakeEvent('click', new Node({ 'data-click': 'switchTab', 'data-args': '{not json' })));
  assert.deepEqual(calls, [['switchTab']]);

  const slider = new Node({ 'data-input': 'onThemeSlider', 'data-with': 'value' });
  slider.value = '2';
  ctx.onPageActionCapture(fakeEvent('input', slider, { bubbles: true }));
  assert.equal(calls.length, 1, 'a bubbling event waits for the document');
  ctx.onPageActionCapture(fakeEvent('input', slider, { bubbles: false }));
  assert.deepEqual(calls.at(-1), ['onThemeSlider', '2']);
});
