import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startService, readyApp } from '../testkit/helpers.js';

let ctx;
let app;
before(async () => {
  ctx = await startService();
});
after(() => ctx.close());
beforeEach(async () => {
  await ctx.ctl('POST', '/control/reset', {});
  ({ app } = await readyApp(ctx, await ctx.pairToken()));
});

async function faults() {
  return (await ctx.ctl('GET', '/control/protocol-faults')).faults;
}

test('desktop_call and terminal_call reach the app in the agreed form; results read back in arrival order', async () => {
  const d = await ctx.ctl('POST', '/control/desktop/call', { tool: 'desktop_snapshot', args: { app: 'gedit' } });
  assert.equal(await app.nextRaw(), JSON.stringify({ t: 'desktop_call', id: d.msg.id, tool: 'desktop_snapshot', args: { app: 'gedit' } }));
  assert.match(d.msg.id, /^[A-Za-z0-9_-]{22}$/);
  const term = await ctx.ctl('POST', '/control/terminal/call', { id: 'term1', args: { cmd: 'ls' } });
  assert.deepEqual(await app.next(), { t: 'terminal_call', id: 'term1', args: { cmd: 'ls' } });
  // Arguments the app must refuse go out as given, and members can be left out.
  const odd = await ctx.ctl('POST', '/control/desktop/call', { id: 'odd', tool: 'desktop_click', args: 'not an object' });
  assert.deepEqual(await app.next(), odd.msg);
  await ctx.ctl('POST', '/control/desktop/call', { id: 'bare', tool: 'desktop_click', omit: ['args'] });
  assert.deepEqual(await app.next(), { t: 'desktop_call', id: 'bare', tool: 'desktop_click' });

  app.send({ t: 'terminal_result', id: 'term1', ok: true, data: {} });
  app.send({ t: 'desktop_result', id: d.msg.id, ok: true, content: [{ type: 'text', text: '{}' }], via: 'background' });
  app.send({ t: 'desktop_result', id: 'odd', ok: false, error: 'tool_denied', message: 'arguments must be a JSON object' });
  const { results } = await ctx.ctl('GET', '/control/results?min=3&waitMs=1000');
  assert.deepEqual(results.map((r) => [r.t, r.id, r.known, r.tool]), [
    ['terminal_result', 'term1', true, null],
    ['desktop_result', d.msg.id, true, 'desktop_snapshot'],
    ['desktop_result', 'odd', true, 'desktop_click'],
  ]);
  assert.deepEqual(results[1].result, { ok: true, content: [{ type: 'text', text: '{}' }], via: 'background' });
  assert.ok(results[0].seq < results[1].seq && results[1].seq < results[2].seq);

  const desk = (await ctx.ctl('GET', '/control/results?t=desktop_result')).results;
  assert.deepEqual(desk.map((r) => r.id), [d.msg.id, 'odd']);
  const after = (await ctx.ctl('GET', `/control/results?t=desktop_result&since=${desk[0].seq}`)).results;
  assert.deepEqual(after.map((r) => r.id), ['odd']);
  assert.equal(term.msg.id, 'term1');
  assert.deepEqual(await faults(), []);
});

test('a call can wait for its own result; a wait that runs out answers 408', async () => {
  const pending = ctx.request('POST', '/control/desktop/call', { id: 'w1', tool: 'desktop_list_apps', waitMs: 5000 });
  assert.equal((await app.next()).id, 'w1');
  // A result for another call does not end the wait.
  await ctx.ctl('POST', '/control/terminal/call', { id: 'other' });
  await app.next();
  app.send({ t: 'terminal_result', id: 'other', ok: false, error: 'busy' });
  app.send({ t: 'desktop_result', id: 'w1', ok: true, content: [], isError: true });
  const r = await pending;
  assert.equal(r.status, 200);
  assert.deepEqual([r.json.result.id, r.json.result.result.isError], ['w1', true]);

  const late = await ctx.request('POST', '/control/terminal/call', { id: 'never', waitMs: 50 });
  assert.equal(late.status, 408);
  assert.equal(late.json.result, null);
  assert.equal((await ctx.request('GET', '/control/results?min=9&waitMs=50')).status, 408);
});

test('results off their agreed form, for calls never made, or twice, are protocol faults', async () => {
  await ctx.ctl('POST', '/control/desktop/call', { id: 'a', tool: 'desktop_click' });
  await ctx.ctl('POST', '/control/terminal/call', { id: 'b' });
  const cases = [
    [{ t: 'desktop_result', id: 'a', ok: true, content: [], isError: false }, 'shape', /isError is empty/],
    [{ t: 'desktop_result', id: 'a', ok: true }, 'ack_twice', /second desktop_result/],
    [{ id: 'b', t: 'terminal_result', ok: true, data: {} }, 'shape', /t is not the first member/],
    [{ t: 'terminal_result', id: 'c', ok: false, error: 'x', message: '' }, 'shape', /message is empty/],
    [{ t: 'desktop_result', id: 'b', ok: false, error: 'timeout' }, 'ack_unknown', /never asked/],
    [{ t: 'desktop_result', id: 'a', ok: false, error: 'x', content: [] }, 'shape', /unknown member content/],
  ];
  for (const [msg] of cases) app.send(msg);
  const got = (await ctx.ctl('GET', `/control/protocol-faults?min=${cases.length + 2}&waitMs=1000`)).faults;
  for (const [msg, kind, detail] of cases) {
    assert.ok(got.some((f) => f.kind === kind && detail.test(f.detail)), `${JSON.stringify(msg)}: ${kind} ${detail}`);
  }
  // The results are still listed, each marked whether it answers a call of its kind.
  const { results } = await ctx.ctl('GET', '/control/results');
  assert.equal(results.length, cases.length);
  assert.deepEqual(results.map((r) => r.known), [true, true, true, false, false, true]);

  assert.equal((await ctx.request('POST', '/control/desktop/call', {})).status, 400);
  assert.equal((await ctx.request('POST', '/control/desktop/call', { tool: 'x', waitMs: -1 })).status, 400);
  assert.equal((await ctx.request('GET', '/control/results?t=desktop_call')).status, 400);
  assert.equal((await ctx.request('POST', '/control/terminal/call', { conn: 'c999' })).status, 404);
});
