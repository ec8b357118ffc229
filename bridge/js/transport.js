// The transport: a POST on the `ipc` scheme, falling back for good to the message channel
// once that fails or stays unanswered too long. __QM_CONFIG__ is replaced by the shell:
// { invokeKey, osName }.
(function (config) {
  "use strict";
  const internals = window.__SHELL_INTERNALS__;
  const invokeKey = config.invokeKey;
  let customProtocolIpcFailed = false;
  // A scheme request the engine never delivers stays pending for good: a preflight the engine
  // leaves unanswered (WebView2Feedback #1911). Until the scheme has answered a call of this
  // document, a call without an answer by this bound goes over the message channel; a call that
  // did reach the shell is not run twice, the shell knows it by its document and callback and
  // answers it over the message channel instead. Once the scheme has answered, it works, and a
  // call that takes its time is a command that does (a dialog, a download): it is waited for.
  // Only WebView2 hands requests over this way; where the engine itself runs the scheme, a
  // request always reaches the shell, and a call it holds open on purpose stays held.
  const schemeAnswerBoundMs = config.osName === "windows" ? 3000 : null;
  let schemeAnswered = schemeAnswerBoundMs === null;

  // This document's name, sent with every call: whatever the shell later evaluates for a call
  // (its reply by message, its channel's messages, its events) runs only in a document of that
  // name, so none of it reaches the page that replaced this one, whenever it arrives.
  const documentId = Array.from(window.crypto.getRandomValues(new Uint32Array(4)), (n) =>
    n.toString(16).padStart(8, "0"),
  ).join("");
  Object.defineProperty(internals, "__SHELL_DOCUMENT__", { value: documentId });

  // How the last calls went, oldest first: { cmd, via: "scheme" | "message" }, a call counted
  // when its answer came by the scheme or it was sent as a message. The page can tell a bridge
  // that works over the scheme from one that has fallen back to messages.
  const transports = [];
  function noteTransport(cmd, via) {
    transports.push(Object.freeze({ cmd, via }));
    if (transports.length > 32) transports.shift();
  }
  Object.defineProperty(internals, "callTransports", {
    value: Object.freeze(() => transports.slice()),
  });

  const tag = (value) => Object.prototype.toString.call(value);
  const isArrayBuffer = (value) => tag(value) === "[object ArrayBuffer]";

  // Binary payloads go out as the request body untouched.
  function isBinary(payload) {
    return isArrayBuffer(payload) || ArrayBuffer.isView(payload) || Array.isArray(payload);
  }

  function replacer(_key, value) {
    // Most values of a payload are primitives; only objects can need converting.
    if (value === null || typeof value !== "object") return value;
    const kind = tag(value);
    if (kind === "[object Map]") return Object.fromEntries(value.entries());
    if (kind === "[object Uint8Array]") return Array.from(value);
    if (kind === "[object ArrayBuffer]") return Array.from(new Uint8Array(value));
    if (typeof value.__SHELL_TO_IPC_KEY__ === "function") {
      return value.__SHELL_TO_IPC_KEY__();
    }
    return value;
  }

  function encode(payload) {
    if (isBinary(payload)) {
      // A plain array would reach fetch() as "1,2,3"; send its bytes instead.
      const data = Array.isArray(payload) ? new Uint8Array(payload) : payload;
      return { contentType: "application/octet-stream", data };
    }
    return { contentType: "application/json", data: JSON.stringify(payload, replacer) };
  }

  function readBody(response) {
    const type = (response.headers.get("Content-Type") || "").split(",")[0];
    if (type === "application/json") return response.json();
    if (type === "text/plain") return response.text();
    return response.arrayBuffer();
  }

  function sendByMessage(message) {
    const { cmd, callback, error, payload, options } = message;
    // The key first and the payload last: the shell reads the key before anything else and
    // never looks at the payload of a message whose key is wrong.
    const text = JSON.stringify(
      {
        __SHELL_INVOKE_KEY__: invokeKey,
        cmd,
        callback,
        error,
        __SHELL_DOCUMENT__: documentId,
        options: { ...options, customProtocolIpcBlocked: customProtocolIpcFailed },
        payload,
      },
      replacer,
    );
    window.ipc.postMessage(text);
    noteTransport(cmd, "message");
  }

  function sendIpcMessage(message) {
    if (customProtocolIpcFailed) {
      sendByMessage(message);
      return;
    }
    const { cmd, callback, error, payload, options } = message;
    const aborter = new AbortController();
    let request;
    try {
      const { contentType, data } = encode(payload);
      let headers;
      if (options && options.headers) {
        // A call's own headers go first, so that the shell's four win whatever their case.
        headers = new Headers(options.headers);
        headers.set("Content-Type", contentType);
        headers.set("Shell-Callback", String(callback));
        headers.set("Shell-Error", String(error));
        headers.set("Shell-Invoke-Key", invokeKey);
        headers.set("Shell-Document", documentId);
      } else {
        headers = {
          "Content-Type": contentType,
          "Shell-Callback": String(callback),
          "Shell-Error": String(error),
          "Shell-Invoke-Key": invokeKey,
          "Shell-Document": documentId,
        };
      }
      request = fetch(internals.convertFileSrc(cmd, "ipc"), {
        method: "POST",
        body: data,
        headers,
        signal: aborter.signal,
      });
    } catch (e) {
      request = Promise.reject(e);
    }
    // The call goes over messages at most once, whatever fails first: the request, its body, or
    // the bound; an answer of the scheme that comes after that is dropped.
    let handedOver = false;
    const fallBack = (e) => {
      if (handedOver) return;
      handedOver = true;
      clearTimeout(bound);
      aborter.abort();
      console.warn(
        "IPC custom protocol failed, the shell will now use the postMessage interface instead",
        e,
      );
      customProtocolIpcFailed = true;
      sendByMessage(message);
    };
    const bound = schemeAnswered
      ? undefined
      : setTimeout(() => {
          if (!schemeAnswered) fallBack(new Error(`no answer within ${schemeAnswerBoundMs} ms`));
        }, schemeAnswerBoundMs);
    // A reply that cannot be read counts as a failed request; a callback that throws does not.
    // The callback runs as soon as the body is read, without a further step between.
    request.then((response) => {
      if (handedOver) return;
      // The shell has answered: however long the body takes, the call is not sent again.
      clearTimeout(bound);
      schemeAnswered = true;
      let id, body;
      try {
        id = response.headers.get("Shell-Response") === "ok" ? callback : error;
        body = readBody(response);
      } catch (e) {
        fallBack(e);
        return;
      }
      body.then((value) => {
        if (handedOver) return;
        handedOver = true;
        noteTransport(cmd, "scheme");
        internals.runCallback(id, value);
      }, fallBack);
    }, fallBack);
  }

  Object.defineProperty(internals, "postMessage", { value: sendIpcMessage });
})(__QM_CONFIG__);
