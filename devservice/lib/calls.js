// Computer control and terminal calls the service makes of an app (desktop_call, terminal_call)
// and the app's results (desktop_result, terminal_result). Results are read back from the
// received record, so they cost no memory beyond it; the calls sent are kept (bounded) to match.
import { HttpError } from './httpx.js';
import { secret } from './ids.js';
import { sendRaw } from './link.js';
import { rememberBounded } from './bounded.js';
import { MAX_WAIT_MS, intParam, listing, member, targetConn, withoutOmitted } from './ctlutil.js';

// The result kind answering each call kind.
const RESULT_OF = { desktop_call: 'desktop_result', terminal_call: 'terminal_result' };
const CALL_OF = { desktop_result: 'desktop_call', terminal_result: 'terminal_call' };

export function onCallResult(store, c, msg) {
  const rec = typeof msg.id === 'string' ? store.calls.get(msg.id) : undefined;
  const extra = { t: msg.t, id: msg.id };
  if (!rec || rec.msg.t !== CALL_OF[msg.t]) store.fault(c.id, 'ack_unknown', `${msg.t} for ${msg.id}, which was never asked`, extra);
  else if (rec.answered) store.fault(c.id, 'ack_twice', `second ${msg.t} for ${msg.id}`, extra);
  else rec.answered = true;
}

// A received result as the control API shows it: the result members without `t` and `id`.
function resultEntry(store, m) {
  const { t, id = null, ...result } = m.json;
  const rec = typeof id === 'string' ? store.calls.get(id) : undefined;
  const known = rec?.msg.t === CALL_OF[t];
  return { seq: m.seq, at: m.at, conn: m.conn, t, id, known, tool: known ? rec.msg.tool ?? null : null, result };
}

function results(store, { t, id, conn, since }) {
  const out = [];
  for (const m of store.received) {
    if (m.seq <= since || !CALL_OF[m.t] || (t && m.t !== t) || (conn && m.conn !== conn)) continue;
    if (id && m.json.id !== id) continue;
    out.push(resultEntry(store, m));
  }
  return out;
}

async function sendCall(store, body, kind) {
  const c = targetConn(store, body);
  const msg = { t: kind, id: member(body, 'id', 'string', secret().slice(0, 22)) };
  if (kind === 'desktop_call') {
    const tool = member(body, 'tool', 'string', undefined);
    if (tool === undefined) throw new HttpError(400, 'tool is required');
    msg.tool = tool;
  }
  // Any JSON value goes out as it is, so tests can give the app arguments it must refuse.
  msg.args = body.args === undefined ? {} : body.args;
  withoutOmitted(msg, body);
  const waitMs = Math.min(member(body, 'waitMs', 'int', 0), MAX_WAIT_MS);
  const sentSeq = store.seq;
  sendRaw(store, c, JSON.stringify(msg));
  if (typeof msg.id === 'string') rememberBounded(store.calls, msg.id, { msg, conn: c.id, sentAt: Date.now(), answered: false });
  store.changed();
  if (!waitMs) return { conn: c.id, msg };
  const find = () => results(store, { t: RESULT_OF[kind], id: msg.id, conn: c.id, since: sentSeq })[0];
  const ok = await store.waiters.until(() => find() !== undefined, waitMs);
  return [ok ? 200 : 408, { conn: c.id, msg, result: find() ?? null }];
}

export const callRoutes = {
  'POST /control/desktop/call': ({ store, body }) => sendCall(store, body, 'desktop_call'),
  'POST /control/terminal/call': ({ store, body }) => sendCall(store, body, 'terminal_call'),

  'GET /control/results': ({ store, q }) => {
    const t = q.get('t');
    if (t && !CALL_OF[t]) throw new HttpError(400, 't must be desktop_result or terminal_result');
    const filter = { t, id: q.get('id'), conn: q.get('conn'), since: intParam(q, 'since', 0) };
    return listing(store, q, 'results', () => results(store, filter));
  },
};
