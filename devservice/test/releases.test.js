import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import tls from 'node:tls';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from '../testkit/helpers.js';
import { makeCerts } from '../testkit/certs.js';

const WEB = '127.0.0.1';
const CDN = 'localhost';
const MANIFEST = '/downloads/app.json';
const SIG = '/downloads/app.json.sig';
const ASSET = '/downloads/quorbel-app-linux-amd64.tar.gz';
const BIG = '/downloads/QuorbelApp.exe';
const UA = 'QuorbelUpdater/1.2.3';

let ctx;
let dir;
let ca;
let port;
const manifestText = '{"version":"2.0.0","notes":["새 판"],"files":{}}\n';
const sigText = `${randomBytes(64).toString('base64')}\n`;
const small = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
let bigFile;
let big;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'devservice-release-'));
  makeCerts(dir);
  ca = readFileSync(join(dir, 'ca.crt'));
  ctx = await startService({ tls: { cert: readFileSync(join(dir, 'server.crt')), key: readFileSync(join(dir, 'server.key')) }, ca });
  port = Number(new URL(ctx.url).port);
  big = randomBytes(3 * 1024 * 1024 + 7);
  bigFile = join(dir, 'big.bin');
  writeFileSync(bigFile, big);
});
after(async () => {
  await ctx.close();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => ctx.ctl('POST', '/control/reset', {}));

const publish = (body) => ctx.ctl('POST', '/control/release/publish', body);
const fault = (body) => ctx.ctl('POST', '/control/release/fault', body);
const requests = (query = '') => ctx.ctl('GET', `/control/release/requests${query}`);
const publishAll = (extra = {}) => publish({
  manifest: manifestText,
  signature: sigText,
  assets: { [ASSET]: { base64: small.toString('base64') }, [BIG]: { file: bigFile } },
  ...extra,
});

function decodeChunked(buf) {
  const out = [];
  let i = 0;
  for (;;) {
    const eol = buf.indexOf('\r\n', i);
    const n = parseInt(buf.subarray(i, eol).toString(), 16);
    if (!(n > 0)) return Buffer.concat(out);
    out.push(buf.subarray(eol + 2, eol + 2 + n));
    i = eol + 4 + n;
  }
}

// One request on its own TLS connection, read until the server ends the connection: exactly what
// the wire carried, with no HTTP client smoothing over a wrong length. `host` is the host name
// the request names (and checks the certificate for); every connection goes to this server.
// With keepAlive the request leaves the connection open, so only the server can end it.
// The answer object fills as bytes arrive: `bodyBytes(n)` waits for n body bytes, `ended` for
// the end of the connection, `again()` sends the same request once more on it.
function wire(path, { host = WEB, method = 'GET', headers = { 'User-Agent': UA, 'Cache-Control': 'no-cache' }, keepAlive = false } = {}) {
  const chunks = [];
  const watchers = new Set();
  const r = { status: null, headers: {}, body: Buffer.alloc(0), raw: Buffer.alloc(0) };
  let received = 0;
  let headEnd = -1;
  // Headers are read once they are complete; the body is joined only when asked for, so a
  // large download is not copied again on every piece.
  const readHead = () => {
    const raw = Buffer.concat(chunks);
    headEnd = raw.indexOf('\r\n\r\n');
    if (headEnd < 0) return;
    const [statusLine, ...lines] = raw.subarray(0, headEnd).toString('latin1').split('\r\n');
    r.status = Number(statusLine.split(' ')[1]);
    r.headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
  };
  const join = () => {
    r.raw = Buffer.concat(chunks);
    if (headEnd >= 0) r.body = r.raw.subarray(headEnd + 4);
  };
  r.ended = new Promise((resolve) => {
    const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    const connection = keepAlive ? '' : 'Connection: close\r\n';
    const text = `${method} ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\n${extra}${connection}\r\n`;
    const sock = tls.connect({ host: '127.0.0.1', port, ca, servername: host === WEB ? undefined : host }, () => sock.write(text));
    r.again = () => sock.write(text);
    sock.on('data', (c) => {
      chunks.push(c);
      received += c.length;
      if (headEnd < 0) readHead();
      for (const w of watchers) w();
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      join();
      if (r.headers['transfer-encoding'] === 'chunked') r.body = decodeChunked(r.body);
      for (const w of watchers) w();
      resolve(r);
    });
  });
  r.bodyBytes = (n) => new Promise((resolve) => {
    const check = () => {
      if (headEnd >= 0 && received - headEnd - 4 >= n) {
        watchers.delete(check);
        join();
        resolve(r);
      }
    };
    watchers.add(check);
    check();
  });
  return r;
}

const get = (path, opts) => wire(path, opts).ended;

test('release files: manifest, signature and assets on both hosts, byte for byte, with their lengths', async () => {
  const shown = await publishAll();
  assert.deepEqual(shown, {
    manifest: { size: Buffer.byteLength(manifestText) },
    signature: { size: sigText.length },
    assets: [{ path: ASSET, size: 256, file: null }, { path: BIG, size: big.length, file: bigFile }],
    cdnRedirect: false,
  });
  const cases = [
    [MANIFEST, Buffer.from(manifestText), 'application/json'],
    [SIG, Buffer.from(sigText), 'application/octet-stream'],
    [ASSET, small, 'application/octet-stream'],
    [BIG, big, 'application/octet-stream'],
  ];
  for (const host of [WEB, CDN]) {
    for (const [path, bytes, type] of cases) {
      const r = await get(path, { host });
      assert.equal(r.status, 200, `${host} ${path}`);
      assert.equal(r.headers['content-type'], type);
      assert.equal(Number(r.headers['content-length']), bytes.length);
      assert.ok(r.body.equals(bytes), `${host} ${path} body`);
    }
  }
  const head = await get(BIG, { method: 'HEAD', host: CDN });
  assert.equal(Number(head.headers['content-length']), big.length);
  assert.equal(head.body.length, 0);

  const log = (await requests()).requests;
  assert.equal(log.length, 9);
  assert.deepEqual(log.map((e) => `${e.method} ${e.host} ${e.path}`), [
    ...[WEB, CDN].flatMap((h) => cases.map(([p]) => `GET ${h} ${p}`)),
    `HEAD ${CDN} ${BIG}`,
  ]);
  const first = log[0];
  assert.deepEqual([first.userAgent, first.cacheControl, first.status, first.answer, first.fault, first.hop], [UA, 'no-cache', 200, 'file', null, null]);
  assert.ok(Number.isInteger(first.at) && first.seq > 0);
});

test('release files: missing paths, other methods, removal, and a file read as it is at request time', async () => {
  await publish({ manifest: manifestText, assets: { [ASSET]: { base64: small.toString('base64') } } });
  const cases = [
    ['GET', SIG, 404, 'missing'],
    ['GET', '/downloads/other.zip', 404, 'missing'],
    ['POST', MANIFEST, 405, 'method'],
  ];
  for (const [method, path, status, answer] of cases) {
    const r = await get(path, { method });
    assert.equal(r.status, status, `${method} ${path}`);
    if (status === 405) assert.equal(r.headers.allow, 'GET, HEAD');
    assert.equal((await requests(`?path=${path}`)).requests.at(-1).answer, answer);
  }

  await publish({ manifest: null, assets: { [ASSET]: null } });
  assert.equal((await get(MANIFEST)).status, 404);
  assert.equal((await get(ASSET)).status, 404);

  const file = join(dir, 'changing.bin');
  writeFileSync(file, 'first');
  await publish({ assets: { '/files/x.bin': { file } } });
  writeFileSync(file, 'second, longer');
  const r = await get('/files/x.bin', { host: CDN });
  assert.equal(r.body.toString(), 'second, longer');
  assert.equal(Number(r.headers['content-length']), 14);
  rmSync(file);
  assert.equal((await get('/files/x.bin')).status, 500);
  // Paths outside /downloads/ that were never published stay with the rest of the service.
  assert.equal((await get('/files/never')).status, 404);
  assert.equal((await requests('?path=/files/never')).requests.length, 0);
});

test('publish: a refused body changes nothing', async () => {
  await publishAll({ cdnRedirect: true });
  const before = await ctx.ctl('GET', '/control/release');
  const bad = [
    { manifest: 5 },
    { signature: {} },
    { extra: 1 },
    { cdnRedirect: 'yes' },
    { assets: [] },
    { manifest: 'new', assets: { 'no-slash': { base64: '' } } },
    { assets: { [MANIFEST]: { base64: 'AA==' } } },
    { assets: { '/control/x': { base64: 'AA==' } } },
    { assets: { '/v1/models': { base64: 'AA==' } } },
    { assets: { '/downloads/a?b': { base64: 'AA==' } } },
    { assets: { '/downloads/a': { base64: 'not base64!' } } },
    { assets: { '/downloads/a': { file: 'relative.bin' } } },
    { assets: { '/downloads/a': { file: join(dir, 'absent.bin') } } },
    { assets: { '/downloads/a': { file: dir } } },
    { assets: { '/downloads/a': { file: bigFile, base64: 'AA==' } } },
    { assets: { '/downloads/a': {} } },
  ];
  for (const body of bad) {
    const r = await ctx.request('POST', '/control/release/publish', body);
    assert.equal(r.status, 400, JSON.stringify(body));
  }
  assert.deepEqual(await ctx.ctl('GET', '/control/release'), before);
});

test('CDN redirect: downloads on the web host go to the CDN host on the same port', async () => {
  await publishAll({ cdnRedirect: true });
  const moved = await get(`${ASSET}?x=1`);
  assert.equal(moved.status, 302);
  assert.equal(moved.headers.location, `https://${CDN}:${port}${ASSET}?x=1`);
  const there = await get(`${ASSET}?x=1`, { host: CDN });
  assert.equal(there.status, 200);
  assert.ok(there.body.equals(small));
  // The manifest and its signature stay on the web host.
  for (const path of [MANIFEST, SIG]) assert.equal((await get(path)).status, 200);
  assert.deepEqual((await requests()).requests.map((e) => e.answer), ['cdn', 'file', 'file', 'file']);

  await publish({ signature: sigText }); // the setting stays until changed
  assert.equal((await get(BIG)).status, 302);
  await publish({ cdnRedirect: false });
  assert.equal((await get(BIG)).status, 200);
});

test('faults that replace the answer are used once, then the file is served again', async () => {
  await publishAll();
  const cases = [
    [{ kind: 'status', status: 429 }, (r) => assert.equal(r.status, 429)],
    [{ kind: 'status' }, (r) => assert.equal(r.status, 500)],
    [{ kind: 'status', status: 404 }, (r) => assert.equal(r.status, 404)],
    [{ kind: 'redirect', location: 'http://127.0.0.1/x', status: 307 }, (r) => {
      assert.equal(r.status, 307);
      assert.equal(r.headers.location, 'http://127.0.0.1/x');
    }],
    [{ kind: 'drop' }, (r) => assert.equal(r.raw.length, 0)],
  ];
  for (const [f, check] of cases) {
    await fault({ path: SIG, ...f });
    check(await get(SIG));
    const again = await get(SIG);
    assert.equal(again.status, 200, `${f.kind} is used once`);
    assert.equal(again.body.toString(), sigText);
    const [hit, normal] = (await requests(`?path=${SIG}`)).requests.slice(-2);
    assert.deepEqual([hit.fault, hit.answer, normal.fault], [f.kind, 'fault', null]);
  }
});

test('faults that shape the body: tamper, oversize, a wrong announced length', async () => {
  await publishAll();
  const manifest = Buffer.from(manifestText);
  const flipped = (at) => {
    const b = Buffer.from(manifest);
    b[at] ^= 0xff;
    return b;
  };
  const extra = (n) => Buffer.concat([manifest, Buffer.alloc(n, 'x')]);
  const cases = [
    // [fault, announced Content-Length (null: none), body on the wire, server ends the connection]
    [{ kind: 'tamper' }, manifest.length, flipped(Math.floor(manifest.length / 2))],
    [{ kind: 'tamper', offset: 0 }, manifest.length, flipped(0)],
    [{ kind: 'tamper', offset: 10_000 }, manifest.length, flipped(manifest.length - 1)],
    [{ kind: 'oversize', extra: 10 }, manifest.length + 10, extra(10)],
    [{ kind: 'oversize', extra: 200_000, noLength: true }, null, extra(200_000)],
    // A length that does not frame the body: the server ends the connection after it, so a
    // client that keeps connections open sees the body cut short instead of waiting.
    [{ kind: 'length', length: 5 }, 5, manifest, true],
    [{ kind: 'length', length: manifest.length + 100 }, manifest.length + 100, manifest, true],
  ];
  for (const [f, length, body, ends = false] of cases) {
    await fault({ path: MANIFEST, ...f });
    let r;
    const what = JSON.stringify(f);
    if (ends) {
      const w = wire(MANIFEST, { keepAlive: true });
      await w.bodyBytes(manifest.length);
      w.again();
      r = await w.ended;
      assert.equal(r.raw.toString('latin1').split('HTTP/1.1 ').length - 1, 1, `${what}: no second answer`);
    } else r = await get(MANIFEST);
    assert.equal(r.status, 200, what);
    assert.equal(r.headers['content-length'] === undefined ? null : Number(r.headers['content-length']), length, what);
    assert.ok(r.body.equals(body), what);
  }
  assert.ok((await get(MANIFEST)).body.equals(manifest), 'the published copy is unchanged');

  // Large files are shaped while they stream.
  await fault({ path: BIG, kind: 'tamper', offset: 2 * 1024 * 1024 + 3 });
  const r = await get(BIG, { host: CDN });
  const diff = [];
  for (let i = 0; i < r.body.length; i++) if (r.body[i] !== big[i]) diff.push(i);
  assert.equal(r.body.length, big.length);
  assert.deepEqual(diff, [2 * 1024 * 1024 + 3]);
});

test('fault rules: times, sticky, order and host', async () => {
  await publishAll({ cdnRedirect: true });
  const statuses = async (n, path = SIG, host = WEB) => {
    const out = [];
    for (let i = 0; i < n; i++) out.push((await get(path, { host })).status);
    return out;
  };
  await fault({ path: SIG, kind: 'status', times: 2 });
  assert.deepEqual(await statuses(3), [500, 500, 200]);

  await fault({ path: SIG, kind: 'status', status: 429 });
  await fault({ path: SIG, kind: 'status', status: 503 });
  assert.deepEqual(await statuses(3), [429, 503, 200]);

  await fault({ path: SIG, kind: 'status', sticky: true });
  assert.deepEqual(await statuses(3), [500, 500, 500]);
  assert.equal((await ctx.ctl('GET', '/control/release')).faults[0].used, 3);
  await ctx.ctl('POST', '/control/release/fault/clear', { path: SIG });
  assert.deepEqual(await statuses(1), [200]);

  // A fault meant for the CDN host leaves the web host's redirect alone.
  await fault({ path: ASSET, kind: 'status', host: CDN });
  assert.deepEqual(await statuses(1, ASSET, WEB), [302]);
  assert.deepEqual(await statuses(2, ASSET, CDN), [500, 200]);
});

test('redirect chain: N hops on the two allowed hosts, then the file', async () => {
  await publishAll();
  for (const hops of [1, 4, 5]) {
    await ctx.ctl('POST', '/control/release/requests/clear', {});
    await fault({ path: ASSET, kind: 'chain', hops });
    let r = await get(ASSET);
    let made = 1;
    const hosts = [];
    while (r.status === 302) {
      const next = new URL(r.headers.location);
      assert.equal(next.protocol, 'https:');
      assert.equal(Number(next.port), port);
      assert.equal(next.pathname, ASSET);
      hosts.push(next.hostname);
      r = await get(`${next.pathname}${next.search}`, { host: next.hostname });
      made++;
    }
    assert.equal(made, hops + 1, `${hops} hops`);
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(small));
    assert.deepEqual(hosts, Array.from({ length: hops }, (_, i) => (i % 2 === 0 ? CDN : WEB)));
    const log = (await requests()).requests;
    assert.deepEqual(log.map((e) => e.hop), [null, ...Array.from({ length: hops }, (_, i) => i + 1)]);
    assert.equal(log[0].fault, 'chain');
  }
});

// A held answer that is never let go would hang the run; the time-out turns that into a failure.
test('stalls hold the answer until the fault is cleared or the service is reset', { timeout: 30_000 }, async () => {
  await publishAll();
  await fault({ path: BIG, kind: 'stall', bytes: 100 });
  const headed = wire(BIG);
  const r = await headed.bodyBytes(100);
  assert.equal(Number(r.headers['content-length']), big.length);
  assert.equal((await requests(`?path=${BIG}&closed=0`)).requests.length, 1);
  await ctx.ctl('POST', '/control/release/fault/clear', {});
  const ended = await headed.ended;
  assert.ok(ended.body.equals(big.subarray(0, 100)));
  assert.equal((await requests(`?closed=1&min=1&waitMs=5000`)).requests.length, 1);

  await fault({ path: SIG, kind: 'stall' });
  const headersOnly = wire(SIG);
  assert.equal((await headersOnly.bodyBytes(0)).status, 200);

  await fault({ path: MANIFEST, kind: 'stall', mode: 'silent' });
  const silent = wire(MANIFEST);
  await ctx.ctl('GET', `/control/release/requests?path=${MANIFEST}&min=1&waitMs=5000`);
  await ctx.ctl('POST', '/control/reset', {});
  assert.equal((await silent.ended).raw.length, 0);
  assert.equal((await headersOnly.ended).body.length, 0);
  assert.deepEqual(await ctx.ctl('GET', '/control/release'), { manifest: null, signature: null, assets: [], cdnRedirect: false, faults: [] });
  assert.equal((await requests()).requests.length, 0);
});

test('request log: waits for entries, filters by path, host and seq, and clears', async () => {
  await publishAll();
  const waiting = requests(`?path=${ASSET}&min=2&waitMs=5000`);
  await get(MANIFEST);
  await get(ASSET);
  await get(ASSET, { host: CDN });
  assert.deepEqual((await waiting).requests.map((e) => e.host), [WEB, CDN]);
  const all = (await requests()).requests;
  assert.deepEqual((await requests(`?host=${CDN}`)).requests.map((e) => e.seq), [all[2].seq]);
  assert.deepEqual((await requests(`?since=${all[0].seq}`)).requests.length, 2);
  const timedOut = await ctx.request('GET', '/control/release/requests?min=4&waitMs=50');
  assert.equal(timedOut.status, 408);
  assert.equal(timedOut.json.requests.length, 3);
  assert.deepEqual(await ctx.ctl('POST', '/control/release/requests/clear', {}), { cleared: 3 });
  assert.equal((await requests()).requests.length, 0);
  await ctx.ctl('POST', '/control/release/reset', {});
  assert.equal((await get(MANIFEST)).status, 404);
});

test('fault rules are checked', async () => {
  const bad = [
    { kind: 'status' },
    { path: 'x', kind: 'status' },
    { path: '/control/state', kind: 'status' },
    { path: SIG, kind: 'nope' },
    { path: SIG, kind: 'status', status: 200 },
    { path: SIG, kind: 'redirect' },
    { path: SIG, kind: 'redirect', location: 'https://x/', status: 200 },
    { path: SIG, kind: 'chain', hops: 0 },
    { path: SIG, kind: 'chain', hops: 21 },
    { path: SIG, kind: 'oversize' },
    { path: SIG, kind: 'length', length: -1 },
    { path: SIG, kind: 'stall', mode: 'later' },
    { path: SIG, kind: 'stall', mode: 'silent', bytes: 3 },
    { path: SIG, kind: 'drop', extra: 1 },
    { path: SIG, kind: 'drop', times: 0 },
    { path: SIG, kind: 'drop', times: 2, sticky: true },
    { path: SIG, kind: 'drop', host: '' },
  ];
  for (const body of bad) {
    assert.equal((await ctx.request('POST', '/control/release/fault', body)).status, 400, JSON.stringify(body));
  }
  assert.deepEqual((await ctx.ctl('GET', '/control/release')).faults, []);
});
