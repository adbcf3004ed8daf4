// The fiat ramp tab: the Grid account's USDB balance and the platform's corridors for a
// user, the platform view for an administrator, the Send Money sheet (quote, then
// execute) and the administrators' Add Funds sheet. Every call goes to the backend
// through `api`; amounts travel as whole millionths (amounts.js).

import { formatMinorUnits, parseDecimalToMinor, sumMinorUnits } from '../wallet/amounts.js';
import { store } from '../frame/store.js';
import { api } from '../frame/api.js';
import { state } from '../frame/state.js';
import { RESULT_TONES, byId, el, errorText, fillElement, setResultLine, setText } from '../frame/dom.js';
import { closeSheet, openSheet, pagePart, sheetBody, switchTab, toast } from '../frame/shell.js';

let USDB_DECIMALS = 6;

// The Send Money sheet's destination types, in the order the list shows them. `field` is
// the account-information field the destination text fills; `uma` makes no external
// account and quotes straight to the UMA address.
export let RAMP_DESTINATIONS = [
  { value: 'uma', label: '🌐 UMA Address', currency: 'USD', field: null },
  { value: 'usd', label: '🇺🇸 US Bank (ACH)', currency: 'USD', field: 'accountNumber' },
  { value: 'mxn', label: '🇲🇽 Mexico (SPEI/CLABE)', currency: 'MXN', field: 'clabeNumber' },
  { value: 'brl', label: '🇧🇷 Brazil (PIX)', currency: 'BRL', field: 'pixKey' },
  { value: 'eur', label: '🇪🇺 Europe (SEPA)', currency: 'EUR', field: 'iban' },
  { value: 'gbp', label: '🇬🇧 UK (Faster Payments)', currency: 'GBP', field: 'accountNumber' },
  { value: 'inr', label: '🇮🇳 India (UPI)', currency: 'INR', field: 'upiId' },
];

let RAMP_NO_CUSTOMER_TEXT = 'Connect your Grid account in Profile to activate the ramp';
let RAMP_USER_TXNS_TEXT = 'Your transactions will appear here once you start sending';

export function rampDestination(value) {
  for (var i = 0; i < RAMP_DESTINATIONS.length; i++) if (RAMP_DESTINATIONS[i].value === value) return RAMP_DESTINATIONS[i];
  return RAMP_DESTINATIONS[0];
}

// The administrator test of the account script, when it is on the page.
function rampIsAdmin() {
  var isAdmin = pagePart('isAdmin');
  return typeof isAdmin === 'function' ? isAdmin() === true : false;
}

function accountsOf(answer) {
  return answer && Array.isArray(answer.data) ? answer.data : [];
}

// The sum of the accounts' balances in millionths, missing amounts counting as 0.
export function rampBalanceTotal(accounts) {
  var amounts = [];
  for (var i = 0; i < accounts.length; i++) {
    var balance = accounts[i] && accounts[i].balance;
    amounts.push(balance && typeof balance === 'object' ? balance.amount : undefined);
  }
  return formatMinorUnits(sumMinorUnits(amounts), USDB_DECIMALS);
}

function corridorChipText(config) {
  var list = config && Array.isArray(config.supportedCurrencies) ? config.supportedCurrencies : [];
  return list.length ? list.length + ' corridors' : '—';
}

// --- Loading the tab --------------------------------------------------------------------

// Called as the tab's loader ({isCurrent}) and directly by other screens (no argument).
// Everything is fetched first and painted at the end, so a load that a newer one has
// overtaken paints nothing.
export async function loadRamp(load) {
  var isCurrent = load && typeof load.isCurrent === 'function' ? load.isCurrent : function () { return true; };
  var admin = rampIsAdmin();
  var customerId = store.get('gridCustomerId');
  var email = store.get('gridEmail');
  var hasCustomer = typeof customerId === 'string' && customerId !== '';
  var paint = [];
  try {
    var fetched = await Promise.all([
      api('/config').catch(function () { return null; }),
      admin ? api('/transactions?limit=8').catch(function () { return { data: [] }; }) : Promise.resolve(null),
    ]);
    var config = fetched[0];
    var txns = fetched[1];
    var accountLine = null;
    if (config) {
      state.platformConfig = config;
      paint.push(function () { setText('ramp-corridors-chip', corridorChipText(config)); });
      if (admin) {
        var platformId = typeof config.id === 'string' ? config.id : '';
        accountLine = platformId ? 'Platform: ' + platformId.slice(0, 18) : '—';
      } else if (hasCustomer) {
        accountLine = typeof email === 'string' && email ? email : 'Grid account connected';
      }
    }
    var balanceText;
    if (admin || hasCustomer) {
      try {
        var answer = admin
          ? await api('/platform/accounts')
          : await api('/account/refresh?customerId=' + encodeURIComponent(customerId));
        balanceText = rampBalanceTotal(accountsOf(answer));
      } catch (e) {
        balanceText = '0.00';
      }
    } else {
      balanceText = '0.00';
      accountLine = RAMP_NO_CUSTOMER_TEXT;
    }
    if (!isCurrent()) return undefined;
    paint.forEach(function (step) { step(); });
    if (accountLine !== null) setText('ramp-platform-id', accountLine);
    setText('ramp-balance', balanceText);
    showRampAdminControls(admin);
    if (admin) renderRampTxns(accountsOf(txns));
    else fillElement(byId('ramp-txns'), el('div', { class: 'ramp-empty' }, RAMP_USER_TXNS_TEXT));
  } catch (err) {
    if (!isCurrent()) return undefined;
    setText('ramp-balance', '—');
    setText('ramp-platform-id', errorText(err));
  }
  return undefined;
}

function showRampAdminControls(admin) {
  var button = byId('ramp-add-funds-btn');
  if (button) button.style.display = admin ? '' : 'none';
}

// --- Transactions -----------------------------------------------------------------------

function rampTxnIsIncoming(txn) {
  return txn.direction === 'INCOMING' || (typeof txn.type === 'string' && txn.type.indexOf('INCOMING') >= 0);
}

function rampTxnDate(createdAt) {
  if (!createdAt) return '';
  var date = new Date(createdAt);
  if (isNaN(date.getTime())) return '';
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// What one transaction row shows: direction, icon, title, sub-line and the signed amount.
export function rampTxnView(txn) {
  var record = txn && typeof txn === 'object' ? txn : {};
  var incoming = rampTxnIsIncoming(record);
  var money = record.amount && typeof record.amount === 'object' ? record.amount : {};
  var currency = money.currency && typeof money.currency === 'object' ? money.currency : {};
  var decimals = currency.decimals === undefined || currency.decimals === null ? 2 : currency.decimals;
  var code = typeof currency.code === 'string' && currency.code ? currency.code : 'USD';
  return {
    incoming: incoming,
    icon: incoming ? '⬇' : '⬆',
    title: typeof record.type === 'string' && record.type ? record.type.replace(/_/g, ' ') : 'Transaction',
    sub: rampTxnDate(record.createdAt),
    amount: (incoming ? '+' : '\u2212') + formatMinorUnits(money.amount, decimals) + ' ' + code,
  };
}

export function renderRampTxns(txns) {
  var list = byId('ramp-txns');
  if (!list) return;
  var items = Array.isArray(txns) ? txns : [];
  if (items.length === 0) {
    fillElement(list, el('div', { class: 'ramp-empty' }, 'No transactions yet'));
    return;
  }
  fillElement(list, items.map(function (txn) {
    var view = rampTxnView(txn);
    return el('div', { class: 'ramp-txn ' + (view.incoming ? 'ramp-txn-in' : 'ramp-txn-out') },
      el('span', { class: 'ramp-txn-icon', 'aria-hidden': 'true' }, view.icon),
      el('div', { class: 'ramp-txn-text' },
        el('div', { class: 'ramp-txn-title' }, view.title),
        view.sub ? el('div', { class: 'ramp-txn-sub' }, view.sub) : null),
      el('div', { class: 'ramp-txn-amount' }, view.amount));
  }));
}

// --- Send Money -------------------------------------------------------------------------

// Builds the form afresh on every opening, so an earlier quote never survives it.
export function openSendSheet() {
  var body = sheetBody('send-sheet-overlay');
  if (body) {
    var select = el('select', { id: 'send-dest-type', class: 'input' },
      RAMP_DESTINATIONS.map(function (d) { return el('option', { value: d.value }, d.label); }));
    select.value = 'uma';
    var amount = el('input', { id: 'send-amount', class: 'input', type: 'number', min: '0', step: '0.01', placeholder: '100.00' });
    amount.value = '10.00';
    fillElement(body, [
      el('label', { class: 'field-label', for: 'send-customer-id' }, 'Customer ID (sender)'),
      el('input', { id: 'send-customer-id', class: 'input', type: 'text', placeholder: 'customer-id', autocomplete: 'off', spellcheck: 'false' }),
      el('label', { class: 'field-label', for: 'send-dest-type' }, 'Destination type'),
      select,
      el('label', { class: 'field-label', for: 'send-amount' }, 'Amount (USDB)'),
      amount,
      el('label', { class: 'field-label', for: 'send-destination' }, 'Destination (address / account / UMA)'),
      el('input', { id: 'send-destination', class: 'input', type: 'text', placeholder: '$alice@uma.example or account number', autocomplete: 'off', spellcheck: 'false' }),
      el('button', { type: 'button', class: 'btn btn-primary btn-block', onclick: function () { initiateGridSend(); } }, 'Get Quote'),
      el('div', { id: 'ramp-send-result', class: 'send-result', role: 'status' }),
    ]);
  }
  openSheet('send-sheet-overlay');
}

function randomBase36(count) {
  var alphabet = '0123456789abcdefghijklmnopqrstuvwxyz';
  var bytes = new Uint8Array(count);
  if (window.crypto && typeof window.crypto.getRandomValues === 'function') window.crypto.getRandomValues(bytes);
  else for (var i = 0; i < count; i++) bytes[i] = Math.floor(Math.random() * 256);
  var out = '';
  // 252 is the largest multiple of 36 below 256: larger bytes are skipped so every
  // character is equally likely; the id may then come out shorter, as allowed.
  for (var j = 0; j < count; j++) if (bytes[j] < 252) out += alphabet.charAt(bytes[j] % 36);
  return out;
}

export function buildExtAccountBody(customerId, type, destination) {
  var dest = rampDestination(type);
  var info = {};
  if (dest.field) info[dest.field] = destination;
  if (dest.value === 'usd') info.routingNumber = '';
  return {
    customerId: customerId,
    currency: dest.currency,
    platformAccountId: 'ext-' + randomBase36(8),
    accountInfo: info,
  };
}

function setSendResult(children, tone) {
  var node = byId('ramp-send-result');
  if (!node) return;
  fillElement(node, children);
  node.style.color = tone ? RESULT_TONES[tone] : '';
  if (tone) node.setAttribute('data-tone', tone); else node.removeAttribute('data-tone');
}

function fieldValue(id) {
  var node = byId(id);
  return node && typeof node.value === 'string' ? node.value : '';
}

async function initiateGridSend() {
  var customerId = fieldValue('send-customer-id').trim();
  var destination = fieldValue('send-destination').trim();
  var type = fieldValue('send-dest-type') || 'uma';
  var amountText = fieldValue('send-amount').trim();
  if (!customerId || !amountText || !destination) {
    setSendResult('Fill in all fields.', 'bad');
    return;
  }
  var locked = parseDecimalToMinor(amountText, USDB_DECIMALS);
  if (locked === null) {
    setSendResult('Enter a valid amount.', 'bad');
    return;
  }
  var dest = rampDestination(type);
  setSendResult('Getting quote…', 'accent');
  try {
    var accounts = accountsOf(await api('/account/refresh?customerId=' + encodeURIComponent(customerId)));
    var sourceId = accounts.length && accounts[0] ? accounts[0].id : null;
    if (!sourceId) {
      setSendResult('No account found for this customer.', 'bad');
      return;
    }
    var target;
    if (dest.value === 'uma') {
      target = { destinationType: 'UMA_ADDRESS', umaAddress: destination, currency: dest.currency };
    } else {
      var external = await api('/external-accounts', { method: 'POST', body: buildExtAccountBody(customerId, dest.value, destination) });
      target = { destinationType: 'ACCOUNT', accountId: external && external.id, currency: dest.currency };
    }
    var quote = await api('/quotes', {
      method: 'POST',
      body: {
        source: { sourceType: 'ACCOUNT', accountId: sourceId },
        destination: target,
        lockedCurrencyAmount: locked,
        lockedCurrencySide: 'SENDING',
      },
    });
    setSendResult(quoteCard(quote || {}, dest), null);
  } catch (err) {
    setSendResult(errorText(err), 'bad');
  }
}

// What the quote card shows, from a quote answer and the chosen destination type.
export function quoteView(quote, dest) {
  var sending = quote.sendingCurrency && typeof quote.sendingCurrency === 'object' ? quote.sendingCurrency : {};
  var receiving = quote.receivingCurrency && typeof quote.receivingCurrency === 'object' ? quote.receivingCurrency : {};
  var rate = Number(quote.exchangeRate);
  return {
    send: formatMinorUnits(quote.totalSendingAmount, sending.decimals === undefined ? 6 : sending.decimals) + ' USDB',
    receive: formatMinorUnits(quote.totalReceivingAmount, receiving.decimals === undefined ? 2 : receiving.decimals) + ' ' +
      (typeof receiving.code === 'string' && receiving.code ? receiving.code : dest.currency),
    rate: (isFinite(rate) && rate ? rate : 1).toFixed(4),
  };
}

function quoteCard(quote, dest) {
  var view = quoteView(quote, dest);
  var row = function (label, value, id) {
    return el('div', { class: 'quote-row' }, el('span', { class: 'quote-label' }, label), el('span', { class: 'quote-value mono', id: id }, value));
  };
  var quoteId = quote.id;
  return el('div', { class: 'card-inset quote-card' },
    el('div', { class: 'quote-title' }, 'Quote Ready'),
    row('You send', view.send, 'quote-send'),
    row('They receive', view.receive, 'quote-receive'),
    row('Rate', view.rate, 'quote-rate'),
    el('button', { type: 'button', class: 'btn btn-primary btn-block', onclick: function () { executeGridQuote(quoteId); } }, 'Authorize & Send'));
}

async function executeGridQuote(quoteId) {
  try {
    await api('/execute', { method: 'POST', body: { quoteId: quoteId } });
  } catch (err) {
    toast('Transfer failed', errorText(err), 'error');
    return;
  }
  toast('Transfer authorized', 'Payment is on its way', 'success');
  closeSheet('send-sheet-overlay');
  setTimeout(function () { loadRamp(); }, 1000);
}

// --- Add Funds (administrators) ---------------------------------------------------------

export function openFundSheet() {
  setResultLine('fund-result', '', null);
  openSheet('fund-sheet-overlay');
}

export async function fundAccount() {
  var customerId = fieldValue('fund-customer-id').trim();
  var minor = parseDecimalToMinor(fieldValue('fund-amount'), USDB_DECIMALS);
  if (minor === null) minor = 0;
  if (!customerId || minor <= 0) {
    setResultLine('fund-result', 'Enter customer ID and amount.', 'bad');
    return;
  }
  var shown = formatMinorUnits(minor, USDB_DECIMALS, { grouping: false });
  setResultLine('fund-result', 'Funding…', 'accent');
  try {
    var accounts = accountsOf(await api('/account/refresh?customerId=' + encodeURIComponent(customerId)));
    var accountId = accounts.length && accounts[0] ? accounts[0].id : null;
    if (!accountId) {
      setResultLine('fund-result', 'No account found.', 'bad');
      return;
    }
    await api('/fund', { method: 'POST', body: { accountId: accountId, amount: minor } });
    setResultLine('fund-result', '✓ Funded ' + shown + ' USDB', 'good');
    toast('Funded', '$' + shown + ' USDB added', 'success');
  } catch (err) {
    setResultLine('fund-result', errorText(err), 'bad');
  }
}

// --- Stub actions -----------------------------------------------------------------------

export function openRates() {
  toast('Exchange rates', 'Navigating to Ramp tab → rates', 'info');
  switchTab('ramp');
}

export function openTransactions() {
  toast('Transactions', 'Use the admin dashboard for full transaction history', 'info');
}

export function openCashApp() {
  toast('Opening Cash App…', 'Visit cash.app to send and receive money', 'info');
}
