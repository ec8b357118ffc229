// The loader page's start-up flow: the real document and script, a fake clock and a scripted
// shell. Times are milliseconds since the script started.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadLoaderPage, deferred } = require("./loader_page.js");

const FALLBACK = "https://www.quillmate.app/login?desktop=1&chrome=1";
const RECORD = { rid: 7, currentVersion: "2.3.5", version: "2.4.0", date: null, body: null, rawJson: {} };

test("the document starts in its resting state, and the script adds no globals", () => {
  const page = loadLoaderPage();
  const d = page.document;
  assert.equal(d.documentElement.lang, "en");
  assert.equal(d.title, "Quillmate");
  assert.equal(page.status(), "Starting\u2026");
  assert.equal(page.mode(), "indeterminate");
  assert.equal(page.fill(), "0%");
  assert.equal(page.detail(), "");
  assert.equal(page.actionsHidden(), true);
  assert.deepEqual(page.bodyClasses(), []);
  assert.equal(d.querySelector(".wordmark").textContent, "Quillmate");
  assert.equal(d.querySelector(".wordmark b").textContent, "mate");
  assert.equal(d.getElementById("retry").textContent, "Try again");
  assert.equal(d.getElementById("continue").textContent, "Continue to app");
  assert.equal(d.querySelector(".footer").textContent, "Secure clinical imaging");
  assert.ok(d.querySelector(".drag").hasAttribute("data-shell-drag-region"));
  assert.equal(d.querySelector("img.logo").getAttribute("src"), "logo.png");
  assert.equal(d.querySelector("img.logo").getAttribute("alt"), "");
  assert.equal(d.body.lastElementChild.getAttribute("src"), "main.js");
  assert.deepEqual(page.newGlobals, []);
});

// The check is asked for once the first text swap is over (120 ms in); `answer` is relative to
// that. Without an update the page starts leaving no earlier than 850 ms after the run began
// and asks for the application 240 ms later.
const NO_UPDATE = [
  { name: "no update after 100 ms waits out the minimum time", answer: 100, value: null, leaving: 850 },
  { name: "a failed check counts as no update", answer: 100, error: "network down", leaving: 850 },
  { name: "a slow answer leaves at once", answer: 1000, value: null, leaving: 1120 },
  { name: "a check that never answers leaves after 6 s", answer: null, leaving: 6120 },
  { name: "an update offered at 6.1 s is ignored", answer: 6100, value: RECORD, leaving: 6120 },
];

for (const row of NO_UPDATE) {
  test(`no update: ${row.name}`, async () => {
    const page = loadLoaderPage({
      "plugin:updater|check": () => {
        if (row.answer === null) return new Promise(() => {});
        return new Promise((resolve, reject) =>
          page.clock.setTimeout(() => (row.error ? reject(row.error) : resolve(row.value)), row.answer),
        );
      },
      enter_app: () => null,
    });
    await page.clock.to(119);
    assert.equal(page.swapping(), true);
    assert.equal(page.callsOf("plugin:updater|check").length, 0);
    await page.clock.to(120);
    assert.equal(page.status(), "Checking for updates\u2026");
    assert.equal(page.swapping(), false);
    assert.deepEqual(page.callsOf("plugin:updater|check").map((c) => [c.at, c.json]), [[120, {}]]);

    await page.clock.to(row.leaving - 1);
    assert.deepEqual(page.bodyClasses(), []);
    await page.clock.to(row.leaving);
    assert.deepEqual(page.bodyClasses(), ["leaving"]);
    await page.clock.to(row.leaving + 239);
    assert.equal(page.callsOf("enter_app").length, 0);
    await page.clock.to(row.leaving + 240);
    assert.deepEqual(page.callsOf("enter_app").map((c) => c.at), [row.leaving + 240]);

    await page.clock.to(10000);
    assert.equal(page.callsOf("plugin:updater|download_and_install").length, 0);
    assert.equal(page.status(), "Checking for updates\u2026");
    assert.deepEqual(page.replaced, []);
  });
}

test("a refused enter_app sends the page itself to the address without the version", async () => {
  const page = loadLoaderPage({
    "plugin:updater|check": () => null,
    enter_app: () => Promise.reject("Command enter_app not allowed"),
  });
  await page.clock.to(1089);
  assert.deepEqual(page.replaced, []);
  await page.clock.to(1090);
  assert.deepEqual(page.replaced, [FALLBACK]);
});

// Runs the page up to the moment the download has been asked for; returns the page, the
// channel the shell writes to, and the pending download.
async function toDownload(commands = {}) {
  const download = deferred();
  const page = loadLoaderPage({
    "plugin:updater|check": () => RECORD,
    "plugin:updater|download_and_install": () => download.promise,
    ...commands,
  });
  await page.clock.to(120);
  await page.clock.by(120);
  assert.equal(page.status(), "Update found \u2014 v2.4.0");
  await page.clock.by(549);
  assert.equal(page.callsOf("plugin:updater|download_and_install").length, 0);
  await page.clock.by(1);
  const [call] = page.callsOf("plugin:updater|download_and_install");
  assert.ok(call, "download_and_install was not asked for");
  return { page, call, channel: page.channel(call.args.onEvent), download };
}

test("an offered update is downloaded with progress, installed, and the program restarted", async () => {
  const { page, call, channel, download } = await toDownload({ "plugin:process|restart": () => null });
  assert.equal(call.at, 790);
  assert.equal(call.args.rid, 7);
  assert.deepEqual(Object.keys(call.args), ["onEvent", "rid"]);

  channel.send({ event: "Started", data: { contentLength: 10485760 } });
  assert.equal(page.mode(), "determinate");
  assert.equal(page.detail(), "0.0 MB of 10.0 MB \u00b7 0%");
  channel.send({ event: "Progress", data: { chunkLength: 5242880 } });
  assert.equal(page.detail(), "5.0 MB of 10.0 MB \u00b7 50%");
  assert.equal(page.fill(), "50%");
  await page.clock.by(120);
  assert.equal(page.status(), "Downloading update\u2026");

  // Two changes that overlap: the later one wins once both swaps are over.
  channel.send({ event: "Progress", data: { chunkLength: 5242880 } });
  channel.send({ event: "Finished" });
  channel.end();
  assert.equal(page.mode(), "indeterminate");
  assert.equal(page.detail(), "10.0 MB of 10.0 MB \u00b7 100%");
  assert.equal(page.fill(), "100%");
  assert.equal(channel.open(), false, "the channel's callback outlived its end marker");
  await page.clock.by(60);
  download.resolve(null);
  await page.clock.by(60);
  assert.equal(page.status(), "Downloading update\u2026");
  await page.clock.by(60);
  assert.equal(page.status(), "Ready \u2014 launching the update\u2026");

  const finishedAt = page.clock.now - 120;
  await page.clock.to(finishedAt + 649);
  assert.equal(page.callsOf("plugin:process|restart").length, 0);
  await page.clock.to(finishedAt + 650);
  assert.equal(page.callsOf("plugin:process|restart").length, 1);
  assert.deepEqual(page.callsOf("enter_app"), []);
});

// Each step: a channel message, then the detail line and the fill width it leaves.
const PROGRESS = [
  {
    name: "a download without a known size",
    steps: [
      [{ event: "Started", data: { contentLength: null } }, "0%", "0%"],
      [{ event: "Progress", data: { chunkLength: 4096 } }, "", "0%"],
      [{ event: "Progress", data: { chunkLength: 4096 } }, "", "0%"],
      [{ event: "Finished" }, "100%", "100%"],
    ],
  },
  {
    name: "missing numbers count as 0",
    steps: [
      [{ event: "Started" }, "0%", "0%"],
      [{ event: "Progress", data: {} }, "", "0%"],
      [{ event: "Finished" }, "100%", "100%"],
    ],
  },
  {
    name: "a fraction above 1 shows 100%",
    steps: [
      [{ event: "Started", data: { contentLength: 1048576 } }, "0.0 MB of 1.0 MB \u00b7 0%", "0%"],
      [{ event: "Progress", data: { chunkLength: 1572864 } }, "1.5 MB of 1.0 MB \u00b7 100%", "100%"],
    ],
  },
  {
    name: "a negative fraction shows 0%",
    steps: [
      [{ event: "Started", data: { contentLength: 1048576 } }, "0.0 MB of 1.0 MB \u00b7 0%", "0%"],
      [{ event: "Progress", data: { chunkLength: 524288 } }, "0.5 MB of 1.0 MB \u00b7 50%", "50%"],
      [{ event: "Progress", data: { chunkLength: -1048576 } }, "-0.5 MB of 1.0 MB \u00b7 0%", "0%"],
    ],
  },
  {
    name: "sizes keep one decimal",
    steps: [
      [{ event: "Started", data: { contentLength: 12582912 } }, "0.0 MB of 12.0 MB \u00b7 0%", "0%"],
      [{ event: "Progress", data: { chunkLength: 419430 } }, "0.4 MB of 12.0 MB \u00b7 3%", "3%"],
    ],
  },
];

for (const row of PROGRESS) {
  test(`progress: ${row.name}`, async () => {
    const { page, channel } = await toDownload();
    for (const [message, detail, fill] of row.steps) {
      channel.send(message);
      assert.deepEqual([page.detail(), page.fill()], [detail, fill], JSON.stringify(message));
    }
  });
}

class NoMessage {
  toString() {
    return "no message here";
  }
}

// What reaches the detail line when the download (or the restart) fails.
const ERRORS = [
  { name: "a long text is cut to 140 characters", error: "e".repeat(300), detail: "e".repeat(140) },
  { name: "a plain string is shown as it is", error: "Invalid signature", detail: "Invalid signature" },
  { name: "an Error shows its message", error: new Error("disk full"), detail: "disk full" },
  { name: "an object without a message is converted", error: new NoMessage(), detail: "no message here" },
  { name: "nothing at all", error: undefined, detail: "Something went wrong" },
  { name: "a cut keeps whole characters", error: "\u{1F600}".repeat(150), detail: "\u{1F600}".repeat(140) },
  { name: "a refused restart", restart: "Command restart not allowed", detail: "Command restart not allowed" },
];

for (const row of ERRORS) {
  test(`error: ${row.name}`, async () => {
    const { page, download } = await toDownload({ "plugin:process|restart": () => Promise.reject(row.restart) });
    if ("restart" in row) {
      download.resolve(null);
      await page.clock.by(650);
    } else {
      download.reject(row.error);
    }
    await page.clock.by(0);
    assert.deepEqual(page.bodyClasses(), ["is-error"]);
    assert.equal(page.detail(), row.detail);
    assert.equal(page.actionsHidden(), false);
    await page.clock.by(120);
    assert.equal(page.status(), "Couldn't complete the update");
    await page.clock.by(10000);
    assert.deepEqual(page.callsOf("enter_app"), [], "the page left without being asked to");
  });
}

test("Try again hides the buttons, brings the bar back in indeterminate mode and checks again", async () => {
  const { page, channel, download } = await toDownload();
  channel.send({ event: "Started", data: { contentLength: 100 } });
  download.reject("Invalid signature");
  await page.clock.by(200);
  assert.equal(page.mode(), "determinate");

  page.click("retry");
  assert.deepEqual(page.bodyClasses(), []);
  assert.equal(page.actionsHidden(), true);
  assert.equal(page.detail(), "");
  assert.equal(page.mode(), "indeterminate");
  const clickedAt = page.clock.now;
  await page.clock.by(120);
  assert.equal(page.status(), "Checking for updates\u2026");
  assert.deepEqual(page.callsOf("plugin:updater|check").map((c) => c.at), [0 + 120, clickedAt + 120]);
});

test("Continue to app fades the page out and asks for the application", async () => {
  const { page, download } = await toDownload({ enter_app: () => null });
  download.reject("Invalid signature");
  await page.clock.by(200);
  page.click("continue");
  assert.deepEqual(page.bodyClasses(), ["is-error", "leaving"]);
  const clickedAt = page.clock.now;
  await page.clock.by(240);
  assert.deepEqual(page.callsOf("enter_app").map((c) => c.at), [clickedAt + 240]);
  assert.deepEqual(page.replaced, []);
});
