// One guard for every entry from the outside world: HTTP requests, upgrades, the link's socket
// events and timers. A throw there is the stand-in's own fault or an input it did not expect;
// left alone it would end the process and with it every test that shares the service. It is
// recorded with the protocol faults (kind "handler"), so the test that caused it sees it, the
// request is answered where there is one to answer, and the service goes on.

// `fn` wrapped so that nothing it throws (or rejects with) escapes. `where` names the entry in
// the record; `conn` is the connection id the fault belongs to, if any; `onError(err, ...args)`
// answers for the failed call (an HTTP error answer, a socket to end).
export function guarded(store, where, fn, { conn = null, onError = null } = {}) {
  const caught = (err, args) => {
    store.fault(conn, 'handler', `${where}: ${err?.stack ?? err}`, { where });
    if (!onError) return;
    try {
      onError(err, ...args);
    } catch {
      // the answer itself failed (its socket is gone); the record stands
    }
  };
  return (...args) => {
    try {
      const out = fn(...args);
      if (out && typeof out.then === 'function') out.catch((err) => caught(err, args));
      return out;
    } catch (err) {
      caught(err, args);
      return undefined;
    }
  };
}
