// Misbehaviour injected into the pairing endpoints on request of the control API, so the app's
// handling of broken answers can be tested against a real HTTP server.
import { HttpError, sendJson } from './httpx.js';

export const FAULT_KINDS = ['status', 'redirect', 'oversize', 'drop', 'blank', 'raw', 'hang', 'reset'];
export const PAIR_ENDPOINTS = ['start', 'poll'];
// Kinds whose answer is built from the normal answer (so the normal work happens first).
const NEEDS_ANSWER = new Set(['oversize', 'drop', 'blank']);

export const DEFAULT_OVERSIZE = 1024 * 1024 + 1024;

export function validateFault(input) {
  const endpoints = input.endpoint === undefined || input.endpoint === 'both' ? PAIR_ENDPOINTS : [input.endpoint];
  if (!endpoints.every((e) => PAIR_ENDPOINTS.includes(e))) {
    throw new HttpError(400, `endpoint must be one of start, poll, both`);
  }
  if (!FAULT_KINDS.includes(input.kind)) throw new HttpError(400, `kind must be one of ${FAULT_KINDS.join(', ')}`);
  const f = { kind: input.kind, remaining: null };
  if (input.times !== undefined) {
    if (!Number.isInteger(input.times) || input.times < 1) throw new HttpError(400, 'times must be a positive integer');
    f.remaining = input.times;
  }
  switch (input.kind) {
    case 'status':
      f.status = input.status ?? 500;
      break;
    case 'redirect':
      f.status = input.status ?? 302;
      f.location = input.location ?? null;
      break;
    case 'oversize':
      f.size = input.size ?? DEFAULT_OVERSIZE;
      if (!Number.isInteger(f.size) || f.size < 64) throw new HttpError(400, 'size must be an integer >= 64');
      break;
    case 'drop':
    case 'blank':
      if (typeof input.field !== 'string' || !input.field) throw new HttpError(400, 'field is required');
      f.field = input.field;
      break;
    case 'raw':
      if (typeof input.body !== 'string') throw new HttpError(400, 'body (a string) is required');
      f.status = input.status ?? 200;
      f.body = input.body;
      f.contentType = input.contentType ?? 'application/json';
      break;
    default:
      break;
  }
  if (f.status !== undefined && !(Number.isInteger(f.status) && f.status >= 100 && f.status <= 599)) {
    throw new HttpError(400, 'status must be an HTTP status code');
  }
  return { endpoints, fault: f };
}

// Takes the fault due for this request, if any, counting down limited ones.
export function takeFault(store, endpoint) {
  const f = store.faults[endpoint];
  if (!f) return null;
  if (f.remaining !== null && --f.remaining <= 0) store.faults[endpoint] = null;
  return f;
}

export function faultNeedsAnswer(f) {
  return NEEDS_ANSWER.has(f.kind);
}

// Answers the request as the fault says. `answer` is the normal answer object when the kind
// needs one.
export function answerWithFault(store, f, req, res, answer) {
  switch (f.kind) {
    case 'status':
      sendJson(res, f.status, { error: 'injected failure' });
      return;
    case 'redirect': {
      const location = f.location ?? `${req.url.split('?')[0]}?redirected=1`;
      res.writeHead(f.status, { Location: location, 'Content-Type': 'application/json', 'Content-Length': 2 });
      res.end('{}');
      return;
    }
    case 'oversize': {
      // The padding goes last so a reader that cuts the body anywhere gets broken JSON.
      const base = JSON.stringify(answer);
      const fill = f.size - Buffer.byteLength(base) - ',"pad":""'.length;
      const body = `${base.slice(0, -1)},"pad":"${'x'.repeat(Math.max(0, fill))}"}`;
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    case 'drop': {
      const copy = { ...answer };
      delete copy[f.field];
      sendJson(res, 200, copy);
      return;
    }
    case 'blank':
      sendJson(res, 200, { ...answer, [f.field]: '' });
      return;
    case 'raw':
      res.writeHead(f.status, { 'Content-Type': f.contentType, 'Content-Length': Buffer.byteLength(f.body) });
      res.end(f.body);
      return;
    case 'hang':
      // Never answered; ended by clearing faults, reset or the client giving up.
      store.hung.add(res);
      res.on('close', () => store.hung.delete(res));
      return;
    case 'reset':
      req.socket.destroy();
      return;
    default:
      throw new Error(`unknown fault kind ${f.kind}`);
  }
}

export function endHung(store) {
  for (const res of store.hung) res.destroy();
  store.hung.clear();
}
