// The node's channel state as the wallet panel shows it, and whether a receive needs a new
// channel (which the node opens for a fee) or fits the inbound liquidity it has.

import { fmtSats } from '../frame/dom.js';

function sats(value) {
  var n = Number(value);
  return Number.isFinite(n) && n >= 0 ? Math.floor(n) : 0;
}

// From the node's /getinfo and /getbalance answers: { channels (usable ones), capacitySat,
// inboundSat, balanceSat, feeCreditSat }. Only channels in the Normal state carry payments.
export function channelState(info, balance) {
  var list = info && Array.isArray(info.channels) ? info.channels : [];
  var usable = list.filter(function (c) { return c && c.state === 'Normal'; });
  var view = { channels: usable.length, capacitySat: 0, inboundSat: 0, balanceSat: 0, feeCreditSat: sats(balance && balance.feeCreditSat) };
  usable.forEach(function (c) {
    view.capacitySat += sats(c.capacitySat);
    view.inboundSat += sats(c.inboundLiquiditySat);
    view.balanceSat += sats(c.balanceSat);
  });
  return view;
}

export function channelStateText(view) {
  var credit = view.feeCreditSat ? ' · fee credit ' + fmtSats(view.feeCreditSat) + ' sats' : '';
  if (!view.channels) return 'No channel yet: the first payment received opens one, for a fee' + credit + '.';
  return 'Channel capacity ' + fmtSats(view.capacitySat) + ' sats · can receive ' + fmtSats(view.inboundSat) + ' sats' + credit;
}

// A receive larger than the inbound liquidity makes the node open a new channel.
export function needsNewChannel(amountSat, view) {
  return !view || amountSat > view.inboundSat;
}

// The node's estimate for a new channel: { totalSat, text } or null when it gave none.
export function liquidityFeeView(estimate, amountSat) {
  if (!estimate || typeof estimate !== 'object') return null;
  var mining = Number(estimate.miningFeeSat);
  var service = Number(estimate.serviceFeeSat);
  if (!Number.isFinite(mining) || !Number.isFinite(service)) return null;
  var total = mining + service;
  return {
    totalSat: total,
    text: 'Receiving ' + fmtSats(amountSat) + ' sats needs a new channel: the node will keep about ' + fmtSats(total) +
      ' sats in fees (mining ' + fmtSats(mining) + ' + service ' + fmtSats(service) + ').',
  };
}
