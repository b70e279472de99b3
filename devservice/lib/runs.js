// Run tokens: the app asks for one before each engine run (run_token) and reports the run's end
// (run_end). The service answers with a fresh token and its MCP address, or as scripted with a
// refusal, silence or a delay, and remembers which token belongs to which run so the MCP
// endpoint can check a bearer later.
import { secret } from './ids.js';
import { HttpError, originOf } from './httpx.js';
import { sendRaw } from './link.js';
import { pushBounded } from './bounded.js';
import { boolParam, listing, member } from './ctlutil.js';

const RUNS_MAX = 10_000;

// Scriptable answers and the extra members each takes (see ScriptBook).
export const RUN_ANSWERS = {
  ok: { memo: 'string', token: 'string', mcpUrl: 'string', delayMs: 'int' },
  too_many: { delayMs: 'int' },
  device_off: { delayMs: 'int' },
  locked: { delayMs: 'int' },
  refuse: { error: 'string', delayMs: 'int' },
  silence: {},
};

export function onRunToken(store, c, msg) {
  if (typeof msg.runId !== 'string') return; // already recorded as a malformed message
  const runId = msg.runId;
  if (store.runs.has(runId)) store.fault(c.id, 'run_id_reused', `run id ${runId} was asked for before`, { t: msg.t, runId });
  const run = newRun(runId, {
    chatId: typeof msg.chat === 'string' && msg.chat ? msg.chat : null,
    engine: typeof msg.engine === 'string' ? msg.engine : null,
    active: Array.isArray(msg.active) ? msg.active : null,
    files: msg.files ?? null,
    target: msg.target ?? null,
    conn: c.id,
    appToken: c.token,
  });
  keepRun(store, run);
  const rule = store.runScripts.take(run.chatId);
  const kind = rule?.answer ?? 'ok';
  if (kind === 'silence') run.answer = { kind };
  else if (rule?.delayMs) store.later(() => answerRun(store, c, run, rule), rule.delayMs);
  else answerRun(store, c, run, rule);
  store.changed();
}

function answerRun(store, c, run, rule) {
  const kind = rule?.answer ?? 'ok';
  const msg = { t: 'run_token_ack', runId: run.runId };
  if (kind === 'ok') {
    Object.assign(msg, { ok: true, token: rule?.token ?? secret('qrt_'), mcpUrl: rule?.mcpUrl ?? `${c.origin}/mcp` });
    const memo = rule?.memo ?? store.config.runMemo;
    if (memo) msg.memo = memo;
  } else Object.assign(msg, { ok: false, error: kind === 'refuse' ? (rule.error ?? '') : kind });
  run.answer = { kind, ...(kind === 'refuse' ? { error: msg.error } : {}), ...(rule?.delayMs ? { delayMs: rule.delayMs } : {}) };
  try {
    sendRaw(store, c, JSON.stringify(msg));
  } catch {
    run.answer.lost = true; // the link ended before a delayed answer was due
    store.changed();
    return;
  }
  run.answeredAt = Date.now();
  if (msg.ok) {
    Object.assign(run, { issued: true, token: msg.token, mcpUrl: msg.mcpUrl, memo: msg.memo ?? null });
    store.runTokens.set(msg.token, run);
  }
  store.changed();
}

function newRun(runId, fields) {
  return {
    runId,
    chatId: null,
    engine: null,
    active: null,
    files: null,
    target: null,
    conn: null,
    appToken: null,
    ...fields,
    requestedAt: Date.now(),
    answer: null, // { kind, error?, delayMs?, lost? } once decided
    answeredAt: null,
    issued: false,
    token: null,
    mcpUrl: null,
    memo: null,
    ended: null, // { at, usage }
  };
}

function keepRun(store, run) {
  store.runs.delete(run.runId);
  store.runs.set(run.runId, run);
  pruneRuns(store);
}

export function onRunEnd(store, c, msg) {
  if (typeof msg.runId !== 'string') return;
  const run = store.runs.get(msg.runId);
  const usage = msg.usage ?? null;
  pushBounded(store.runEnds, { seq: ++store.seq, at: Date.now(), conn: c.id, runId: msg.runId, usage, issued: Boolean(run?.issued) });
  if (!run?.issued) store.fault(c.id, 'run_end_unknown', `run_end for ${msg.runId}, which was given no token`, { t: msg.t, runId: msg.runId });
  else if (run.ended) store.fault(c.id, 'run_end_twice', `second run_end for ${msg.runId}`, { t: msg.t, runId: msg.runId });
  else run.ended = { at: Date.now(), usage };
  store.changed();
}

// The run a bearer token belongs to while its run has not ended, else null.
export function liveRunByToken(store, token) {
  const run = store.runTokens.get(token);
  return run && !run.ended ? run : null;
}

function pruneRuns(store) {
  for (const [id, run] of store.runs) {
    if (store.runs.size <= RUNS_MAX) break;
    store.runs.delete(id);
    if (run.token !== null) store.runTokens.delete(run.token);
  }
}

function publicRun(run) {
  const { appToken, ...rest } = run;
  return rest;
}

export const runRoutes = {
  'POST /control/run/script': ({ store, body }) => {
    store.runScripts.add(body);
    return { scripts: store.runScripts.list() };
  },

  'POST /control/run/script/clear': ({ store, body }) => {
    store.runScripts.clear(member(body, 'chatId', 'string', undefined));
    return { scripts: store.runScripts.list() };
  },

  'GET /control/runs': ({ store, q }) => {
    const runId = q.get('runId');
    const chatId = q.get('chatId');
    const issued = boolParam(q, 'issued');
    const ended = boolParam(q, 'ended');
    const pending = boolParam(q, 'pending');
    return listing(store, q, 'runs', () =>
      [...store.runs.values()]
        .filter((r) => (!runId || r.runId === runId) && (!chatId || r.chatId === chatId))
        .filter((r) => (issued === null || r.issued === issued) && (ended === null || Boolean(r.ended) === ended))
        .filter((r) => pending === null || (r.answer === null) === pending)
        .map(publicRun));
  },

  // A live run token without an app on the link, for driving an engine CLI by hand or in a test.
  'POST /control/run/token': ({ store, req, body }) => {
    const runId = member(body, 'runId', 'string', secret('run_'));
    const chatId = member(body, 'chatId', 'string', null);
    const engine = member(body, 'engine', 'string', null);
    const token = member(body, 'token', 'string', secret('qrt_'));
    if (!runId || !token) throw new HttpError(400, 'runId and token must not be empty');
    if (store.runTokens.has(token)) throw new HttpError(409, 'token already issued');
    const run = newRun(runId, { chatId, engine });
    const mcpUrl = `${originOf(req)}/mcp`;
    Object.assign(run, { answer: { kind: 'ok' }, answeredAt: Date.now(), issued: true, token, mcpUrl });
    keepRun(store, run);
    store.runTokens.set(token, run);
    store.changed();
    return { runId, token, mcpUrl };
  },

  // Ends a run's token as its run_end would.
  'POST /control/run/end': ({ store, body }) => {
    const run = store.runs.get(member(body, 'runId', 'string', ''));
    if (!run?.issued) throw new HttpError(404, 'no run with a token under that id');
    if (!run.ended) run.ended = { at: Date.now(), usage: null };
    store.changed();
    return { runId: run.runId, ended: run.ended };
  },

  'GET /control/run-ends': ({ store, q }) => {
    const runId = q.get('runId');
    return listing(store, q, 'ends', () => store.runEnds.filter((e) => !runId || e.runId === runId));
  },
};
