// The Wallet Connect client harness (tests/e2e/desktop/lib/nwc-client.mjs) against the relay
// double, answered by a small wallet service written here with the npm Nostr library. It
// shows the harness works on this Node, and it pins down what the real client sends and
// expects, which the program's own wallet service must match.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip04 from 'nostr-tools/nip04';
import * as nip44 from 'nostr-tools/nip44';
import { connectRelay, startRelay } from '../doubles/relay/server.mjs';
import { connectClient, Nip47ReplyTimeoutError, Nip47WalletError } from '../e2e/desktop/lib/nwc-client.mjs';

// A wallet service on `relayUrl`: it announces itself in an info event (kind 13194) with
// `infoTags`, takes requests (kind 23194) sent to its key, and answers each with whatever
// `answer(request)` returns (kind 23195), in the encryption the request names. `answer`
// returning undefined leaves the request unanswered. Every request is kept in `requests`.
async function startWallet(relayUrl, { infoTags, answer }) {
  const secret = generateSecretKey();
  const pubkey = getPublicKey(secret);
  const relay = await connectRelay(relayUrl);
  const requests = [];
  const publish = async (template) => {
    const event = finalizeEvent({ created_at: Math.floor(Date.now() / 1000), ...template }, secret);
    relay.send(['EVENT', event]);
    const ok = await relay.next((m) => m[0] === 'OK' && m[1] === event.id);
    assert.equal(ok[2], true, `the relay took the wallet's event: ${ok[3]}`);
  };
  await publish({ kind: 13194, tags: infoTags, content: 'pay_invoice get_balance get_info make_invoice lookup_invoice list_transactions' });
  relay.send(['REQ', 'requests', { kinds: [23194], '#p': [pubkey] }]);
  await relay.next((m) => m[0] === 'EOSE' && m[1] === 'requests');

  let running = true;
  (async () => {
    while (running) {
      const [, , event] = await relay.next((m) => m[0] === 'EVENT' && m[1] === 'requests');
      // The NIP: a request without an encryption tag is NIP-04.
      const encryption = event.tags.find((t) => t[0] === 'encryption')?.[1] ?? 'nip04';
      const open = encryption === 'nip44_v2'
        ? (text) => nip44.decrypt(text, nip44.getConversationKey(secret, event.pubkey))
        : (text) => nip04.decrypt(secret, event.pubkey, text);
      const seal = encryption === 'nip44_v2'
        ? (text) => nip44.encrypt(text, nip44.getConversationKey(secret, event.pubkey))
        : (text) => nip04.encrypt(secret, event.pubkey, text);
      const body = JSON.parse(open(event.content));
      requests.push({ event, encryption, body });
      const response = answer(body);
      if (response === undefined) continue;
      await publish({ kind: 23195, tags: [['p', event.pubkey], ['e', event.id]], content: seal(JSON.stringify(response)) });
    }
  })().catch(() => {});

  return { pubkey, requests, close: () => { running = false; relay.close(); } };
}

const uriFor = (wallet, relay, clientSecret) =>
  `nostr+walletconnect://${wallet.pubkey}?relay=${encodeURIComponent(relay.url)}&secret=${Buffer.from(clientSecret).toString('hex')}`;

// The client chooses its encryption from the wallet's info event: NIP-44 when the wallet
// lists it, NIP-04 when the wallet lists only that or lists nothing (older wallets).
test('the client reads the balance through the relay double in the encryption the wallet offers', async (t) => {
  const cases = [
    { note: 'both offered', infoTags: [['encryption', 'nip44_v2 nip04']], expected: 'nip44_v2' },
    { note: 'NIP-04 only', infoTags: [['encryption', 'nip04']], expected: 'nip04' },
    { note: 'no encryption tag', infoTags: [], expected: 'nip04' },
  ];
  for (const c of cases) {
    await t.test(c.note, async () => {
      const relay = await startRelay();
      const wallet = await startWallet(relay.url, {
        infoTags: c.infoTags,
        answer: (body) => body.method === 'get_balance' ? { result_type: 'get_balance', result: { balance: 21_000 } } : undefined,
      });
      const clientSecret = generateSecretKey();
      const client = await connectClient(uriFor(wallet, relay, clientSecret), { timeoutMs: 5000 });
      try {
        assert.deepEqual(await client.getBalance(), { balance: 21_000 });
        assert.equal(client.encryptionType, c.expected);

        assert.equal(wallet.requests.length, 1);
        const [{ event, encryption, body }] = wallet.requests;
        assert.deepEqual(body, { method: 'get_balance', params: {} });
        assert.equal(encryption, c.expected);
        assert.equal(event.kind, 23194);
        assert.equal(event.pubkey, getPublicKey(clientSecret));
        assert.deepEqual(event.tags, [['p', wallet.pubkey], ['v', c.expected === 'nip44_v2' ? '1.0' : '0.0'], ['encryption', c.expected]]);
      } finally {
        await client.close();
        wallet.close();
        await relay.close();
      }
    });
  }
});

test('a wallet error reaches the caller with its code and message, and close() leaves the relay', async () => {
  const relay = await startRelay();
  const wallet = await startWallet(relay.url, {
    infoTags: [['encryption', 'nip44_v2 nip04']],
    answer: () => ({ result_type: 'pay_invoice', result: null, error: { code: 'UNAUTHORIZED', message: 'no such connection' } }),
  });
  const client = await connectClient(uriFor(wallet, relay, generateSecretKey()), { timeoutMs: 5000 });
  try {
    assert.equal(relay.connections(), 2);
    await assert.rejects(client.payInvoice({ invoice: 'lnbcrt1u1pexample' }), (error) => {
      assert.ok(error instanceof Nip47WalletError, `a wallet error, not ${error?.constructor?.name}`);
      assert.equal(error.code, 'UNAUTHORIZED');
      assert.equal(error.message, 'no such connection');
      return true;
    });
    assert.deepEqual(wallet.requests[0].body, { method: 'pay_invoice', params: { invoice: 'lnbcrt1u1pexample' } });
  } finally {
    await client.close();
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(relay.connections(), 1, 'only the wallet is still connected');
    wallet.close();
    await relay.close();
  }
});

// An unanswered request fails at the harness's limit with the client's own timeout error.
// The client sends it once and never again; asking again is a new event with a new id.
test('an unanswered request times out at the limit and is never sent again', async () => {
  const relay = await startRelay();
  const wallet = await startWallet(relay.url, { infoTags: [['encryption', 'nip44_v2']], answer: () => undefined });
  const client = await connectClient(uriFor(wallet, relay, generateSecretKey()), { timeoutMs: 400 });
  try {
    const started = Date.now();
    await assert.rejects(client.payInvoice({ invoice: 'lnbcrt1u1pexample' }), Nip47ReplyTimeoutError);
    const took = Date.now() - started;
    assert.ok(took >= 400 && took < 3000, `timed out after ${took} ms`);
    await new Promise((resolve) => setTimeout(resolve, 600));
    const sent = () => relay.received.filter((m) => m[0] === 'EVENT' && m[1]?.kind === 23194).map((m) => m[1].id);
    assert.equal(sent().length, 1);

    await assert.rejects(client.payInvoice({ invoice: 'lnbcrt1u1pexample' }), Nip47ReplyTimeoutError);
    assert.equal(sent().length, 2);
    assert.notEqual(sent()[0], sent()[1]);
    assert.equal(wallet.requests.length, 2);
  } finally {
    await client.close();
    wallet.close();
    await relay.close();
  }
});

test('a client whose relays are all down is refused at once with a clear error', async () => {
  const relay = await startRelay();
  const { url } = relay;
  await relay.close();
  const uri = `nostr+walletconnect://${'ab'.repeat(32)}?relay=${encodeURIComponent(url)}&secret=${'cd'.repeat(32)}`;
  await assert.rejects(connectClient(uri, { timeoutMs: 2000 }), (error) => {
    assert.match(error.message, /no relay of .* answered/);
    assert.doesNotMatch(error.message, /cdcd/, 'the secret is not in the error');
    return true;
  });
});
