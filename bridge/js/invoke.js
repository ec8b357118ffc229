// Callbacks, invoke, convertFileSrc and event delivery. __QM_CONFIG__: { osName, httpScheme }.
(function (config) {
  "use strict";
  const internals = window.__SHELL_INTERNALS__;
  const define = (name, value) => Object.defineProperty(internals, name, { value });

  const callbacks = new Map();
  define("callbacks", callbacks);

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Ids are drawn from the cryptographic source a batch at a time: a call needs two, and one
  // draw per id costs more than the rest of the call's page-side work. They keep 31 bits, so
  // that the engine holds them as small integers and not as doubles, and an id still in use is
  // drawn again: a listener's or a channel's callback stays for the page's life, and a call
  // given its id would replace it and then remove it.
  const ids = new Uint32Array(64);
  let nextId = ids.length;
  function freshId() {
    for (;;) {
      if (nextId === ids.length) {
        window.crypto.getRandomValues(ids);
        nextId = 0;
      }
      const id = ids[nextId++] >>> 1;
      if (!callbacks.has(id)) return id;
    }
  }

  function transformCallback(callback, once = false) {
    const id = freshId();
    callbacks.set(id, (data) => {
      if (once) unregisterCallback(id);
      return callback && callback(data);
    });
    return id;
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) {
      callback(data);
    } else {
      console.warn(
        `[shell] Couldn't find callback id ${id}. This might happen when the app is reloaded while the shell is running an asynchronous operation.`,
      );
    }
  }

  // Calls made before `ipc` exists wait here and go out in order once it does.
  const queue = [];
  let polling = false;
  function flushWhenReady() {
    if (internals.ipc) {
      polling = false;
      while (queue.length) internals.ipc(queue.shift());
      return;
    }
    setTimeout(flushWhenReady, 50);
  }

  function invoke(cmd, payload = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback((result) => {
        resolve(result);
        unregisterCallback(error);
      }, true);
      const error = transformCallback((e) => {
        reject(e);
        unregisterCallback(callback);
      }, true);
      const message = { cmd, callback, error, payload, options };
      if (internals.ipc) {
        internals.ipc(message);
        return;
      }
      queue.push(message);
      if (!polling) {
        polling = true;
        setTimeout(flushWhenReady, 50);
      }
    });
  }

  function convertFileSrc(filePath, protocol = "asset") {
    const path = encodeURIComponent(filePath);
    return config.osName === "windows"
      ? `${config.httpScheme}://${protocol}.localhost/${path}`
      : `${protocol}://localhost/${path}`;
  }

  define("transformCallback", transformCallback);
  define("unregisterCallback", unregisterCallback);
  define("runCallback", runCallback);
  define("invoke", invoke);
  define("convertFileSrc", convertFileSrc);

  Object.defineProperty(window, "__internal_unstable_listeners_function_id__", {
    value: (eventData, ids) => {
      const registry = window["__internal_unstable_listeners_object_id__"];
      const listeners = registry && registry[eventData.event];
      if (!listeners) return;
      for (const id of ids) {
        const listener = listeners[id];
        if (listener) {
          eventData.id = id;
          runCallback(listener.handlerId, eventData);
        }
      }
    },
  });
})(__QM_CONFIG__);
