#!/usr/bin/env node
// Entry point of the local stand-in service.
//   node devservice/server.js [--port 8787] [--host 127.0.0.1] [--tls-cert file --tls-key file]
// The same settings come from DEVSERVICE_PORT, DEVSERVICE_HOST, DEVSERVICE_TLS_CERT and
// DEVSERVICE_TLS_KEY; flags win. Port 0 picks a free port. Once listening, one JSON line goes
// to standard output: {"listening":true,"port":N,"url":"http://127.0.0.1:N","tls":false}.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { createService } from './lib/service.js';

function fail(text) {
  process.stderr.write(`devservice: ${text}\n`);
  process.exit(2);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      port: { type: 'string' },
      host: { type: 'string' },
      'tls-cert': { type: 'string' },
      'tls-key': { type: 'string' },
      help: { type: 'boolean', short: 'h' },
    },
  }));
} catch (err) {
  fail(err.message);
}
if (values.help) {
  process.stdout.write('usage: node server.js [--port 8787] [--host 127.0.0.1] [--tls-cert file --tls-key file]\n');
  process.exit(0);
}

const env = process.env;
const portText = values.port ?? env.DEVSERVICE_PORT ?? '8787';
const port = Number(portText);
if (!/^\d+$/.test(portText) || port > 65535) fail(`bad port ${portText}`);
const host = values.host ?? env.DEVSERVICE_HOST ?? '127.0.0.1';
const certFile = values['tls-cert'] ?? env.DEVSERVICE_TLS_CERT;
const keyFile = values['tls-key'] ?? env.DEVSERVICE_TLS_KEY;
if (Boolean(certFile) !== Boolean(keyFile)) fail('--tls-cert and --tls-key go together');

let tls = null;
if (certFile) {
  try {
    tls = { cert: readFileSync(certFile), key: readFileSync(keyFile) };
  } catch (err) {
    fail(`cannot read TLS files: ${err.message}`);
  }
}

let service;
try {
  service = createService({ tls });
} catch (err) {
  fail(`cannot start: ${err.message}`);
}
try {
  const { port: actual, url } = await service.listen(port, host);
  process.stdout.write(`${JSON.stringify({ listening: true, port: actual, url, tls: Boolean(tls) })}\n`);
} catch (err) {
  fail(`cannot listen on ${host}:${port}: ${err.message}`);
}

let stopping = false;
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    if (stopping) return;
    stopping = true;
    await service.close();
    process.exit(0);
  });
}
