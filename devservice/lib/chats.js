// The service's own copy of every chat. The app uploads settled items in batches (chat_put),
// each answered by chat_put_ack with how many leading items the service holds (`have`). Answers
// can be scripted (gap, too_big, busy, full, any refusal, silence). Everything the app does
// against what it was told (items sent twice, holes, a `from` other than the last `have`,
// settled items that change, uploads after a refusal or chat_gone) is recorded as a fault.
import { HttpError } from './httpx.js';
import { sendRaw } from './link.js';
import { pushBounded } from './bounded.js';
import { itemProblems, itemChars } from './shapes.js';
import { boolParam, intParam, listing, member, targetConn, waitParam } from './ctlutil.js';

export const CHAT_ID = /^[A-Za-z0-9_-]{1,64}$/;
const CHATS_MAX = 10_000;
const PUT_LOG_MAX = 1000;
const BATCH_ITEMS = 100;
const BATCH_CHARS = 200_000;

export const CHAT_ANSWERS = {
  gap: { have: 'int' },
  too_big: {},
  busy: {},
  full: {},
  refuse: { error: 'string' },
  silence: { store: 'boolean' },
};

function newChat(chatId, c) {
  return {
    chatId,
    engine: null,
    model: null,
    title: null,
    items: [],
    running: false,
    told: null, // the `have` this service last answered; null before any
    state: 'open', // open | gone (chat_gone sent) | deleted (chat_del received)
    goneAnswered: false,
    stopped: null, // refusal code that ended uploading for good
    token: c.token,
    conn: c.id,
    createdAt: Date.now(),
    updatedAt: Date.now(),
    deletedAt: null,
    putCount: 0,
    puts: [],
  };
}

function reply(store, c, ack) {
  try {
    sendRaw(store, c, JSON.stringify({ t: 'chat_put_ack', ...ack }));
  } catch {
    // the link is closing; the app asks again after it reconnects
  }
}

function holdChat(store, chatId, c) {
  let chat = store.chats.get(chatId);
  if (chat && chat.state === 'deleted') chat = undefined; // an id may come back as a new chat
  if (!chat) {
    chat = newChat(chatId, c);
    store.chats.delete(chatId);
    store.chats.set(chatId, chat);
    for (const id of store.chats.keys()) {
      if (store.chats.size <= CHATS_MAX) break;
      store.chats.delete(id);
    }
  }
  return chat;
}

// Faults in the batch itself, whatever the answer will be.
function checkBatch(store, c, msg, base) {
  let chars = 0;
  msg.items.forEach((item, i) => {
    const problems = itemProblems(item);
    if (problems.length) store.fault(c.id, 'bad_item', `item ${msg.from + i}: ${problems.join('; ')}`, base);
    if (item?.kind === 'tool' && item.ok === null) store.fault(c.id, 'unsettled', `item ${msg.from + i} is a tool call without its outcome`, base);
    chars += itemChars(item);
  });
  if (msg.items.length > BATCH_ITEMS || chars > BATCH_CHARS) {
    store.fault(c.id, 'batch', `${msg.items.length} items, ${chars} characters in one upload`, base);
  }
}

// Faults against what this service has said about the chat so far.
function checkOrder(store, c, chat, msg, base) {
  const { from, items } = msg;
  if (chat.state === 'gone' && chat.goneAnswered) store.fault(c.id, 'after_gone', 'upload after chat_gone', base);
  if (chat.stopped !== null) store.fault(c.id, 'after_refusal', `upload after the refusal ${chat.stopped}`, base);
  if (chat.told !== null && from !== chat.told) {
    const kind = from < chat.told && items.length > 0 ? 'duplicate' : from > chat.items.length ? 'out_of_order' : 'from_mismatch';
    store.fault(c.id, kind, `from ${from} after the service answered have ${chat.told}`, base);
  }
  for (let i = 0; i < items.length && from + i < chat.items.length; i++) {
    if (JSON.stringify(items[i]) !== JSON.stringify(chat.items[from + i])) {
      store.fault(c.id, 'item_changed', `item ${from + i} differs from the copy the service holds`, base);
    }
  }
}

function storeItems(chat, msg) {
  msg.items.forEach((item, i) => {
    chat.items[msg.from + i] = item;
  });
  chat.running = msg.running === true;
  if (typeof msg.engine === 'string') chat.engine = msg.engine;
  if (typeof msg.model === 'string' && msg.model) chat.model = msg.model;
  if (typeof msg.title === 'string' && msg.title) chat.title = msg.title;
  chat.updatedAt = Date.now();
}

export function onChatPut(store, c, msg) {
  const { reqId, chatId, from, items } = msg;
  if (typeof reqId !== 'string') return; // nothing to answer to; the malformed message is recorded
  if (typeof chatId !== 'string' || !CHAT_ID.test(chatId) || !Number.isInteger(from) || from < 0 || !Array.isArray(items)) {
    store.fault(c.id, 'bad_put', 'chat_put without a valid chatId, from and items', { t: msg.t, reqId });
    reply(store, c, { reqId, chatId: typeof chatId === 'string' ? chatId : '', ok: false, error: 'bad' });
    return;
  }
  const base = { t: msg.t, chatId, reqId };
  const chat = holdChat(store, chatId, c);
  checkBatch(store, c, msg, base);
  checkOrder(store, c, chat, msg, base);
  chat.token = c.token;
  chat.conn = c.id;
  chat.putCount++;

  const held = chat.items.length;
  const rule = chat.state === 'gone' || chat.stopped !== null ? null : store.chatScripts.take(chatId);
  let ack;
  if (chat.state === 'gone') {
    chat.goneAnswered = true;
    ack = { ok: false, error: 'gone' };
  } else if (chat.stopped !== null) ack = { ok: false, error: chat.stopped };
  else if (rule?.answer === 'silence') {
    if (rule.store && from <= held) storeItems(chat, msg);
  } else if (rule?.answer === 'gap') {
    const have = rule.have ?? held;
    if (have < held) chat.items.length = have; // the service lost the rest
    ack = { ok: false, have, error: 'gap' };
  } else if (rule?.answer === 'too_big' || rule?.answer === 'busy') ack = { ok: false, error: rule.answer };
  else if (rule) {
    chat.stopped = rule.answer === 'refuse' ? rule.error ?? '' : rule.answer;
    ack = { ok: false, error: chat.stopped };
  } else if (from > held) ack = { ok: false, have: held, error: 'gap' };
  else {
    storeItems(chat, msg);
    ack = { ok: true, have: chat.items.length };
  }

  if (ack?.have !== undefined) chat.told = ack.have;
  pushBounded(chat.puts, {
    seq: ++store.seq, at: Date.now(), conn: c.id, reqId, from, count: items.length, running: msg.running,
    answer: ack ? { ...ack } : null, scripted: rule ? rule.answer : null,
  }, PUT_LOG_MAX);
  if (ack) reply(store, c, { reqId, chatId, ok: ack.ok, ...(ack.have !== undefined ? { have: ack.have } : {}), ...(ack.error !== undefined ? { error: ack.error } : {}) });
  store.changed();
}

export function onChatDel(store, c, msg) {
  if (typeof msg.chatId !== 'string' || !CHAT_ID.test(msg.chatId)) {
    store.fault(c.id, 'bad_del', 'chat_del without a valid chatId', { t: msg.t });
    return;
  }
  const chat = store.chats.get(msg.chatId);
  if (chat?.state === 'deleted') store.fault(c.id, 'del_twice', `chat ${msg.chatId} was deleted before`, { t: msg.t, chatId: msg.chatId });
  const rec = chat ?? holdChat(store, msg.chatId, c);
  rec.state = 'deleted';
  rec.deletedAt = Date.now();
  store.changed();
}

function summary(chat) {
  const { items, puts, goneAnswered, ...rest } = chat;
  return { ...rest, have: items.length };
}

function fullChat(chat) {
  return { ...summary(chat), items: chat.items, puts: chat.puts };
}

export const chatRoutes = {
  'GET /control/chats': ({ store, q }) => {
    const state = q.get('state');
    const token = q.get('token');
    const running = boolParam(q, 'running');
    return listing(store, q, 'chats', () =>
      [...store.chats.values()]
        .filter((ch) => (!state || ch.state === state) && (!token || ch.token === token))
        .filter((ch) => running === null || ch.running === running)
        .map(summary));
  },

  'POST /control/chat/script': ({ store, body }) => {
    store.chatScripts.add(body);
    return { scripts: store.chatScripts.list() };
  },

  'POST /control/chat/script/clear': ({ store, body }) => {
    store.chatScripts.clear(member(body, 'chatId', 'string', undefined));
    return { scripts: store.chatScripts.list() };
  },

  'POST /control/chat/gone': ({ store, body }) => {
    const chatId = member(body, 'chatId', 'string', '');
    if (!CHAT_ID.test(chatId)) throw new HttpError(400, 'chatId must be a chat id');
    const c = targetConn(store, body);
    sendRaw(store, c, JSON.stringify({ t: 'chat_gone', chatId }));
    const chat = store.chats.get(chatId);
    if (chat && chat.state !== 'deleted') {
      chat.state = 'gone';
      chat.goneAnswered = false;
    }
    store.changed();
    return { conn: c.id, chatId, held: Boolean(chat) };
  },

  'POST /control/chat/forget': ({ store, body }) => {
    const chatId = member(body, 'chatId', 'string', '');
    const forgot = store.chats.delete(chatId);
    store.changed();
    return { chatId, forgot };
  },
};

// GET /control/chats/<id>?have=&running=&waitMs=: one chat with its items and upload log,
// after waiting until it holds at least `have` items (and has that running flag).
export async function getChat(store, chatId, q) {
  const min = intParam(q, 'have', 0);
  const running = boolParam(q, 'running');
  const waitMs = waitParam(q);
  const match = () => {
    const ch = store.chats.get(chatId);
    return Boolean(ch) && ch.items.length >= min && (running === null || ch.running === running);
  };
  const ok = await store.waiters.until(match, waitMs);
  const chat = store.chats.get(chatId);
  if (!chat && waitMs === 0) throw new HttpError(404, `no chat ${chatId}`);
  return [ok ? 200 : 408, { chat: chat ? fullChat(chat) : null }];
}
