// The control API under /control: JSON over HTTP that tests and the demo use to drive the
// service (confirm pairings, script the link, read back what apps sent). See README.md.
import { HttpError, readJson, sendJson, sendError } from './httpx.js';
import { DEFAULT_CONFIG } from './state.js';
import { MAX_WAIT_MS, intParam, listing, targetConn } from './ctlutil.js';
import { bootId, secret } from './ids.js';
import { confirmPairing, expirePairing, publicPairing } from './pairing.js';
import { validateFault, endHung } from './faults.js';
import { runRoutes } from './runs.js';
import { chatRoutes, getChat } from './chats.js';
import { panelRoutes } from './panel.js';
import { modelRoutes, endModelStreams } from './models.js';
import { mcpRoutes } from './mcp.js';
import { callRoutes } from './calls.js';
import { releaseRoutes } from './releases.js';
import {
  sendReady, sendRaw, closeConn, dropConn, stallConn, revokeConns, liveConns, terminateAll, publicConn,
  isSendableCloseCode, CLOSE_RESTART,
} from './link.js';

const CONTROL_BODY_LIMIT = 64 * 1024 * 1024;
const REVOKE_HOW = ['message', 'close', 'both'];

const CONFIG_TYPES = {
  userEmail: 'string',
  latestVersion: 'string',
  autoReady: 'boolean',
  stallNew: 'boolean',
  pairTtlMs: 'ms',
  helloTimeoutMs: 'ms',
  runMemo: 'string',
};

// Appends a "pad" member so the text is exactly `size` bytes long.
function padObjectText(text, size) {
  const trimmed = text.trimEnd();
  if (!trimmed.endsWith('}')) throw new HttpError(400, 'padTo needs a JSON object');
  const head = trimmed.slice(0, -1);
  const sep = /\{\s*$/.test(head) ? '' : ',';
  const fill = size - Buffer.byteLength(head) - Buffer.byteLength(`${sep}"pad":""}`);
  if (fill < 0) throw new HttpError(400, `message is already longer than ${size} bytes`);
  return `${head}${sep}"pad":"${'x'.repeat(fill)}"}`;
}

function framePayload(item, padTo) {
  let text;
  if (typeof item === 'string') text = item;
  else if (item && typeof item === 'object' && !Array.isArray(item)) text = JSON.stringify(item);
  else throw new HttpError(400, 'each message is a string (sent as is) or an object');
  return padTo === undefined ? text : padObjectText(text, padTo);
}

async function waitPending(store, waitMs) {
  const newest = () =>
    [...store.pairings.values()].filter((p) => publicPairing(p).status === 'pending').sort((a, b) => b.createdAt - a.createdAt)[0];
  await store.waiters.until(() => newest() !== undefined, Math.min(waitMs ?? 0, MAX_WAIT_MS));
  const p = newest();
  if (!p) throw new HttpError(404, 'no pending pairing');
  return p.code;
}

const routes = {
  'GET /control/state': ({ store }) => ({
    bootId: store.bootId,
    config: store.config,
    tokens: store.tokens.size,
    pairings: store.pairings.size,
    liveApps: liveConns(store).length,
    received: store.received.length,
    chats: store.chats.size,
    runs: store.runs.size,
    protocolFaults: store.protocolFaults.length,
    lastSeq: store.seq,
  }),

  'POST /control/config': ({ store, body }) => {
    for (const [k, v] of Object.entries(body)) {
      const type = CONFIG_TYPES[k];
      if (!type) throw new HttpError(400, `unknown setting ${k}`);
      const ok = type === 'ms' ? Number.isInteger(v) && v > 0 : typeof v === type;
      if (!ok) throw new HttpError(400, `${k} must be ${type === 'ms' ? 'a positive integer' : `a ${type}`}`);
    }
    Object.assign(store.config, body);
    store.changed();
    return { config: store.config, defaults: DEFAULT_CONFIG };
  },

  'POST /control/reset': ({ store }) => {
    terminateAll(store);
    endHung(store);
    endModelStreams(store);
    store.reset();
    store.changed();
    return { ok: true, bootId: store.bootId };
  },

  'GET /control/pairings': ({ store, q }) => {
    const status = q.get('status');
    return listing(store, q, 'pairings', () =>
      [...store.pairings.values()].map(publicPairing).filter((p) => !status || p.status === status));
  },

  'POST /control/pair/confirm': async ({ store, body }) => {
    const code = body.code ?? (await waitPending(store, body.waitMs));
    const p = confirmPairing(store, code, { token: body.token, userEmail: body.userEmail });
    return { code: p.code, token: p.token };
  },

  'POST /control/pair/expire': async ({ store, body }) => {
    const code = body.code ?? (await waitPending(store, body.waitMs));
    return { pairing: publicPairing(expirePairing(store, code)) };
  },

  'POST /control/pair/fault': ({ store, body }) => {
    const { endpoints, fault } = validateFault(body);
    for (const e of endpoints) store.faults[e] = { ...fault };
    return { faults: store.faults };
  },

  'POST /control/pair/fault/clear': ({ store }) => {
    store.faults = { start: null, poll: null };
    endHung(store);
    return { faults: store.faults };
  },

  'GET /control/pair/requests': ({ store, q }) => {
    const path = q.get('path');
    const since = intParam(q, 'since', 0);
    return listing(store, q, 'requests', () =>
      store.httpLog.filter((r) => r.seq > since && (!path || r.path.split('?')[0] === path)));
  },

  'GET /control/tokens': ({ store }) => ({
    tokens: [...store.tokens.entries()].map(([token, info]) => ({ token, ...info })),
  }),

  'POST /control/tokens': ({ store, body }) => {
    const token = body.token ?? secret('qat_');
    if (typeof token !== 'string' || !token) throw new HttpError(400, 'token must be a non-empty string');
    if (body.userEmail !== undefined && typeof body.userEmail !== 'string') throw new HttpError(400, 'userEmail must be a string');
    if (store.tokens.has(token)) throw new HttpError(409, 'token already issued');
    store.addToken(token, body.userEmail ?? null, 'control');
    return { token };
  },

  'POST /control/revoke': ({ store, body }) => {
    const how = body.how ?? 'both';
    if (!REVOKE_HOW.includes(how)) throw new HttpError(400, `how must be one of ${REVOKE_HOW.join(', ')}`);
    const token = body.token ?? targetConn(store, body).token;
    if (!store.tokens.delete(token)) throw new HttpError(404, 'unknown token');
    const apps = revokeConns(store, token, how);
    store.changed();
    return { revoked: true, apps };
  },

  'GET /control/apps': ({ store, q }) => {
    const state = q.get('state');
    const token = q.get('token');
    const ready = q.get('ready');
    return listing(store, q, 'apps', () =>
      [...store.conns.values()]
        .filter((c) => (!state || c.state === state) && (!token || c.token === token))
        .filter((c) => ready === null || ready === '' || c.ready === (ready === '1' || ready === 'true'))
        .map(publicConn));
  },

  'POST /control/send': ({ store, body }) => {
    const c = targetConn(store, body);
    let items;
    if (body.raw !== undefined) {
      if (typeof body.raw !== 'string') throw new HttpError(400, 'raw must be a string');
      items = [body.raw];
    } else if (body.msg !== undefined) items = [body.msg];
    else if (Array.isArray(body.batch)) items = body.batch;
    else throw new HttpError(400, 'give raw (a string), msg (an object) or batch (a list)');
    if (body.padTo !== undefined && !(Number.isInteger(body.padTo) && body.padTo > 0)) throw new HttpError(400, 'padTo must be a positive integer');
    const frames = items.map((it) => framePayload(it, body.padTo));
    const bytes = [];
    for (const f of frames) {
      sendRaw(store, c, body.binary ? Buffer.from(f, 'utf8') : f);
      bytes.push(Buffer.byteLength(f));
    }
    return { conn: c.id, bytes };
  },

  'POST /control/ready': ({ store, body }) => {
    const c = targetConn(store, body);
    return { conn: c.id, ready: sendReady(store, c) };
  },

  'POST /control/close': ({ store, body }) => {
    const c = targetConn(store, body);
    if (!Number.isInteger(body.code)) throw new HttpError(400, 'code (an integer) is required');
    const reason = body.reason ?? '';
    const hold = body.hold ?? false;
    if (typeof hold !== 'boolean') throw new HttpError(400, 'hold must be a boolean');
    closeConn(store, c, body.code, reason, { hold });
    return { conn: c.id, code: body.code, reason, hold };
  },

  'POST /control/stall': ({ store, body }) => {
    const c = targetConn(store, body);
    const on = body.on ?? true;
    if (typeof on !== 'boolean') throw new HttpError(400, 'on must be a boolean');
    stallConn(store, c, on);
    return { conn: c.id, stalled: on };
  },

  'POST /control/drop': ({ store, body }) => {
    const c = targetConn(store, body);
    dropConn(store, c);
    return { conn: c.id, dropped: true };
  },

  'POST /control/restart': ({ store, body }) => {
    const code = body.code ?? CLOSE_RESTART;
    const reason = body.reason ?? 'service restart';
    if (!body.drop && !isSendableCloseCode(code)) throw new HttpError(400, `close code ${code} cannot be sent`);
    if (typeof reason !== 'string' || Buffer.byteLength(reason) > 123) throw new HttpError(400, 'reason must be a string of at most 123 bytes');
    store.bootId = bootId();
    const apps = [];
    for (const c of liveConns(store)) {
      if (c.close) continue;
      if (body.drop) dropConn(store, c);
      else closeConn(store, c, code, reason);
      apps.push(c.id);
    }
    store.changed();
    return { bootId: store.bootId, apps };
  },

  'GET /control/received': ({ store, q }) => {
    const conn = q.get('conn');
    const token = q.get('token');
    const t = q.get('t');
    const since = intParam(q, 'since', 0);
    const tokenOf = (id) => store.conns.get(id)?.token;
    return listing(store, q, 'messages', () =>
      store.received.filter((m) =>
        m.seq > since && (!conn || m.conn === conn) && (!t || m.t === t) && (!token || tokenOf(m.conn) === token)));
  },

  'POST /control/received/clear': ({ store }) => {
    const cleared = store.received.length;
    store.received = [];
    store.receivedBytes = 0;
    store.changed();
    return { cleared };
  },

  'GET /control/protocol-faults': ({ store, q }) => {
    const kind = q.get('kind');
    const chatId = q.get('chatId');
    const since = intParam(q, 'since', 0);
    return listing(store, q, 'faults', () =>
      store.protocolFaults.filter((f) => f.seq > since && (!kind || f.kind === kind) && (!chatId || f.chatId === chatId)));
  },

  'POST /control/protocol-faults/clear': ({ store }) => {
    const cleared = store.protocolFaults.length;
    store.protocolFaults = [];
    store.changed();
    return { cleared };
  },

  ...runRoutes,
  ...chatRoutes,
  ...panelRoutes,
  ...modelRoutes,
  ...mcpRoutes,
  ...callRoutes,
  ...releaseRoutes,
};

// Routes with the last path segment as a parameter.
const CHAT_PREFIX = '/control/chats/';

function paramRoute(method, pathname) {
  if (!pathname.startsWith(CHAT_PREFIX) || pathname.length === CHAT_PREFIX.length) return null;
  if (method !== 'GET') return { allow: 'GET' };
  return {
    route: ({ store, q }) => {
      let id;
      try {
        id = decodeURIComponent(pathname.slice(CHAT_PREFIX.length));
      } catch {
        throw new HttpError(400, 'bad chat id in the path');
      }
      return getChat(store, id, q);
    },
  };
}

// Returns true when the request belonged to the control API.
export function handleControl(store, req, res) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname !== '/control' && !url.pathname.startsWith('/control/')) return false;
  const param = paramRoute(req.method, url.pathname);
  const route = routes[`${req.method} ${url.pathname}`] ?? param?.route;
  (async () => {
    if (param?.allow) {
      res.setHeader('Allow', param.allow);
      throw new HttpError(405, `use ${param.allow}`);
    }
    if (!route) {
      const allowed = ['GET', 'POST'].filter((m) => routes[`${m} ${url.pathname}`]);
      if (allowed.length) {
        res.setHeader('Allow', allowed.join(', '));
        throw new HttpError(405, `use ${allowed.join(' or ')}`);
      }
      throw new HttpError(404, `no control route ${url.pathname}`);
    }
    const body = req.method === 'POST' ? await readJson(req, CONTROL_BODY_LIMIT) : {};
    const out = await route({ store, req, q: url.searchParams, body });
    const [status, value] = Array.isArray(out) ? out : [200, out];
    sendJson(res, status, value);
  })().catch((err) => sendError(res, err));
  return true;
}
