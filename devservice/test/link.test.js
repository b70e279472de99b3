import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { guarded } from '../lib/guard.js';
import { startService, readyApp, AppConn } from '../testkit/helpers.js';

let ctx;
before(async () => {
  ctx = await startService();
});
after(() => ctx.close());
beforeEach(() => ctx.ctl('POST', '/control/reset', {}));

test('hello is answered with ready, ping with pong, and the record keeps every text in order', async () => {
  const token = await ctx.pairToken();
  const app = await AppConn.open(ctx.wsUrl);
  const hello = `{"t":"hello","token":"${token}","version":"1.9.50","os":"linux","name":"box","machine":"m1"}`;
  app.send(hello);
  const readyRaw = await app.nextRaw();
  const { bootId } = await ctx.ctl('GET', '/control/state');
  assert.equal(readyRaw, JSON.stringify({ t: 'ready', userEmail: 'dev@quorbel.test', latestVersion: '1.9.50', bootId }));

  app.send('{"t":"ping"}');
  assert.equal(await app.nextRaw(), '{"t":"pong"}');
  app.send('not json');
  app.send('{"t":"devices_watch"}');
  app.send('{"t":"ping"}');
  assert.equal(await app.nextRaw(), '{"t":"pong"}', 'an undecodable message does not end the link');

  const { messages } = await ctx.ctl('GET', '/control/received?min=5&waitMs=1000');
  assert.deepEqual(messages.map((m) => m.raw), [hello, '{"t":"ping"}', 'not json', '{"t":"devices_watch"}', '{"t":"ping"}']);
  assert.deepEqual(messages.map((m) => m.t), ['hello', 'ping', null, 'devices_watch', 'ping']);
  assert.deepEqual(messages[0].json.name, 'box');

  const { apps } = await ctx.ctl('GET', '/control/apps?state=open');
  assert.equal(apps.length, 1);
  assert.deepEqual(apps[0].hello, { version: '1.9.50', os: 'linux', name: 'box', machine: 'm1' });
  assert.equal(apps[0].ready, true);
  assert.equal(apps[0].protocol, null);
  app.terminate();
});

test('a hello that cannot be accepted closes the link', async () => {
  const token = await ctx.pairToken();
  const cases = [
    { name: 'unknown token', msg: { t: 'hello', token: 'nope', version: '1', os: 'linux' }, code: 4403 },
    { name: 'missing token', msg: { t: 'hello', version: '1', os: 'linux' }, code: 4403 },
    { name: 'first message not hello', msg: { t: 'ping' }, code: 4400 },
    { name: 'not JSON', msg: '{', code: 4400 },
    { name: 'no version', msg: { t: 'hello', token, os: 'linux' }, code: 4400 },
  ];
  for (const c of cases) {
    const app = await AppConn.open(ctx.wsUrl);
    app.send(c.msg);
    assert.equal((await app.closedWithin()).code, c.code, c.name);
  }
});

test('a second app with the same token replaces the older one with 4409', async () => {
  const token = await ctx.pairToken();
  const other = await readyApp(ctx, await ctx.pairToken());
  const first = await readyApp(ctx, token);
  const second = await readyApp(ctx, token);
  const closed = await first.app.closedWithin();
  assert.equal(closed.code, 4409);
  second.app.send('{"t":"ping"}');
  other.app.send('{"t":"ping"}');
  assert.equal((await second.app.next()).t, 'pong');
  assert.equal((await other.app.next()).t, 'pong', 'an app with another token is left alone');

  const { apps } = await ctx.ctl('GET', `/control/apps?token=${token}`);
  const [older, newer] = apps;
  assert.equal(older.state, 'closed');
  assert.deepEqual(older.close, { by: 'service', code: 4409, reason: 'replaced by a newer connection' });
  assert.equal(older.replacedBy, newer.id);
  other.app.terminate();
  second.app.terminate();
});

test('revoking a token: each way of telling the app, and hello is refused afterwards', async () => {
  const cases = [
    { how: 'message', expectMsg: true, expectCode: null },
    { how: 'close', expectMsg: false, expectCode: 4403 },
    { how: 'both', expectMsg: true, expectCode: 4403 },
  ];
  for (const c of cases) {
    const token = await ctx.pairToken();
    const { app } = await readyApp(ctx, token);
    const r = await ctx.ctl('POST', '/control/revoke', { token, how: c.how });
    assert.equal(r.apps.length, 1);
    if (c.expectMsg) assert.equal(await app.nextRaw(), '{"t":"revoked"}', c.how);
    if (c.expectCode) assert.equal((await app.closedWithin()).code, c.expectCode, c.how);
    else app.terminate();
    const again = await AppConn.open(ctx.wsUrl);
    again.hello(token);
    assert.equal((await again.closedWithin()).code, 4403, `${c.how}: hello after revoke`);
  }
  assert.equal((await ctx.request('POST', '/control/revoke', { token: 'nope' })).status, 404);
});

test('with autoReady off, ready waits for the control API; other paths are refused', async () => {
  await ctx.ctl('POST', '/control/config', { autoReady: false, userEmail: 'a@b.c', latestVersion: '2.0.0' });
  const token = await ctx.pairToken();
  const app = await AppConn.open(ctx.wsUrl);
  app.hello(token);
  await ctx.ctl('GET', '/control/received?t=hello&min=1&waitMs=1000');
  app.send('{"t":"ping"}');
  assert.equal(await app.nextRaw(), '{"t":"pong"}', 'pong before ready');
  const { ready } = await ctx.ctl('POST', '/control/ready', {});
  assert.deepEqual(await app.next(), ready);
  assert.equal(ready.userEmail, 'a@b.c');
  assert.equal(ready.latestVersion, '2.0.0');
  app.terminate();

  const own = await ctx.pairToken({ userEmail: 'own@b.c' });
  const second = await AppConn.open(ctx.wsUrl);
  second.hello(own);
  await ctx.ctl('GET', '/control/received?t=hello&min=2&waitMs=1000');
  assert.equal((await ctx.ctl('POST', '/control/ready', { token: own })).ready.userEmail, 'own@b.c');
  assert.equal((await second.next()).userEmail, 'own@b.c');
  second.terminate();

  await assert.rejects(AppConn.open(ctx.wsUrl.replace(/\/app$/, '/other')), /404/);
  assert.equal((await ctx.request('POST', '/control/config', { nope: 1 })).status, 400);
  assert.equal((await ctx.request('POST', '/control/config', { pairTtlMs: -1 })).status, 400);
});

test('a connection that never says hello is closed after the hello time-out', async () => {
  await ctx.ctl('POST', '/control/config', { helloTimeoutMs: 50 });
  const app = await AppConn.open(ctx.wsUrl);
  assert.deepEqual(await app.closedWithin(), { code: 4400, reason: 'no hello' });
});

// The app reads a frame over its limit, fails the link and dials again at once, while the old
// socket is still in its closing handshake (the app no longer reads it).
test('an app that reconnects while its old link is still closing replaces it, and the service keeps serving', async () => {
  const token = await ctx.pairToken();
  const { app: old } = await readyApp(ctx, token);
  const oldRecord = [...ctx.svc.store.conns.values()].find((c) => c.token === token);
  old.ws.pause();
  await ctx.ctl('POST', '/control/send', { conn: oldRecord.id, msg: { t: 'latest', version: 'big' }, padTo: 20 * 1024 * 1024 + 1 });
  old.ws.close(1009, 'too big');
  // Nothing in the store changes when ws enters its closing state, so this one wait looks.
  for (const deadline = Date.now() + 5000; oldRecord.ws.readyState !== oldRecord.ws.CLOSING && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.equal(oldRecord.ws.readyState, oldRecord.ws.CLOSING);
  assert.equal(oldRecord.state, 'open', 'the old link has not ended yet');

  const { app: fresh } = await readyApp(ctx, token);
  fresh.send('{"t":"ping"}');
  assert.equal(await fresh.nextRaw(), '{"t":"pong"}');
  const { apps } = await ctx.ctl('GET', '/control/apps');
  const oldApp = apps.find((a) => a.id === oldRecord.id);
  assert.equal(oldApp.replacedBy, apps.find((a) => a.id !== oldRecord.id).id);
  assert.equal(oldApp.close.reason, 'replaced while closing');
  assert.deepEqual((await ctx.ctl('GET', '/control/protocol-faults')).faults, []);
  old.terminate();
  fresh.terminate();
});

// Whatever a handler throws is recorded and answered; the process and its links live on.
test('a fault inside a handler is recorded and answered, never the end of the service', async () => {
  const token = await ctx.pairToken();
  const { app } = await readyApp(ctx, token);
  // An absolute-form target that the URL parser refuses, past the HTTP parser.
  const answer = await new Promise((resolve, reject) => {
    const s = net.connect(new URL(ctx.url).port, '127.0.0.1', () => s.write('GET http://[ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'));
    let text = '';
    s.on('data', (d) => {
      text += d.toString('utf8');
    });
    s.on('end', () => resolve(text));
    s.on('error', reject);
    s.setTimeout(5000, () => reject(new Error('no answer')));
  });
  assert.match(answer, /^HTTP\/1\.1 500 /);
  const { faults } = await ctx.ctl('GET', '/control/protocol-faults?kind=handler');
  assert.equal(faults.length, 1);
  assert.equal(faults[0].where, 'http request');
  assert.match(faults[0].detail, /Invalid URL/);

  app.send('{"t":"ping"}');
  assert.equal(await app.nextRaw(), '{"t":"pong"}', 'the link is still served');
  assert.equal((await ctx.request('GET', '/control/state')).status, 200);
  app.terminate();
});

test('guarded records throws and rejections of a handler and lets its answer run', async () => {
  const store = { faults: [], fault(conn, kind, detail, extra) { this.faults.push({ conn, kind, detail, ...extra }); } };
  const answered = [];
  const onError = (err, arg) => answered.push([err.message, arg]);
  const sync = guarded(store, 'sync', (x) => { throw new Error(`boom ${x}`); }, { conn: 'c1', onError });
  assert.equal(sync(1), undefined);
  await guarded(store, 'async', async (x) => { throw new Error(`late ${x}`); }, { onError })(2).catch(() => {});
  await new Promise((resolve) => setImmediate(resolve));
  const quiet = guarded(store, 'fine', (x) => x * 2);
  assert.equal(quiet(21), 42);
  assert.deepEqual(store.faults.map((f) => [f.conn, f.kind, f.where]), [['c1', 'handler', 'sync'], [null, 'handler', 'async']]);
  assert.deepEqual(answered, [['boom 1', 1], ['late 2', 2]]);
  // An answer that itself fails leaves the record as it is.
  guarded(store, 'answer fails', () => { throw new Error('x'); }, { onError: () => { throw new Error('socket gone'); } })();
  assert.equal(store.faults.length, 3);
});

test('a close with hold sends the frame and then leaves the socket open and unread', async () => {
  const token = await ctx.pairToken();
  const { app } = await readyApp(ctx, token);
  assert.equal((await ctx.request('POST', '/control/close', { code: 4403, hold: 'yes' })).status, 400);
  await ctx.ctl('POST', '/control/close', { code: 4403, reason: 'token revoked', hold: true });
  const got = await app.closedWithin(500).catch(() => null);
  // The ws client answers the close frame and waits for the service to end TCP, which it never
  // does: the client sees no close until its own time-out, and the service still holds the link.
  assert.equal(got, null);
  const { apps } = await ctx.ctl('GET', '/control/apps');
  assert.equal(apps[0].state, 'open');
  assert.deepEqual(apps[0].close, { by: 'service', code: 4403, reason: 'token revoked', held: true });
  app.terminate();
});
