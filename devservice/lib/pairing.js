// The public pairing API: the app starts a pairing, a person confirms its code in the browser,
// and the app's polls then receive the new app token.
import { HttpError, readBody, parseJson, sendJson, sendError, isJsonContentType, originOf } from './httpx.js';
import { takeFault, faultNeedsAnswer, answerWithFault } from './faults.js';
import { pairingCode, secret } from './ids.js';

const PAIR_BODY_LIMIT = 64 * 1024;

export function normalizeCode(code) {
  if (typeof code !== 'string') return '';
  const s = code.toUpperCase().replace(/[^A-Z0-9]/g, '');
  return s.length === 8 ? `${s.slice(0, 4)}-${s.slice(4)}` : s;
}

function refreshExpiry(p) {
  if (p.status === 'pending' && Date.now() >= p.expiresAt) p.status = 'expired';
}

export function publicPairing(p) {
  refreshExpiry(p);
  return {
    code: p.code,
    status: p.status,
    createdAt: p.createdAt,
    expiresAt: p.expiresAt,
    polls: p.polls,
    verifyUrl: p.verifyUrl,
  };
}

function startPairing(store, origin) {
  let code;
  do code = pairingCode();
  while (store.pairings.has(code));
  const pollToken = secret();
  const now = Date.now();
  const p = {
    code,
    pollToken,
    verifyUrl: `${origin}/pair?code=${code}`,
    status: 'pending',
    token: null,
    createdAt: now,
    expiresAt: now + store.config.pairTtlMs,
    polls: 0,
  };
  store.pairings.set(code, p);
  store.byPollToken.set(pollToken, code);
  store.changed();
  return { code, pollToken, verifyUrl: p.verifyUrl };
}

function pollPairing(store, pollToken) {
  const p = store.pairings.get(store.byPollToken.get(pollToken));
  // An unknown handle can never succeed; saying so stops the app from polling for nothing.
  if (!p) return { status: 'expired', token: '' };
  p.polls++;
  refreshExpiry(p);
  store.changed();
  if (p.status === 'confirmed') return { status: 'ok', token: p.token };
  return { status: p.status, token: '' };
}

export function confirmPairing(store, code, { token, userEmail } = {}) {
  const p = store.pairings.get(normalizeCode(code));
  if (!p) throw new HttpError(404, `no pairing with code ${code}`);
  refreshExpiry(p);
  if (p.status === 'confirmed') return p;
  if (p.status !== 'pending') throw new HttpError(409, `pairing ${p.code} is ${p.status}`);
  if (token !== undefined && (typeof token !== 'string' || !token)) throw new HttpError(400, 'token must be a non-empty string');
  if (token !== undefined && store.tokens.has(token)) throw new HttpError(409, 'token already issued');
  if (userEmail !== undefined && typeof userEmail !== 'string') throw new HttpError(400, 'userEmail must be a string');
  p.token = token ?? secret('qat_');
  p.status = 'confirmed';
  store.addToken(p.token, userEmail ?? null, `pairing ${p.code}`);
  return p;
}

export function expirePairing(store, code) {
  const p = store.pairings.get(normalizeCode(code));
  if (!p) throw new HttpError(404, `no pairing with code ${code}`);
  p.status = 'expired';
  store.changed();
  return p;
}

async function handlePairCall(store, endpoint, req, res) {
  if (req.method !== 'POST') {
    res.setHeader('Allow', 'POST');
    throw new HttpError(405, 'use POST');
  }
  const raw = await readBody(req, PAIR_BODY_LIMIT);
  const contentType = req.headers['content-type'] ?? null;
  store.logHttp({ method: req.method, path: req.url, contentType, body: raw.toString('utf8') });
  if (!isJsonContentType(contentType)) throw new HttpError(415, 'Content-Type must be application/json');
  const body = parseJson(raw);
  if (endpoint === 'poll' && typeof body.pollToken !== 'string') throw new HttpError(400, 'pollToken (a string) is required');

  const fault = takeFault(store, endpoint);
  if (fault && !faultNeedsAnswer(fault)) {
    answerWithFault(store, fault, req, res, null);
    return;
  }
  const answer = endpoint === 'start' ? startPairing(store, originOf(req)) : pollPairing(store, body.pollToken);
  if (fault) answerWithFault(store, fault, req, res, answer);
  else sendJson(res, 200, answer);
}

function escapeHtml(s) {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The page the app opens in the browser. A real service asks the signed-in person to confirm;
// here a button does it through the control API.
function pairPage(store, req, res) {
  const url = new URL(req.url, 'http://x');
  const code = normalizeCode(url.searchParams.get('code') ?? '');
  const p = store.pairings.get(code);
  const status = p ? publicPairing(p).status : 'unknown';
  const html = `<!doctype html>
<html><head><meta charset="utf-8"><title>Pair this computer</title></head>
<body style="font-family:sans-serif;margin:3em">
<h1>Pair this computer</h1>
<p>Code: <strong id="code">${escapeHtml(code)}</strong></p>
<p>Status: <span id="status">${escapeHtml(status)}</span></p>
<button id="confirm"${status === 'pending' ? '' : ' disabled'}>Confirm</button>
<script>
document.getElementById('confirm').onclick = async () => {
  const r = await fetch('/control/pair/confirm', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({code: document.getElementById('code').textContent})});
  document.getElementById('status').textContent = r.ok ? 'confirmed' : 'failed (' + r.status + ')';
  document.getElementById('confirm').disabled = r.ok;
};
</script>
</body></html>`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(html);
}

// Returns true when the request belonged to the pairing API.
export function handlePairing(store, req, res) {
  const path = req.url.split('?')[0];
  let endpoint = null;
  if (path === '/app/pair/start') endpoint = 'start';
  else if (path === '/app/pair/poll') endpoint = 'poll';
  else if (path === '/pair' && (req.method === 'GET' || req.method === 'HEAD')) {
    pairPage(store, req, res);
    return true;
  } else return false;
  handlePairCall(store, endpoint, req, res).catch((err) => sendError(res, err));
  return true;
}
