// The page end of a channel: an ordered stream of messages from a command. Messages may
// overtake one another on the way in; each carries its index and is delivered in order, and the
// callback is released once the end marker's index has been reached.
class Channel {
  #onmessage = () => {};
  #next = 0;
  #pending = new Map();
  #end = undefined;

  constructor(onmessage) {
    if (onmessage) this.#onmessage = onmessage;
    this.id = internals.transformCallback((raw) => this.#receive(raw));
  }

  #receive(raw) {
    const index = raw.index;
    if ("end" in raw) {
      if (index === this.#next) this.cleanupCallback();
      else this.#end = index;
      return;
    }
    this.#pending.set(index, raw.message);
    while (this.#pending.has(this.#next)) {
      const message = this.#pending.get(this.#next);
      this.#pending.delete(this.#next);
      this.#next += 1;
      this.#onmessage(message);
    }
    if (this.#next === this.#end) this.cleanupCallback();
  }

  cleanupCallback() {
    internals.unregisterCallback(this.id);
  }

  set onmessage(handler) {
    this.#onmessage = handler;
  }

  get onmessage() {
    return this.#onmessage;
  }

  __SHELL_TO_IPC_KEY__() {
    return `__CHANNEL__:${this.id}`;
  }

  toJSON() {
    return this.__SHELL_TO_IPC_KEY__();
  }
}
