// What stays global on purpose, and the page globals kept for automation.
//
// The page's own modules share nothing through the global object. Only these are global:
// - window.qvHost (and qvHostCore): the desktop program's bridge, injected before the page.
// - window.NostrID with the "nostrid-ready" event (identity.js) and window.Bark with the
//   "bark-ready" event (bark.js): the two modules load on their own, so the page works on
//   when their libraries cannot load, and announce themselves this way. The wallet bridge's
//   other events are "bark-seed-removed" and "keychain-late-outcome".
// - The third-party scripts that are not modules: window.qrcode, window.marked, and
//   window.Clerk with window.__CLERK_KEY__ (the sign-in SDK).
//
// Under automation (WebDriver or a test browser, which set navigator.webdriver) the entry
// module also puts back on window, under the names they had when the page was classic
// scripts, the functions and objects that outside checks use. A value is read live from its
// module; a function the entry names as replaceable may be replaced there by a wrapper, which
// every caller in the page then calls.

export const PAGE_GLOBALS = [
  'api', 'apiFetch', 'backupText', 'byId', 'checkForUpdates', 'claimTestSats', 'clearChat', 'clerk',
  'closeQvWallet', 'closeSheet', 'confirmDeleteIdentity', 'confirmSwitchNsec', 'COUNCIL_MODELS',
  '_councilChat', '_councilPending', 'councilState', 'dockPanel', 'exportChats',
  'finishReplyRender', 'firstLaunchSetup', '_floatWindows', 'flushReplyRenders', 'generateInvoice',
  'importNsec', 'installUpdate', 'IS_NATIVE', 'isAdmin', 'isEmbedded', 'KEY_MASK',
  'KEYCHAIN_ENTRIES', 'keychainDelete', 'keychainGet', 'loadLocalModels', 'loadPool', 'loadWallet',
  'markdownAvailable', 'markdownWorker', 'nativeInvoke', 'nativeListen', '_nativeWinUnlisten',
  'newChat', 'onChatSearchInput', 'onMarkdownWorkerAnswer', 'openFeedbackSheet', 'openQvWallet',
  'openReceiveSheet', 'openSendSheet', 'openSheet', 'openSwitchNsecSheet', 'openWalletSendSheet',
  'pageKind', '_panelChat', 'popout', 'popoutQvWallet', 'profileBackup', 'qvwCancelPay',
  'qvwConfirmPay', 'qvwConfirmWithdraw', 'qvwCreateInvoice', 'qvwExportPayments', 'qvwLoadMoreHistory', 'qvwReloadHistory',
  'qvwSearchHistory', 'qvwSend', 'refreshQvWallet', 'renderChatHistory', 'renderMessages', 'renderQr',
  'restoreCerebrasKey', 'saveAllSettings', 'scrollChatAreasToEnd', 'sendLightningPayment',
  'sendMessage', 'showGridStep', 'showLoginGate', 'state', 'store', 'switchTab', 'toast',
  'toggleAdvancedMode', 'toggleSidebar', 'writeClipboard',
];

// Mirrors of the node wallet's shared state, by their former global names.
const STATE_GLOBALS = { _qvwLive: 'qvwLive', _currentInvoice: 'currentInvoice', _pendingRecvSats: 'pendingRecvSats' };

export function runsUnderAutomation() {
  return typeof navigator !== 'undefined' && navigator.webdriver === true;
}

// modules: the namespaces of the page's modules, in start-up order (a later one wins, as a
// later classic script did). replaceable: name -> function that puts a replacement in place.
export function exposePageGlobals(modules, replaceable = {}, target = window) {
  for (const name of PAGE_GLOBALS) {
    const owner = modules.slice().reverse().find((m) => Object.prototype.hasOwnProperty.call(m, name));
    if (!owner) continue;
    const replace = replaceable[name];
    Object.defineProperty(target, name, {
      configurable: true,
      get: () => owner[name],
      set: replace ? (value) => replace(value) : undefined,
    });
  }
  const lightning = modules.map((m) => m.lightningState).find(Boolean);
  if (lightning) {
    for (const [name, field] of Object.entries(STATE_GLOBALS)) {
      Object.defineProperty(target, name, { configurable: true, get: () => lightning[field] });
    }
  }
}
