// The wallets: the inference wallet and its device ledger, the wallet tab with the Ark wallet
// and the Lightning node, and the in-development tab.
// The area's modules in start-up order, and the handlers it offers the markup and the
// other areas.
import { registerParts } from '../frame/shell.js';
import {
  closeQvWallet, openLightning, openQvWallet, popoutQvWallet, qvwClaimTestSats,
  qvwCancelPay, qvwCloseDetails, qvwConfirmPay, qvwConfirmWithdraw, qvwCreateInvoice, qvwExportPayments,
  qvwFocus, qvwLoadMoreHistory, qvwReloadHistory, qvwSearchHistory, qvwSend, qvwShowOffer,
  qvwRedrawHistory, qvwShowSeed, refreshQvWallet, updateTitlebarCredits,
} from './qvwallet.js';
import { claimTestSats, refreshLedgerReadouts, updateInferenceWalletChip } from './ledger.js';
import './amounts.js';
import {
  addLightningFunds, copyInvoice, copyWalletAddress, copyWalletNpub, generateInvoice,
  loadWallet, openReceiveSheet, openWalletSendSheet, refreshWallet, sendLightningPayment,
  toggleWalletNsec,
} from './wallet.js';
import {
  loadDev, saveArkdUrl, testArkdConnection, toggleArkd, toggleBarkNetwork,
} from './dev.js';
import {
  connectionAppName, nwcApprove, nwcBudgetPeriodChanged, nwcCopyUri, nwcCreate, nwcForgetUri, nwcRevoke,
  refreshConnections,
} from './connections.js';

registerParts({
  closeQvWallet, openLightning, openQvWallet, popoutQvWallet, qvwClaimTestSats,
  qvwCancelPay, qvwCloseDetails, qvwConfirmPay, qvwConfirmWithdraw, qvwCreateInvoice, qvwExportPayments,
  qvwFocus, qvwLoadMoreHistory, qvwReloadHistory, qvwSearchHistory, qvwSend, qvwShowOffer,
  qvwRedrawHistory, qvwShowSeed, refreshQvWallet, updateTitlebarCredits,
  claimTestSats, refreshLedgerReadouts, updateInferenceWalletChip,
  addLightningFunds, copyInvoice, copyWalletAddress, copyWalletNpub, generateInvoice,
  loadWallet, openReceiveSheet, openWalletSendSheet, refreshWallet, sendLightningPayment,
  toggleWalletNsec,
  loadDev, saveArkdUrl, testArkdConnection, toggleArkd, toggleBarkNetwork,
  connectionAppName, nwcApprove, nwcBudgetPeriodChanged, nwcCopyUri, nwcCreate, nwcForgetUri, nwcRevoke,
  refreshConnections,
});
