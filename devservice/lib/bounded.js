// Record lists that keep memory bounded however long the service runs.

// Runs, run ends, acknowledgements and protocol faults kept for reading back.
export const LOG_MAX = 10_000;

// Appends to a record list, dropping the oldest entries beyond `max`.
export function pushBounded(list, entry, max = LOG_MAX) {
  list.push(entry);
  if (list.length > max) list.splice(0, list.length - max);
  return entry;
}

// Requests sent to apps, kept by id to match their answers.
export const SENT_MAX = 10_000;

// Sets map[key] = rec as the newest entry, dropping the oldest entries beyond `max`.
export function rememberBounded(map, key, rec, max = SENT_MAX) {
  map.delete(key);
  map.set(key, rec);
  for (const k of map.keys()) {
    if (map.size <= max) break;
    map.delete(k);
  }
}
