// The page's updater client (`check` and `Update`) as the page API's `updater` namespace carries
// it, generated from the same source as the loader page's copy.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const vm = require("node:vm");
const { JSDOM } = require("jsdom");
const { generated } = require("./scripts.js");

const API_CORE = generated("core");
const UPDATER = generated("api");
const { Headers } = new JSDOM("").window;

const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// A page with the updater namespace and a shell that answers each command from `answers`.
function page({ withCore = true, answers = {} } = {}) {
  const sent = [];
  const callbacks = new Map();
  let next = 1;
  const internals = {
    transformCallback(callback) {
      callbacks.set(next, callback);
      return next++;
    },
    unregisterCallback: (id) => callbacks.delete(id),
    invoke(cmd, args) {
      sent.push({ cmd, args, json: plain(args) });
      const answer = answers[cmd];
      return typeof answer === "function" ? Promise.resolve().then(() => answer(args)) : Promise.resolve(answer ?? null);
    },
  };
  const context = { Headers, __SHELL_INTERNALS__: internals };
  context.window = context;
  vm.createContext(context);
  if (withCore) vm.runInContext(API_CORE, context);
  vm.runInContext(UPDATER, context);
  return { shell: context.__SHELL__, updater: context.__SHELL__.updater, sent, callbacks };
}

const RECORD = {
  rid: 41,
  currentVersion: "2.3.5",
  version: "2.4.0",
  date: "2026-12-01T09:00:00Z",
  body: "notes",
  rawJson: { version: "2.4.0" },
};

// Options' headers as a page may give them, and the pairs that go to the shell.
const HEADERS = [
  { name: "an object", given: { "X-Token": "a", Accept: "b" }, sent: [["accept", "b"], ["x-token", "a"]] },
  { name: "repeated names in any case are joined", given: [["X-A", "1"], ["x-a", "2"], ["X-a", "3"]], sent: [["x-a", "1, 2, 3"]] },
  { name: "a Headers object", given: new Headers([["Authorization", "Bearer t"]]), sent: [["authorization", "Bearer t"]] },
];

for (const row of HEADERS) {
  test(`headers from ${row.name} are normalised for check and download`, async () => {
    const p = page({ answers: { "plugin:updater|check": RECORD, "plugin:updater|download": 42 } });
    const update = await p.updater.check({ headers: row.given, timeout: 30 });
    await update.download(undefined, { headers: row.given });
    assert.deepEqual(p.sent[0].json, { headers: row.sent, timeout: 30 });
    assert.deepEqual(p.sent[1].json.headers, row.sent);
  });
}

test("check without an update resolves null; with one, an Update built from the record", async () => {
  const none = page({ answers: { "plugin:updater|check": null } });
  assert.equal(await none.updater.check(), null);
  assert.deepEqual(none.sent.map((s) => [s.cmd, s.json]), [["plugin:updater|check", {}]]);

  const p = page({ answers: { "plugin:updater|check": RECORD } });
  const update = await p.updater.check({ allowDowngrades: true });
  assert.deepEqual(p.sent[0].json, { allowDowngrades: true });
  assert.ok(update instanceof p.updater.Update);
  assert.ok(update instanceof p.shell.core.Resource, "the namespace does not build on the core Resource");
  assert.deepEqual(
    [update.rid, update.available, update.currentVersion, update.version, update.date, update.body],
    [41, true, "2.3.5", "2.4.0", "2026-12-01T09:00:00Z", "notes"],
  );
  assert.deepEqual(plain(update.rawJson), { version: "2.4.0" });
  assert.equal(update.downloadedBytes, undefined);
});

for (const withCore of [true, false]) {
  test(`download, install and close send the right rids in order (${withCore ? "core" : "own"} Channel)`, async () => {
    const events = [];
    const p = page({
      withCore,
      answers: {
        "plugin:updater|check": RECORD,
        "plugin:updater|download": (args) => {
          // Messages may arrive out of order; the page sees them in order.
          const id = Number(String(plain(args.onEvent)).split(":")[1]);
          const deliver = (raw) => p.callbacks.get(id)(raw);
          deliver({ index: 1, message: { event: "Progress", data: { chunkLength: 3 } } });
          deliver({ index: 0, message: { event: "Started", data: { contentLength: 3 } } });
          deliver({ index: 2, message: { event: "Finished" } });
          deliver({ index: 3, end: true });
          return 99;
        },
      },
    });
    const update = await p.updater.check();
    await update.download((event) => events.push(plain(event)));
    assert.deepEqual(events.map((e) => e.event), ["Started", "Progress", "Finished"]);
    assert.equal(p.callbacks.size, 0, "the channel's callback outlived its end marker");
    assert.equal(update.downloadedBytes.rid, 99);
    const download = p.sent[1].json;
    assert.deepEqual(Object.keys(download), ["onEvent", "rid"]);
    assert.match(download.onEvent, /^__CHANNEL__:\d+$/);
    assert.equal(download.rid, 41);

    await update.install();
    assert.deepEqual(p.sent[2].json, { updateRid: 41, bytesRid: 99 });
    assert.equal(update.downloadedBytes, undefined);

    await update.download();
    await update.close();
    assert.deepEqual(
      p.sent.slice(4).map((s) => [s.cmd, s.json]),
      [["plugin:resources|close", { rid: 99 }], ["plugin:resources|close", { rid: 41 }]],
    );
  });
}

test("install before download throws the exact text and sends nothing", async () => {
  const p = page({ answers: { "plugin:updater|check": RECORD } });
  const update = await p.updater.check();
  const sentBefore = p.sent.length;
  await assert.rejects(update.install(), (error) => {
    assert.equal(error.message, "Update.install called before Update.download");
    return true;
  });
  assert.equal(p.sent.length, sentBefore);
});

test("downloadAndInstall sends the channel and the rid and keeps nothing", async () => {
  const p = page({ answers: { "plugin:updater|check": RECORD } });
  const update = await p.updater.check();
  await update.downloadAndInstall(() => {}, { headers: { "X-B": "1" }, timeout: 5 });
  const call = p.sent[1];
  assert.equal(call.cmd, "plugin:updater|download_and_install");
  assert.deepEqual(Object.keys(call.json), ["onEvent", "rid", "headers", "timeout"]);
  assert.deepEqual([call.json.rid, call.json.headers, call.json.timeout], [41, [["x-b", "1"]], 5]);
  assert.equal(update.downloadedBytes, undefined);
});
