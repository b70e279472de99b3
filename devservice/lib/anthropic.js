// The Anthropic Messages API as Claude Code sees it: POST /v1/messages streamed as server-sent
// events (or one JSON message when the client does not ask for a stream), count_tokens, and
// the error bodies the real API sends.
import { randomBytes } from 'node:crypto';
import { sseHead, sseEvent, pause } from './sse.js';
import { turnCallId, reachedTurn } from './modelscripts.js';

// The prefix Claude Code puts before the tools of an MCP server named quorbel.
export const APP_TOOL_PREFIX = 'mcp__quorbel__';

const rid = (prefix) => prefix + randomBytes(12).toString('base64url');

function textOf(content) {
  if (typeof content === 'string') return [content];
  if (!Array.isArray(content)) return [];
  return content.filter((b) => b?.type === 'text' && typeof b.text === 'string' && !b.text.startsWith('<system-reminder>')).map((b) => b.text);
}

function resultText(block) {
  if (typeof block.content === 'string') return block.content;
  return textOf(block.content).join('\n');
}

// What a request says about the conversation: the newest text the user typed, the script turn
// it has reached (from the tool results it carries) and the newest result's text. Requests
// Claude Code makes on its own (titles, quota checks) carry no tool list or ask for one token.
export function anthropicView(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  let userText = '';
  let results = 0;
  const ids = [];
  let lastResult = '';
  for (const m of messages) {
    if (m?.role !== 'user') continue;
    const texts = textOf(m.content);
    if (texts.length) userText = texts.join('\n');
    if (Array.isArray(m.content)) {
      for (const b of m.content) {
        if (b?.type !== 'tool_result') continue;
        results++;
        ids.push(b.tool_use_id);
        lastResult = resultText(b);
      }
    }
  }
  const side = !Array.isArray(body?.tools) || (Number.isInteger(body?.max_tokens) && body.max_tokens <= 1);
  return { userText, turn: reachedTurn(ids, results), lastResult, side, stream: body?.stream === true, model: typeof body?.model === 'string' ? body.model : 'claude-stand-in' };
}

const ERRORS = {
  400: ['invalid_request_error', 'Invalid request'],
  401: ['authentication_error', 'invalid x-api-key'],
  403: ['permission_error', 'Your API key does not have permission to use the specified resource.'],
  404: ['not_found_error', 'model: {{model}}'],
  429: ['rate_limit_error', "You've hit your usage limit. Your limit will reset soon."],
  500: ['api_error', 'Internal server error'],
  503: ['api_error', 'Service unavailable'],
  529: ['overloaded_error', 'Overloaded'],
};

// The real API's error answer; retry false adds x-should-retry: false so the client gives up at
// once instead of backing off (keeps tests quick).
export function anthropicError(res, turn, model) {
  const [type, message] = ERRORS[turn.error];
  const body = JSON.stringify({
    type: 'error',
    error: { type: turn.kind ?? type, message: turn.message ?? message.replace('{{model}}', model) },
    request_id: rid('req_'),
  });
  const headers = { 'content-type': 'application/json', 'request-id': rid('req_'), 'content-length': Buffer.byteLength(body) };
  if (!turn.retry) headers['x-should-retry'] = 'false';
  if (turn.error === 429) headers['retry-after'] = '60';
  res.writeHead(turn.error, { ...headers, ...turn.headers });
  res.end(body);
}

function usageOf(turn, outTokens) {
  return { input_tokens: 12, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: outTokens, ...(turn.usage ?? {}) };
}

function blocksOf(turn, index) {
  const blocks = [];
  if (turn.text.length) blocks.push({ type: 'text', text: turn.text.join('') });
  for (const t of turn.tools) blocks.push({ type: 'tool_use', id: turnCallId('toolu_', index), name: t.raw ? t.name : APP_TOOL_PREFIX + t.name, input: t.args });
  return blocks;
}

// Answers one turn. Resolves when the answer is complete or the client has gone away.
export async function anthropicAnswer(req, res, turn, view) {
  if (turn.error) return anthropicError(res, turn, view.model);
  const id = rid('msg_');
  const blocks = turn.stall ? [] : blocksOf(turn, view.turn);
  const stop = blocks.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn';
  const outTokens = Math.max(1, Math.ceil(turn.text.join('').length / 4) + 8 * (turn.tools?.length ?? 0));
  const usage = usageOf(turn, outTokens);
  if (!view.stream && turn.stall) return; // no answer at all until the client gives up
  if (!view.stream) {
    const body = JSON.stringify({ id, type: 'message', role: 'assistant', model: view.model, content: blocks, stop_reason: stop, stop_sequence: null, usage });
    res.writeHead(200, { 'content-type': 'application/json', 'request-id': rid('req_'), 'content-length': Buffer.byteLength(body) });
    return res.end(body);
  }
  sseHead(res, { 'request-id': rid('req_') });
  const ev = (type, data) => sseEvent(res, type, { type, ...data });
  ev('message_start', { message: { id, type: 'message', role: 'assistant', model: view.model, content: [], stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 } } });
  ev('ping', {});
  let index = 0;
  if (turn.text.length) {
    ev('content_block_start', { index, content_block: { type: 'text', text: '' } });
    for (const [i, piece] of turn.text.entries()) {
      if (i > 0 && !(await pause(res, turn.delayMs))) return;
      ev('content_block_delta', { index, delta: { type: 'text_delta', text: piece } });
    }
    if (turn.stall) return; // the stream stays open until the client gives up
    ev('content_block_stop', { index });
    index++;
  }
  if (turn.stall) return;
  for (const b of blocks.filter((x) => x.type === 'tool_use')) {
    if (!(await pause(res, turn.delayMs))) return;
    ev('content_block_start', { index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } });
    const json = JSON.stringify(b.input);
    ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: '' } });
    // Arguments arrive in two pieces, as the real API splits them, so a client that assumes one
    // piece is caught.
    const cut = Math.ceil(json.length / 2);
    for (const part of [json.slice(0, cut), json.slice(cut)]) {
      if (part) ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: part } });
    }
    ev('content_block_stop', { index });
    index++;
  }
  ev('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
  ev('message_stop', {});
  res.end();
}
