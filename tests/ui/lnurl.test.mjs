// LNURL withdraw in the node wallet panel: where a pasted LNURL points, what a withdraw
// service's answers are read as, and the panel's whole claim against a stand-in program
// that answers for the service and the node.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { loadPage, SHELL_SCRIPTS } from './lib/page.mjs';

const require = createRequire(import.meta.url);
const bech32 = require('../doubles/bech32.js');
const lnurl = (url) => bech32.encode('lnurl', bech32.convertBits([...Buffer.from(url, 'utf8')], 8, 5, true));

const SCRIPTS = [...SHELL_SCRIPTS, 'js/wallet/ledger.js', 'js/wallet/invoice.js', 'js/wallet/lnurl.js', 'js/wallet/qvwallet.js'];
const PANEL = ['qvw-send-invoice', 'qvw-send-result', 'qvw-confirm', 'qvw-withdraw', 'qvw-withdraw-service',
  'qvw-withdraw-description', 'qvw-withdraw-bounds', 'qvw-withdraw-amount'];

const SERVICE = 'https://withdraw.example.com/lnurl/w/abc?session=9';
// A withdraw service's first answer as the withdraw document has it (amounts in msat).
const REQUEST = {
  tag: 'withdrawRequest',
  callback: 'https://withdraw.example.com/lnurl/cb?id=abc',
  k1: 'f'.repeat(64),
  minWithdrawable: 1500,
  maxWithdrawable: 250000,
  defaultDescription: 'Voucher #12, from the test service',
};

const { ctx } = await loadPage({ scripts: SCRIPTS });

describe('reading LNURLs and withdraw answers', () => {
  test('a pasted LNURL is read in each of its forms', () => {
    const cases = [
      [lnurl(SERVICE), SERVICE],
      [lnurl(SERVICE).toUpperCase(), SERVICE],
      ['lightning:' + lnurl(SERVICE).toUpperCase(), SERVICE],
      ['lnurlw://withdraw.example.com/lnurl/w/abc?session=9', SERVICE],
      ['lightning:lnurlw://withdraw.example.com/x', 'https://withdraw.example.com/x'],
      ['lnurlp://pay.example.com/p/1', 'https://pay.example.com/p/1'],
      ['lnurlw://abcdefghijklmnop.onion/w', 'http://abcdefghijklmnop.onion/w'],
      [lnurl(SERVICE).slice(0, -1) + 'q', null],
      ['lnurlx://withdraw.example.com/w', null],
      ['https://withdraw.example.com/w', null],
    ];
    for (const [text, url] of cases) {
      const read = ctx.lnurlServiceUrl(text);
      assert.equal(read ? read.toString() : null, url, text);
      assert.equal(ctx.paymentTextKind(text)?.kind ?? null, url ? 'lnurl' : null, text);
    }
  });

  test("a withdraw request gives the service's bounds in sats; a malformed one is refused", () => {
    const read = ctx.readWithdrawRequest(REQUEST, new URL(SERVICE));
    assert.deepEqual([read.callback.toString(), read.k1, read.description, read.minSat, read.maxSat, read.domain],
      [REQUEST.callback, REQUEST.k1, REQUEST.defaultDescription, 2, 250, 'withdraw.example.com']);

    const { notWithdraw, nothingToWithdraw } = ctx.LNURL_TEXT;
    const cases = [
      [{ status: 'ERROR', reason: 'Voucher already redeemed' }, 'Voucher already redeemed'],
      [{ status: 'ERROR' }, notWithdraw],
      [{ ...REQUEST, tag: 'payRequest' }, notWithdraw],
      [{ ...REQUEST, k1: '' }, notWithdraw],
      [{ ...REQUEST, callback: 'not a url' }, notWithdraw],
      [{ ...REQUEST, callback: 'javascript:alert(1)' }, notWithdraw],
      [{ ...REQUEST, minWithdrawable: '1000' }, notWithdraw],
      [{ ...REQUEST, maxWithdrawable: 1.5 }, notWithdraw],
      [{ ...REQUEST, minWithdrawable: -1 }, notWithdraw],
      [{ ...REQUEST, minWithdrawable: 300000 }, nothingToWithdraw],
      [{ ...REQUEST, minWithdrawable: 1001, maxWithdrawable: 1999 }, nothingToWithdraw],
      [null, notWithdraw],
    ];
    for (const [answer, error] of cases) assert.equal(ctx.readWithdrawRequest(answer, new URL(SERVICE)).error, error, JSON.stringify(answer));
  });

  test('amounts outside the bounds are refused, and the callback carries k1 and the invoice', () => {
    const request = ctx.readWithdrawRequest(REQUEST, new URL(SERVICE));
    for (const [amount, ok] of [[2, true], [250, true], [100, true], [1, false], [251, false], [NaN, false], [2.5, false]]) {
      assert.equal(ctx.withdrawAmountProblem(amount, request), ok ? '' : 'Enter an amount from 2 to 250 sats.', String(amount));
    }
    const exact = ctx.readWithdrawRequest({ ...REQUEST, minWithdrawable: 5000, maxWithdrawable: 5000 }, null);
    assert.equal(ctx.withdrawAmountProblem(6, exact), 'This service pays exactly 5 sats.');

    const url = new URL(ctx.withdrawCallbackUrl(request, 'lnbc2u1p&x=y'));
    assert.equal(url.origin + url.pathname, 'https://withdraw.example.com/lnurl/cb');
    assert.deepEqual([...url.searchParams], [['id', 'abc'], ['k1', REQUEST.k1], ['pr', 'lnbc2u1p&x=y']]);

    const long = ctx.withdrawInvoiceDescription({ description: '⚡'.repeat(200) });
    assert.equal(Array.from(long).length, 128, 'cut to what the node takes, by characters');
    assert.equal(ctx.withdrawInvoiceDescription({ description: '' }), 'LNURL withdrawal');
  });

  test("the service's answer to the callback", () => {
    const cases = [
      [{ status: 'OK' }, { ok: true }],
      [{ status: 'ERROR', reason: 'Amount too high' }, { ok: false, reason: 'Amount too high' }],
      [{ status: 'ok' }, { ok: false, reason: ctx.LNURL_TEXT.malformed, malformed: true }],
      [{ status: 'ERROR' }, { ok: false, reason: ctx.LNURL_TEXT.malformed, malformed: true }],
      [{}, { ok: false, reason: ctx.LNURL_TEXT.malformed, malformed: true }],
      [null, { ok: false, reason: ctx.LNURL_TEXT.malformed, malformed: true }],
    ];
    for (const [answer, outcome] of cases) assert.deepEqual(JSON.parse(JSON.stringify(ctx.withdrawOutcome(answer))), outcome, JSON.stringify(answer));
  });
});

// The panel against a program that answers for the service (lnurl_get) and the node.
async function withdrawPage(callbackAnswer, first = REQUEST) {
  const calls = [];
  const host = {
    listen: async () => () => {},
    invoke: async (cmd, args) => {
      calls.push([cmd, JSON.parse(JSON.stringify(args))]);
      if (cmd === 'lnurl_get') {
        if (args.url === SERVICE) return first;
        if (args.url.startsWith(REQUEST.callback)) {
          if (callbackAnswer instanceof Error) throw callbackAnswer.message;
          return callbackAnswer;
        }
      }
      if (cmd === 'phoenixd_request' && args.path === '/createinvoice') return { amountSat: Number(args.form.amountSat), serialized: 'lnbc1invoicefromnode' };
      throw 'unexpected ' + cmd;
    },
  };
  const page = await loadPage({ elements: PANEL, scripts: SCRIPTS, window: { qvHost: host } });
  page.ctx.toast = () => {};
  page.el('qvw-send-invoice').value = 'lightning:' + lnurl(SERVICE);
  await page.ctx.qvwSend();
  return { page, calls, line: () => [page.el('qvw-send-result').textContent, page.el('qvw-send-result').getAttribute('data-tone')] };
}

describe('withdrawing in the panel', () => {
  test("shows the service's offer, refuses an amount outside it, and claims the chosen one", async () => {
    const { page, calls, line } = await withdrawPage({ status: 'OK' });
    assert.equal(page.el('qvw-withdraw').style.display, '');
    assert.equal(page.el('qvw-withdraw-service').textContent, 'withdraw.example.com');
    assert.equal(page.el('qvw-withdraw-description').textContent, REQUEST.defaultDescription);
    assert.equal(page.el('qvw-withdraw-bounds').textContent, '2 – 250 sats');
    assert.equal(page.el('qvw-withdraw-amount').value, '250', 'the most the service offers is proposed');

    page.el('qvw-withdraw-amount').value = '251';
    await page.ctx.qvwConfirmWithdraw();
    assert.deepEqual(line(), ['Enter an amount from 2 to 250 sats.', 'bad']);
    assert.equal(calls.filter(([cmd]) => cmd === 'phoenixd_request').length, 0, 'no invoice for a refused amount');

    page.el('qvw-withdraw-amount').value = '120';
    await page.ctx.qvwConfirmWithdraw();
    assert.deepEqual(line(), ['The service accepted the withdrawal of 120 sats; it arrives in a moment.', 'good']);
    assert.equal(page.el('qvw-withdraw').style.display, 'none');
    const invoice = calls.find(([cmd]) => cmd === 'phoenixd_request');
    assert.deepEqual(invoice[1], { method: 'POST', path: '/createinvoice', form: { amountSat: '120', description: REQUEST.defaultDescription } });
    const callback = new URL(calls.at(-1)[1].url);
    assert.deepEqual([callback.searchParams.get('k1'), callback.searchParams.get('pr')], [REQUEST.k1, 'lnbc1invoicefromnode']);
  });

  test("the service's refusal is shown in its words; a malformed answer or a failed call says so", async () => {
    const cases = [
      [{ status: 'ERROR', reason: 'This voucher has already been used' }, 'This voucher has already been used'],
      [{ status: 'success' }, ctx.LNURL_TEXT.malformed],
      [new Error('The LNURL service answered HTTP 502 without an LNURL answer.'), 'The LNURL service answered HTTP 502 without an LNURL answer.'],
    ];
    for (const [answer, text] of cases) {
      const { page, line } = await withdrawPage(answer);
      await page.ctx.qvwConfirmWithdraw();
      assert.deepEqual(line(), [text, 'bad'], JSON.stringify(answer));
    }
  });

  test('a link the service no longer honours is refused before anything is made', async () => {
    const { page, calls, line } = await withdrawPage({ status: 'OK' }, { status: 'ERROR', reason: 'Link expired' });
    assert.deepEqual(line(), ['Link expired', 'bad']);
    assert.equal(page.el('qvw-withdraw').style.display, 'none');
    assert.deepEqual(calls.map(([cmd]) => cmd), ['lnurl_get']);
  });
});
