// The one global state record every screen reads and writes, built from storage when the
// page's scripts are evaluated.

import { initialApiBase, store } from './store.js';

export let APP_VERSION = '0.2.5';
export let THEME_ORDER = ['burgundy', 'light', 'dark'];
let CEREBRAS_MODEL_IDS = ['gpt-oss-120b', 'qwen-3.8-27b'];
export let CEREBRAS_DEFAULT_ENDPOINT = 'https://api.cerebras.ai/v1';
export let ARKD_DEFAULT_URL = 'http://localhost:7070';
export let DEFAULT_DOWNLOAD_URL = 'https://quenvik.app/download/Quenvik_0.2.5_aarch64.dmg';

function storedOr(key, fallback) {
  var value = store.get(key);
  return value === null ? fallback : value;
}

function initialSelectedModel() {
  var stored = store.get('selectedModel');
  return CEREBRAS_MODEL_IDS.indexOf(stored) >= 0 ? stored : CEREBRAS_MODEL_IDS[0];
}

export let state = {
  tab: 'ai',
  theme: storedOr('theme', 'burgundy'),
  release: APP_VERSION,
  advanced: store.get('advanced') === true,
  uniqueUsers: 0,
  difficultyPct: 0,
  identity: storedOr('identity', null),
  arkdEnabled: storedOr('arkdEnabled', false),
  arkdUrl: storedOr('arkdUrl', ARKD_DEFAULT_URL),
  pccEnabled: storedOr('pccEnabled', false),
  onDeviceOnly: store.get('onDeviceOnly') !== false,
  cerebrasKey: storedOr('cerebrasKey', ''),
  cerebrasEndpoint: storedOr('cerebrasEndpoint', CEREBRAS_DEFAULT_ENDPOINT),
  selectedModel: initialSelectedModel(),
  apiBase: initialApiBase(),
  chat: [],
  totalTokens: 0,
  totalSats: 0,
  isStreaming: false,
  walletBalance: null,
  walletAddress: '',
  platformConfig: null,
  nsecRevealed: false,
  poolMode: storedOr('poolMode', false),
  poolStats: null,
  openrouterEnabled: false,
  deepLink: null,
};

// The base for one request. The stored override is read every time, so a base saved in
// the Profile applies at once, also in other pages of the program.
export function currentApiBase() {
  var stored = store.get('apiBase');
  if (typeof stored === 'string' && stored) return stored;
  if (typeof state.apiBase === 'string') return state.apiBase;
  return '';
}
