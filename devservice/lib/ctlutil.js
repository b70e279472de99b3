// Pieces every group of control routes shares: query parsing, waiting listings, targeting a
// connection and checking body members.
import { HttpError } from './httpx.js';

export const MAX_WAIT_MS = 120_000;

export function intParam(q, name, fallback) {
  const v = q.get(name);
  if (v === null || v === '') return fallback;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0) throw new HttpError(400, `${name} must be a non-negative integer`);
  return n;
}

// "1"/"true" and "0"/"false"; absent or empty gives null (no filter).
export function boolParam(q, name) {
  const v = q.get(name);
  if (v === null || v === '') return null;
  if (v === '1' || v === 'true') return true;
  if (v === '0' || v === 'false') return false;
  throw new HttpError(400, `${name} must be 1 or 0`);
}

export function waitParam(q) {
  return Math.min(intParam(q, 'waitMs', 0), MAX_WAIT_MS);
}

// Answers a listing, first waiting (up to waitMs) until it holds at least `min` entries.
// A wait that runs out answers 408 with what there is.
export async function listing(store, q, key, list) {
  const min = intParam(q, 'min', 0);
  const waitMs = waitParam(q);
  const ok = min === 0 || (await store.waiters.until(() => list().length >= min, waitMs));
  return [ok ? 200 : 408, { [key]: list() }];
}

export function targetConn(store, body) {
  const c = store.findConn({ conn: body.conn, token: body.token });
  if (!c) throw new HttpError(404, body.conn ? `no connection ${body.conn}` : 'no live app connection');
  return c;
}

// Checks an optional body member's type; returns the value or the fallback.
export function member(body, name, type, fallback) {
  const v = body[name];
  if (v === undefined) return fallback;
  const ok =
    type === 'int' ? Number.isInteger(v) && v >= 0
      : type === 'array' ? Array.isArray(v)
        : typeof v === type;
  if (!ok) throw new HttpError(400, `${name} must be ${type === 'int' ? 'a non-negative integer' : `a ${type}`}`);
  return v;
}

// Members named in `omit` are left out, to see how the app copes with a request missing them.
export function withoutOmitted(msg, body) {
  const omit = member(body, 'omit', 'array', []);
  for (const name of omit) {
    if (typeof name !== 'string' || name === 't') throw new HttpError(400, 'omit lists member names other than t');
    delete msg[name];
  }
  return msg;
}
