// Builds the stand-in service: one HTTP or HTTPS server carrying the pairing API, the /app
// WebSocket link, the release files and the control API.
import http from 'node:http';
import https from 'node:https';
import { Store } from './state.js';
import { sendJson, sendError } from './httpx.js';
import { guarded } from './guard.js';
import { handlePairing } from './pairing.js';
import { handleControl } from './control.js';
import { createLinkServer, terminateAll } from './link.js';
import { endHung } from './faults.js';
import { handleAppMessage } from './appmsgs.js';
import { handleModels, endModelStreams } from './models.js';
import { handleMcp } from './mcp.js';
import { handleRelease } from './releases.js';

// tls: { cert, key } (PEM text or buffers) to serve HTTPS and WSS, or null for plain HTTP.
export function createService({ tls = null } = {}) {
  const store = new Store();
  store.onAppMessage = handleAppMessage;
  const link = createLinkServer(store);
  const onRequest = guarded(store, 'http request', (req, res) => {
    if (handleRelease(store, req, res)) return;
    if (handlePairing(store, req, res)) return;
    if (handleControl(store, req, res)) return;
    if (handleModels(store, req, res)) return;
    if (handleMcp(store, req, res)) return;
    sendJson(res, 404, { error: `no route ${req.method} ${req.url.split('?')[0]}` });
  }, { onError: (err, req, res) => sendError(res, err) });
  const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, onRequest) : http.createServer(onRequest);
  server.on('upgrade', guarded(store, 'upgrade', (req, socket, head) => link.handleUpgrade(req, socket, head), {
    onError: (err, req, socket) => socket.destroy(),
  }));
  server.on('clientError', (err, socket) => socket.destroy());

  return {
    store,
    server,
    tls: Boolean(tls),
    listen(port = 0, host = '127.0.0.1') {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve(this.address());
        });
      });
    },
    address() {
      const a = server.address();
      const host = a.family === 'IPv6' ? `[${a.address}]` : a.address;
      const shown = a.address === '0.0.0.0' ? '127.0.0.1' : a.address === '::' ? '[::1]' : host;
      return { port: a.port, url: `${tls ? 'https' : 'http'}://${shown}:${a.port}` };
    },
    // Ends every connection at once; the service is unusable afterwards.
    close() {
      terminateAll(store);
      endHung(store);
      endModelStreams(store);
      store.releases.endHeld();
      store.clearTimers();
      store.waiters.cancelAll();
      link.wss.close();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
