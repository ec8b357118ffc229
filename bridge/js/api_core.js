// The core namespace of the page API: invoke with Channel and Resource objects.
(function () {
  "use strict";
  const internals = window.__SHELL_INTERNALS__;
  const SERIALIZE_TO_IPC_FN = "__SHELL_TO_IPC_KEY__";

  // Messages may overtake one another on the way in; each carries its index and is delivered
  // in order. The callback goes once the end marker's index has been reached.
  class Channel {
    #onmessage = () => {};
    #nextMessageIndex = 0;
    #pendingMessages = new Map();
    #messageEndIndex = undefined;

    constructor(onmessage) {
      if (onmessage) this.#onmessage = onmessage;
      this.id = internals.transformCallback((rawMessage) => {
        const index = rawMessage.index;
        if ("end" in rawMessage) {
          if (index === this.#nextMessageIndex) {
            this.cleanupCallback();
          } else {
            this.#messageEndIndex = index;
          }
          return;
        }
        if (index !== this.#nextMessageIndex) {
          this.#pendingMessages.set(index, rawMessage.message);
          return;
        }
        this.#onmessage(rawMessage.message);
        this.#nextMessageIndex += 1;
        while (this.#pendingMessages.has(this.#nextMessageIndex)) {
          const message = this.#pendingMessages.get(this.#nextMessageIndex);
          this.#pendingMessages.delete(this.#nextMessageIndex);
          this.#onmessage(message);
          this.#nextMessageIndex += 1;
        }
        if (this.#nextMessageIndex === this.#messageEndIndex) this.cleanupCallback();
      });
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

    [SERIALIZE_TO_IPC_FN]() {
      return `__CHANNEL__:${this.id}`;
    }

    toJSON() {
      return this[SERIALIZE_TO_IPC_FN]();
    }
  }

  class Resource {
    #rid;

    constructor(rid) {
      this.#rid = rid;
    }

    get rid() {
      return this.#rid;
    }

    async close() {
      return internals.invoke("plugin:resources|close", { rid: this.rid });
    }
  }

  const core = {
    Channel,
    Resource,
    invoke: (cmd, payload, options) => internals.invoke(cmd, payload, options),
    transformCallback: (callback, once) => internals.transformCallback(callback, once),
    convertFileSrc: (filePath, protocol) => internals.convertFileSrc(filePath, protocol),
    isShell: () => !!window.isShell,
    SERIALIZE_TO_IPC_FN,
  };
  if (!window.__SHELL__) window.__SHELL__ = {};
  if (!window.__SHELL__.core) window.__SHELL__.core = core;
})();
