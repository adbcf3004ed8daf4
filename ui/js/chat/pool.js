// The community pool tab: the pool's figures, the device's npub as its pool account, the
// pool-mode switch the chat reads, and contributions to the pool.

import { currentApiBase, state } from '../frame/state.js';
import {
  byId, el, errorText, fillElement, fmtSats, setResultLine, setText, writeClipboard,
} from '../frame/dom.js';
import { applyDifficultyStats } from './difficulty.js';
import { api, readJsonBody } from '../frame/api.js';
import { callPart, toast } from '../frame/shell.js';
import { store } from '../frame/store.js';

let POOL_MODE_ON_TEXT = 'Pool mode active — drawing from shared community credits';
let POOL_MODE_OFF_TEXT = 'Pool mode off — chat uses your own credits';
let POOL_LOADED_ON_TEXT = 'Using shared pool credits';

function poolNumber(value) {
  var n = Number(value);
  return value === null || value === undefined || value === '' || !isFinite(n) ? 0 : n;
}

function poolDollars(value) {
  return '$' + poolNumber(value).toFixed(2);
}

// The used share of everything the pool has held, in percent (at most 100), or null when
// the pool has held nothing, so the meter keeps its width.
export function poolMeterWidth(balance, used) {
  var b = poolNumber(balance);
  var u = poolNumber(used);
  if (b + u === 0) return null;
  return Math.min(100, Math.max(0, (u / (b + u)) * 100));
}

function poolIdentityNpub() {
  return state.identity && typeof state.identity.npub === 'string' && state.identity.npub ? state.identity.npub : '';
}

function showPoolIdentity() {
  var npub = poolIdentityNpub();
  var has = byId('pool-has-identity');
  var none = byId('pool-no-identity');
  if (has) has.style.display = npub ? '' : 'none';
  if (none) none.style.display = npub ? 'none' : '';
  setText('pool-identity-npub', npub);
  var chip = byId('pool-identity-chip');
  if (!chip) return;
  if (npub) {
    fillElement(chip, [el('span', { class: 'dot dot-green', 'aria-hidden': 'true' }), 'Active']);
    chip.classList.add('chip-green');
  } else {
    chip.textContent = 'No identity';
    chip.classList.remove('chip-green');
  }
}

function showPoolFigures(figures) {
  applyDifficultyStats(figures);
  setText('pool-balance-display', poolDollars(figures.balance));
  setText('pool-used-display', poolDollars(figures.totalUsed));
  setText('pool-contributed-display', poolDollars(figures.totalContributed));
  setText('pool-tokens-display', fmtSats(poolNumber(figures.totalTokensServed)) + ' tokens served');
  setText('pool-contributors-display', String(poolNumber(figures.contributors)));
  var width = poolMeterWidth(figures.balance, figures.totalUsed);
  var meter = byId('pool-meter-fill');
  if (meter && width !== null) meter.style.width = width + '%';
}

function showPoolModeSwitch() {
  var toggle = byId('pool-mode-toggle');
  if (!toggle) return;
  toggle.classList.toggle('on', state.poolMode === true);
  toggle.setAttribute('aria-checked', state.poolMode === true ? 'true' : 'false');
}

export async function loadPool(load) {
  var isCurrent = load && typeof load.isCurrent === 'function' ? load.isCurrent : function () { return true; };
  showPoolIdentity();
  showPoolModeSwitch();
  setText('pool-mode-text', state.poolMode === true ? POOL_LOADED_ON_TEXT : POOL_MODE_OFF_TEXT);
  var figures = null;
  try {
    figures = await api('/pool/stats');
  } catch (e) {
    figures = null;  // the tab keeps what it showed
  }
  if (!isCurrent()) return undefined;
  if (figures && typeof figures === 'object') {
    state.poolStats = figures;
    showPoolFigures(figures);
  }
  callPart('refreshLedgerReadouts');
  return undefined;
}

export function copyPoolNpub() {
  var npub = poolIdentityNpub();
  if (!npub) {
    toast('No identity', 'Create one in Profile tab first', 'warn');
    return;
  }
  writeClipboard(npub);
  toast('npub copied', '', 'success');
}

function updatePoolModeStrip() {
  var strip = byId('pool-mode-strip');
  var on = state.poolMode === true;
  if (strip) {
    strip.classList.toggle('status-strip-good', on);
    strip.classList.toggle('status-strip-info', !on);
  }
  setText('pool-mode-text', on ? POOL_MODE_ON_TEXT : POOL_MODE_OFF_TEXT);
}

export function togglePoolMode() {
  state.poolMode = state.poolMode !== true;
  store.set('poolMode', state.poolMode);
  showPoolModeSwitch();
  updatePoolModeStrip();
  if (state.poolMode) toast('Pool mode on', 'Using shared community pool credits', 'info');
  else toast('Pool mode off', '', 'info');
}

export async function contributeToPool() {
  var input = byId('pool-contribute-amount');
  var text = input && typeof input.value === 'string' ? input.value.trim() : '';
  var amount = text === '' ? NaN : Number(text);
  if (!isFinite(amount) || amount <= 0) {
    setResultLine('pool-contribute-result', 'Enter a valid amount.', 'bad');
    return;
  }
  setResultLine('pool-contribute-result', 'Contributing…', 'accent');
  try {
    var response = await fetch(currentApiBase() + '/api/pool/contribute', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ amount: amount, npub: poolIdentityNpub() || 'anon' }),
    });
    var answer = await readJsonBody(response);
    if (!response.ok || (answer && answer.error)) {
      throw new Error((answer && typeof answer.error === 'string' && answer.error) || ('Error ' + response.status));
    }
    var added = poolNumber(answer.added).toFixed(2);
    setResultLine('pool-contribute-result', '✓ Added $' + added + ' to pool (cut: $' + poolNumber(answer.cut).toFixed(4) + ')', 'good');
    toast('Contributed!', '$' + added + ' added to the pool', 'success');
    if (input) input.value = '';
    loadPool();
  } catch (err) {
    var message = errorText(err);
    setResultLine('pool-contribute-result', message, 'bad');
    toast('Error', message, 'error');
  }
}
