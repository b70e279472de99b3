// Release files as the service's web host and CDN hand them out: the signed manifest, its
// signature file and the downloads a test published, with scripted misbehaviour per path. The
// service never signs anything: a test brings the manifest bytes and their signature, so a
// mismatch between what the app checks and what was signed shows up here rather than hiding in
// a shared helper.
//
// Both host names reach this one server: 127.0.0.1 plays the web host and localhost the CDN
// host. With the CDN redirect on, a download asked for on the web host is sent on to the CDN
// host on the same port, as the real web host does.
import { open, stat } from 'node:fs/promises';
import { isAbsolute } from 'node:path';
import { HttpError, sendJson } from './httpx.js';
import { pushBounded, LOG_MAX } from './bounded.js';
import { intParam, boolParam, listing, member } from './ctlutil.js';

export const MANIFEST_PATH = '/downloads/app.json';
export const SIGNATURE_PATH = `${MANIFEST_PATH}.sig`;
export const WEB_HOST = '127.0.0.1';
export const CDN_HOST = 'localhost';

const DOWNLOADS = '/downloads/';
// Paths other parts of the service answer; an asset there would never be reached.
const RESERVED = ['/control', '/app', '/v1', '/mcp', '/pair', '/api'];
const PATH_MAX = 2048;
const CHUNK = 64 * 1024;
// Marks the requests of a scripted redirect chain: "<hop>of<hops>".
const HOP_PARAM = 'hop';
const HOP_VALUE = /^(\d{1,2})of(\d{1,2})$/;
const MAX_HOPS = 20;
const REDIRECT_STATUSES = [301, 302, 303, 307, 308];
const STALL_MODES = ['headers', 'silent'];
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

const CONTENT_TYPES = { manifest: 'application/json', signature: 'application/octet-stream', asset: 'application/octet-stream' };

// Extra members each fault kind takes: name -> [check, required, default].
const isInt = (lo, hi = Number.MAX_SAFE_INTEGER) => (v) => Number.isInteger(v) && v >= lo && v <= hi;
const FAULT_KINDS = {
  status: { status: [isInt(400, 599), false, 500] },
  stall: { mode: [(v) => STALL_MODES.includes(v), false, 'headers'], bytes: [isInt(0), false, 0] },
  redirect: { location: [(v) => typeof v === 'string' && v !== '', true], status: [(v) => REDIRECT_STATUSES.includes(v), false, 302] },
  chain: { hops: [isInt(1, MAX_HOPS), true] },
  oversize: { extra: [isInt(1), true], noLength: [(v) => typeof v === 'boolean', false, false] },
  tamper: { offset: [isInt(0), false, null] },
  length: { length: [isInt(0), true] },
  drop: {},
};

// What one service has published, the faults waiting for requests and the request log.
export class Releases {
  constructor() {
    this.items = new Map(); // path -> { kind, data?: Buffer, file?: string, size }
    this.cdnRedirect = false;
    this.faults = new Map(); // path -> [rule] in the order added
    this.requests = [];
    this.held = new Map(); // stalled answer -> its path
  }

  // Ends answers held by a stall (only those of `path` when given); their clients see the
  // connection end.
  endHeld(path) {
    for (const [res, p] of this.held) {
      if (path !== undefined && p !== path) continue;
      this.held.delete(res);
      res.destroy();
    }
  }

  reset() {
    this.endHeld();
    this.items.clear();
    this.cdnRedirect = false;
    this.faults.clear();
    this.requests = [];
  }

  // The first rule for this path that fits the host, counted as used.
  takeFault(path, host) {
    const queue = this.faults.get(path);
    const i = queue ? queue.findIndex((r) => r.host === null || r.host === host) : -1;
    if (i < 0) return null;
    const rule = queue[i];
    rule.used++;
    if (!rule.sticky && --rule.left <= 0) {
      queue.splice(i, 1);
      if (queue.length === 0) this.faults.delete(path);
    }
    return rule;
  }

  published() {
    const view = (kind) => {
      const it = this.items.get(kind === 'manifest' ? MANIFEST_PATH : SIGNATURE_PATH);
      return it ? { size: it.size } : null;
    };
    const assets = [...this.items]
      .filter(([, it]) => it.kind === 'asset')
      .map(([path, it]) => ({ path, size: it.size, file: it.file ?? null }));
    return { manifest: view('manifest'), signature: view('signature'), assets, cdnRedirect: this.cdnRedirect };
  }

  faultList() {
    return [...this.faults.values()].flat().map((r) => ({ ...r }));
  }
}

// A path this module may answer: a fault or an asset there must not shadow another part of the
// service.
function checkPath(path) {
  if (typeof path !== 'string' || !path.startsWith('/') || path.length > PATH_MAX || /[?#\s]/.test(path)) {
    throw new HttpError(400, `path ${JSON.stringify(path)} must start with / and hold no ?, # or blanks`);
  }
  if (RESERVED.some((r) => path === r || path.startsWith(`${r}/`))) throw new HttpError(400, `${path} belongs to another part of the service`);
}

function checkAssetPath(path) {
  checkPath(path);
  if (path === MANIFEST_PATH || path === SIGNATURE_PATH) throw new HttpError(400, `publish ${path} as manifest or signature`);
}

// An asset of the publish body, checked; null removes the asset.
async function assetOf(path, given) {
  checkAssetPath(path);
  if (given === null) return null;
  if (!given || typeof given !== 'object' || Array.isArray(given)) throw new HttpError(400, `asset ${path} must be {file} or {base64}`);
  const keys = Object.keys(given);
  if (keys.length !== 1 || !['file', 'base64'].includes(keys[0])) throw new HttpError(400, `asset ${path} takes exactly one of file, base64`);
  if (given.base64 !== undefined) {
    if (typeof given.base64 !== 'string' || !BASE64.test(given.base64)) throw new HttpError(400, `asset ${path}: base64 is not standard Base64`);
    const data = Buffer.from(given.base64, 'base64');
    return { kind: 'asset', data, size: data.length };
  }
  if (typeof given.file !== 'string' || !isAbsolute(given.file)) throw new HttpError(400, `asset ${path}: file must be an absolute path`);
  let st;
  try {
    st = await stat(given.file);
  } catch (err) {
    throw new HttpError(400, `asset ${path}: ${err.message}`);
  }
  if (!st.isFile()) throw new HttpError(400, `asset ${path}: ${given.file} is not a regular file`);
  return { kind: 'asset', file: given.file, size: st.size };
}

function textItem(name, kind, v) {
  if (v === null) return null;
  if (typeof v !== 'string') throw new HttpError(400, `${name} must be a string or null`);
  const data = Buffer.from(v, 'utf8');
  return { kind, data, size: data.length };
}

// Checks the whole body first, so a refused publish changes nothing.
async function publish(rel, body) {
  for (const k of Object.keys(body)) {
    if (!['manifest', 'signature', 'assets', 'cdnRedirect'].includes(k)) throw new HttpError(400, `publish takes no member ${k}`);
  }
  const changes = new Map();
  if (body.manifest !== undefined) changes.set(MANIFEST_PATH, textItem('manifest', 'manifest', body.manifest));
  if (body.signature !== undefined) changes.set(SIGNATURE_PATH, textItem('signature', 'signature', body.signature));
  const assets = member(body, 'assets', 'object', {});
  if (assets === null || Array.isArray(assets)) throw new HttpError(400, 'assets must be an object of path -> {file} or {base64}');
  for (const [path, given] of Object.entries(assets)) changes.set(path, await assetOf(path, given));
  const cdn = member(body, 'cdnRedirect', 'boolean', rel.cdnRedirect);
  for (const [path, it] of changes) {
    if (it) rel.items.set(path, it);
    else rel.items.delete(path);
  }
  rel.cdnRedirect = cdn;
}

function faultRule(body) {
  const { path, kind, host, times, sticky, ...extra } = body;
  checkPath(path);
  const members = FAULT_KINDS[kind];
  if (!members) throw new HttpError(400, `kind must be one of ${Object.keys(FAULT_KINDS).join(', ')}`);
  if (host !== undefined && (typeof host !== 'string' || !host)) throw new HttpError(400, 'host must be a host name');
  if (times !== undefined && !isInt(1)(times)) throw new HttpError(400, 'times must be a positive integer');
  if (sticky !== undefined && typeof sticky !== 'boolean') throw new HttpError(400, 'sticky must be a boolean');
  if (sticky && times !== undefined) throw new HttpError(400, 'give times or sticky, not both');
  const rule = { path, kind, host: host ?? null, sticky: sticky ?? false, left: sticky ? null : (times ?? 1), used: 0 };
  for (const k of Object.keys(extra)) if (!members[k]) throw new HttpError(400, `fault ${kind} takes no member ${k}`);
  for (const [k, [check, required, fallback]] of Object.entries(members)) {
    if (extra[k] === undefined) {
      if (required) throw new HttpError(400, `fault ${kind} needs ${k}`);
      rule[k] = fallback;
    } else if (!check(extra[k])) throw new HttpError(400, `fault ${kind}: bad ${k} ${JSON.stringify(extra[k])}`);
    else rule[k] = extra[k];
  }
  if (kind === 'stall' && rule.mode === 'silent' && rule.bytes > 0) throw new HttpError(400, 'a silent stall sends no bytes');
  return rule;
}

function hostNameOf(req) {
  const h = req.headers.host;
  if (!h) return WEB_HOST;
  try {
    return new URL(`http://${h}`).hostname;
  } catch {
    return h;
  }
}

// Where a redirect to `host` on this same server points, keeping the path and the query.
function sameServer(req, host, url) {
  const scheme = req.socket.encrypted ? 'https' : 'http';
  return `${scheme}://${host}:${req.socket.localPort}${url.pathname}${url.search}`;
}

function hopOf(url) {
  const m = HOP_VALUE.exec(url.searchParams.get(HOP_PARAM) ?? '');
  if (!m) return null;
  const hop = Number(m[1]);
  const hops = Number(m[2]);
  return hop >= 1 && hop <= hops && hops <= MAX_HOPS ? { hop, hops } : null;
}

// The next request of a chain alternates between the two hosts so the chain stays on allowed
// hosts while still crossing between them.
function hopLocation(req, url, hop, hops) {
  const next = new URL(url);
  next.searchParams.set(HOP_PARAM, `${hop}of${hops}`);
  return sameServer(req, hop % 2 === 1 ? CDN_HOST : WEB_HOST, next);
}

function redirect(res, status, location) {
  res.writeHead(status, { Location: location, 'Content-Length': 0 });
  res.end();
}

function hold(rel, res, path) {
  rel.held.set(res, path);
  res.on('close', () => rel.held.delete(res));
}

// The published bytes in pieces, the file read as it is sent so large downloads never sit in
// memory.
async function* sourceChunks(item, fh) {
  if (item.data) {
    for (let i = 0; i < item.data.length; i += CHUNK) yield item.data.subarray(i, i + CHUNK);
    return;
  }
  yield* fh.createReadStream({ highWaterMark: CHUNK, autoClose: false });
}

// The body as a fault shapes it: the byte at flipAt inverted, cut after `cut` bytes, `extra`
// filler bytes after the end.
async function* bodyChunks(item, fh, { flipAt = null, cut = null, extra = 0 }) {
  let pos = 0;
  for await (let chunk of sourceChunks(item, fh)) {
    if (cut !== null && pos + chunk.length > cut) chunk = chunk.subarray(0, cut - pos);
    if (flipAt !== null && flipAt >= pos && flipAt < pos + chunk.length) {
      chunk = Buffer.from(chunk); // never change the published copy
      chunk[flipAt - pos] ^= 0xff;
    }
    pos += chunk.length;
    if (chunk.length) yield chunk;
    if (cut !== null && pos >= cut) return;
  }
  for (let left = extra; left > 0; left -= CHUNK) yield Buffer.alloc(Math.min(CHUNK, left), 0x78);
}

// Writes chunks with back-pressure; false when the client went away first.
async function writeAll(res, chunks) {
  for await (const chunk of chunks) {
    if (res.destroyed) return false;
    if (!res.write(chunk)) {
      await new Promise((resolve) => {
        const done = () => {
          res.off('drain', done);
          res.off('close', done);
          resolve();
        };
        res.on('drain', done);
        res.on('close', done);
      });
    }
  }
  return !res.destroyed;
}

async function serveItem(store, req, res, rec, path, item, fault) {
  let fh = null;
  let size = item.size;
  if (item.file) {
    try {
      fh = await open(item.file, 'r');
      size = (await fh.stat()).size; // the file as it is now, not as it was when published
    } catch (err) {
      rec.answer = 'error';
      rec.status = 500;
      sendJson(res, 500, { error: `published file ${item.file} cannot be read: ${err.message}` });
      return;
    }
  }
  try {
    const shape = {};
    const headers = { 'Content-Type': CONTENT_TYPES[item.kind], 'Content-Length': size };
    let stall = false;
    switch (fault?.kind) {
      case 'tamper':
        if (size > 0) shape.flipAt = Math.min(fault.offset ?? Math.floor(size / 2), size - 1);
        break;
      case 'oversize':
        shape.extra = fault.extra;
        if (fault.noLength) delete headers['Content-Length'];
        else headers['Content-Length'] = size + fault.extra;
        break;
      case 'length':
        headers['Content-Length'] = fault.length;
        // The announced length does not frame this body: the connection cannot be reused.
        if (fault.length !== size) headers.Connection = 'close';
        break;
      case 'stall':
        shape.cut = Math.min(fault.bytes, size);
        stall = true;
        break;
      default:
        break;
    }
    rec.answer = 'file';
    rec.status = 200;
    res.writeHead(200, headers);
    if (stall) {
      hold(store.releases, res, path);
      res.flushHeaders();
    }
    if (req.method !== 'HEAD' && !(await writeAll(res, bodyChunks(item, fh, shape)))) return;
    if (!stall) res.end();
  } finally {
    await fh?.close();
  }
}

// Answers a request the way the fault says, or returns false when the fault only shapes the
// normal answer (or there is nothing published to shape).
function answerFault(store, req, res, rec, url, path, fault) {
  switch (fault.kind) {
    case 'status':
      rec.status = fault.status;
      sendJson(res, fault.status, { error: 'injected failure' });
      return true;
    case 'redirect':
      rec.status = fault.status;
      redirect(res, fault.status, fault.location);
      return true;
    case 'chain':
      rec.status = 302;
      redirect(res, 302, hopLocation(req, url, 1, fault.hops));
      return true;
    case 'drop':
      req.socket.destroy();
      return true;
    case 'stall':
      if (fault.mode !== 'silent') return false;
      hold(store.releases, res, path);
      return true;
    default:
      return false;
  }
}

async function serve(store, req, res, url, path) {
  const rel = store.releases;
  const host = hostNameOf(req);
  const rec = pushBounded(rel.requests, {
    seq: ++store.seq,
    at: Date.now(),
    method: req.method,
    host,
    path: req.url,
    userAgent: req.headers['user-agent'] ?? null,
    cacheControl: req.headers['cache-control'] ?? null,
    status: null,
    answer: null,
    fault: null,
    hop: null,
    closedAt: null,
  }, LOG_MAX);
  res.on('close', () => {
    rec.closedAt = Date.now();
    store.changed();
  });
  store.changed();
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    rec.answer = 'method';
    rec.status = 405;
    sendJson(res, 405, { error: 'use GET or HEAD' }, { Allow: 'GET, HEAD' });
    return;
  }
  const item = rel.items.get(path);
  const hop = hopOf(url);
  if (hop) {
    // A request inside a scripted chain: only the chain answers it.
    rec.hop = hop.hop;
    if (hop.hop < hop.hops) {
      rec.answer = 'hop';
      rec.status = 302;
      redirect(res, 302, hopLocation(req, url, hop.hop + 1, hop.hops));
      return;
    }
  } else {
    const fault = rel.takeFault(path, host);
    if (fault) {
      rec.fault = fault.kind;
      rec.answer = 'fault';
      if (answerFault(store, req, res, rec, url, path, fault)) return;
      if (item) return serveItem(store, req, res, rec, path, item, fault);
    }
    if (item?.kind === 'asset' && rel.cdnRedirect && host !== CDN_HOST) {
      rec.answer = 'cdn';
      rec.status = 302;
      redirect(res, 302, sameServer(req, CDN_HOST, url));
      return;
    }
  }
  if (!item) {
    rec.answer = 'missing';
    rec.status = 404;
    sendJson(res, 404, { error: `nothing published at ${path}` });
    return;
  }
  await serveItem(store, req, res, rec, path, item, null);
}

// Returns true when the request was for a release file (published or not under /downloads/).
export function handleRelease(store, req, res) {
  const url = new URL(req.url, 'http://x');
  const path = url.pathname;
  const rel = store.releases;
  if (!path.startsWith(DOWNLOADS) && !rel.items.has(path) && !rel.faults.has(path)) return false;
  serve(store, req, res, url, path).catch((err) => {
    store.fault(null, 'handler', `release ${path}: ${err?.stack ?? err}`, { where: 'release' });
    if (res.headersSent) res.destroy();
    else sendJson(res, 500, { error: err.message });
  });
  return true;
}

export const releaseRoutes = {
  'GET /control/release': ({ store }) => ({ ...store.releases.published(), faults: store.releases.faultList() }),

  'POST /control/release/publish': async ({ store, body }) => {
    await publish(store.releases, body);
    store.changed();
    return store.releases.published();
  },

  'POST /control/release/fault': ({ store, body }) => {
    const rule = faultRule(body);
    const rel = store.releases;
    if (!rel.faults.has(rule.path)) rel.faults.set(rule.path, []);
    rel.faults.get(rule.path).push(rule);
    return { faults: rel.faultList() };
  },

  'POST /control/release/fault/clear': ({ store, body }) => {
    const path = member(body, 'path', 'string', undefined);
    const rel = store.releases;
    if (path === undefined) rel.faults.clear();
    else rel.faults.delete(path);
    rel.endHeld(path);
    return { faults: rel.faultList() };
  },

  'GET /control/release/requests': ({ store, q }) => {
    const path = q.get('path');
    const host = q.get('host');
    const closed = boolParam(q, 'closed');
    const since = intParam(q, 'since', 0);
    return listing(store, q, 'requests', () =>
      store.releases.requests.filter((r) =>
        r.seq > since && (!path || r.path.split('?')[0] === path) && (!host || r.host === host)
        && (closed === null || (r.closedAt !== null) === closed)));
  },

  'POST /control/release/requests/clear': ({ store }) => {
    const cleared = store.releases.requests.length;
    store.releases.requests = [];
    store.changed();
    return { cleared };
  },

  'POST /control/release/reset': ({ store }) => {
    store.releases.reset();
    store.changed();
    return store.releases.published();
  },
};
