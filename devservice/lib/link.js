// The app's WebSocket link at /app: the hello handshake, ready, ping/pong, replacement of an
// older connection with the same token, and the actions the control API performs on a link.
import { WebSocketServer, WebSocket } from 'ws';
import { HttpError, originOf } from './httpx.js';
import { guarded } from './guard.js';

export const LINK_PATH = '/app';
// Comfortably above the largest message the app may send, so oversize checks stay the app's.
const MAX_INCOMING = 64 * 1024 * 1024;
const CLOSED_KEEP = 1000;

// Close codes of this service. 4403 and 4409 are the app's contract; 4400 marks a peer that
// did not start with a well-formed hello.
export const CLOSE_REVOKED = 4403;
export const CLOSE_REPLACED = 4409;
export const CLOSE_BAD_HELLO = 4400;
export const CLOSE_RESTART = 1012;

export function createLinkServer(store) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_INCOMING, perMessageDeflate: false });
  wss.on('connection', (ws, req) => onConnection(store, ws, req));
  return {
    wss,
    // Hands /app upgrades to the link; every other path is refused.
    handleUpgrade(req, socket, head) {
      const path = req.url.split('?')[0];
      if (path !== LINK_PATH) {
        socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
    },
  };
}

function onConnection(store, ws, req) {
  const c = {
    id: `c${store.nextConn++}`,
    ws,
    socket: req.socket, // the TCP (or TLS) socket under ws, for frames ws itself would not send
    remote: `${req.socket.remoteAddress}:${req.socket.remotePort}`,
    origin: originOf(req), // scheme and Host the app dialled; addresses handed to it point here
    protocol: req.headers['sec-websocket-protocol'] ?? null,
    headers: { ...req.headers },
    state: 'open',
    token: null,
    hello: null,
    ready: false,
    stalled: false,
    openedAt: Date.now(),
    closedAt: null,
    close: null, // { by: 'service' | 'app', code, reason }
    replacedBy: null,
    error: null,
    received: 0,
    sent: 0,
    helloTimer: null,
  };
  store.conns.set(c.id, c);
  pruneClosed(store);

  const guard = (where, fn) => guarded(store, where, fn, { conn: c.id });
  c.helloTimer = setTimeout(guard('hello timer', () => {
    if (c.state === 'open' && !c.token && !c.stalled && isOpen(c)) closeConn(store, c, CLOSE_BAD_HELLO, 'no hello');
  }), store.config.helloTimeoutMs);
  c.helloTimer.unref();

  ws.on('message', guard('link message', (data, isBinary) => {
    c.received++;
    const entry = store.record(c.id, data, isBinary);
    if (!c.stalled && c.state === 'open' && !c.close) onMessage(store, c, entry);
  }));
  ws.on('error', (err) => {
    c.error = err.message;
  });
  ws.on('close', guard('link close', (code, reason) => {
    clearTimeout(c.helloTimer);
    c.state = 'closed';
    c.closedAt = Date.now();
    c.close ??= { by: 'app', code, reason: reason.toString('utf8') };
    store.changed();
  }));

  if (store.config.stallNew) stallConn(store, c, true);
  store.changed();
}

function onMessage(store, c, entry) {
  const msg = entry.json;
  if (!c.token) {
    acceptHello(store, c, msg);
    return;
  }
  if (entry.t === 'ping') sendText(c, '{"t":"pong"}');
  else if (entry.t !== null) store.onAppMessage?.(store, c, entry.json);
}

function acceptHello(store, c, msg) {
  if (!msg || typeof msg !== 'object' || msg.t !== 'hello') {
    closeConn(store, c, CLOSE_BAD_HELLO, 'first message must be hello');
    return;
  }
  if (typeof msg.token !== 'string' || !store.tokens.has(msg.token)) {
    closeConn(store, c, CLOSE_REVOKED, 'unknown token');
    return;
  }
  if (typeof msg.version !== 'string' || typeof msg.os !== 'string') {
    closeConn(store, c, CLOSE_BAD_HELLO, 'hello needs version and os');
    return;
  }
  clearTimeout(c.helloTimer);
  c.token = msg.token;
  c.hello = { version: msg.version, os: msg.os, name: msg.name ?? null, machine: msg.machine ?? null };
  // One live link per app identity: the newcomer wins, the older one is told it was replaced.
  // An older one already in its closing handshake (the app closed it, say after a frame too
  // large, and reconnected at once) cannot be told anything more; it is ended outright.
  for (const other of store.conns.values()) {
    if (other !== c && other.state === 'open' && other.token === c.token && !other.close) {
      other.replacedBy = c.id;
      if (isOpen(other)) closeConn(store, other, CLOSE_REPLACED, 'replaced by a newer connection');
      else dropConn(store, other, 'replaced while closing');
    }
  }
  if (store.config.autoReady) sendReady(store, c);
  store.changed();
}

function sendText(c, text) {
  c.ws.send(text);
  c.sent++;
}

function isOpen(c) {
  return c.state === 'open' && c.ws.readyState === WebSocket.OPEN;
}

function requireOpen(c) {
  if (!c) throw new HttpError(404, 'no such connection');
  if (!isOpen(c)) throw new HttpError(409, `connection ${c.id} is not open`);
}

export function sendReady(store, c) {
  requireOpen(c);
  if (!c.token) throw new HttpError(409, `connection ${c.id} has not said hello`);
  const info = store.tokens.get(c.token);
  const ready = {
    t: 'ready',
    userEmail: info?.userEmail ?? store.config.userEmail,
    latestVersion: store.config.latestVersion,
    bootId: store.bootId,
  };
  sendText(c, JSON.stringify(ready));
  c.ready = true;
  store.changed();
  return ready;
}

// Sends one frame exactly as given: a string as a text frame, a Buffer as a binary frame.
export function sendRaw(store, c, payload) {
  requireOpen(c);
  if (Buffer.isBuffer(payload)) {
    c.ws.send(payload, { binary: true });
    c.sent++;
  } else sendText(c, payload);
  store.changed();
}

// Codes a close frame may carry; 1005, 1006 and 1015 only describe closes, never travel.
export function isSendableCloseCode(code) {
  return Number.isInteger(code) && ((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999));
}

// hold: send the close frame and then neither read the socket nor close it, as a peer does that
// leaves the closing handshake hanging; the connection then lasts until a drop or reset.
export function closeConn(store, c, code, reason = '', { hold = false } = {}) {
  requireOpen(c);
  if (!isSendableCloseCode(code)) throw new HttpError(400, `close code ${code} cannot be sent`);
  if (typeof reason !== 'string' || Buffer.byteLength(reason) > 123) throw new HttpError(400, 'reason must be a string of at most 123 bytes');
  if (hold) {
    const body = Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason, 'utf8')]);
    c.socket.write(Buffer.concat([Buffer.from([0x88, body.length]), body])); // FIN + close, unmasked
    if (!c.stalled) stallConn(store, c, true);
  } else {
    if (c.stalled) stallConn(store, c, false); // the closing handshake needs the socket read again
    c.ws.close(code, reason);
  }
  c.close = { by: 'service', code, reason, ...(hold ? { held: true } : {}) };
  store.changed();
}

export function dropConn(store, c, reason = 'dropped') {
  if (!c) throw new HttpError(404, 'no such connection');
  if (c.state !== 'open') throw new HttpError(409, `connection ${c.id} is not open`);
  c.close = { by: 'service', code: null, reason };
  c.ws.terminate();
  store.changed();
}

// A stalled connection is neither read nor answered: no pong, no ready, and the app's frames
// pile up in the kernel's buffers as they would in front of a hung server.
export function stallConn(store, c, on) {
  if (!c) throw new HttpError(404, 'no such connection');
  if (c.state !== 'open') throw new HttpError(409, `connection ${c.id} is not open`);
  c.stalled = on;
  if (on) c.ws.pause();
  else c.ws.resume();
  store.changed();
}

// how: "message" sends {"t":"revoked"}, "close" closes with 4403, "both" does one then the other.
export function revokeConns(store, token, how) {
  const hit = [];
  for (const c of store.conns.values()) {
    if (c.state !== 'open' || c.token !== token || c.close) continue;
    if (how === 'message' || how === 'both') sendText(c, '{"t":"revoked"}');
    if (how === 'close' || how === 'both') closeConn(store, c, CLOSE_REVOKED, 'token revoked');
    hit.push(c.id);
  }
  return hit;
}

export function liveConns(store) {
  return [...store.conns.values()].filter((c) => c.state === 'open');
}

export function terminateAll(store) {
  for (const c of liveConns(store)) {
    c.close ??= { by: 'service', code: null, reason: 'dropped' };
    c.ws.terminate();
  }
}

export function publicConn(c) {
  return {
    id: c.id,
    state: c.state,
    token: c.token,
    hello: c.hello,
    ready: c.ready,
    stalled: c.stalled,
    remote: c.remote,
    protocol: c.protocol,
    headers: c.headers,
    openedAt: c.openedAt,
    closedAt: c.closedAt,
    close: c.close,
    replacedBy: c.replacedBy,
    error: c.error,
    received: c.received,
    sent: c.sent,
  };
}

function pruneClosed(store) {
  const closed = [...store.conns.values()].filter((c) => c.state === 'closed');
  for (const c of closed.slice(0, Math.max(0, closed.length - CLOSED_KEEP))) store.conns.delete(c.id);
}
