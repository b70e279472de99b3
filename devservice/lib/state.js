// Everything the service remembers: issued tokens, pairings, app connections and what the apps
// sent. One instance per running service; reset() returns it to the start state.
import { Waiters } from './waiters.js';
import { bootId } from './ids.js';
import { ScriptBook } from './scripts.js';
import { pushBounded } from './bounded.js';
import { guarded } from './guard.js';
import { RUN_ANSWERS } from './runs.js';
import { CHAT_ANSWERS } from './chats.js';
import { ModelScripts } from './modelscripts.js';
import { McpScripts } from './mcp.js';
import { Releases } from './releases.js';

export const DEFAULT_CONFIG = Object.freeze({
  userEmail: 'dev@quorbel.test',
  latestVersion: '1.9.50',
  autoReady: true, // answer an accepted hello with ready
  stallNew: false, // new connections are stalled from the start (hello is never read)
  pairTtlMs: 10 * 60 * 1000,
  helloTimeoutMs: 30 * 1000,
  runMemo: '', // memo of run_token_ack; empty leaves it out
});

// Keeps memory bounded when an app floods the link; the oldest records go first.
const RECEIVED_MAX_COUNT = 100_000;
const RECEIVED_MAX_BYTES = 256 * 1024 * 1024;
const HTTP_LOG_MAX = 10_000;

export class Store {
  waiters = new Waiters();
  nextConn = 1;
  seq = 0;
  hung = new Set(); // pairing answers held back by a "hang" fault
  timers = new Set(); // delayed answers still to be sent

  constructor() {
    this.reset();
  }

  reset() {
    this.config = { ...DEFAULT_CONFIG };
    this.bootId = bootId();
    // userEmail null means the configured userEmail at the time of each ready.
    this.tokens = new Map(); // token -> { userEmail, createdAt, from }
    this.pairings = new Map(); // code -> pairing
    this.byPollToken = new Map(); // pollToken -> code
    this.conns = new Map(); // id -> connection record (see link.js)
    this.received = [];
    this.receivedBytes = 0;
    this.httpLog = [];
    this.faults = { start: null, poll: null };
    this.clearTimers();
    this.runScripts = new ScriptBook(RUN_ANSWERS);
    this.chatScripts = new ScriptBook(CHAT_ANSWERS);
    this.runs = new Map(); // runId -> run record (runs.js), oldest first
    this.runTokens = new Map(); // run token -> run record
    this.runEnds = [];
    this.chats = new Map(); // chatId -> the service's copy (chats.js)
    this.panelSends = new Map(); // reqId -> panel_send sent, with its acknowledgement
    this.panelAcks = [];
    this.actions = new Map(); // id -> app_action sent, with its result
    this.actionResults = [];
    this.enginesStates = [];
    this.calls = new Map(); // id -> desktop_call / terminal_call sent (calls.js)
    this.protocolFaults = [];
    this.modelScripts = new ModelScripts();
    this.modelRequests = []; // every request to the model endpoints
    this.modelStreams = this.modelStreams ?? new Set(); // answers still being written
    this.mcpScripts = new McpScripts();
    this.mcpCalls = []; // every tool call at /mcp, with its run
    this.mcpDenied = []; // refused /mcp requests
    this.mcpRequests = []; // admitted /mcp requests with their JSON-RPC methods
    this.releases ??= new Releases(); // published release files, their faults and requests
    this.releases.reset();
  }

  // Runs fn after ms unless reset or shutdown comes first.
  later(fn, ms) {
    const t = setTimeout(guarded(this, 'timer', () => {
      this.timers.delete(t);
      fn();
    }), ms);
    this.timers.add(t);
  }

  clearTimers() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  // A message of the app that breaks the agreed protocol; tests read these back and expect none.
  fault(conn, kind, detail, extra = {}) {
    pushBounded(this.protocolFaults, { seq: ++this.seq, at: Date.now(), conn, kind, ...extra, detail });
    this.changed();
  }

  changed() {
    this.waiters.notify();
  }

  addToken(token, userEmail, from) {
    this.tokens.set(token, { userEmail, createdAt: Date.now(), from });
    this.changed();
  }

  record(connId, raw, isBinary) {
    const text = isBinary ? raw.toString('base64') : raw.toString('utf8');
    let json = null;
    if (!isBinary) {
      try {
        json = JSON.parse(text);
      } catch {
        json = null;
      }
    }
    const t = json && typeof json === 'object' && !Array.isArray(json) && typeof json.t === 'string' ? json.t : null;
    const entry = { seq: ++this.seq, conn: connId, at: Date.now(), binary: isBinary, t, raw: text, json };
    this.received.push(entry);
    this.receivedBytes += text.length;
    while (
      this.received.length > RECEIVED_MAX_COUNT ||
      (this.receivedBytes > RECEIVED_MAX_BYTES && this.received.length > 1)
    ) {
      this.receivedBytes -= this.received.shift().raw.length;
    }
    this.changed();
    return entry;
  }

  logHttp(entry) {
    this.httpLog.push({ seq: ++this.seq, at: Date.now(), ...entry });
    if (this.httpLog.length > HTTP_LOG_MAX) this.httpLog.shift();
    this.changed();
  }

  // The live connection a control request means: by id, by token, else the newest live one
  // that has been accepted.
  findConn({ conn, token } = {}) {
    if (conn !== undefined && conn !== null && conn !== '') return this.conns.get(String(conn)) ?? null;
    let best = null;
    for (const c of this.conns.values()) {
      if (c.state !== 'open') continue;
      if (token !== undefined ? c.token !== token : !c.token) continue;
      if (!best || c.openedAt >= best.openedAt) best = c;
    }
    return best;
  }
}
