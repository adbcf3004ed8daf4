// LNURL services as the node wallet panel meets them: where a pasted LNURL points, what a
// withdraw service offers, the callback that claims it, and what the service answered.
// Nothing here touches the page or the network.

export let LNURL_TEXT = {
  notWithdraw: 'The service did not answer with a withdrawal it offers.',
  nothingToWithdraw: 'The service offers nothing to withdraw.',
  unknownKind: 'This LNURL is neither a payment nor a withdrawal.',
  malformed: 'The service answered in a way that is not LNURL, so it is not known whether the withdrawal was accepted.',
};

// The node keeps invoice descriptions to this many characters.
let NODE_DESCRIPTION_MAX = 128;

function isWholeMsat(value) {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

// The service's first answer, read as a withdraw request: { callback (a URL), k1,
// description, minSat, maxSat, domain } or { error } with the service's own reason, or
// with what is wrong with the answer. Bounds are in whole sats within the service's
// millisatoshi bounds.
export function readWithdrawRequest(answer, serviceUrl) {
  var a = answer && typeof answer === 'object' ? answer : {};
  if (a.status === 'ERROR') {
    return { error: typeof a.reason === 'string' && a.reason ? a.reason : LNURL_TEXT.notWithdraw };
  }
  if (a.tag !== 'withdrawRequest') return { error: LNURL_TEXT.notWithdraw };
  var callback = null;
  try {
    callback = typeof a.callback === 'string' ? new URL(a.callback) : null;
  } catch (e) {
    callback = null;
  }
  if (!callback || (callback.protocol !== 'https:' && callback.protocol !== 'http:')) return { error: LNURL_TEXT.notWithdraw };
  if (typeof a.k1 !== 'string' || !a.k1) return { error: LNURL_TEXT.notWithdraw };
  if (!isWholeMsat(a.minWithdrawable) || !isWholeMsat(a.maxWithdrawable)) return { error: LNURL_TEXT.notWithdraw };
  var minSat = Math.max(1, Math.ceil(a.minWithdrawable / 1000));
  var maxSat = Math.floor(a.maxWithdrawable / 1000);
  if (a.minWithdrawable > a.maxWithdrawable || maxSat < minSat) return { error: LNURL_TEXT.nothingToWithdraw };
  return {
    callback: callback,
    k1: a.k1,
    description: typeof a.defaultDescription === 'string' ? a.defaultDescription : '',
    minSat: minSat,
    maxSat: maxSat,
    domain: serviceUrl && serviceUrl.host ? serviceUrl.host : callback.host,
  };
}

// Why `amountSat` cannot be withdrawn from `request`, or '' when it can.
export function withdrawAmountProblem(amountSat, request) {
  if (!Number.isSafeInteger(amountSat) || amountSat < request.minSat || amountSat > request.maxSat) {
    return request.minSat === request.maxSat
      ? 'This service pays exactly ' + request.minSat + ' sats.'
      : 'Enter an amount from ' + request.minSat + ' to ' + request.maxSat + ' sats.';
  }
  return '';
}

// The description the node's invoice carries: the service's own, cut to what the node takes.
export function withdrawInvoiceDescription(request) {
  var text = Array.from(request.description || 'LNURL withdrawal');
  return text.length > NODE_DESCRIPTION_MAX ? text.slice(0, NODE_DESCRIPTION_MAX).join('') : text.join('');
}

// The callback address that claims the withdrawal: the service's callback with k1 and the
// invoice (pr) added to whatever query it already has.
export function withdrawCallbackUrl(request, invoice) {
  var url = new URL(request.callback.toString());
  url.searchParams.set('k1', request.k1);
  url.searchParams.set('pr', invoice);
  return url.toString();
}

// The service's answer to the callback: { ok: true }, or { ok: false, reason } in the
// service's words, or { ok: false, reason, malformed: true } when it is no LNURL answer.
export function withdrawOutcome(answer) {
  var a = answer && typeof answer === 'object' ? answer : {};
  if (a.status === 'OK') return { ok: true };
  if (a.status === 'ERROR' && typeof a.reason === 'string' && a.reason) return { ok: false, reason: a.reason };
  return { ok: false, reason: LNURL_TEXT.malformed, malformed: true };
}
