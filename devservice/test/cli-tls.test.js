import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { request, AppConn, WAIT_MS } from '../testkit/helpers.js';
import { makeCerts } from '../testkit/certs.js';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));
let dir;

// Starts server.js and reads its listening line.
function startServer(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start')), WAIT_MS);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    exited.then((code) => reject(new Error(`server exited with ${code}`)));
  });
  return { child, exited, listening };
}

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'devservice-tls-'));
  makeCerts(dir);
});
after(() => rmSync(dir, { recursive: true, force: true }));

test('TLS: pairing over HTTPS and the link over WSS, trusted only through the test CA', async () => {
  const s = startServer(['--port', '0', '--tls-cert', join(dir, 'server.crt'), '--tls-key', join(dir, 'server.key')]);
  try {
    const info = await s.listening;
    assert.equal(info.listening, true);
    assert.equal(info.tls, true);
    assert.equal(info.url, `https://127.0.0.1:${info.port}`);
    const ca = readFileSync(join(dir, 'ca.crt'));

    await assert.rejects(request(`${info.url}/control/state`), 'an untrusted certificate is refused');
    const started = await request(`${info.url}/app/pair/start`, { method: 'POST', body: {}, ca });
    assert.equal(started.status, 200);
    assert.ok(started.json.verifyUrl.startsWith(`${info.url}/pair?code=`));
    const confirmed = await request(`${info.url}/control/pair/confirm`, { method: 'POST', body: { code: started.json.code }, ca });
    const { token } = confirmed.json;

    const app = await AppConn.open(`wss://127.0.0.1:${info.port}/app`, { ca });
    app.hello(token);
    assert.equal((await app.next()).t, 'ready');
    app.terminate();
  } finally {
    s.child.kill('SIGTERM');
  }
  assert.equal(await s.exited, 0);
});

test('command line: settings from the environment, bad settings refused', async () => {
  const s = startServer([], { DEVSERVICE_PORT: '0', DEVSERVICE_HOST: '127.0.0.1' });
  try {
    const info = await s.listening;
    assert.equal(info.url, `http://127.0.0.1:${info.port}`);
    assert.equal((await request(`${info.url}/control/state`)).status, 200);
  } finally {
    s.child.kill('SIGTERM');
  }
  assert.equal(await s.exited, 0);

  const badArgs = [['--port', 'x'], ['--tls-cert', join(dir, 'server.crt')], ['--bogus'], ['--port', '0', '--tls-cert', 'no', '--tls-key', 'no']];
  const codes = await Promise.all(badArgs.map((args) => {
    const bad = startServer(args);
    bad.listening.catch(() => {});
    return bad.exited;
  }));
  assert.deepEqual(codes, badArgs.map(() => 2));
});
