// The page's handlers named in the markup. The page runs no inline script: an element
// names its handler in data-click, data-change, data-input or data-keydown, may give the
// arguments as a JSON array in data-args, and with data-with="event" or data-with="value"
// also passes the event or the element's value. data-prevent cancels the default action;
// data-stop-propagation keeps the event from the handlers of enclosing elements and of the
// document, as does a handler that stops the event's propagation itself.
// One listener per event kind on the document finds the element; only handlers on this
// list run, so markup can never name any other function of the page.

import { callPart } from './shell.js';

export let PAGE_ACTIONS = [
  'addLightningFunds', 'applyTheme', 'checkForUpdates', 'claimTestSats', 'clearChat',
  'clearCouncil', 'closeQvWallet', 'confirmDeleteIdentity', 'contributeToPool', 'copyInvoice',
  'copyPoolNpub', 'copyProfileNpub', 'copyWalletAddress', 'copyWalletNpub', 'dismissUpdate',
  'downloadMacApp', 'exportChats', 'fundAccount', 'gateClerkSignIn', 'gateCopyNsec',
  'gateCreate', 'gateEnter', 'gateImport', 'gateSavedChanged', 'gateStep', 'generateIdentity',
  'generateInvoice', 'handleCouncilKey', 'handleImportChats', 'importChats', 'importNsec',
  'installUpdate', 'newChat', 'onChatSearchInput', 'onReleaseSlider', 'onThemeSlider',
  'openCashApp', 'openFeedbackSheet', 'openFundSheet', 'openInNewTab', 'openLightning',
  'openQvWallet', 'openRates', 'openReceiveSheet', 'openSendSheet', 'openSwitchNsecSheet',
  'openTransactions', 'openWalletSendSheet', 'popout', 'popoutQvWallet', 'profileBackup',
  'qvwCancelPay', 'qvwClaimTestSats', 'qvwCloseDetails', 'qvwConfirmPay', 'qvwConfirmWithdraw', 'qvwCreateInvoice',
  'qvwExportPayments', 'qvwFocus', 'qvwSearchHistory', 'qvwSend', 'qvwShowOffer', 'refreshQvWallet',
  'refreshWallet', 'resetGridSetup', 'retryIdentityKeyring', 'revealProfileNsec',
  'saveAllSettings', 'saveArkdUrl', 'saveCerebrasKey', 'sendCouncil', 'sendLightningPayment',
  'sendMessage', 'sendPCC', 'startGridSetup', 'switchTab', 'testArkdConnection',
  'toggleAdvancedMode', 'toggleArkd', 'toggleBarkNetwork', 'toggleMnemonic', 'toggleOnDevice',
  'togglePCC', 'togglePoolMode', 'toggleSandbox', 'toggleSidebar', 'toggleVersionInfo',
  'toggleWalletNsec', 'updateCouncilToggles', 'verifyGridOtp', 'openRestoreSheet',
  'exportNcryptsec', 'copyNcryptsec', 'qvwShowSeed',
  'nwcBudgetPeriodChanged', 'nwcCopyUri', 'nwcCreate', 'nwcForgetUri', 'refreshConnections'
];

let PAGE_ACTION_EVENTS = ['click', 'change', 'input', 'keydown'];

function pageActionArgs(element, event) {
  var args = [];
  var given = element.getAttribute('data-args');
  if (given) {
    try {
      var decoded = JSON.parse(given);
      if (Array.isArray(decoded)) args = decoded;
    } catch (e) { console.warn('Unreadable handler arguments: ' + given); }
  }
  var extra = element.getAttribute('data-with');
  if (extra === 'event') args.push(event);
  else if (extra === 'value') args.push(element.value);
  return args;
}

function runPageAction(element, event) {
  var name = element.getAttribute('data-' + event.type);
  if (PAGE_ACTIONS.indexOf(name) < 0) {
    console.warn('No page handler is called ' + name);
    return;
  }
  if (element.hasAttribute('data-prevent')) event.preventDefault();
  callPart.apply(null, [name].concat(pageActionArgs(element, event)));
}

// Handlers run from the element outwards, as inline handlers did while the event bubbled.
export function onPageAction(event) {
  var attribute = 'data-' + event.type;
  for (var node = event.target; node && node.nodeType === 1; node = node.parentElement) {
    if (!node.hasAttribute(attribute)) continue;
    runPageAction(node, event);
    // This listener sits on the document, where stopPropagation() no longer holds back
    // the document's other listeners; stopping at once does.
    if (node.hasAttribute('data-stop-propagation') || event.cancelBubble) {
      event.stopImmediatePropagation();
      return;
    }
  }
}

// Events that bubble are handled when they reach the document, after the element's own
// listeners, as inline handlers were. An event that does not bubble (one a script
// dispatches, say) never reaches the document, so it is handled on its way down instead.
export function onPageActionCapture(event) {
  if (!event.bubbles) onPageAction(event);
}

// Bound before any other document listener, so these handlers keep running first as the
// inline ones did.
function bindPageActions(root) {
  for (var i = 0; i < PAGE_ACTION_EVENTS.length; i++) {
    root.addEventListener(PAGE_ACTION_EVENTS[i], onPageAction);
    root.addEventListener(PAGE_ACTION_EVENTS[i], onPageActionCapture, true);
  }
}

if (typeof document !== 'undefined' && document.addEventListener) bindPageActions(document);
