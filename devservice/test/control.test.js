import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startService, readyApp, AppConn } from '../testkit/helpers.js';

let ctx;
before(async () => {
  ctx = await startService();
});
after(() => ctx.close());
beforeEach(() => ctx.ctl('POST', '/control/reset', {}));

test('send: raw text byte for byte, objects, batches in order, padding to an exact size', async () => {
  const { app } = await readyApp(ctx, await ctx.pairToken());
  const raw = '{ "t" : "space_tabs", "tabs":[1,2],  "x":"é" }';
  await ctx.ctl('POST', '/control/send', { raw });
  assert.equal(await app.nextRaw(), raw);

  await ctx.ctl('POST', '/control/send', { batch: [{ t: 'latest', version: '2.0.0' }, 'not json', { t: 'chat_gone', chatId: 'c' }] });
  assert.deepEqual([await app.nextRaw(), await app.nextRaw(), await app.nextRaw()],
    ['{"t":"latest","version":"2.0.0"}', 'not json', '{"t":"chat_gone","chatId":"c"}']);

  for (const msg of [{ t: 'quick' }, {}]) {
    const r = await ctx.ctl('POST', '/control/send', { msg, padTo: 4096 });
    assert.deepEqual(r.bytes, [4096]);
    const got = await app.nextRaw();
    assert.equal(Buffer.byteLength(got), 4096);
    assert.equal(JSON.parse(got).t, msg.t);
  }

  const big = await ctx.ctl('POST', '/control/send', { msg: { t: 'quick' }, padTo: 21 * 1024 * 1024 });
  assert.deepEqual(big.bytes, [21 * 1024 * 1024]);
  assert.equal((await app.nextRaw()).length, 21 * 1024 * 1024);

  const bad = [{}, { raw: 5 }, { msg: { t: 'x' }, padTo: 3 }, { raw: '[1]', padTo: 100 }, { batch: [1] }];
  for (const b of bad) assert.equal((await ctx.request('POST', '/control/send', b)).status, 400, JSON.stringify(b));
  assert.equal((await ctx.request('POST', '/control/send', { conn: 'c999', raw: 'x' })).status, 404);
  app.terminate();
});

test('close with a code and reason; codes that may not be sent are refused', async () => {
  const { app } = await readyApp(ctx, await ctx.pairToken());
  for (const body of [{ code: 1006 }, { code: 1005 }, { code: 2000 }, { code: 4000, reason: 'r'.repeat(124) }]) {
    assert.equal((await ctx.request('POST', '/control/close', body)).status, 400, JSON.stringify(body));
  }
  assert.equal((await ctx.request('POST', '/control/restart', { code: 1006 })).status, 400);
  assert.equal((await ctx.request('POST', '/control/close', {})).status, 400);
  await ctx.ctl('POST', '/control/close', { code: 4000, reason: 'bye' });
  assert.deepEqual(await app.closedWithin(), { code: 4000, reason: 'bye' });
  const { apps } = await ctx.ctl('GET', '/control/apps?state=closed&min=1&waitMs=1000');
  assert.deepEqual(apps[0].close, { by: 'service', code: 4000, reason: 'bye' });
  assert.equal((await ctx.request('POST', '/control/close', { conn: apps[0].id, code: 4000 })).status, 409);
});

test('stall stops answers until released; drop ends the link without a close frame', async () => {
  const token = await ctx.pairToken();
  const { app } = await readyApp(ctx, token);
  await ctx.ctl('POST', '/control/stall', { on: true });
  app.send('{"t":"ping"}');
  assert.ok(await app.quietFor(100), 'no pong while stalled');
  await ctx.ctl('POST', '/control/stall', { on: false });
  assert.equal(await app.nextRaw(), '{"t":"pong"}', 'the queued ping is answered once released');

  await ctx.ctl('POST', '/control/drop', {});
  assert.equal((await app.closedWithin()).code, 1006);
  const { apps } = await ctx.ctl('GET', '/control/apps?state=closed&min=1&waitMs=1000');
  assert.deepEqual(apps[0].close, { by: 'service', code: null, reason: 'dropped' });
});

test('stallNew: new connections get no ready; an app closing is recorded as its own close', async () => {
  await ctx.ctl('POST', '/control/config', { stallNew: true });
  const token = await ctx.pairToken();
  const app = await AppConn.open(ctx.wsUrl);
  app.hello(token);
  assert.ok(await app.quietFor(100), 'no ready');
  const { apps: [stalled] } = await ctx.ctl('GET', '/control/apps?state=open');
  assert.equal(stalled.stalled, true);
  await ctx.ctl('POST', '/control/stall', { on: false, conn: stalled.id });
  assert.equal((await app.next()).t, 'ready');
  app.ws.close(4001, 'going');
  const { apps } = await ctx.ctl('GET', '/control/apps?state=closed&min=1&waitMs=1000');
  assert.deepEqual(apps[0].close, { by: 'app', code: 4001, reason: 'going' });
});

test('restart closes every link and the next ready carries a new boot id', async () => {
  const token = await ctx.pairToken();
  const first = await readyApp(ctx, token);
  const r = await ctx.ctl('POST', '/control/restart', {});
  assert.notEqual(r.bootId, first.ready.bootId);
  assert.deepEqual(await first.app.closedWithin(), { code: 1012, reason: 'service restart' });
  const second = await readyApp(ctx, token);
  assert.equal(second.ready.bootId, r.bootId);

  await ctx.ctl('POST', '/control/restart', { drop: true });
  assert.equal((await second.app.closedWithin()).code, 1006);
});

test('received: filters, since, waiting with a deadline, clearing', async () => {
  const a = await readyApp(ctx, await ctx.pairToken());
  const b = await readyApp(ctx, await ctx.pairToken());
  a.app.send({ t: 'unpair' });
  b.app.send({ t: 'devices_watch' });
  const all = await ctx.ctl('GET', '/control/received?min=4&waitMs=1000');
  assert.deepEqual(all.messages.map((m) => m.t), ['hello', 'hello', 'unpair', 'devices_watch']);
  const onlyB = await ctx.ctl('GET', `/control/received?conn=${all.messages[1].conn}`);
  assert.deepEqual(onlyB.messages.map((m) => m.t), ['hello', 'devices_watch']);
  const since = await ctx.ctl('GET', `/control/received?since=${all.messages[1].seq}&t=unpair`);
  assert.deepEqual(since.messages.map((m) => m.raw), ['{"t":"unpair"}']);

  const started = Date.now();
  const timedOut = await ctx.request('GET', '/control/received?t=run_end&min=1&waitMs=50');
  assert.equal(timedOut.status, 408);
  assert.deepEqual(timedOut.json.messages, []);
  assert.ok(Date.now() - started < 1000);

  const waiting = ctx.ctl('GET', '/control/received?t=run_end&min=1&waitMs=3000');
  a.app.send({ t: 'run_end', runId: 'r' });
  assert.equal((await waiting).messages[0].json.runId, 'r');

  assert.equal((await ctx.ctl('POST', '/control/received/clear', {})).cleared, 5);
  assert.deepEqual((await ctx.ctl('GET', '/control/received')).messages, []);
  a.app.terminate();
  b.app.terminate();
});

test('reset ends every link and forgets tokens; unknown routes and methods are told apart', async () => {
  const token = await ctx.pairToken();
  const { app } = await readyApp(ctx, token);
  await ctx.ctl('POST', '/control/reset', {});
  assert.equal((await app.closedWithin()).code, 1006);
  assert.deepEqual((await ctx.ctl('GET', '/control/tokens')).tokens, []);
  const again = await AppConn.open(ctx.wsUrl);
  again.hello(token);
  assert.equal((await again.closedWithin()).code, 4403);

  assert.equal((await ctx.request('GET', '/control/nope')).status, 404);
  assert.equal((await ctx.request('GET', '/control/send')).status, 405);
  assert.equal((await ctx.request('POST', '/control/send', '{bad')).status, 400);
  assert.equal((await ctx.request('GET', '/elsewhere')).status, 404);
});
