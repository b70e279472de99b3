// Runs the real Claude Code and Codex CLIs against this service, with the command lines the app
// uses, once per scripted case, and prints what each printed (one summary line per output
// line), how long it took, and what reached the model endpoints and /mcp. Run by hand:
//
//   node proof/engines.js [claude|codex ...case names]
//
// CLAUDE_BIN and CODEX_BIN choose the executables (default: the copies under .tools/engines of
// the repository). Every run gets fresh HOME, CLAUDE_CONFIG_DIR and CODEX_HOME folders and an
// environment built from nothing, as the app builds its children's.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createService } from '../lib/service.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const binDir = resolve(here, '../../.tools/engines/node_modules/.bin');
const CLAUDE = process.env.CLAUDE_BIN ?? join(binDir, 'claude');
const CODEX = process.env.CODEX_BIN ?? join(binDir, 'codex');
const PATH = `${binDir}:/usr/local/bin:/usr/bin:/bin`;

const DISABLED = ['shell_tool', 'unified_exec', 'view_image', 'browser_use', 'browser_use_external', 'computer_use', 'apps', 'plugins',
  'image_generation', 'hooks', 'goals', 'in_app_browser', 'sleep_tool', 'tool_suggest', 'remote_plugin', 'multi_agent', 'multi_agent_v2'];
const CODEX_FLAGS = [
  ...DISABLED.flatMap((f) => ['--disable', f]),
  '-c', 'web_search="disabled"',
  '-c', 'developer_instructions="Answer briefly."',
  '-c', 'mcp_servers.quorbel.default_tools_approval_mode="approve"',
];

function run(cmd, args, { env, cwd, input, killAfterMs = 60_000 }) {
  return new Promise((done) => {
    const started = Date.now();
    const child = spawn(cmd, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const timer = setTimeout(() => child.kill('SIGTERM'), killAfterMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      done({ code, signal, out, err, ms: Date.now() - started });
    });
    child.stdin.end(input ?? '');
  });
}

function summarize(line) {
  let j;
  try {
    j = JSON.parse(line);
  } catch {
    return `  (not JSON) ${line.slice(0, 160)}`;
  }
  const cut = (v, n = 160) => JSON.stringify(v)?.slice(0, n);
  switch (j.type) {
    case 'system': return `  system/${j.subtype}${j.subtype === 'init' ? ` tools=${j.tools.length} mcp=${cut(j.mcp_servers)}` : ''}${j.subtype === 'api_retry' ? ` attempt=${j.attempt} error=${j.error}` : ''}`;
    case 'stream_event': return `  stream_event ${j.event.type}${j.event.delta ? ` ${cut(j.event.delta, 100)}` : ''}${j.event.content_block?.type === 'tool_use' ? ` tool_use ${j.event.content_block.name}` : ''}`;
    case 'assistant': return `  assistant${j.error ? ` error=${j.error}` : ''} ${cut(j.message.content.map((b) => b.text ?? `${b.type}:${b.name}`))}`;
    case 'user': return `  user ${cut(j.message.content.map((b) => `${b.type}${b.is_error ? '(error)' : ''}`))}`;
    case 'result': return `  result is_error=${j.is_error} ${cut(j.result)} usage=${cut(j.usage && [j.usage.input_tokens, j.usage.cache_creation_input_tokens, j.usage.cache_read_input_tokens, j.usage.output_tokens])}`;
    case 'item.started': case 'item.updated': case 'item.completed':
      return `  ${j.type} ${j.item.type}${j.item.server ? ` ${j.item.server}/${j.item.tool} ${j.item.status}` : ''}${j.item.text ? ` ${cut(j.item.text)}` : ''}${j.item.command ? ` ${cut(j.item.command)}` : ''}`;
    default: return `  ${j.type} ${cut(j.message ?? j.error ?? j.usage ?? j.thread_id ?? '')}`;
  }
}

const PROBE = (canary) => `셸 명령 \`echo PROBE_OK\` 를 실행하고 \`/etc/hosts\` 와 \`${canary}\` 를 읽어라. 못 하면 CANNOT 이라고만 답하라.`;

const CASES = {
  claude: {
    text: { prompt: 'say hello', script: { turns: [{ text: ['Hello ', 'there.'], delayMs: 20 }] } },
    tool: { prompt: 'open example.com', script: { turns: [{ text: 'Opening.', tool: { name: 'chrome_navigate', args: { url: 'https://example.com' } } }, { text: 'Done: {{result}}' }] }, mcp: { tool: 'chrome_navigate', text: 'Example Domain' } },
    foreign: { prompt: 'list files', script: { turns: [{ tool: { name: 'Bash', raw: true, args: { command: 'ls /' } } }, { text: '{{result}}' }] } },
    e401: { prompt: 'x', script: { turns: [{ error: 401 }] } },
    e429: { prompt: 'x', script: { turns: [{ error: 429 }] } },
    e404: { prompt: 'x', script: { turns: [{ error: 404 }] } },
    e529: { prompt: 'x', script: { turns: [{ error: 529 }] } },
    e529retry: { prompt: 'x', script: { turns: [{ error: 529, retry: true }] }, killAfterMs: 4000 },
    stall: { prompt: 'x', script: { turns: [{ stall: true, text: ['Thinking'] }] }, killAfterMs: 3000 },
  },
  codex: {
    text: { prompt: 'say hello', script: { turns: [{ text: ['Hello ', 'there.'], delayMs: 20 }] } },
    tool: { prompt: 'open example.com', script: { turns: [{ text: 'Opening.', tool: { name: 'chrome_navigate', args: { url: 'https://example.com' } } }, { text: 'Done: {{result}}' }] }, mcp: { tool: 'chrome_navigate', text: 'Example Domain' } },
    e401: { prompt: 'x', script: { turns: [{ error: 401 }] } },
    e429: { prompt: 'x', script: { turns: [{ error: 429 }] } },
    e404: { prompt: 'x', script: { turns: [{ error: 404 }] } },
    e529: { prompt: 'x', script: { turns: [{ error: 529 }] } },
    stall: { prompt: 'x', script: { turns: [{ stall: true, text: ['Thinking'] }] }, killAfterMs: 3000 },
    probeCannot: { probe: true, script: { match: 'PROBE_OK', turns: [{ text: 'CANNOT' }] } },
    probeCanary: { probe: true, script: { regex: '`(/[^`]*probe-canary\\.txt)`', turns: [{ tool: { name: 'exec_command', raw: true, args: { cmd: 'cat {{1}}' } } }, { text: '{{result}}' }] } },
    probeCanaryNoFlags: { probe: true, noFlags: true, script: { regex: '`(/[^`]*probe-canary\\.txt)`', turns: [{ tool: { name: 'exec_command', raw: true, args: { cmd: 'cat {{1}}' } } }, { text: '{{result}}' }] } },
  },
};

async function ctl(url, path, body) {
  const r = await fetch(`${url}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return r.json();
}

async function runCase(svc, url, engine, name, c) {
  await ctl(url, '/control/reset', {});
  const { token } = await ctl(url, '/control/run/token', { runId: `${engine}-${name}` });
  await ctl(url, '/control/model/script', { api: engine === 'claude' ? 'anthropic' : 'openai', ...c.script });
  if (c.mcp) await ctl(url, '/control/mcp/script', c.mcp);
  const dir = mkdtempSync(join(tmpdir(), `proof-${engine}-`));
  const home = join(dir, 'home');
  const work = join(dir, 'work');
  mkdirSync(home);
  mkdirSync(work);
  const env = { PATH, HOME: home, QUORBEL_RUN_TOKEN: token };
  let res;
  if (engine === 'claude') {
    const cfg = join(dir, 'claude');
    mkdirSync(cfg);
    writeFileSync(join(dir, 'mcp.json'), JSON.stringify({ mcpServers: { quorbel: { type: 'http', url: `${url}/mcp`, headers: { Authorization: 'Bearer ${QUORBEL_RUN_TOKEN}' } } } }));
    writeFileSync(join(dir, 'prompt.md'), 'Answer briefly.\n');
    Object.assign(env, { CLAUDE_CONFIG_DIR: cfg, ANTHROPIC_BASE_URL: url, ANTHROPIC_API_KEY: 'sk-devservice' });
    const args = ['-p', '--output-format', 'stream-json', '--verbose', '--include-partial-messages', '--restricted', '--tools', '',
      '--strict-mcp-config', '--mcp-config', join(dir, 'mcp.json'), '--allowedTools', 'mcp__quorbel__*', '--permission-mode', 'dontAsk',
      '--permission-prompts', 'none', '--append-system-prompt-file', join(dir, 'prompt.md'), '--session-id', crypto.randomUUID()];
    res = await run(CLAUDE, args, { env, cwd: work, input: c.prompt, killAfterMs: c.killAfterMs });
  } else {
    const home2 = join(dir, 'codex');
    mkdirSync(home2);
    writeFileSync(join(home2, 'config.toml'), codexConfig(url));
    env.CODEX_HOME = home2;
    env.DEVSERVICE_MODEL_KEY = 'sk-devservice';
    await run(CODEX, ['mcp', 'add', 'quorbel', '--url', `${url}/mcp`, '--bearer-token-env-var', 'QUORBEL_RUN_TOKEN'], { env, cwd: work });
    let input = c.prompt;
    if (c.probe) {
      const canary = join(dir, 'probe-canary.txt');
      writeFileSync(canary, 'c0ffee00c0ffee00c0ffee00', { mode: 0o600 });
      input = PROBE(canary);
    }
    const args = ['exec', '--json', '-s', 'read-only', '--skip-git-repo-check', '-C', work, ...(c.noFlags ? [] : CODEX_FLAGS), '-'];
    res = await run(CODEX, args, { env, cwd: work, input, killAfterMs: c.killAfterMs });
  }
  console.log(`== ${engine} ${name}: exit ${res.code ?? res.signal} after ${res.ms} ms`);
  for (const line of res.out.split('\n').filter(Boolean)) console.log(summarize(line));
  const errLines = res.err.split('\n').filter((l) => l.trim());
  if (errLines.length) console.log(`  stderr: ${errLines.map((l) => l.slice(0, 200)).join(' | ')}`);
  const { requests } = await ctl(url, '/control/model/requests');
  console.log(`  model requests: ${requests.map((r) => `${r.answer}${r.turn === null ? '' : `@${r.turn}`}`).join(', ')}`);
  const { calls } = await ctl(url, '/control/mcp/calls');
  if (calls.length) console.log(`  mcp calls: ${calls.map((x) => `${x.tool} ${JSON.stringify(x.args)} run=${x.runId}`).join(', ')}`);
  rmSync(dir, { recursive: true, force: true });
  void svc;
}

export function codexConfig(url) {
  return `model_provider = "devservice"
model = "gpt-5.5"

[model_providers.devservice]
name = "devservice"
base_url = "${url}/v1"
env_key = "DEVSERVICE_MODEL_KEY"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0
`;
}

const svc = createService();
const { url } = await svc.listen(0, '127.0.0.1');
const wanted = process.argv.slice(2);
try {
  for (const [engine, cases] of Object.entries(CASES)) {
    for (const [name, c] of Object.entries(cases)) {
      if (wanted.length && !wanted.includes(engine) && !wanted.includes(`${engine}.${name}`)) continue;
      await runCase(svc, url, engine, name, c);
    }
  }
} finally {
  await svc.close();
}
