// The bridge's page scripts, run in a fresh script context per test with a stub network.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const vm = require("node:vm");

const { source } = require("./scripts.js");

const KEY = "0123456789abcdefghij";

// A page: the global object, a fake clock, a recorder of fetches and posted messages.
function page({ osName = "linux", fetchImpl, crypto } = {}) {
  const timers = [];
  const page = {
    fetches: [],
    posted: [],
    warnings: [],
    now: 0,
    tick(ms) {
      page.now += ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        if (!timers.length || timers[0].at > page.now) break;
        timers.shift().fn();
      }
    },
  };
  const context = {
    console: { warn: (...a) => page.warnings.push(a.map(String).join(" ")), error: () => {}, log: () => {} },
    crypto: crypto ?? require("node:crypto").webcrypto,
    setTimeout: (fn, ms) => {
      const timer = { fn, at: page.now + ms };
      timers.push(timer);
      return timer;
    },
    clearTimeout: (timer) => {
      const at = timers.indexOf(timer);
      if (at >= 0) timers.splice(at, 1);
    },
    AbortController,
    Headers,
    Response,
    fetch: (url, init) => {
      page.fetches.push({ url, init });
      return fetchImpl ? fetchImpl(url, init) : new Promise(() => {});
    },
  };
  context.window = context;
  context.ipc = { postMessage: (text) => page.posted.push(JSON.parse(text)) };
  vm.createContext(context);
  page.context = context;
  page.load = (name, config) => vm.runInContext(source(name, config), context, { filename: name + ".js" });
  page.run = (code) => vm.runInContext(code, context);
  page.internals = () => context.__SHELL_INTERNALS__;
  return page;
}

function fullPage(options) {
  const p = page(options);
  p.load("init");
  p.load("transport", { invokeKey: KEY, osName: options?.osName ?? "linux" });
  p.load("metadata", { windowLabel: "main", webviewLabel: "main" });
  p.load("core", { freezePrototype: false });
  p.load("invoke", { osName: options?.osName ?? "linux", httpScheme: "http" });
  p.load("api_core");
  return p;
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

function reply(status, shellResponse, contentType, body) {
  return Promise.resolve(
    new Response(body, { status, headers: { "Shell-Response": shellResponse, "Content-Type": contentType } }),
  );
}

test("calls made before ipc exists are sent in order at the first poll that finds it", async () => {
  const p = page();
  p.load("init");
  p.load("invoke", { osName: "linux", httpScheme: "http" });
  p.internals().invoke("first", { n: 1 });
  p.internals().invoke("second", { n: 2 });
  p.tick(50);
  assert.equal(p.fetches.length, 0);
  p.load("transport", { invokeKey: KEY, osName: "linux" });
  p.load("core", { freezePrototype: false });
  assert.equal(p.fetches.length, 0, "queued calls wait for the poll");
  p.tick(50);
  assert.deepEqual(
    p.fetches.map((f) => f.url),
    ["ipc://localhost/first", "ipc://localhost/second"],
  );
  p.internals().invoke("third");
  assert.equal(p.fetches.length, 3, "later calls go out at once");
});

test("both callback ids are gone once either fires", async () => {
  for (const [status, kind, expect] of [
    [200, "ok", "resolved"],
    [200, "error", "rejected"],
  ]) {
    const p = fullPage({ fetchImpl: () => reply(status, kind, "application/json", '"v"') });
    const outcome = await p
      .internals()
      .invoke("cmd")
      .then(
        (v) => ["resolved", v],
        (e) => ["rejected", e],
      );
    assert.deepEqual(outcome, [expect, "v"]);
    assert.equal(p.internals().callbacks.size, 0);
  }
});

test("callback ids stay distinct 31-bit integers across many calls", () => {
  const p = fullPage({ fetchImpl: () => new Promise(() => {}) });
  for (let i = 0; i < 150; i++) p.internals().invoke("cmd");
  const ids = p.fetches.flatMap((f) => {
    const headers = new Headers(f.init.headers);
    return [Number(headers.get("Shell-Callback")), Number(headers.get("Shell-Error"))];
  });
  assert.equal(ids.length, 300);
  assert.ok(ids.every((id) => Number.isInteger(id) && id >= 0 && id < 2 ** 31));
  assert.equal(new Set(ids).size, 300, "no id is handed out twice");
  assert.equal(p.internals().callbacks.size, 300);
});

test("an id still in use is never handed out again", async () => {
  // A source that repeats itself, so that a call draws the id a listener holds.
  const crypto = {
    getRandomValues: (a) => {
      for (let i = 0; i < a.length; i++) a[i] = [14, 14, 16, 18][i % 4];
      return a;
    },
  };
  const p = fullPage({ crypto, fetchImpl: () => reply(200, "ok", "application/json", '"v"') });
  let heard = 0;
  const listener = p.internals().transformCallback(() => heard++);
  assert.equal(await p.internals().invoke("cmd"), "v");
  const headers = new Headers(p.fetches[0].init.headers);
  assert.deepEqual([listener, headers.get("Shell-Callback"), headers.get("Shell-Error")], [7, "8", "9"]);
  p.internals().runCallback(listener, null);
  assert.equal(heard, 1, "the listener outlives the call");
});

test("request headers, payload encoding and reply bodies", async () => {
  const p = fullPage({ fetchImpl: () => reply(500, null, "text/plain", "missing Origin header") });
  const payload = p.run(`({
    map: new Map([["a", 1], ["b", new Map([["c", 2]])]]),
    nested: { bytes: new Uint8Array([1, 2, 255]), buffer: new Uint8Array([9]).buffer },
    channel: new window.__SHELL__.core.Channel(),
  })`);
  const error = await p.internals().invoke("plugin:x|y", payload, { headers: { "X-Extra": "1", "Shell-Callback": "9" } }).catch((e) => e);
  assert.equal(error, "missing Origin header", "a text/plain body rejects with its text");
  const { url, init } = p.fetches[0];
  // As fetch() reads them, whether they were given as a Headers object or a plain one.
  const headers = (i) => new Headers(p.fetches[i].init.headers);
  assert.equal(url, "ipc://localhost/plugin%3Ax%7Cy");
  assert.equal(init.method, "POST");
  assert.equal(headers(0).get("Content-Type"), "application/json");
  assert.equal(headers(0).get("Shell-Invoke-Key"), KEY);
  assert.equal(headers(0).get("Shell-Document"), p.internals().__SHELL_DOCUMENT__);
  // Each document has a name of its own, which its page cannot change.
  assert.notEqual(fullPage().internals().__SHELL_DOCUMENT__, p.internals().__SHELL_DOCUMENT__);
  assert.throws(() => { p.internals().__SHELL_DOCUMENT__ = "0".repeat(32); }, TypeError);
  assert.equal(headers(0).get("X-Extra"), "1");
  assert.notEqual(headers(0).get("Shell-Callback"), "9", "the bridge's own headers win");
  assert.deepEqual(JSON.parse(init.body), {
    map: { a: 1, b: { c: 2 } },
    nested: { bytes: [1, 2, 255], buffer: [9] },
    channel: `__CHANNEL__:${payload.channel.id}`,
  });

  const bytes = p.run("new Uint8Array([5, 6])");
  p.internals().invoke("raw", bytes).catch(() => {});
  assert.equal(headers(1).get("Content-Type"), "application/octet-stream");
  assert.match(headers(1).get("Shell-Callback"), /^\d+$/);
  assert.equal(headers(1).get("Shell-Invoke-Key"), KEY);
  assert.equal(headers(1).get("Shell-Document"), p.internals().__SHELL_DOCUMENT__);
  assert.equal(p.fetches[1].init.body, bytes);
  p.internals().invoke("array", [1, 2]).catch(() => {});
  assert.deepEqual(Array.from(p.fetches[2].init.body), [1, 2]);

  const binary = fullPage({ fetchImpl: () => reply(200, "ok", "application/octet-stream", new Uint8Array([7, 8])) });
  const buffer = await binary.internals().invoke("bytes");
  assert.deepEqual(Array.from(new Uint8Array(buffer)), [7, 8]);
});

test("a failed custom-scheme request falls back to the message channel for good", async () => {
  const p = fullPage({ fetchImpl: () => Promise.reject(new TypeError("Load failed")) });
  const pending = p.internals().invoke("plugin:window|minimize", p.run("new Map([['k', 1]])"), { headers: { A: "b" } });
  await flush();
  assert.equal(p.posted.length, 1);
  const sent = p.posted[0];
  assert.equal(sent.cmd, "plugin:window|minimize");
  assert.deepEqual(sent.payload, { k: 1 });
  assert.deepEqual(sent.options, { headers: { A: "b" }, customProtocolIpcBlocked: true });
  assert.equal(sent.__SHELL_INVOKE_KEY__, KEY);
  // The shell reads the key before the payload and nothing of a message whose key comes later.
  assert.deepEqual(Object.keys(sent),
                   ["__SHELL_INVOKE_KEY__", "cmd", "callback", "error", "__SHELL_DOCUMENT__", "options", "payload"]);
  // The document's name, which whatever the shell evaluates for the call checks.
  assert.match(sent.__SHELL_DOCUMENT__, /^[0-9a-f]{32}$/);
  assert.equal(sent.__SHELL_DOCUMENT__, p.internals().__SHELL_DOCUMENT__);
  assert.match(p.warnings[0], /custom protocol failed.*postMessage/);
  // The shell answers by evaluating runCallback in the page.
  p.internals().runCallback(sent.callback, null);
  assert.equal(await pending, null);
  assert.equal(p.internals().callbacks.size, 0);

  p.internals().invoke("again");
  assert.equal(p.fetches.length, 1, "no second custom-scheme attempt");
  assert.equal(p.posted[1].cmd, "again");
});

test("an unreadable reply falls back to the message channel; a callback that throws does not", async () => {
  const unreadable = fullPage({ fetchImpl: () => reply(200, "ok", "application/json", "{not json") });
  unreadable.internals().invoke("cmd").catch(() => {});
  await flush();
  assert.equal(unreadable.posted.length, 1, "the call is sent again by message");
  assert.equal(unreadable.posted[0].cmd, "cmd");

  const p = fullPage({ fetchImpl: () => reply(200, "ok", "application/json", '"v"') });
  const id = p.internals().transformCallback(() => {
    throw new Error("the page's own callback failed");
  }, true);
  // The throw reaches the page as an unhandled rejection, as any callback's would; the test
  // runner's own listener would count it as this test's failure.
  const runners = process.listeners("unhandledRejection");
  process.removeAllListeners("unhandledRejection");
  const failures = [];
  process.on("unhandledRejection", (e) => failures.push(e.message));
  try {
    p.internals().postMessage({ cmd: "cmd", callback: id, error: id + 1, payload: {} });
    await flush();
    await flush();
  } finally {
    process.removeAllListeners("unhandledRejection");
    for (const listener of runners) process.on("unhandledRejection", listener);
  }
  assert.equal(p.posted.length, 0, "the reply was read: nothing is sent again");
  assert.deepEqual(failures, ["the page's own callback failed"]);
});

test("a scheme request left without an answer goes over messages once, at the bound", async () => {
  // The answer the engine may still deliver after the bound: it must not run a callback.
  let late;
  for (const [what, answerAt, sentAgain] of [
    ["never answered", null, true],
    ["answered after the bound", 3500, true],
    ["answered before the bound, its body read later", 2900, false],
  ]) {
    const p = fullPage({
      osName: "windows",
      fetchImpl: (_url, init) =>
        new Promise((resolve, reject) => {
          late = () => resolve(new Response('"scheme"', { headers: { "Shell-Response": "ok", "Content-Type": "application/json" } }));
          init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
    });
    const outcomes = [];
    p.internals().invoke("cmd").then((v) => outcomes.push(v));
    if (answerAt !== null && answerAt < 3000) {
      p.tick(answerAt);
      late();
      await flush();
    }
    p.tick(2999 - (answerAt !== null && answerAt < 3000 ? answerAt : 0));
    await flush();
    assert.equal(p.posted.length, 0, `${what}: not before the bound`);
    p.tick(1);
    p.tick(10_000);
    await flush();
    assert.equal(p.posted.length, sentAgain ? 1 : 0, what);
    if (sentAgain) {
      assert.match(p.warnings[0], /no answer within 3000 ms/, what);
      if (answerAt !== null) late();
      await flush();
      p.internals().runCallback(p.posted[0].callback, "message");
      await flush();
      assert.deepEqual(outcomes, ["message"], `${what}: answered once, over messages`);
      assert.deepEqual(Array.from(p.internals().callTransports(), (t) => t.via), ["message"], what);
      p.internals().invoke("next");
      assert.equal(p.fetches.length, 1, `${what}: later calls go over messages`);
    } else {
      assert.deepEqual(outcomes, ["scheme"], what);
      assert.deepEqual(Array.from(p.internals().callTransports(), (t) => ({ ...t })), [{ cmd: "cmd", via: "scheme" }], what);
      // The scheme works: a later call that takes its time is waited for, not sent again.
      p.internals().invoke("slow").then((v) => outcomes.push(v));
      p.tick(60_000);
      await flush();
      assert.equal(p.posted.length, 0, `${what}: a slow call after the scheme answered`);
      late();
      await flush();
      await flush();
      assert.deepEqual(outcomes, ["scheme", "scheme"], what);
    }
  }
  // Where the engine runs the scheme itself, a call the shell holds open stays held.
  const linux = fullPage({ fetchImpl: () => new Promise(() => {}) });
  linux.internals().invoke("held").catch(() => {});
  linux.tick(60_000);
  await flush();
  assert.equal(linux.posted.length, 0);
});

test("channel messages are delivered in index order and the callback goes with the end", () => {
  const p = fullPage();
  const Channel = p.context.__SHELL__.core.Channel;
  const run = (id, m) => p.internals().runCallback(id, m);

  const seen = [];
  const reordered = new Channel((m) => seen.push(m));
  run(reordered.id, { message: "c", index: 2 });
  run(reordered.id, { message: "a", index: 0 });
  assert.deepEqual(seen, ["a"]);
  run(reordered.id, { message: "b", index: 1 });
  assert.deepEqual(seen, ["a", "b", "c"]);

  const late = [];
  const early = new Channel();
  early.onmessage = (m) => late.push(m);
  run(early.id, { message: 0, index: 0 });
  run(early.id, { message: 1, index: 1 });
  run(early.id, { end: true, index: 3 });
  assert.ok(p.internals().callbacks.has(early.id), "end before the last message keeps the callback");
  run(early.id, { message: 2, index: 2 });
  assert.deepEqual(late, [0, 1, 2]);
  assert.ok(!p.internals().callbacks.has(early.id));

  const silent = new Channel();
  run(silent.id, { end: true, index: 0 });
  assert.ok(!p.internals().callbacks.has(silent.id));
  assert.equal(JSON.stringify({ c: silent }), `{"c":"__CHANNEL__:${silent.id}"}`);

  run(silent.id, { message: "after", index: 1 });
  assert.match(p.warnings.at(-1), /Couldn't find callback id \d+.*reloaded/);
});

test("resources close through the bridge; globals are fixed in place", async () => {
  const p = fullPage({ fetchImpl: () => reply(200, "ok", "application/json", "null") });
  const resource = new p.context.__SHELL__.core.Resource(42);
  await resource.close();
  assert.equal(p.fetches[0].url, "ipc://localhost/plugin%3Aresources%7Cclose");
  assert.deepEqual(JSON.parse(p.fetches[0].init.body), { rid: 42 });

  const internals = p.internals();
  assert.equal(p.context.isShell, true);
  assert.deepEqual(JSON.parse(JSON.stringify(internals.metadata)), { currentWindow: { label: "main" }, currentWebview: { label: "main" } });
  assert.ok(Object.isFrozen(internals.__SHELL_PATTERN__) && internals.__SHELL_PATTERN__.pattern === "brownfield");
  for (const name of ["invoke", "ipc", "postMessage", "transformCallback", "runCallback", "convertFileSrc"]) {
    const d = Object.getOwnPropertyDescriptor(internals, name);
    assert.ok(!d.writable && !d.enumerable && !d.configurable, name);
  }
  assert.throws(() => {
    internals.invoke = () => "replaced";
  }, TypeError);
  assert.deepEqual(Object.keys(internals), ["plugins"]);
});

test("convertFileSrc per system", () => {
  assert.equal(fullPage().internals().convertFileSrc("a b/c", "ipc"), "ipc://localhost/a%20b%2Fc");
  const windows = fullPage({ osName: "windows" });
  assert.equal(windows.internals().convertFileSrc("a b"), "http://asset.localhost/a%20b");
  assert.equal(windows.internals().convertFileSrc("plugin:x|y", "ipc"), "http://ipc.localhost/plugin%3Ax%7Cy");
});
