// Lets control requests wait (with a deadline) until the service's state satisfies a condition,
// so callers never need to sleep and poll.
export class Waiters {
  #pending = new Set();

  // Resolves true as soon as check() holds, false when timeoutMs passes first.
  until(check, timeoutMs) {
    if (check()) return Promise.resolve(true);
    if (!(timeoutMs > 0)) return Promise.resolve(false);
    return new Promise((resolve) => {
      const w = { check, resolve, timer: null };
      w.timer = setTimeout(() => this.#finish(w, false), timeoutMs);
      this.#pending.add(w);
    });
  }

  // Called after every change of state that a waiter could be looking at.
  notify() {
    for (const w of [...this.#pending]) {
      let ok = false;
      try {
        ok = w.check();
      } catch {
        ok = false;
      }
      if (ok) this.#finish(w, true);
    }
  }

  // Releases every waiter (shutdown, reset) with a false answer.
  cancelAll() {
    for (const w of [...this.#pending]) this.#finish(w, false);
  }

  #finish(w, ok) {
    if (!this.#pending.delete(w)) return;
    clearTimeout(w.timer);
    w.resolve(ok);
  }
}
