// Scripted answers: queues of rules that replace the service's normal answer, one queue per chat
// and one for every chat. A chat's own queue goes first; a rule is used `times` times (one by
// default) or, when sticky, until cleared.
import { HttpError } from './httpx.js';

const CHAT_ID = /^[A-Za-z0-9_-]{1,64}$/;

export class ScriptBook {
  #global = [];
  #byChat = new Map();

  // kinds: answer name -> { member: type } of the extra members that answer takes.
  constructor(kinds) {
    this.kinds = kinds;
  }

  add(body) {
    const { answer, chatId, times, sticky, ...extra } = body;
    const kind = this.kinds[answer];
    if (!kind) throw new HttpError(400, `answer must be one of ${Object.keys(this.kinds).join(', ')}`);
    if (chatId !== undefined && (typeof chatId !== 'string' || !CHAT_ID.test(chatId))) throw new HttpError(400, 'chatId must be a chat id');
    if (times !== undefined && !(Number.isInteger(times) && times > 0)) throw new HttpError(400, 'times must be a positive integer');
    if (sticky !== undefined && typeof sticky !== 'boolean') throw new HttpError(400, 'sticky must be a boolean');
    if (sticky && times !== undefined) throw new HttpError(400, 'give times or sticky, not both');
    for (const [k, v] of Object.entries(extra)) {
      const type = kind[k];
      if (!type) throw new HttpError(400, `answer ${answer} takes no member ${k}`);
      const ok = type === 'int' ? Number.isInteger(v) && v >= 0 : typeof v === type;
      if (!ok) throw new HttpError(400, `${k} must be ${type === 'int' ? 'a non-negative integer' : `a ${type}`}`);
    }
    const rule = { answer, chatId: chatId ?? null, sticky: sticky ?? false, left: sticky ? null : (times ?? 1), used: 0, ...extra };
    if (rule.chatId) {
      if (!this.#byChat.has(rule.chatId)) this.#byChat.set(rule.chatId, []);
      this.#byChat.get(rule.chatId).push(rule);
    } else this.#global.push(rule);
    return rule;
  }

  // The rule for the next answer about this chat (null or an unknown chat: global rules only),
  // counted as used; null when nothing is scripted.
  take(chatId) {
    const own = chatId ? this.#byChat.get(chatId) : undefined;
    const q = own?.length ? own : this.#global;
    const rule = q[0];
    if (!rule) return null;
    rule.used++;
    if (!rule.sticky && --rule.left <= 0) {
      q.shift();
      if (own && q === own && own.length === 0) this.#byChat.delete(chatId);
    }
    return rule;
  }

  // Without a chat id clears everything; with one, that chat's queue.
  clear(chatId) {
    if (chatId === undefined) {
      this.#global = [];
      this.#byChat.clear();
    } else this.#byChat.delete(chatId);
  }

  list() {
    return { global: this.#global.map((r) => ({ ...r })), chats: Object.fromEntries([...this.#byChat].map(([id, q]) => [id, q.map((r) => ({ ...r }))])) };
  }
}
