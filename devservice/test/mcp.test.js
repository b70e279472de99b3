import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService, readyApp } from '../testkit/helpers.js';

let ctx;
before(async () => {
  ctx = await startService();
});
after(() => ctx.close());
beforeEach(() => ctx.ctl('POST', '/control/reset', {}));

async function connect(token) {
  const client = new Client({ name: 'test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`${ctx.url}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

const INIT = { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } };
const MCP_HEADERS = { Accept: 'application/json, text/event-stream' };

test('only a live run token opens /mcp: none, a malformed header, an unknown token and an ended run get 401', async () => {
  const { token, runId } = await ctx.ctl('POST', '/control/run/token', { runId: 'r1' });
  const ok = await ctx.request('POST', '/mcp', INIT, { ...MCP_HEADERS, Authorization: `Bearer ${token}` });
  assert.equal(ok.status, 200);
  assert.equal(ok.json.result.serverInfo.name, 'quorbel');

  await ctx.ctl('POST', '/control/run/end', { runId });
  const cases = [
    [{}, 'no bearer token'],
    [{ Authorization: token }, 'no bearer token'],
    [{ Authorization: 'Bearer qrt_unknown' }, 'not a live run token'],
    [{ Authorization: `Bearer ${token}` }, 'not a live run token'],
  ];
  for (const [headers, reason] of cases) {
    const r = await ctx.request('POST', '/mcp', INIT, { ...MCP_HEADERS, ...headers });
    assert.equal(r.status, 401, JSON.stringify(headers));
    assert.match(r.headers['www-authenticate'], /^Bearer/);
    assert.equal(r.json.error_description, reason);
  }
  const { denied } = await ctx.ctl('GET', '/control/mcp/denied');
  assert.equal(denied.length, 4);
  assert.ok(!JSON.stringify(denied).includes(token), 'a refused token is not kept');
});

test('a run token from the link works at /mcp; tools answer from scripts or with a default text, and every call is recorded with its run', async () => {
  const { app } = await readyApp(ctx, await ctx.pairToken());
  app.send({ t: 'run_token', runId: 'run7', active: ['run7'], chat: 'chat7', engine: 'codex' });
  const ack = await app.next();
  const client = await connect(ack.token);
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const n of ['chrome_navigate', 'chrome_read_page', 'get_windows_and_tabs', 'desktop_snapshot', 'quorbel_app']) assert.ok(names.includes(n), n);

  await ctx.ctl('POST', '/control/mcp/script', { tool: 'chrome_read_page', text: 'Example Domain' });
  await ctx.ctl('POST', '/control/mcp/script', { runId: 'other', text: 'not for this run', sticky: true });
  await ctx.ctl('POST', '/control/mcp/script', { tool: 'desktop_snapshot', isError: true, text: 'not allowed', times: 2 });
  const secret = path.join(await mkdtemp(path.join(tmpdir(), 'mcp-')), 'secret.txt');
  await writeFile(secret, 'only here for a moment');
  await ctx.ctl('POST', '/control/mcp/script', { tool: 'get_windows_and_tabs', file: secret, times: 2 });

  const calls = [
    ['chrome_read_page', { tabId: 3 }, 'Example Domain', false],
    ['chrome_read_page', {}, 'chrome_read_page: done', false],
    ['desktop_snapshot', {}, 'not allowed', true],
    ['quorbel_app', { action: 'status' }, 'quorbel_app: done', false],
    ['get_windows_and_tabs', {}, 'only here for a moment', false],
    ['no_such_tool', {}, 'unknown tool no_such_tool', true],
  ];
  for (const [name, args, text, isError] of calls) {
    const r = await client.callTool({ name, arguments: args });
    assert.deepEqual([r.content[0].text, Boolean(r.isError)], [text, isError], name);
  }
  await rm(secret);
  const gone = await client.callTool({ name: 'get_windows_and_tabs', arguments: {} });
  assert.deepEqual([gone.content[0].text, gone.isError], [`cannot read ${secret}: ENOENT`, true]);
  await client.close();

  const { calls: seen } = await ctx.ctl('GET', '/control/mcp/calls?runId=run7&min=5&waitMs=1000');
  assert.deepEqual(seen.slice(0, calls.length).map((c) => [c.tool, c.args, c.scripted, c.chatId]), calls.map(([n, a], i) => [n, a, [0, 2, 4].includes(i), 'chat7']));
  assert.equal((await ctx.ctl('GET', '/control/mcp/calls?tool=desktop_snapshot')).calls.length, 1);
  const { scripts } = await ctx.ctl('POST', '/control/mcp/script/clear', {});
  assert.deepEqual(scripts, []);

  app.send({ t: 'run_end', runId: 'run7' });
  await ctx.ctl('GET', '/control/run-ends?min=1&waitMs=1000');
  const after = await ctx.request('POST', '/mcp', INIT, { ...MCP_HEADERS, Authorization: `Bearer ${ack.token}` });
  assert.equal(after.status, 401);
  app.terminate();
});

test('bad MCP scripts and run-token requests are refused', async () => {
  for (const body of [{ text: 1 }, { text: 'a', content: [] }, { times: 0 }, { sticky: true, times: 2 }, { colour: 'red' }, { file: 'relative.txt' }, { file: '/x', text: 'a' }]) {
    const r = await ctx.request('POST', '/control/mcp/script', body);
    assert.equal(r.status, 400, JSON.stringify(body));
  }
  const { token } = await ctx.ctl('POST', '/control/run/token', {});
  assert.equal((await ctx.request('POST', '/control/run/token', { token })).status, 409);
  assert.equal((await ctx.request('POST', '/control/run/end', { runId: 'never' })).status, 404);
});
