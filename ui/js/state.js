// The one global state record every screen reads and writes, built from storage when the
// page's scripts are evaluated.

var APP_VERSION = '0.2.5';
var THEME_ORDER = ['burgundy', 'light', 'dark'];
var CEREBRAS_MODEL_IDS = ['gpt-oss-120b', 'qwen-3.8-27b'];
var CEREBRAS_DEFAULT_ENDPOINT = 'https://api.cerebras.ai/v1';
var ARKD_DEFAULT_URL = 'http://localhost:7070';
var DEFAULT_DOWNLOAD_URL = 'https://quenvik.app/download/Quenvik_0.2.5_aarch64.dmg';

function storedOr(key, fallback) {
  var value = store.get(key);
  return value === null ? fallback : value;
}

function initialSelectedModel() {
  var stored = store.get('selectedModel');
  return CEREBRAS_MODEL_IDS.indexOf(stored) >= 0 ? stored : CEREBRAS_MODEL_IDS[0];
}

var state = {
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
