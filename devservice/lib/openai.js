// The OpenAI Responses API as the Codex CLI sees it: POST /v1/responses streamed as server-sent
// events (response.created ... response.completed), and the error bodies the real API sends.
import { randomBytes } from 'node:crypto';
import { sseHead, sseEvent, pause } from './sse.js';
import { turnCallId, reachedTurn } from './modelscripts.js';

// Codex offers MCP tools only through tool_search: a search answers with a namespace named after
// the server, and the model then calls the tool by namespace and name.
export const CODEX_NAMESPACE = 'mcp__quorbel';

const rid = (prefix) => prefix + randomBytes(12).toString('hex');

// Codex sends its own context (environment, instructions) as user messages wrapped in one tag.
const WRAPPED = /^\s*<([a-z_]+)>[\s\S]*<\/\1>\s*$/;

function partsText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.filter((p) => typeof p?.text === 'string').map((p) => p.text).join('\n');
}

const RESULT_TYPES = new Set(['function_call_output', 'custom_tool_call_output']);

export function openaiView(body, headers) {
  const input = Array.isArray(body?.input) ? body.input : [];
  let userText = '';
  let results = 0;
  const ids = [];
  let lastResult = '';
  const loaded = new Set(); // "namespace/name" or "name" of every tool the model may call now
  const searched = new Set(); // queries already searched in this conversation
  const offer = (tools, ns) => {
    for (const t of Array.isArray(tools) ? tools : []) {
      if (t?.type === 'namespace') offer(t.tools, t.name);
      else if (typeof t?.name === 'string') loaded.add(ns ? `${ns}/${t.name}` : t.name);
    }
  };
  offer(body?.tools, null);
  for (const it of input) {
    if (it?.type === 'tool_search_output') offer(it.tools, null);
    if (it?.type === 'tool_search_call' && typeof it.arguments?.query === 'string') searched.add(it.arguments.query);
    if (it?.type === 'message' && it.role === 'user') {
      const text = partsText(it.content);
      if (text && !WRAPPED.test(text)) userText = text;
    } else if (RESULT_TYPES.has(it?.type)) {
      results++;
      ids.push(it.call_id);
      lastResult = typeof it.output === 'string' ? it.output : partsText(it.output);
    }
  }
  let kind = 'turn';
  try {
    kind = JSON.parse(headers['x-codex-turn-metadata'] ?? '{}').request_kind ?? 'turn';
  } catch {
    kind = 'turn';
  }
  const side = kind !== 'turn' || !Array.isArray(body?.tools);
  const canSearch = Array.isArray(body?.tools) && body.tools.some((t) => t?.type === 'tool_search');
  return {
    userText, turn: reachedTurn(ids, results), lastResult, side, loaded, searched, canSearch,
    stream: body?.stream === true, model: typeof body?.model === 'string' ? body.model : 'gpt-stand-in',
  };
}

const ERRORS = {
  400: ['invalid_request_error', 'invalid_request', 'Invalid request.'],
  401: ['invalid_request_error', 'invalid_api_key', 'Incorrect API key provided: sk-***. You can find your API key at https://platform.openai.com/account/api-keys.'],
  403: ['invalid_request_error', 'unsupported_country_region_territory', 'Country, region, or territory not supported'],
  404: ['invalid_request_error', 'model_not_found', 'The model `{{model}}` does not exist or you do not have access to it.'],
  429: ['usage_limit_reached', 'usage_limit_reached', 'The usage limit has been reached'],
  500: ['server_error', null, 'The server had an error while processing your request. Sorry about that!'],
  503: ['server_error', null, 'The server is overloaded or not ready yet.'],
  529: ['server_error', null, 'The server is overloaded or not ready yet.'],
};

export function openaiError(res, turn, model) {
  const [type, code, message] = ERRORS[turn.error];
  const error = { message: turn.message ?? message.replace('{{model}}', model), type: turn.kind ?? type, param: null, code: turn.kind ?? code };
  if ((turn.kind ?? type) === 'usage_limit_reached') Object.assign(error, { plan_type: 'plus', resets_in_seconds: 3600 });
  const body = JSON.stringify({ error });
  const headers = { 'content-type': 'application/json', 'x-request-id': rid('req_'), 'content-length': Buffer.byteLength(body) };
  if (turn.error === 429) headers['retry-after'] = '3600';
  res.writeHead(turn.error, { ...headers, ...turn.headers });
  res.end(body);
}

function usageOf(turn, out) {
  const u = turn.usage ?? {};
  const input = u.input_tokens ?? 12;
  const output = u.output_tokens ?? out;
  return {
    input_tokens: input,
    input_tokens_details: { cached_tokens: u.cached_tokens ?? 0 },
    output_tokens: output,
    output_tokens_details: { reasoning_tokens: u.reasoning_tokens ?? 0 },
    total_tokens: input + output,
  };
}

function responseObj(id, model, status, output, usage) {
  return {
    id, object: 'response', created_at: Math.floor(Date.now() / 1000), status, error: null, incomplete_details: null,
    instructions: null, model, output, parallel_tool_calls: true, tool_choice: 'auto', tools: [], usage,
  };
}

// Where a tool call of the script goes: [namespace or null, name].
function callTarget(t) {
  if (t.raw) return [t.namespace ?? null, t.name];
  return [t.namespace ?? CODEX_NAMESPACE, t.name];
}

// An app tool the model has not loaded yet is first searched for, as a real model does; the
// scripted turn then follows in the next request (search results do not advance the script).
function searchFirst(turn, view) {
  if (!view.canSearch) return null;
  for (const t of turn.tools ?? []) {
    const [ns, name] = callTarget(t);
    if (!ns || view.loaded.has(`${ns}/${name}`) || view.searched.has(name)) continue;
    return { type: 'tool_search_call', call_id: rid('call_'), execution: 'client', status: 'completed', arguments: { query: name, limit: 8 } };
  }
  return null;
}

export async function openaiAnswer(req, res, turn, view) {
  if (turn.error) return openaiError(res, turn, view.model);
  const search = searchFirst(turn, view);
  if (search) {
    view.answered = 'search';
    turn = { text: [], delayMs: 0, tools: [], usage: null, items: [search] };
  }
  const respId = rid('resp_');
  let seq = 0;
  const ev = (type, data) => sseEvent(res, type, { type, sequence_number: seq++, ...data });
  const output = [];
  sseHead(res, { 'x-request-id': rid('req_') });
  ev('response.created', { response: responseObj(respId, view.model, 'in_progress', [], null) });
  ev('response.in_progress', { response: responseObj(respId, view.model, 'in_progress', [], null) });
  if (turn.text.length) {
    const itemId = rid('msg_');
    const oi = output.length;
    ev('response.output_item.added', { output_index: oi, item: { id: itemId, type: 'message', status: 'in_progress', role: 'assistant', content: [] } });
    ev('response.content_part.added', { item_id: itemId, output_index: oi, content_index: 0, part: { type: 'output_text', annotations: [], text: '' } });
    for (const [i, piece] of turn.text.entries()) {
      if (i > 0 && !(await pause(res, turn.delayMs))) return;
      ev('response.output_text.delta', { item_id: itemId, output_index: oi, content_index: 0, delta: piece });
    }
    if (turn.stall) return; // the stream stays open until the client gives up
    const text = turn.text.join('');
    const part = { type: 'output_text', annotations: [], text };
    ev('response.output_text.done', { item_id: itemId, output_index: oi, content_index: 0, text });
    ev('response.content_part.done', { item_id: itemId, output_index: oi, content_index: 0, part });
    const item = { id: itemId, type: 'message', status: 'completed', role: 'assistant', content: [part] };
    ev('response.output_item.done', { output_index: oi, item });
    output.push(item);
  }
  if (turn.stall) return;
  for (const t of turn.tools) {
    if (!(await pause(res, turn.delayMs))) return;
    const itemId = rid('fc_');
    const callId = turnCallId('call_', view.turn);
    const [namespace, name] = callTarget(t);
    const ns = namespace ? { namespace } : {};
    const args = JSON.stringify(t.args);
    const oi = output.length;
    ev('response.output_item.added', { output_index: oi, item: { id: itemId, type: 'function_call', status: 'in_progress', arguments: '', call_id: callId, ...ns, name } });
    ev('response.function_call_arguments.delta', { item_id: itemId, output_index: oi, delta: args });
    ev('response.function_call_arguments.done', { item_id: itemId, output_index: oi, arguments: args });
    const item = { id: itemId, type: 'function_call', status: 'completed', arguments: args, call_id: callId, ...ns, name };
    ev('response.output_item.done', { output_index: oi, item });
    output.push(item);
  }
  for (const raw of turn.items ?? []) {
    const oi = output.length;
    const item = { id: rid('item_'), ...raw };
    ev('response.output_item.added', { output_index: oi, item: { ...item, status: 'in_progress' } });
    ev('response.output_item.done', { output_index: oi, item });
    output.push(item);
  }
  const out = Math.max(1, Math.ceil(turn.text.join('').length / 4) + 8 * turn.tools.length);
  ev('response.completed', { response: responseObj(respId, view.model, 'completed', output, usageOf(turn, out)) });
  res.end();
}
