// Test helpers: a service on a free port, a small HTTP client and a scripted app connection.
import http from 'node:http';
import https from 'node:https';
import { WebSocket } from 'ws';
import { createService } from '../lib/service.js';

export const WAIT_MS = 5000;

export async function startService(opts = {}) {
  const svc = createService(opts);
  const { url } = await svc.listen(0, '127.0.0.1');
  const ctx = {
    svc,
    url,
    wsUrl: `${url.replace(/^http/, 'ws')}/app`,
    ca: opts.ca,
    request: (method, path, body, headers) => request(`${url}${path}`, { method, body, headers, ca: opts.ca }),
    // Control call that must succeed; returns the JSON answer.
    async ctl(method, path, body) {
      const r = await ctx.request(method, path, body);
      if (r.status !== 200) throw new Error(`${method} ${path} -> ${r.status} ${r.text}`);
      return r.json;
    },
    async pairToken(body = {}) {
      return (await ctx.ctl('POST', '/control/tokens', body)).token;
    },
    close: () => svc.close(),
  };
  return ctx;
}

// body: an object (sent as JSON), a string (sent as is) or undefined.
export function request(url, { method = 'GET', body, headers = {}, ca } = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  const data = body === undefined ? null : typeof body === 'string' ? body : JSON.stringify(body);
  const h = { ...headers };
  if (data !== null && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
  return new Promise((resolve, reject) => {
    const req = lib.request(u, { method, headers: h, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try {
          json = JSON.parse(text);
        } catch {
          json = null;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (data !== null) req.write(data);
    req.end();
  });
}

// A WebSocket client playing the app: queues every incoming text and the close.
export class AppConn {
  constructor(url, opts = {}) {
    this.ws = new WebSocket(url, opts);
    this.inbox = [];
    this.waiting = [];
    this.closed = new Promise((resolve) => {
      this.ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('error', () => {});
    this.ws.on('message', (data) => {
      this.inbox.push(data.toString('utf8'));
      for (const w of this.waiting.splice(0)) w();
    });
  }

  static async open(url, opts) {
    const c = new AppConn(url, opts);
    await c.opened;
    return c;
  }

  send(value) {
    this.ws.send(typeof value === 'string' ? value : JSON.stringify(value));
  }

  hello(token, extra = {}) {
    this.send({ t: 'hello', token, version: '1.9.50', os: 'linux', ...extra });
  }

  // Next raw message text, or an error after ms.
  async nextRaw(ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    while (this.inbox.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no message in time');
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiting.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
    return this.inbox.shift();
  }

  async next(ms) {
    return JSON.parse(await this.nextRaw(ms));
  }

  // Resolves true if nothing arrives within ms.
  async quietFor(ms) {
    try {
      await this.nextRaw(ms);
      return false;
    } catch {
      return true;
    }
  }

  async closedWithin(ms = WAIT_MS) {
    let t;
    const timeout = new Promise((_, reject) => {
      t = setTimeout(() => reject(new Error('not closed in time')), ms);
    });
    try {
      return await Promise.race([this.closed, timeout]);
    } finally {
      clearTimeout(t);
    }
  }

  terminate() {
    this.ws.terminate();
  }
}

// Connects, says hello and reads the ready answer.
export async function readyApp(ctx, token, extra) {
  const app = await AppConn.open(ctx.wsUrl);
  app.hello(token, extra);
  const ready = await app.next();
  if (ready.t !== 'ready') throw new Error(`expected ready, got ${JSON.stringify(ready)}`);
  return { app, ready };
}

// Server-sent events of a finished answer: [{event, data}] with data parsed as JSON.
export function parseSse(text) {
  return text.split('\n\n').filter((b) => b.trim()).map((block) => {
    const ev = { event: null, data: null };
    for (const line of block.split('\n')) {
      if (line.startsWith('event: ')) ev.event = line.slice(7);
      else if (line.startsWith('data: ')) ev.data = JSON.parse(line.slice(6));
    }
    return ev;
  });
}

// Posts and reads the answer as it streams; resolves once `until(events)` holds (or the answer
// ends), leaving the connection open. close() drops it as a client that gives up would; ended
// resolves when the service ends the connection.
export function openStream(url, body, headers = {}, until = () => false) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers } }, (res) => {
      let text = '';
      let settled = false;
      const ended = new Promise((done) => res.on('close', done));
      const settle = () => {
        if (settled) return;
        settled = true;
        resolve({ status: res.statusCode, events: parseSse(text), close: () => req.destroy(), ended });
      };
      res.on('data', (c) => {
        text += c.toString('utf8');
        if (text.endsWith('\n\n') && until(parseSse(text))) settle();
      });
      res.on('end', settle);
      res.on('error', () => {});
    });
    req.on('error', (err) => (err.code === 'ECONNRESET' ? undefined : reject(err)));
    req.end(JSON.stringify(body));
  });
}
