import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startService, readyApp } from '../testkit/helpers.js';

let ctx;
before(async () => {
  ctx = await startService();
});
after(() => ctx.close());
beforeEach(() => ctx.ctl('POST', '/control/reset', {}));

const start = () => ctx.request('POST', '/app/pair/start', {});
const poll = (pollToken) => ctx.request('POST', '/app/pair/poll', { pollToken });

test('pairing: pending until confirmed, then the token, which opens the link', async () => {
  const s = await start();
  assert.equal(s.status, 200);
  assert.deepEqual(Object.keys(s.json), ['code', 'pollToken', 'verifyUrl']);
  const { code, pollToken, verifyUrl } = s.json;
  assert.match(code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  assert.equal(verifyUrl, `${ctx.url}/pair?code=${code}`);
  assert.ok(!verifyUrl.includes('#'));

  assert.deepEqual((await poll(pollToken)).json, { status: 'pending', token: '' });

  const page = await ctx.request('GET', `/pair?code=${code}`);
  assert.equal(page.status, 200);
  assert.ok(page.text.includes(code));

  const listed = await ctx.ctl('GET', '/control/pairings?status=pending');
  assert.deepEqual(listed.pairings.map((p) => p.code), [code]);
  assert.equal(listed.pairings[0].polls, 1);

  const { token } = await ctx.ctl('POST', '/control/pair/confirm', { code: code.toLowerCase() });
  assert.ok(token.length > 20);
  for (let i = 0; i < 2; i++) assert.deepEqual((await poll(pollToken)).json, { status: 'ok', token });

  const { app } = await readyApp(ctx, token);
  app.terminate();
});

test('pairing: expired by control, unknown poll tokens, confirm waits for a pending pairing', async () => {
  const { pollToken, code } = (await start()).json;
  const ex = await ctx.ctl('POST', '/control/pair/expire', { code });
  assert.equal(ex.pairing.status, 'expired');
  assert.deepEqual((await poll(pollToken)).json, { status: 'expired', token: '' });
  assert.equal((await ctx.request('POST', '/control/pair/confirm', { code })).status, 409);
  assert.deepEqual((await poll('nope')).json, { status: 'expired', token: '' });
  assert.equal((await ctx.request('POST', '/control/pair/confirm', { code: 'ZZZZ-ZZZZ' })).status, 404);

  // Without a code, confirm takes the newest pending pairing, waiting for one to appear.
  const confirming = ctx.ctl('POST', '/control/pair/confirm', { waitMs: 3000, token: 'fixed-token' });
  const second = (await start()).json;
  const confirmed = await confirming;
  assert.deepEqual(confirmed, { code: second.code, token: 'fixed-token' });
  assert.deepEqual((await poll(second.pollToken)).json, { status: 'ok', token: 'fixed-token' });
});

test('pairing: a pairing past its time to live reads as expired', async () => {
  await ctx.ctl('POST', '/control/config', { pairTtlMs: 1 });
  const { pollToken } = (await start()).json;
  const deadline = Date.now() + 1000;
  let answer;
  do answer = (await poll(pollToken)).json;
  while (answer.status === 'pending' && Date.now() < deadline);
  assert.equal(answer.status, 'expired');
});

test('pairing: malformed requests are refused', async () => {
  const cases = [
    { name: 'GET', req: () => ctx.request('GET', '/app/pair/start'), status: 405 },
    { name: 'bad JSON', req: () => ctx.request('POST', '/app/pair/start', '{nope'), status: 400 },
    { name: 'not an object', req: () => ctx.request('POST', '/app/pair/start', '[]'), status: 400 },
    { name: 'no content type', req: () => ctx.request('POST', '/app/pair/start', '{}', { 'Content-Type': 'text/plain' }), status: 415 },
    { name: 'poll without pollToken', req: () => ctx.request('POST', '/app/pair/poll', {}), status: 400 },
    { name: 'poll with a number', req: () => ctx.request('POST', '/app/pair/poll', { pollToken: 5 }), status: 400 },
    { name: 'huge body', req: () => ctx.request('POST', '/app/pair/start', { x: 'y'.repeat(100_000) }), status: 413 },
  ];
  for (const c of cases) assert.equal((await c.req()).status, c.status, c.name);
  const reqs = await ctx.ctl('GET', '/control/pair/requests?path=/app/pair/start');
  assert.equal(reqs.requests[0].method, 'POST');
  assert.equal(reqs.requests[0].body, '{nope');
});

test('pairing: the request log keeps bodies and content types in order', async () => {
  const { pollToken } = (await start()).json;
  await poll(pollToken);
  const { requests } = await ctx.ctl('GET', '/control/pair/requests?min=2&waitMs=1000');
  assert.deepEqual(requests.map((r) => [r.path, r.body, r.contentType]), [
    ['/app/pair/start', '{}', 'application/json'],
    ['/app/pair/poll', JSON.stringify({ pollToken }), 'application/json'],
  ]);
});

test('pairing faults shape the answers', async () => {
  const cases = [
    { fault: { endpoint: 'start', kind: 'status', status: 500 }, check: (r) => assert.equal(r.status, 500) },
    {
      fault: { endpoint: 'start', kind: 'redirect' },
      check: (r) => {
        assert.equal(r.status, 302);
        assert.equal(r.headers.location, '/app/pair/start?redirected=1');
      },
    },
    {
      fault: { endpoint: 'start', kind: 'oversize' },
      check: (r) => {
        assert.equal(r.status, 200);
        assert.ok(Buffer.byteLength(r.text) > 1024 * 1024);
        assert.ok(r.json.code, 'the whole body is valid JSON');
        assert.throws(() => JSON.parse(r.text.slice(0, 1024 * 1024)));
      },
    },
    { fault: { endpoint: 'start', kind: 'drop', field: 'code' }, check: (r) => assert.deepEqual(Object.keys(r.json), ['pollToken', 'verifyUrl']) },
    { fault: { endpoint: 'start', kind: 'blank', field: 'verifyUrl' }, check: (r) => assert.equal(r.json.verifyUrl, '') },
    {
      fault: { endpoint: 'start', kind: 'raw', body: '{"code":1}', status: 201 },
      check: (r) => {
        assert.equal(r.status, 201);
        assert.equal(r.text, '{"code":1}');
      },
    },
  ];
  for (const c of cases) {
    await ctx.ctl('POST', '/control/pair/fault', c.fault);
    c.check(await start());
    await ctx.ctl('POST', '/control/pair/fault/clear', {});
    assert.equal((await start()).status, 200, `${c.fault.kind} cleared`);
  }
});

test('pairing faults: times, poll faults, reset sockets and hung answers', async () => {
  const { pollToken, code } = (await start()).json;
  await ctx.ctl('POST', '/control/pair/confirm', { code });
  await ctx.ctl('POST', '/control/pair/fault', { endpoint: 'poll', kind: 'reset', times: 2 });
  for (let i = 0; i < 2; i++) await assert.rejects(poll(pollToken));
  assert.equal((await poll(pollToken)).json.status, 'ok');

  await ctx.ctl('POST', '/control/pair/fault', { endpoint: 'both', kind: 'drop', field: 'token' });
  assert.deepEqual((await poll(pollToken)).json, { status: 'ok' });

  await ctx.ctl('POST', '/control/pair/fault', { endpoint: 'poll', kind: 'hang' });
  const hung = assert.rejects(poll(pollToken));
  await ctx.ctl('GET', '/control/pair/requests?path=/app/pair/poll&min=5&waitMs=2000');
  await ctx.ctl('POST', '/control/pair/fault/clear', {});
  await hung;

  const bad = [{ kind: 'nope' }, { kind: 'drop' }, { kind: 'status', status: 99 }, { kind: 'status', endpoint: 'x' }, { kind: 'status', times: 0 }];
  for (const f of bad) assert.equal((await ctx.request('POST', '/control/pair/fault', f)).status, 400, JSON.stringify(f));
});
