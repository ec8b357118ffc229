// The loader page under test: the real dist/index.html parsed by jsdom, the real dist/main.js run
// against it with a fake clock and a scripted shell (the bridge internals the page calls).
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { JSDOM } = require("jsdom");

const DIST = path.join(__dirname, "..", "..", "dist");
const INDEX = fs.readFileSync(path.join(DIST, "index.html"), "utf8");
const MAIN = fs.readFileSync(path.join(DIST, "main.js"), "utf8");

// Lets every promise that can settle now settle.
async function settle() {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

// Timers that run only when the test moves time on.
class Clock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.seq = 0;
  }

  setTimeout(fn, ms = 0) {
    this.seq += 1;
    this.timers.set(this.seq, { fn, at: this.now + Math.max(0, Number(ms) || 0), seq: this.seq });
    return this.seq;
  }

  clearTimeout(id) {
    this.timers.delete(id);
  }

  // Moves to `time` (absolute, ms since the page started), running every timer due on the way.
  async to(time) {
    for (;;) {
      await settle();
      let next;
      for (const timer of this.timers.values()) {
        if (!next || timer.at < next.at || (timer.at === next.at && timer.seq < next.seq)) next = timer;
      }
      if (!next || next.at > time) break;
      this.timers.delete(next.seq);
      this.now = next.at;
      next.fn();
    }
    this.now = Math.max(this.now, time);
    await settle();
  }

  by(ms) {
    return this.to(this.now + ms);
  }
}

// A promise the test settles by hand.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// `commands` maps a command name to a handler (args, call) returning a value or a promise;
// commands without one never answer. Every call is recorded with the time it was made.
function loadLoaderPage(commands = {}) {
  const dom = new JSDOM(INDEX);
  const document = dom.window.document;
  const clock = new Clock();
  const calls = [];
  const callbacks = new Map();
  const replaced = [];
  let nextCallback = 1;

  const internals = {
    transformCallback(callback) {
      const id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    invoke(cmd, args) {
      // `json`: the arguments as they would go on the wire, as plain objects of this realm.
      const call = { cmd, args, json: args === undefined ? undefined : JSON.parse(JSON.stringify(args)), at: clock.now };
      calls.push(call);
      const handler = commands[cmd];
      if (!handler) return new Promise(() => {});
      try {
        return Promise.resolve(handler(args, call));
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };

  const context = {
    document,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    Date: { now: () => clock.now },
    Headers: dom.window.Headers,
    console,
    location: { replace: (url) => replaced.push(url) },
    __SHELL_INTERNALS__: internals,
  };
  context.window = context;
  vm.createContext(context);
  const globalsBefore = new Set(Object.getOwnPropertyNames(vm.runInContext("globalThis", context)));
  vm.runInContext(MAIN, context, { filename: "main.js" });
  const globalsAfter = Object.getOwnPropertyNames(vm.runInContext("globalThis", context));

  const byId = (id) => document.getElementById(id);
  return {
    dom,
    document,
    clock,
    calls,
    replaced,
    newGlobals: globalsAfter.filter((name) => !globalsBefore.has(name)),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    // Sends channel messages the way the bridge does: an index per message, then the end marker.
    channel(reference) {
      const id = Number(String(JSON.stringify(reference)).match(/^"__CHANNEL__:(\d+)"$/)[1]);
      let index = 0;
      return {
        id,
        send(message) {
          const callback = callbacks.get(id);
          if (callback) callback({ index: index++, message });
        },
        end() {
          const callback = callbacks.get(id);
          if (callback) callback({ index: index++, end: true });
        },
        open: () => callbacks.has(id),
      };
    },
    status: () => byId("status").textContent,
    detail: () => byId("detail").textContent,
    fill: () => byId("fill").style.width,
    mode: () => byId("bar").dataset.mode,
    bodyClasses: () => Array.from(document.body.classList),
    actionsHidden: () => byId("actions").hidden,
    swapping: () => byId("status").classList.contains("swap"),
    click: (id) => byId(id).click(),
  };
}

module.exports = { loadLoaderPage, deferred, settle, INDEX, MAIN };
