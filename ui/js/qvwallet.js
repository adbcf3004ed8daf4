// Opening and closing the node wallet panel. The panel's refresh, invoices and payments
// belong to the node wallet script; the frame needs only these entry points.

function openQvWallet() {
  var overlay = byId('qv-wallet-overlay');
  if (!overlay) return;
  overlay.classList.add('open');
  overlay.setAttribute('aria-hidden', 'false');
  if (state.tab !== 'wallet' && !isQvWalletStandalone()) switchTab('wallet');
  callPart('refreshQvWallet');
}

// The standalone wallet window is nothing but the panel, so it never closes there.
function closeQvWallet() {
  if (isQvWalletStandalone()) return;
  var overlay = byId('qv-wallet-overlay');
  if (!overlay) return;
  overlay.classList.remove('open');
  overlay.setAttribute('aria-hidden', 'true');
}

function openLightning() {
  switchTab('wallet');
  openQvWallet();
}

function onQvWalletOverlayClick(event) {
  if (event.target && event.target.id === 'qv-wallet-overlay') closeQvWallet();
}

function updateTitlebarCredits() {
  var sats = typeof lnBalance === 'function' ? Number(lnBalance()) || 0 : 0;
  setText('titlebar-credits', sats.toLocaleString() + ' sats');
}
