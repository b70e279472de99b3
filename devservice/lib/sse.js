// Server-sent events as both model APIs write them, and waits that end early when the client
// goes away.
export function sseHead(res, headers = {}) {
  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache', connection: 'keep-alive', ...headers });
  res.flushHeaders?.();
}

export function sseEvent(res, type, data) {
  if (!res.writableEnded && !res.destroyed) res.write(`event: ${type}\ndata: ${JSON.stringify(data)}\n\n`);
}

// Waits ms; true when the client is still there afterwards, false when it went away.
export function pause(res, ms) {
  if (res.destroyed || res.writableEnded) return Promise.resolve(false);
  if (!ms) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = (ok) => {
      clearTimeout(t);
      res.off('close', onClose);
      resolve(ok);
    };
    const onClose = () => done(false);
    const t = setTimeout(() => done(!res.destroyed), ms);
    res.on('close', onClose);
  });
}
