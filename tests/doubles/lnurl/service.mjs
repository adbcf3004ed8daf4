// A stand-in for an LNURL service (LUD-01/03/06), loopback only. It offers:
//   GET /withdraw/<id>      the withdrawRequest of one withdraw link: tag, callback, k1,
//                           minWithdrawable and maxWithdrawable (millisatoshis),
//                           defaultDescription
//   GET /withdraw-callback  ?k1=…&pr=<invoice>: checks k1 (one use) and the invoice's amount
//                           against the bounds, answers {"status":"OK"} and then pays the
//                           invoice through `payInvoice`, as a service pays a moment later;
//                           otherwise {"status":"ERROR","reason":…}
//   GET /pay/<id>           a payRequest (the node itself pays those)
// A link's behaviour is chosen by its id when it is made with `withdrawLink(id, options)`:
// { minMsat, maxMsat, description, closed (the first answer is an ERROR), callbackReply (the
// raw body the callback answers instead, for a service that misbehaves) }.
//
// In a test:  const service = await startLnurlService({ payInvoice: async (invoice) => … });
//             const url = service.withdrawLink('w1', { maxMsat: 5_000_000 });
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';

const bolt11 = createRequire(import.meta.url)('../phoenixd/bolt11.js');

export async function startLnurlService({ payInvoice = async () => {}, payDelayMs = 100 } = {}) {
  const links = new Map();
  const byK1 = new Map();
  const requests = [];
  const paid = [];
  let base = '';

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams) });
    const json = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const error = (reason) => json(200, { status: 'ERROR', reason });
    if (req.method !== 'GET') return json(405, { status: 'ERROR', reason: 'method not allowed' });

    let m = /^\/withdraw\/([\w-]+)$/.exec(url.pathname);
    if (m) {
      const link = links.get(m[1]);
      if (!link) return json(404, { status: 'ERROR', reason: 'Withdraw link not found' });
      if (link.closed) return error('This withdraw link has expired');
      return json(200, {
        tag: 'withdrawRequest',
        callback: `${base}/withdraw-callback?link=${encodeURIComponent(m[1])}`,
        k1: link.k1,
        minWithdrawable: link.minMsat,
        maxWithdrawable: link.maxMsat,
        defaultDescription: link.description,
      });
    }
    if (url.pathname === '/withdraw-callback') {
      const link = byK1.get(url.searchParams.get('k1') || '');
      if (!link || link.id !== url.searchParams.get('link')) return error('Unknown k1');
      if (link.callbackReply !== undefined) {
        res.writeHead(200, { 'content-type': 'text/html' });
        return res.end(link.callbackReply);
      }
      if (link.used) return error('This withdraw link has already been used');
      const invoice = bolt11.decode(url.searchParams.get('pr') || '');
      if (!invoice) return error('Invalid invoice');
      const msat = invoice.amountMsat === null ? null : Number(invoice.amountMsat);
      if (msat === null || msat < link.minMsat || msat > link.maxMsat) {
        return error(`Amount must be between ${link.minMsat} and ${link.maxMsat} msat`);
      }
      link.used = true;
      json(200, { status: 'OK' });
      setTimeout(() => {
        Promise.resolve(payInvoice(url.searchParams.get('pr'))).then(() => paid.push(invoice.paymentHash), () => {});
      }, payDelayMs);
      return undefined;
    }
    m = /^\/pay\/([\w-]+)$/.exec(url.pathname);
    if (m) {
      return json(200, {
        tag: 'payRequest', callback: `${base}/pay-callback/${m[1]}`, minSendable: 1000, maxSendable: 1_000_000_000,
        metadata: JSON.stringify([['text/plain', `payment ${m[1]}`]]),
      });
    }
    return json(404, { status: 'ERROR', reason: 'not found' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  return {
    base,
    requests,
    paid,
    // Makes a withdraw link and answers its address.
    withdrawLink(id, { minMsat = 1000, maxMsat = 4_000_000, description = 'Withdrawal from the test service', closed = false, callbackReply } = {}) {
      const link = { id, k1: randomBytes(32).toString('hex'), minMsat, maxMsat, description, closed, callbackReply, used: false };
      links.set(id, link);
      byK1.set(link.k1, link);
      return `${base}/withdraw/${id}`;
    },
    payLink(id) {
      return `${base}/pay/${id}`;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
