// What the service's side panel and dashboard ask of the app: panel_send (a message for a chat),
// panel_stop, app_action (engine status or update); and what the app answers or reports:
// panel_send_ack, app_action_result, engines_state. Answers are matched with their requests.
import { HttpError } from './httpx.js';
import { secret } from './ids.js';
import { sendRaw } from './link.js';
import { pushBounded, rememberBounded } from './bounded.js';
import { listing, member, targetConn, withoutOmitted } from './ctlutil.js';

export function onPanelAck(store, c, msg) {
  const rec = typeof msg.reqId === 'string' ? store.panelSends.get(msg.reqId) : undefined;
  const entry = { seq: ++store.seq, at: Date.now(), conn: c.id, reqId: msg.reqId ?? null, ok: msg.ok ?? null, error: msg.error ?? null, known: Boolean(rec) };
  pushBounded(store.panelAcks, entry);
  if (!rec) store.fault(c.id, 'ack_unknown', `panel_send_ack for ${msg.reqId}, which was never sent`, { t: msg.t, reqId: msg.reqId });
  else if (rec.ack) store.fault(c.id, 'ack_twice', `second panel_send_ack for ${msg.reqId}`, { t: msg.t, reqId: msg.reqId });
  else rec.ack = entry;
  store.changed();
}

export function onActionResult(store, c, msg) {
  const rec = typeof msg.id === 'string' ? store.actions.get(msg.id) : undefined;
  const entry = { seq: ++store.seq, at: Date.now(), conn: c.id, id: msg.id ?? null, known: Boolean(rec), msg };
  pushBounded(store.actionResults, entry);
  if (!rec) store.fault(c.id, 'ack_unknown', `app_action_result for ${msg.id}, which was never asked`, { t: msg.t, id: msg.id });
  else if (rec.result) store.fault(c.id, 'ack_twice', `second app_action_result for ${msg.id}`, { t: msg.t, id: msg.id });
  else rec.result = entry;
  store.changed();
}

export function onEnginesState(store, c, msg) {
  pushBounded(store.enginesStates, { seq: ++store.seq, at: Date.now(), conn: c.id, engines: msg.engines ?? null, models: msg.models ?? null });
  store.changed();
}

export const panelRoutes = {
  'POST /control/panel/send': ({ store, body }) => {
    const c = targetConn(store, body);
    const chatId = member(body, 'chatId', 'string', undefined);
    const msg = withoutOmitted({
      t: 'panel_send',
      reqId: member(body, 'reqId', 'string', secret().slice(0, 22)),
      chatId: chatId ?? secret().slice(0, 22),
      engine: member(body, 'engine', 'string', 'claude'),
      model: member(body, 'model', 'string', ''),
      text: member(body, 'text', 'string', ''),
      lang: member(body, 'lang', 'string', 'en'),
      isNew: member(body, 'isNew', 'boolean', chatId === undefined),
    }, body);
    sendRaw(store, c, JSON.stringify(msg));
    if (typeof msg.reqId === 'string') rememberBounded(store.panelSends, msg.reqId, { reqId: msg.reqId, conn: c.id, sentAt: Date.now(), msg, ack: null });
    store.changed();
    return { conn: c.id, msg };
  },

  'POST /control/panel/stop': ({ store, body }) => {
    const c = targetConn(store, body);
    const chatId = member(body, 'chatId', 'string', undefined);
    if (chatId === undefined) throw new HttpError(400, 'chatId is required');
    const msg = { t: 'panel_stop', chatId };
    sendRaw(store, c, JSON.stringify(msg));
    return { conn: c.id, msg };
  },

  'POST /control/app/action': ({ store, body }) => {
    const c = targetConn(store, body);
    const action = member(body, 'action', 'string', undefined);
    if (action === undefined) throw new HttpError(400, 'action is required');
    const msg = withoutOmitted({
      t: 'app_action',
      id: member(body, 'id', 'string', secret().slice(0, 22)),
      action,
      engine: member(body, 'engine', 'string', 'claude'),
    }, body);
    sendRaw(store, c, JSON.stringify(msg));
    if (typeof msg.id === 'string') rememberBounded(store.actions, msg.id, { id: msg.id, conn: c.id, sentAt: Date.now(), msg, result: null });
    store.changed();
    return { conn: c.id, msg };
  },

  'GET /control/panel/acks': ({ store, q }) => {
    const reqId = q.get('reqId');
    return listing(store, q, 'acks', () => store.panelAcks.filter((a) => !reqId || a.reqId === reqId));
  },

  'GET /control/app/results': ({ store, q }) => {
    const id = q.get('id');
    return listing(store, q, 'results', () => store.actionResults.filter((r) => !id || r.id === id));
  },

  'GET /control/engines': ({ store, q }) => listing(store, q, 'states', () => store.enginesStates),
};
