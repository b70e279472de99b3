// The service's MCP endpoint at /mcp, the only tool source the engines get during a run. It
// speaks streamable HTTP through the official SDK, stateless (a fresh server per request), and
// admits only a bearer that is a live run token. Tool answers come from scripts, by default a
// short text; every call is recorded with its run.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { ListToolsRequestSchema, CallToolRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { readBody, sendJson, sendError, HttpError } from './httpx.js';
import { pushBounded } from './bounded.js';
import { liveRunByToken } from './runs.js';
import { intParam, listing } from './ctlutil.js';

const MCP_BODY_LIMIT = 4 * 1024 * 1024;

// The service's tools: browser tools, computer tools and the app tool.
export const MCP_TOOLS = [
  'chrome_navigate', 'chrome_read_page', 'chrome_get_web_content', 'chrome_computer', 'chrome_keyboard',
  'chrome_click_element', 'chrome_fill_or_select', 'chrome_screenshot', 'chrome_switch_tab', 'chrome_close_tabs',
  'chrome_upload_file', 'chrome_handle_dialog', 'chrome_history', 'chrome_bookmark_search', 'chrome_list_browsers',
  'chrome_select_browser', 'get_windows_and_tabs',
  'desktop_snapshot', 'desktop_act', 'desktop_list_apps', 'desktop_list_windows', 'desktop_focus_window',
  'desktop_launch', 'desktop_close_app', 'desktop_screenshot', 'desktop_find', 'desktop_get', 'desktop_is',
  'desktop_wait', 'desktop_press', 'desktop_type', 'desktop_paste', 'desktop_scroll', 'desktop_mouse_click',
  'quorbel_app',
];

const SCRIPT_KEYS = new Set(['tool', 'runId', 'text', 'content', 'file', 'isError', 'delayMs', 'times', 'sticky']);

export class McpScripts {
  #rules = [];

  add(body) {
    for (const k of Object.keys(body)) if (!SCRIPT_KEYS.has(k)) throw new HttpError(400, `an MCP script takes no member ${k}`);
    const { tool, runId, text, content, file, isError, delayMs, times, sticky } = body;
    if (tool !== undefined && typeof tool !== 'string') throw new HttpError(400, 'tool must be a string');
    if (runId !== undefined && typeof runId !== 'string') throw new HttpError(400, 'runId must be a string');
    if (text !== undefined && typeof text !== 'string') throw new HttpError(400, 'text must be a string');
    if (content !== undefined && !Array.isArray(content)) throw new HttpError(400, 'content must be a list of MCP content blocks');
    if (file !== undefined && !(typeof file === 'string' && path.isAbsolute(file))) throw new HttpError(400, 'file must be an absolute path');
    if ([text, content, file].filter((v) => v !== undefined).length > 1) throw new HttpError(400, 'give one of text, content and file');
    if (isError !== undefined && typeof isError !== 'boolean') throw new HttpError(400, 'isError must be a boolean');
    if (delayMs !== undefined && !(Number.isInteger(delayMs) && delayMs >= 0 && delayMs <= 60_000)) throw new HttpError(400, 'delayMs must be an integer from 0 to 60000');
    if (times !== undefined && !(Number.isInteger(times) && times > 0)) throw new HttpError(400, 'times must be a positive integer');
    if (sticky !== undefined && typeof sticky !== 'boolean') throw new HttpError(400, 'sticky must be a boolean');
    if (sticky && times !== undefined) throw new HttpError(400, 'give times or sticky, not both');
    const rule = {
      tool: tool ?? null, runId: runId ?? null, content: content ?? [{ type: 'text', text: text ?? '' }], file: file ?? null,
      isError: isError ?? false, delayMs: delayMs ?? 0, sticky: sticky ?? false, left: sticky ? null : (times ?? 1), used: 0,
    };
    this.#rules.push(rule);
    return rule;
  }

  // The first rule for this call, counted as used; null when none fits.
  take(tool, runId) {
    const i = this.#rules.findIndex((r) => (r.tool === null || r.tool === tool) && (r.runId === null || r.runId === runId));
    if (i < 0) return null;
    const rule = this.#rules[i];
    rule.used++;
    if (!rule.sticky && --rule.left <= 0) this.#rules.splice(i, 1);
    return rule;
  }

  clear() {
    this.#rules = [];
  }

  list() {
    return this.#rules.map((r) => structuredClone(r));
  }
}

// A rule with a file answers with what the file holds when the call comes (a test's way to hand
// an engine something only this computer knows, such as a file that exists only for a moment).
async function ruleResult(rule) {
  if (rule.file === null) return { content: rule.content, isError: rule.isError };
  try {
    return { content: [{ type: 'text', text: await readFile(rule.file, 'utf8') }], isError: rule.isError };
  } catch (err) {
    return { content: [{ type: 'text', text: `cannot read ${rule.file}: ${err.code ?? err.message}` }], isError: true };
  }
}

function bearerOf(req) {
  const m = /^Bearer\s+(\S+)\s*$/i.exec(req.headers.authorization ?? '');
  return m ? m[1] : null;
}

function deny(store, req, res, reason) {
  pushBounded(store.mcpDenied, { seq: ++store.seq, at: Date.now(), method: req.method, reason });
  store.changed();
  sendJson(res, 401, { error: 'unauthorized', error_description: reason }, { 'WWW-Authenticate': 'Bearer realm="quorbel"' });
}

function makeServer(store, run) {
  const server = new Server({ name: 'quorbel', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, () => ({
    tools: MCP_TOOLS.map((name) => ({ name, description: `Quorbel tool ${name}.`, inputSchema: { type: 'object', properties: {}, additionalProperties: true } })),
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const tool = request.params.name;
    const args = request.params.arguments ?? {};
    const known = MCP_TOOLS.includes(tool);
    const rule = known ? store.mcpScripts.take(tool, run.runId) : null;
    const result = !known
      ? { content: [{ type: 'text', text: `unknown tool ${tool}` }], isError: true }
      : rule ? await ruleResult(rule) : { content: [{ type: 'text', text: `${tool}: done` }], isError: false };
    pushBounded(store.mcpCalls, { seq: ++store.seq, at: Date.now(), runId: run.runId, chatId: run.chatId, tool, args, scripted: Boolean(rule), result });
    store.changed();
    if (rule?.delayMs) await new Promise((resolve) => setTimeout(resolve, rule.delayMs));
    return result;
  });
  return server;
}

async function serve(store, req, res) {
  const token = bearerOf(req);
  if (!token) return deny(store, req, res, 'no bearer token');
  const run = liveRunByToken(store, token);
  if (!run) return deny(store, req, res, 'not a live run token');
  let body;
  if (req.method === 'POST') {
    const buf = await readBody(req, MCP_BODY_LIMIT);
    try {
      body = JSON.parse(buf.toString('utf8'));
    } catch {
      throw new HttpError(400, 'body is not valid JSON');
    }
  }
  const methods = (Array.isArray(body) ? body : [body]).map((m) => m?.method ?? (m?.result !== undefined ? 'result' : null));
  pushBounded(store.mcpRequests, { seq: ++store.seq, at: Date.now(), runId: run.runId, httpMethod: req.method, methods });
  store.changed();
  const server = makeServer(store, run);
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close().catch(() => {});
    server.close().catch(() => {});
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
}

// Returns true when the request was for the MCP endpoint.
export function handleMcp(store, req, res) {
  const path = req.url.split('?')[0];
  if (path !== '/mcp' && path !== '/mcp/') return false;
  serve(store, req, res).catch((err) => sendError(res, err));
  return true;
}

export const mcpRoutes = {
  'POST /control/mcp/script': ({ store, body }) => {
    store.mcpScripts.add(body);
    return { scripts: store.mcpScripts.list() };
  },

  'POST /control/mcp/script/clear': ({ store }) => {
    store.mcpScripts.clear();
    return { scripts: store.mcpScripts.list() };
  },

  'GET /control/mcp/tools': () => ({ tools: MCP_TOOLS }),

  'GET /control/mcp/calls': ({ store, q }) => {
    const tool = q.get('tool');
    const runId = q.get('runId');
    const since = intParam(q, 'since', 0);
    return listing(store, q, 'calls', () =>
      store.mcpCalls.filter((c) => c.seq > since && (!tool || c.tool === tool) && (!runId || c.runId === runId)));
  },

  'GET /control/mcp/requests': ({ store, q }) => listing(store, q, 'requests', () => store.mcpRequests),

  'GET /control/mcp/denied': ({ store, q }) => listing(store, q, 'denied', () => store.mcpDenied),
};
