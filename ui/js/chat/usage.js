// Usage statistics: tokens and requests per model, kept on this device.

import { store } from '../frame/store.js';
import { byId, el, fillElement, fmtSats, setText } from '../frame/dom.js';
import { callPart } from '../frame/shell.js';
import { numberOrZero } from './difficulty.js';

// --- Usage ------------------------------------------------------------------------------

function readUsageStats() {
  var stored = store.get('usageStats');
  var stats = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  var models = stats.models && typeof stats.models === 'object' && !Array.isArray(stats.models) ? stats.models : {};
  var clean = {};
  for (var name in models) {
    if (Object.prototype.hasOwnProperty.call(models, name)) clean[name] = numberOrZero(models[name]);
  }
  return {
    tokens: numberOrZero(stats.tokens),
    chats: numberOrZero(stats.chats),
    credits: numberOrZero(stats.credits),
    pccSessions: numberOrZero(stats.pccSessions),
    models: clean,
  };
}

export function trackUsage(model, tokens, isPCC) {
  var stats = readUsageStats();
  var count = numberOrZero(tokens);
  stats.tokens += count;
  stats.chats += 1;
  stats.credits += Math.ceil(count / 1000);
  if (isPCC) stats.pccSessions += 1;
  stats.models[model] = numberOrZero(stats.models[model]) + count;
  store.set('usageStats', stats);
  callPart('updateTitlebarCredits');
}

export function loadUsageStats() {
  var stats = readUsageStats();
  setText('usage-total-tokens', fmtSats(stats.tokens));
  setText('usage-total-chats', fmtSats(stats.chats));
  setText('usage-credits-used', fmtSats(stats.credits));
  setText('usage-pcc-sessions', fmtSats(stats.pccSessions));
  var list = byId('usage-models-list');
  if (!list) return;
  var names = Object.keys(stats.models).sort(function (a, b) { return stats.models[b] - stats.models[a]; });
  if (names.length === 0) {
    fillElement(list, el('div', { class: 'history-empty' }, 'No usage recorded yet'));
    return;
  }
  fillElement(list, names.map(function (name) {
    return el('div', { class: 'usage-model-row' }, name + ': ' + fmtSats(stats.models[name]) + ' tokens');
  }));
}
