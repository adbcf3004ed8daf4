// The community discount on inference cost, which grows with the pool's unique users.

import { state } from '../frame/state.js';
import { byId, setText } from '../frame/dom.js';
import { api } from '../frame/api.js';

// 0.05 % per full ten users. Computed in whole hundredths so 37 users give exactly 0.15.
export function difficultyFromUsers(users) {
  var n = Number(users);
  if (!isFinite(n)) n = 0;
  return Math.floor(Math.max(0, n) / 10) * 5 / 100;
}

export function numberOrZero(value) {
  var n = Number(value);
  return isFinite(n) ? n : 0;
}

function hasField(record, name) {
  return !!record && typeof record === 'object' && Object.prototype.hasOwnProperty.call(record, name);
}

export function applyDifficultyStats(stats) {
  var users = 0;
  if (hasField(stats, 'uniqueUsers')) users = numberOrZero(stats.uniqueUsers);
  else if (hasField(stats, 'contributors')) users = numberOrZero(stats.contributors);
  var pct = hasField(stats, 'difficultyPct') ? numberOrZero(stats.difficultyPct) : difficultyFromUsers(users);

  state.uniqueUsers = users;
  state.difficultyPct = pct;

  setText('diff-users', String(users));
  setText('diff-pct', pct.toFixed(2) + '%');
  setText('diff-next', ((Math.floor(users / 10) + 1) * 10) + ' users');
  var meter = byId('diff-meter');
  if (meter) meter.style.width = (((users % 10) / 10) * 100) + '%';
}

export function adjustedSats(base) {
  var amount = numberOrZero(base);
  return Math.max(0, amount * (1 - state.difficultyPct / 100));
}

// Counts this device's npub in the pool; the answer refreshes the discount. Background
// work: a failure changes nothing the user can see.
export async function registerPoolUser() {
  try {
    if (!state.identity || !state.identity.npub) return;
    var figures = await api('/pool/register-user', { method: 'POST', body: { npub: state.identity.npub } });
    applyDifficultyStats(figures);
  } catch (e) { /* ignored: estimates stay undiscounted */ }
}
