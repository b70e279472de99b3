// Scripts for the stand-in model endpoints. A script answers one conversation turn by turn: the
// turn is picked by how many tool results the request already carries, so one script covers
// "call a tool, read its result, answer". Scripts are tried in the order they were added; the
// first whose api and match fit the conversation wins.
import { randomBytes } from 'node:crypto';
import { HttpError } from './httpx.js';

export const MODEL_APIS = ['anthropic', 'openai'];
export const ERROR_STATUSES = [400, 401, 403, 404, 429, 500, 503, 529];

const TURN_KEYS = new Set(['text', 'delayMs', 'tool', 'tools', 'error', 'message', 'stall', 'usage', 'retry', 'headers', 'kind', 'items']);
const TOOL_KEYS = new Set(['name', 'args', 'raw', 'namespace']);

function fail(msg) {
  throw new HttpError(400, msg);
}

function checkTool(t, where) {
  if (!t || typeof t !== 'object' || Array.isArray(t)) fail(`${where} must be an object`);
  for (const k of Object.keys(t)) if (!TOOL_KEYS.has(k)) fail(`${where} takes no member ${k}`);
  if (typeof t.name !== 'string' || !t.name) fail(`${where}.name must be a non-empty string`);
  if (t.args !== undefined && (typeof t.args !== 'object' || t.args === null || Array.isArray(t.args))) fail(`${where}.args must be an object`);
  if (t.raw !== undefined && typeof t.raw !== 'boolean') fail(`${where}.raw must be a boolean`);
  if (t.namespace !== undefined && (typeof t.namespace !== 'string' || !t.namespace)) fail(`${where}.namespace must be a non-empty string`);
  return { name: t.name, args: t.args ?? {}, raw: t.raw ?? false, ...(t.namespace ? { namespace: t.namespace } : {}) };
}

// Checks one turn and gives it a normal form:
//   { text: [pieces], delayMs, tools: [{name, args, raw}], usage }   an answer (text and/or tool calls)
//   { error: status, message?, kind?, retry, headers }              an API error
//   { stall: true, text: [pieces] }                                 some output, then nothing
function checkTurn(turn, i) {
  const where = `turns[${i}]`;
  if (!turn || typeof turn !== 'object' || Array.isArray(turn)) fail(`${where} must be an object`);
  for (const k of Object.keys(turn)) if (!TURN_KEYS.has(k)) fail(`${where} takes no member ${k}`);
  const text = turn.text === undefined ? [] : typeof turn.text === 'string' ? [turn.text] : turn.text;
  if (!Array.isArray(text) || text.some((p) => typeof p !== 'string')) fail(`${where}.text must be a string or a list of strings`);
  const delayMs = turn.delayMs ?? 0;
  if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > 60_000) fail(`${where}.delayMs must be an integer from 0 to 60000`);
  if (turn.error !== undefined) {
    if (!ERROR_STATUSES.includes(turn.error)) fail(`${where}.error must be one of ${ERROR_STATUSES.join(', ')}`);
    if (turn.message !== undefined && typeof turn.message !== 'string') fail(`${where}.message must be a string`);
    if (turn.kind !== undefined && typeof turn.kind !== 'string') fail(`${where}.kind must be a string`);
    if (turn.retry !== undefined && typeof turn.retry !== 'boolean') fail(`${where}.retry must be a boolean`);
    const headers = turn.headers ?? {};
    if (typeof headers !== 'object' || Array.isArray(headers) || Object.values(headers).some((v) => typeof v !== 'string')) fail(`${where}.headers must map names to strings`);
    return { error: turn.error, message: turn.message, kind: turn.kind, retry: turn.retry ?? false, headers };
  }
  if (turn.stall !== undefined) {
    if (turn.stall !== true) fail(`${where}.stall must be true`);
    return { stall: true, text, delayMs };
  }
  let tools = [];
  if (turn.tool !== undefined) tools.push(typeof turn.tool === 'string' ? checkTool({ name: turn.tool }, `${where}.tool`) : checkTool(turn.tool, `${where}.tool`));
  if (turn.tools !== undefined) {
    if (!Array.isArray(turn.tools)) fail(`${where}.tools must be a list`);
    tools = tools.concat(turn.tools.map((t, j) => checkTool(t, `${where}.tools[${j}]`)));
  }
  const items = turn.items ?? [];
  if (!Array.isArray(items) || items.some((it) => !it || typeof it !== 'object' || typeof it.type !== 'string')) fail(`${where}.items must be a list of output items with a type`);
  if (text.length === 0 && tools.length === 0 && items.length === 0) fail(`${where} needs text, a tool call, items, an error or stall`);
  const usage = turn.usage ?? null;
  if (usage !== null && (typeof usage !== 'object' || Object.values(usage).some((v) => !Number.isInteger(v) || v < 0))) fail(`${where}.usage must map names to non-negative integers`);
  return { text, delayMs, tools, usage, ...(items.length ? { items } : {}) };
}

export class ModelScripts {
  #list = [];
  #next = 1;

  add(body) {
    const { api, match, regex, once, turns, ...rest } = body;
    const extra = Object.keys(rest);
    if (extra.length) fail(`a script takes no member ${extra[0]}`);
    if (!MODEL_APIS.includes(api)) fail(`api must be one of ${MODEL_APIS.join(', ')}`);
    if (match !== undefined && typeof match !== 'string') fail('match must be a string');
    let re = null;
    if (regex !== undefined) {
      if (typeof regex !== 'string') fail('regex must be a string');
      try {
        re = new RegExp(regex, 's');
      } catch (err) {
        fail(`regex: ${err.message}`);
      }
    }
    if (once !== undefined && typeof once !== 'boolean') fail('once must be a boolean');
    if (!Array.isArray(turns) || turns.length === 0) fail('turns must be a non-empty list');
    const script = {
      id: `s${this.#next++}`, api, match: match ?? null, regex: regex ?? null, once: once ?? false,
      turns: turns.map(checkTurn), used: 0, re,
    };
    this.#list.push(script);
    return publicScript(script);
  }

  // The first script for this api whose match fits the user's text, with the captures of its
  // regex; null when none.
  pick(api, userText) {
    for (const s of this.#list) {
      if (s.api !== api) continue;
      if (s.match !== null && !userText.includes(s.match)) continue;
      let m = null;
      if (s.re) {
        m = s.re.exec(userText);
        if (!m) continue;
      }
      return { script: s, captures: m ? { ...m.groups, ...Object.fromEntries(m.map((v, i) => [String(i), v ?? ''])) } : {} };
    }
    return null;
  }

  // Counts a served turn; a once-only script goes when its last turn (or anything past it) has
  // been served, so the turns before it still reach the same conversation.
  served(script, turnIndex) {
    script.used++;
    if (script.once && turnIndex >= script.turns.length - 1) this.#list = this.#list.filter((s) => s !== script);
  }

  clear(api) {
    this.#list = api ? this.#list.filter((s) => s.api !== api) : [];
  }

  list() {
    return this.#list.map(publicScript);
  }
}

function publicScript(s) {
  const { re, ...rest } = s;
  return structuredClone(rest);
}

// Fills {{name}} placeholders in every string of a value: captures of the script's regex
// ({{0}}, {{1}}, named groups), {{text}} (the user's text) and {{result}} (the text of the
// newest tool result in the request). Unknown names stay as written.
export function fillTemplate(value, vars) {
  if (typeof value === 'string') return value.replace(/\{\{(\w+)\}\}/g, (all, name) => (Object.hasOwn(vars, name) ? String(vars[name]) : all));
  if (Array.isArray(value)) return value.map((v) => fillTemplate(v, vars));
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fillTemplate(v, vars)]));
  return value;
}

// Tool-call ids carry the turn that made them, so the turn of the next request is known however
// many calls one turn made and in whatever order the client lists their results.
export function turnCallId(prefix, turn) {
  return `${prefix}t${turn ?? 0}_${randomBytes(9).toString('base64url')}`;
}

// The turn a request has reached: one past the newest turn whose call results it carries; for
// results of calls this service did not make, their count.
export function reachedTurn(resultIds, count) {
  let max = -1;
  for (const id of resultIds) {
    const m = /^[a-z]+_t(\d+)_/.exec(typeof id === 'string' ? id : '');
    if (m) max = Math.max(max, Number(m[1]));
  }
  return max >= 0 ? max + 1 : count;
}
