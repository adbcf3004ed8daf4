// The in-development tab: the own-arkd setting with its connection test through the
// backend, and the Ark wallet's network switch. The arkd setting is only stored, shown and
// tested; nothing else on the page uses it yet.

import { byId, errorText, setResultLine, setText } from '../frame/dom.js';
import { ARKD_DEFAULT_URL, currentApiBase, state } from '../frame/state.js';
import { barkReady } from './wallet.js';
import { callPart, toast } from '../frame/shell.js';
import { store } from '../frame/store.js';

// Host names the strips show. The main network's Ark server is read from the bridge's own
// table when the bridge is there, so the strip names the server the wallet really uses.
let DEV_HOSTS = {
  hostedArkade: 'arkade.computer',
  signetFaucet: 'faucet.mutinynet.com',
  mainnetArk: 'arkade.computer',
};

let MAINNET_CONFIRM_TEXT = 'Switch the Bark wallet to Bitcoin mainnet? Real funds will be at stake — make sure your Bark seed phrase is backed up (Profile → Backup).';

function hostOf(address, fallback) {
  try { return new URL(address).hostname || fallback; } catch (e) { return fallback; }
}

function mainnetArkHost() {
  var bark = window.Bark;
  var row = bark && bark.NETWORKS && bark.NETWORKS.bitcoin;
  return row && row.serverAddress ? hostOf(row.serverAddress, DEV_HOSTS.mainnetArk) : DEV_HOSTS.mainnetArk;
}

// What each strip shows, as data, so the wording has one source.
export function barkNetworkStripView(isMainnet, mainnetHost) {
  return isMainnet
    ? { tone: 'warn', icon: '₿', text: 'Mainnet — real bitcoin via ' + mainnetHost + '. Back up your Bark seed first.' }
    : { tone: 'info', icon: '🧪', text: 'Signet — get free test coins at ' + DEV_HOSTS.signetFaucet };
}

export function arkdStatusView(enabled, url) {
  return enabled
    ? { tone: 'good', icon: '⚡', text: 'Connected to: ' + url }
    : { tone: 'info', icon: '🌐', text: 'Using ' + DEV_HOSTS.hostedArkade + ' (hosted)' };
}

// The connection test's line from the backend's answer: only a true `offline` counts as
// unreachable; any other JSON answer means the backend heard from the node.
export function arkdTestResultView(answer) {
  return answer && typeof answer === 'object' && answer.offline === true
    ? { tone: 'bad', text: '✕ Node unreachable' }
    : { tone: 'good', text: '✓ Node responded' };
}

let DEV_STRIP_TONES = ['good', 'warn', 'info'];

function paintStrip(stripId, iconId, textId, view) {
  var strip = byId(stripId);
  if (strip) {
    for (var i = 0; i < DEV_STRIP_TONES.length; i++) strip.classList.toggle(DEV_STRIP_TONES[i], DEV_STRIP_TONES[i] === view.tone);
  }
  setText(iconId, view.icon);
  setText(textId, view.text);
}

function setSwitch(id, on) {
  var node = byId(id);
  if (!node) return;
  node.classList.toggle('on', !!on);
  node.setAttribute('aria-checked', on ? 'true' : 'false');
}

function arkdUrlSetting() {
  return typeof state.arkdUrl === 'string' && state.arkdUrl ? state.arkdUrl : ARKD_DEFAULT_URL;
}

function showArkdRow() {
  var row = byId('arkd-url-row');
  if (row) row.style.display = state.arkdEnabled === true ? '' : 'none';
}

function updateArkdStatus() {
  paintStrip('arkd-status', 'arkd-status-icon', 'arkd-status-text', arkdStatusView(state.arkdEnabled === true, arkdUrlSetting()));
}

function updateBarkNetworkStrip(isMainnet) {
  paintStrip('bark-network-strip', 'bark-network-icon', 'bark-network-text', barkNetworkStripView(!!isMainnet, mainnetArkHost()));
}

export async function loadDev(load) {
  setSwitch('arkd-toggle', state.arkdEnabled === true);
  showArkdRow();
  var field = byId('arkd-url-input');
  if (field) field.value = arkdUrlSetting();
  updateArkdStatus();
  var bark = await barkReady();
  if (load && typeof load.isCurrent === 'function' && !load.isCurrent()) return;
  var mainnet = !!bark && bark.networkKey() === 'bitcoin';
  setSwitch('bark-mainnet-toggle', mainnet);
  updateBarkNetworkStrip(mainnet);
}

export async function toggleBarkNetwork() {
  var bark = await barkReady();
  if (!bark) {
    toast('Bark unavailable', 'SDK not loaded', 'error');
    return;
  }
  var toMainnet = bark.networkKey() !== 'bitcoin';
  if (toMainnet && !window.confirm(MAINNET_CONFIRM_TEXT)) {
    // The switch is a button that has not changed by itself; it is painted again from the
    // wallet's real network so it cannot show a choice that was declined.
    setSwitch('bark-mainnet-toggle', false);
    return;
  }
  try {
    await bark.setNetwork(toMainnet ? 'bitcoin' : 'signet');
  } catch (err) {
    toast('Bark network', errorText(err), 'error');
    return;
  }
  // The address shown belongs to the other network's wallet: it must not be offered for
  // copying while the new wallet has not given its own.
  state.walletAddress = '';
  state.walletBalance = null;
  setSwitch('bark-mainnet-toggle', toMainnet);
  updateBarkNetworkStrip(toMainnet);
  toast('Bark network switched', toMainnet ? 'Bitcoin mainnet' : 'Signet (test)', 'info');
  callPart('loadWallet');
}

export function toggleArkd() {
  state.arkdEnabled = state.arkdEnabled !== true;
  store.set('arkdEnabled', state.arkdEnabled);
  setSwitch('arkd-toggle', state.arkdEnabled);
  showArkdRow();
  updateArkdStatus();
}

export function saveArkdUrl() {
  var field = byId('arkd-url-input');
  var url = field ? String(field.value || '').trim() : '';
  if (!url) return;
  state.arkdUrl = url;
  store.set('arkdUrl', url);
  updateArkdStatus();
  toast('arkd URL saved', url, 'success');
}

export async function testArkdConnection() {
  setResultLine('arkd-test-result', 'Testing…');
  var line = byId('arkd-test-result');
  if (line) line.style.color = 'var(--muted)';
  var body = state.arkdEnabled === true ? { arkdUrl: arkdUrlSetting() } : {};
  try {
    var response = await fetch(currentApiBase() + '/api/arkade/balance', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    var answer = JSON.parse(await response.text());
    var view = arkdTestResultView(answer);
    setResultLine('arkd-test-result', view.text, view.tone);
  } catch (err) {
    setResultLine('arkd-test-result', '✕ ' + (errorText(err) || 'failed'), 'bad');
  }
}
