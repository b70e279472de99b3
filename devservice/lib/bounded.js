// Record lists that keep memory bounded however long the service runs.

// Runs, run ends, acknowledgements and protocol faults kept for reading back.
export const LOG_MAX = 10_000;

// Appends to a record list, dropping the oldest entries beyond `max`.
export function pushBounded(list, entry, max = LOG_MAX) {
  list.push(entry);
  if (list.length > max) list.splice(0, list.length - max);
  return entry;
}
