// The page's areas in start-up order. Each area's entry (js/<area>/index.js) imports its
// modules in their own order and registers the handlers the area offers the markup and the
// other areas; the frame comes first since every area builds on it.
import './js/frame/index.js';
import './js/wallet/index.js';
import './js/identity/index.js';
import './js/chat/index.js';
import './js/account/index.js';
import './js/ramp/index.js';
// The modules' namespaces, for the automation globals only.
import * as bridgeModule from './js/frame/bridge.js';
import * as domModule from './js/frame/dom.js';
import * as actionsModule from './js/frame/actions.js';
import * as platformModule from './js/frame/platform.js';
import * as storeModule from './js/frame/store.js';
import * as apiModule from './js/frame/api.js';
import * as stateModule from './js/frame/state.js';
import * as shellModule from './js/frame/shell.js';
import * as themesModule from './js/frame/themes.js';
import * as difficultyModule from './js/chat/difficulty.js';
import * as qvwalletModule from './js/wallet/qvwallet.js';
import * as qrModule from './js/frame/qr.js';
import * as ledgerModule from './js/wallet/ledger.js';
import * as keysModule from './js/identity/keys.js';
import * as chatStreamModule from './js/chat/chat-stream.js';
import * as markdownModule from './js/chat/markdown.js';
import * as onDeviceModule from './js/chat/on-device.js';
import * as cloudKeyModule from './js/chat/cloud-key.js';
import * as localModelsModule from './js/chat/local-models.js';
import * as composerModule from './js/chat/composer.js';
import * as repliesModule from './js/chat/replies.js';
import * as streamsModule from './js/chat/streams.js';
import * as sendingModule from './js/chat/sending.js';
import * as sessionsModule from './js/chat/sessions.js';
import * as historyModule from './js/chat/history.js';
import * as conversationModule from './js/chat/conversation.js';
import * as chatExportModule from './js/chat/chat-export.js';
import * as usageModule from './js/chat/usage.js';
import * as councilModule from './js/chat/council.js';
import * as identityStoreModule from './js/identity/identity-store.js';
import * as onboardingModule from './js/identity/onboarding.js';
import * as profileModule from './js/account/profile.js';
import * as accountModule from './js/account/account.js';
import * as identitySwitchModule from './js/identity/identity-switch.js';
import * as archivesModule from './js/identity/archives.js';
import * as updatesModule from './js/frame/updates.js';
import * as amountsModule from './js/wallet/amounts.js';
import * as rampModule from './js/ramp/ramp.js';
import * as rampSetupModule from './js/ramp/ramp-setup.js';
import * as poolModule from './js/chat/pool.js';
import * as panelsModule from './js/frame/panels.js';
import * as walletModule from './js/wallet/wallet.js';
import * as devModule from './js/wallet/dev.js';
import { exposePageGlobals, runsUnderAutomation } from './js/frame/page-globals.js';
import { DEFAULT_DOWNLOAD_URL, state } from './js/frame/state.js';
import { loadSavedCerebrasKey, loadSavedOpenrouterKey } from './js/identity/keys.js';
import { loadIdentity } from './js/identity/identity-store.js';
import { store } from './js/frame/store.js';
import { _tabGeneration, callPart, hideLayer, isEmbedded, isQvWalletStandalone, onDocumentClickForVersion, onSheetOverlayClick, onShortcutKey, onTitlebarMouseDown, pageKind, restoreSidebarState, switchTab } from './js/frame/shell.js';
import { firstLaunchSetup } from './js/identity/onboarding.js';
import { registerPoolUser } from './js/chat/difficulty.js';
import { closeQvWallet, onQvWalletOverlayClick, openQvWallet, updateTitlebarCredits } from './js/wallet/qvwallet.js';
import { byId, safeHttpUrl } from './js/frame/dom.js';
import { IS_NATIVE, decideNativeMode, drawsPlain } from './js/frame/bridge.js';
import { applyPlatformTexts } from './js/frame/platform.js';
import { applyAdvancedMode, applyTheme } from './js/frame/themes.js';

// The query of a landing-page link ("?tab=…&action=…&q=…") is read once and removed from
// the address, so a reload does not apply it again. The run-mode parameters stay: a reload
// of an embedded page or of the standalone wallet window must stay what it is.
let DEEP_LINK_PARAMS = ['tab', 'action', 'q'];

function readDeepLink() {
  try {
    var params = new URLSearchParams(window.location.search);
    if (!params.has('tab')) return;
    state.deepLink = {
      tab: params.get('tab') || '',
      action: params.get('action') || '',
      q: params.get('q') || '',
    };
    for (var i = 0; i < DEEP_LINK_PARAMS.length; i++) params.delete(DEEP_LINK_PARAMS[i]);
    var rest = params.toString();
    window.history.replaceState(null, '', window.location.pathname + (rest ? '?' + rest : ''));
  } catch (e) { /* a malformed address just has no deep link */ }
}

// The saved cloud key and the identity. In desktop mode both may live partly in the
// credential store, so the screens that own them load them.
async function loadSavedSecrets() {
  try { state.cerebrasKey = (await loadSavedCerebrasKey()) || ''; } catch (e) { state.cerebrasKey = state.cerebrasKey || ''; }
  // Only the Profile shows the OpenRouter key, but a copy an older version left in storage
  // must not wait there until the Profile is opened.
  try { state.openrouterKey = (await loadSavedOpenrouterKey()) || ''; } catch (e) { state.openrouterKey = ''; }
  try { state.identity = (await loadIdentity()) || null; } catch (e) { console.warn('Identity could not be loaded:', e); }
  state.gridCustomerId = store.get('gridCustomerId');
}

// What each kind of page runs at start. The main window runs everything; the standalone
// wallet window, embedded pages and pop-out panels run only what they show: none of them
// sends the heartbeat, makes an identity or checks for updates.
let STARTUP_PLANS = {
  main: { deepLink: true, firstLaunch: true, walletTab: true, updateCheck: true, publicConfig: true },
  embed: { deepLink: true, firstLaunch: false, walletTab: true, updateCheck: false, publicConfig: true },
  wallet: { deepLink: false, firstLaunch: false, walletTab: false, updateCheck: false, publicConfig: false },
  panel: { deepLink: false, firstLaunch: false, walletTab: false, updateCheck: false, publicConfig: false },
};

function startupPlan() {
  return STARTUP_PLANS[pageKind()] || STARTUP_PLANS.main;
}

// True while no tab has been shown since `generation` was read: start-up waits on the
// keyring and the key code, and a tab the user picked meanwhile is not taken away again.
function noTabChosenSince(generation) {
  return typeof _tabGeneration !== 'number' || _tabGeneration === generation;
}

async function finishStartup(plan) {
  var tabsAtStart = typeof _tabGeneration === 'number' ? _tabGeneration : 0;
  await loadSavedSecrets();
  if (plan.firstLaunch) {
    try {
      await firstLaunchSetup();
    } catch (e) {
      console.warn('First-launch setup failed:', e);
    }
  }
  if (plan.walletTab && noTabChosenSince(tabsAtStart)) switchTab('wallet');
  // The standalone wallet's panel opened before the identity was known; its ledger is the
  // identity's, so it is read again now.
  if (pageKind() === 'wallet') callPart('refreshQvWallet');
  if (state.identity && plan.walletTab) {
    if (plan.deepLink) callPart('applyDeepLink');
    registerPoolUser();
  }
  updateTitlebarCredits();
  if (plan.walletTab) callPart('restoreCerebrasKey');
}

// --- Sign-in SDK ------------------------------------------------------------------------

let _clerkInitRequested = false;

function clerkScriptTag() {
  return document.querySelector('script[data-clerk-publishable-key]');
}

function addClerkScript(key) {
  if (clerkScriptTag()) return;
  var sdk = document.createElement('script');
  sdk.src = 'vendor/clerk/clerk.browser.js';
  sdk.async = true;
  sdk.setAttribute('data-clerk-publishable-key', key);
  document.head.appendChild(sdk);
}

// Initialises sign-in once, as soon as the SDK script has loaded.
function initClerkWhenLoaded() {
  var tag = clerkScriptTag();
  if (!tag || _clerkInitRequested) return;
  _clerkInitRequested = true;
  var start = function () { callPart('initClerk'); };
  if (window.Clerk) start();
  else tag.addEventListener('load', start, { once: true });
}

// --- Public configuration ---------------------------------------------------------------

function applyPublicConfig(config) {
  if (config.clerkPublishableKey && !window.__CLERK_KEY__) {
    window.__CLERK_KEY__ = config.clerkPublishableKey;
    addClerkScript(config.clerkPublishableKey);
  }
  if (window.__CLERK_KEY__) initClerkWhenLoaded();

  // The address becomes a link and may be opened: only a web address is taken.
  var downloadUrl = safeHttpUrl(config.downloadUrl) || DEFAULT_DOWNLOAD_URL;
  store.set('downloadUrl', downloadUrl);
  var button = byId('dmg-download-btn');
  if (button) button.setAttribute('href', downloadUrl);

  state.openrouterEnabled = !!config.openrouterEnabled;
  state.cerebrasEnabled = !!config.cerebrasEnabled;
  callPart('_updateCerebrasStatusChip');
}

async function loadPublicConfig() {
  var config = null;
  try {
    var response = await fetch(state.apiBase + '/api/config/public');
    if (response.ok) {
      var decoded = JSON.parse(await response.text());
      if (decoded && typeof decoded === 'object' && !Array.isArray(decoded)) config = decoded;
    }
  } catch (e) { config = null; }

  if (config) {
    applyPublicConfig(config);
  } else {
    callPart('_updateCerebrasStatusChip');
    initClerkWhenLoaded();
  }
}

// --- Document-level handlers ------------------------------------------------------------

export function onEscapeKey(event) {
  if (event.key !== 'Escape') return;
  callPart('closeWelcome');
  closeQvWallet();
}

function bindFrameHandlers() {
  document.addEventListener('keydown', onShortcutKey);
  document.addEventListener('keydown', onEscapeKey);
  document.addEventListener('click', onDocumentClickForVersion);
  document.addEventListener('click', onSheetOverlayClick);
  document.addEventListener('mousedown', onTitlebarMouseDown);
  var overlay = byId('qv-wallet-overlay');
  if (overlay) overlay.addEventListener('click', onQvWalletOverlayClick);
}

// --- Start-up ---------------------------------------------------------------------------

// Outside checks written against the classic page find its globals again, under automation only.
if (runsUnderAutomation()) {
  exposePageGlobals([
    bridgeModule, domModule, actionsModule, platformModule, storeModule, apiModule,
    stateModule, shellModule, themesModule, difficultyModule, qvwalletModule, qrModule,
    ledgerModule, keysModule, chatStreamModule, markdownModule, onDeviceModule, cloudKeyModule,
    localModelsModule, composerModule, repliesModule, streamsModule, sendingModule, sessionsModule,
    historyModule, conversationModule, chatExportModule, usageModule,
    councilModule, identityStoreModule, onboardingModule, profileModule, accountModule,
    identitySwitchModule, archivesModule, updatesModule, amountsModule, rampModule,
    rampSetupModule, poolModule, panelsModule, walletModule, devModule,
  ], {
    ...bridgeModule.bridgeReplacements,
    ...markdownModule.markdownReplacements,
    ...repliesModule.chatReplacements,
  });
}

(function startUp() {
  var root = document.documentElement;
  var plan = startupPlan();

  // 1. The run mode is decided once, here (the page kind was read with the scripts).
  decideNativeMode();
  applyPlatformTexts();

  // 2. The welcome dialog's buttons.
  callPart('bindWelcomeClicks');

  // 3. Desktop and browser mode exclude each other.
  root.classList.toggle('desktop', IS_NATIVE);
  root.classList.toggle('web', !IS_NATIVE);
  root.classList.toggle('plain-drawing', drawsPlain());

  // 4. Nothing covers the application at start.
  hideLayer('login-gate');
  hideLayer('welcome-overlay');
  var wallet = byId('qv-wallet-overlay');
  if (wallet) { wallet.classList.remove('open'); wallet.setAttribute('aria-hidden', 'true'); }
  if (document.body) document.body.classList.remove('has-float');

  // 5. Embedded pages never show the gate, and offer to open themselves in a tab.
  if (isEmbedded()) {
    root.classList.add('embed');
    var newTab = byId('embed-popout-btn');
    if (newTab) newTab.style.display = '';
  }

  // 6. Pointer input is enabled on the page; closed overlays let clicks through (the
  //    stylesheet keeps that true for as long as they stay closed).
  root.style.pointerEvents = 'auto';
  if (document.body) document.body.style.pointerEvents = 'auto';
  hideLayer('login-gate');
  hideLayer('welcome-overlay');

  // 7, 8. Theme and Advanced Mode; only the JSON value true turns the mode on.
  applyTheme(state.theme);
  applyAdvancedMode(store.get('advanced') === true);
  root.setAttribute('data-page-kind', pageKind());

  // 9. The standalone wallet window shows the panel alone.
  if (isQvWalletStandalone()) {
    root.classList.add('qvw-standalone');
    setTimeout(openQvWallet, 80);
  }

  // 10. Landing-page deep link.
  if (plan.deepLink) readDeepLink();

  // 11, 12. Saved secrets, then first-launch setup, then the wallet tab. Not awaited: the
  //         rest of the start-up does not depend on it.
  finishStartup(plan).catch(function (e) { console.warn('Start-up failed:', e); });

  // 13.
  restoreSidebarState();

  // 14. A silent update check once the window has settled.
  if (IS_NATIVE && plan.updateCheck) {
    setTimeout(function () { callPart('checkForUpdates', true); }, 4000);
  }

  // 15. The backend's public configuration.
  if (plan.publicConfig) loadPublicConfig();

  // 16. Keyboard shortcut and the frame's other document-level handlers.
  bindFrameHandlers();

  // 17. The identity and Ark wallet modules. Each loads its own library; when one cannot be
  //     loaded, the rest of the page works on without it.
  import('./identity.js').catch(function (e) { console.warn('The identity module did not load:', e); });
  import('./bark.js').catch(function (e) { console.warn('The Ark wallet module did not load:', e); });
})();
