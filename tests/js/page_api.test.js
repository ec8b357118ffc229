// The injected page scripts in a DOM: drag regions, link interception, the event registry and
// its delivery, and what each __SHELL__ function sends. The bridge's transport is replaced by a
// recorder of the messages `invoke` sends; everything else is the shipped script text.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM, VirtualConsole } = require("jsdom");

const { source } = require("./scripts.js");

// The global API script is these files joined, as bridge/CMakeLists.txt lists them.
const GLOBAL_API = ["api_core", "api_event", "api_app", "api_window", "api_plugins"];
const HOSTED = "https://www.quillmate.app";
const LOCAL = "shell://localhost";

// A document at `url` with the scripts in their injection order. The local origin may call
// everything; the hosted one the title bar's toggle but neither the internal one nor the opener.
function page({ url = `${HOSTED}/app`, body = "", linkOrigins = [LOCAL] } = {}) {
  const virtualConsole = new VirtualConsole();
  const dom = new JSDOM(`<!doctype html><body>${body}</body>`, { url, runScripts: "outside-only", virtualConsole });
  const w = dom.window;
  const sent = [];
  w.eval(source("init"));
  Object.defineProperty(w.__SHELL_INTERNALS__, "postMessage", { value: (message) => sent.push(message) });
  w.eval(source("metadata", { windowLabel: "main", webviewLabel: "main" }));
  w.eval(source("core", { freezePrototype: false }));
  w.eval(source("invoke", { osName: "linux", httpScheme: "http" }));
  w.eval(source("path", { sep: "/", delimiter: ":" }));
  w.eval(source("event"));
  w.eval(source("drag", { internalOrigins: [LOCAL], toggleOrigins: [LOCAL, HOSTED] }));
  w.eval(source("links", { origins: linkOrigins }));
  w.eval(GLOBAL_API.map((name) => source(name)).join("\n"));
  return { dom, w, doc: w.document, sent, commands: () => sent.map((m) => m.cmd) };
}

// jsdom serves no custom scheme; a page of the local origin is stood in for by an http page
// whose origin the scripts are told may call the opener.
function localPage(body) {
  return page({ url: "http://local.test/", body, linkOrigins: ["http://local.test"] });
}

// Values made in the page's realm, compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

function reply(p, message, value) {
  p.w.__SHELL_INTERNALS__.runCallback(message.callback, value);
}

// --- Drag regions ----------------------------------------------------------------------------

const DRAG_FIXTURE = `
  <div id="bar" data-shell-drag-region><span id="bar-text">t</span><button id="bar-button">b</button></div>
  <button id="marked-button" data-shell-drag-region>m</button>
  <div id="true-box" data-shell-drag-region="true"><span id="true-child">c</span></div>
  <div id="deep" data-shell-drag-region="deep"><span id="deep-child"><i id="deep-grandchild">g</i></span>
    <button id="deep-button">b</button><a id="deep-link" href="/x">l</a>
    <div id="editable" contenteditable>e</div><div id="not-editable" contenteditable="false">n</div>
    <div id="tabbable" tabindex="0">t</div><div id="untabbable" tabindex="-1">u</div>
    <div id="role-button" role="button">r</div><div id="role-note" role="note">n</div>
    <div data-shell-drag-region="false"><span id="blocked">x</span></div></div>
  <div id="plain"><span id="plain-child">p</span></div>
  <div id="other-value" data-shell-drag-region="sometimes">o</div>`;

test("drag regions: which presses move or maximise the window", () => {
  const START = "plugin:window|start_dragging";
  const TOGGLE = "plugin:window|toggle_maximize";
  // [element, button, click count, command sent or null]
  const cases = [
    ["bar", 0, 1, START],
    ["bar-text", 0, 1, null], // "true"/empty: only the marked element's own area
    ["bar-button", 0, 1, null], // a button inside a marked element
    ["marked-button", 0, 1, START], // a button that carries the marker itself
    ["true-box", 0, 1, START],
    ["true-child", 0, 1, null],
    ["deep", 0, 1, START],
    ["deep-child", 0, 1, START],
    ["deep-grandchild", 0, 1, START],
    ["deep-button", 0, 1, null],
    ["deep-link", 0, 1, null],
    ["editable", 0, 1, null],
    ["not-editable", 0, 1, START],
    ["tabbable", 0, 1, null],
    ["untabbable", 0, 1, START],
    ["role-button", 0, 1, null],
    ["role-note", 0, 1, START],
    ["blocked", 0, 1, null], // "false" blocks here and above
    ["plain", 0, 1, null],
    ["plain-child", 0, 1, null],
    ["other-value", 0, 1, null],
    ["bar", 2, 1, null], // right button
    ["bar", 1, 1, null], // middle button
    ["bar", 0, 3, null], // triple click
    ["bar", 0, 2, TOGGLE], // double press in the hosted page: the title bar's toggle
    ["deep-child", 0, 2, TOGGLE],
  ];
  const p = page({ body: DRAG_FIXTURE });
  let reachedPage = false;
  p.doc.addEventListener("mousedown", () => (reachedPage = true));
  for (const [id, button, detail, expected] of cases) {
    p.sent.length = 0;
    reachedPage = false;
    const event = new p.w.MouseEvent("mousedown", { bubbles: true, cancelable: true, composed: true, button, detail });
    p.doc.getElementById(id).dispatchEvent(event);
    const what = `${id} button ${button} count ${detail}`;
    assert.deepEqual(p.commands(), expected ? [expected] : [], what);
    // A drag press is the shell's alone: no text cursor, no other listener.
    assert.equal(event.defaultPrevented, !!expected, what);
    assert.equal(reachedPage, !expected, what);
  }
});

test("drag regions: a double press uses the internal toggle where the origin may call it", () => {
  const body = `<div id="bar" data-shell-drag-region></div>`;
  const origins = [
    // [origins that may call the internal toggle, the title bar's toggle, command sent]
    [["http://local.test"], ["http://local.test"], "plugin:window|internal_toggle_maximize"],
    [[], ["http://local.test"], "plugin:window|toggle_maximize"],
    [[], [], "plugin:window|internal_toggle_maximize"],
  ];
  for (const [internal, toggle, expected] of origins) {
    const dom = new JSDOM(`<!doctype html><body>${body}</body>`, { url: "http://local.test/", runScripts: "outside-only" });
    const w = dom.window;
    const sent = [];
    w.eval(source("init"));
    Object.defineProperty(w.__SHELL_INTERNALS__, "postMessage", { value: (m) => sent.push(m.cmd) });
    w.eval(source("core", { freezePrototype: false }));
    w.eval(source("invoke", { osName: "linux", httpScheme: "http" }));
    w.eval(source("drag", { internalOrigins: internal, toggleOrigins: toggle }));
    w.document.getElementById("bar").dispatchEvent(new w.MouseEvent("mousedown", { bubbles: true, composed: true, button: 0, detail: 2 }));
    assert.deepEqual(sent, [expected]);
  }
});

// --- Link interception -----------------------------------------------------------------------

const LINK_FIXTURE = `
  <a id="plain" href="https://example.org/a">p</a>
  <a id="blank" href="https://example.org/b?q=1#f" target="_blank">b</a>
  <a id="relative-blank" href="/docs" target="_blank">r</a>
  <a id="mail" href="mailto:vet@example.org" target="_blank">m</a>
  <a id="tel" href="tel:+4312345" target="_blank">t</a>
  <a id="ftp" href="ftp://example.org/f" target="_blank">f</a>
  <a id="script" href="javascript:void(0)" target="_blank">s</a>
  <a id="empty" href="" target="_blank">e</a>
  <a id="no-href" target="_blank">n</a>
  <a id="image-link" href="https://example.org/i" target="_blank"><img id="image" alt="i"></a>
  <a id="prevented" href="https://example.org/p" target="_blank">x</a>`;

test("link interception: which clicks go to the opener", () => {
  // [element, click options, URL sent or null]
  const cases = [
    ["plain", {}, null], // left to the page and the navigation filter
    ["plain", { ctrlKey: true }, "https://example.org/a"],
    ["plain", { shiftKey: true }, "https://example.org/a"],
    ["plain", { altKey: true, ctrlKey: true }, null],
    ["plain", { metaKey: true, ctrlKey: true }, null],
    ["blank", {}, "https://example.org/b?q=1#f"],
    ["blank", { button: 1 }, null],
    ["blank", { button: 2 }, null],
    ["relative-blank", {}, "http://local.test/docs"],
    ["mail", {}, "mailto:vet@example.org"],
    ["tel", {}, "tel:+4312345"],
    ["ftp", {}, null],
    ["script", {}, null],
    ["empty", {}, "http://local.test/"], // an empty href resolves to the page itself
    ["no-href", {}, null],
    ["image", {}, "https://example.org/i"], // a click inside the anchor is a click on it
    ["prevented", {}, null],
  ];
  const p = localPage(LINK_FIXTURE);
  // Page code that handles its own link first.
  p.doc.getElementById("prevented").addEventListener("click", (e) => e.preventDefault());
  // jsdom would try to follow the links the shell leaves alone; this runs after the shell's
  // listener, which was added first.
  p.w.addEventListener("click", (e) => e.preventDefault());
  for (const [id, options, expected] of cases) {
    p.sent.length = 0;
    const event = new p.w.MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0, ...options });
    p.doc.getElementById(id).dispatchEvent(event);
    const what = `${id} ${JSON.stringify(options)}`;
    if (expected === null) {
      assert.deepEqual(p.sent, [], what);
    } else {
      assert.deepEqual(plain(p.sent.map((m) => [m.cmd, m.payload])), [["plugin:opener|open_url", { url: expected }]], what);
      assert.ok(event.defaultPrevented, what);
    }
  }
});

test("link interception: pages whose origin may not call the opener keep their clicks", () => {
  // The hosted application: a _blank or Ctrl-click is not swallowed, so the navigation filter
  // opens foreign links in the browser as before.
  const p = page({ body: LINK_FIXTURE });
  for (const [id, options] of [["blank", {}], ["plain", { ctrlKey: true }]]) {
    const event = new p.w.MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...options });
    p.doc.getElementById(id).dispatchEvent(event);
    assert.equal(event.defaultPrevented, false, id);
  }
  assert.deepEqual(p.sent, []);
});

// --- Events ----------------------------------------------------------------------------------

// What the shell evaluates when a page listens (bridge/events.cpp, listen_script).
function shellRecordsListener(w, event, eventId, target, handlerId) {
  w.eval(`(function () {
    const key = '__internal_unstable_listeners_object_id__';
    const define = (o, k, v) => Object.defineProperty(o, k, { value: v, configurable: true, enumerable: false, writable: false });
    if (!Object.prototype.hasOwnProperty.call(window, key)) define(window, key, Object.create(null));
    const registry = window[key];
    const event = ${JSON.stringify(event)};
    if (!Object.prototype.hasOwnProperty.call(registry, event)) define(registry, event, Object.create(null));
    define(registry[event], ${eventId}, { target: ${JSON.stringify(target)}, handlerId: ${handlerId} });
  })()`);
}

function deliver(w, event, payload, ids) {
  w.eval(`(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: ${JSON.stringify(event)}, payload: ${JSON.stringify(payload)}}, ${JSON.stringify(ids)}) })()`);
}

test("events: listen, delivery to the listed ids only, and unlisten", async () => {
  const p = page();
  const heard = [];
  const listening = p.w.__SHELL__.event.listen("shell://resize", (e) => heard.push(plain(e)));
  const [listen] = p.sent;
  assert.equal(listen.cmd, "plugin:event|listen");
  assert.deepEqual(plain({ ...listen.payload, handler: typeof listen.payload.handler }), {
    event: "shell://resize",
    target: { kind: "Any" },
    handler: "number",
  });
  shellRecordsListener(p.w, "shell://resize", 7, listen.payload.target, listen.payload.handler);
  reply(p, listen, 7);
  const unlisten = await listening;

  const registry = p.w.__internal_unstable_listeners_object_id__;
  assert.equal(Object.getPrototypeOf(registry), null);
  assert.equal(Object.getPrototypeOf(registry["shell://resize"]), null);
  assert.deepEqual(Object.keys(registry), []);
  assert.deepEqual(Object.keys(registry["shell://resize"]), []);

  deliver(p.w, "shell://resize", { width: 10, height: 20 }, [7, 99]);
  deliver(p.w, "shell://move", { x: 1 }, [7]); // no registry entry for the name: nothing
  assert.deepEqual(heard, [{ event: "shell://resize", payload: { width: 10, height: 20 }, id: 7 }]);

  const done = unlisten();
  assert.deepEqual(p.sent[1].cmd, "plugin:event|unlisten");
  assert.deepEqual(plain(p.sent[1].payload), { event: "shell://resize", eventId: 7 });
  // A delivery already on its way finds no handler; the registry entry stays.
  deliver(p.w, "shell://resize", { width: 1, height: 1 }, [7]);
  reply(p, p.sent[1], null);
  await done;
  assert.equal(heard.length, 1);
  assert.ok(registry["shell://resize"][7]);
});

test("events: a page without listeners ignores deliveries, and once unlistens itself", async () => {
  const p = page();
  deliver(p.w, "anything", 1, [1, 2]);
  const heard = [];
  const listening = p.w.__SHELL__.event.once("deep-link://new-url", (e) => heard.push(plain(e.payload)));
  const [listen] = p.sent;
  shellRecordsListener(p.w, "deep-link://new-url", 3, listen.payload.target, listen.payload.handler);
  reply(p, listen, 3);
  await listening;
  deliver(p.w, "deep-link://new-url", ["quillmate://a"], [3]);
  deliver(p.w, "deep-link://new-url", ["quillmate://b"], [3]);
  assert.deepEqual(heard, [["quillmate://a"]]);
  assert.deepEqual(plain(p.sent[1].payload), { event: "deep-link://new-url", eventId: 3 });
});

test("events: a refused listen leaves no handler in the page's callback table", async () => {
  const p = page();
  const callbacks = p.w.__SHELL_INTERNALS__.callbacks;
  const before = callbacks.size;
  const listening = p.w.__SHELL__.event.listen("soak:tick", () => {});
  const [listen] = p.sent;
  p.w.__SHELL_INTERNALS__.runCallback(listen.error, "Command plugin:event|listen not allowed by ACL");
  await assert.rejects(listening, (e) => e === "Command plugin:event|listen not allowed by ACL");
  assert.equal(callbacks.size, before);
  assert.equal(callbacks.has(listen.payload.handler), false);
});

// --- __SHELL__ -------------------------------------------------------------------------------

test("__SHELL__: each function sends its command with its arguments", () => {
  const cases = [
    [(s) => s.opener.openUrl("https://example.org", "firefox"), "plugin:opener|open_url", { url: "https://example.org", with: "firefox" }],
    [(s) => s.opener.openPath("/tmp/a.pdf"), "plugin:opener|open_path", { path: "/tmp/a.pdf" }],
    [(s) => s.opener.revealItemInDir("/tmp/a"), "plugin:opener|reveal_item_in_dir", { paths: ["/tmp/a"] }],
    [(s) => s.opener.revealItemInDir(["/a", "/b"]), "plugin:opener|reveal_item_in_dir", { paths: ["/a", "/b"] }],
    [(s) => s.process.exit(), "plugin:process|exit", { code: 0 }],
    [(s) => s.process.exit(3), "plugin:process|exit", { code: 3 }],
    [(s) => s.process.relaunch(), "plugin:process|restart", {}],
    [(s) => s.deepLink.getCurrent(), "plugin:deep-link|get_current", {}],
    [(s) => s.deepLink.isRegistered("quillmate"), "plugin:deep-link|is_registered", { protocol: "quillmate" }],
    [(s) => s.deepLink.register("quillmate"), "plugin:deep-link|register", { protocol: "quillmate" }],
    [(s) => s.deepLink.unregister("quillmate"), "plugin:deep-link|unregister", { protocol: "quillmate" }],
    [(s) => s.deepLink.onOpenUrl(() => {}), "plugin:event|listen", { event: "deep-link://new-url", target: { kind: "Any" } }],
    [(s) => s.event.emit("a", { n: 1 }), "plugin:event|emit", { event: "a", payload: { n: 1 } }],
    [(s) => s.event.emitTo("other", "a", 2), "plugin:event|emit_to", { target: { kind: "AnyLabel", label: "other" }, event: "a", payload: 2 }],
    [(s) => s.event.emitTo({ kind: "App" }, "a"), "plugin:event|emit_to", { target: { kind: "App" }, event: "a" }],
    [(s) => s.window.getCurrentWindow().minimize(), "plugin:window|minimize", { label: "main" }],
    [(s) => s.window.getCurrentWindow().toggleMaximize(), "plugin:window|toggle_maximize", { label: "main" }],
    [(s) => s.window.getCurrentWindow().startDragging(), "plugin:window|start_dragging", { label: "main" }],
    [(s) => s.window.getCurrentWindow().close(), "plugin:window|close", { label: "main" }],
    [(s) => s.window.getCurrentWindow().innerSize(), "plugin:window|inner_size", { label: "main" }],
    [(s) => s.window.getCurrentWindow().isMaximized(), "plugin:window|is_maximized", { label: "main" }],
    [(s) => s.window.getCurrentWindow().setTitle("T"), "plugin:window|set_title", { label: "main", value: "T" }],
    [(s) => s.window.getCurrentWindow().listen("x", () => {}), "plugin:event|listen", { event: "x", target: { kind: "Window", label: "main" } }],
    [(s) => s.window.getCurrentWindow().onResized(() => {}), "plugin:event|listen", { event: "shell://resize", target: { kind: "Window", label: "main" } }],
    [(s) => s.window.getAllWindows(), "plugin:window|get_all_windows", {}],
    [(s) => s.window.currentMonitor(), "plugin:window|current_monitor", {}],
    [(s) => s.window.monitorFromPoint(5, 6), "plugin:window|monitor_from_point", { x: 5, y: 6 }],
    [(s) => s.webview.getCurrentWebview().size(), "plugin:webview|webview_size", { label: "main" }],
    [(s) => s.webview.getCurrentWebview().position(), "plugin:webview|webview_position", { label: "main" }],
    [(s) => s.webview.getCurrentWebview().listen("x", () => {}), "plugin:event|listen", { event: "x", target: { kind: "Webview", label: "main" } }],
    [(s) => s.webview.getAllWebviews(), "plugin:webview|get_all_webviews", {}],
    [(s) => s.webviewWindow.getCurrentWebviewWindow().size(), "plugin:webview|webview_size", { label: "main" }],
    [(s) => s.webviewWindow.getCurrentWebviewWindow().maximize(), "plugin:window|maximize", { label: "main" }],
    [(s) => s.app.getVersion(), "plugin:app|version", {}],
    [(s) => s.app.getName(), "plugin:app|name", {}],
    [(s) => s.app.getIdentifier(), "plugin:app|identifier", {}],
    [(s) => s.app.getShellVersion(), "plugin:app|shell_version", {}],
    [(s) => s.app.getBundleType(), "plugin:app|bundle_type", {}],
    [(s) => s.path.join("a", "b"), "plugin:path|join", { paths: ["a", "b"] }],
    [(s) => s.path.resolve("a"), "plugin:path|resolve", { paths: ["a"] }],
    [(s) => s.path.appDataDir(), "plugin:path|resolve_directory", { directory: 14 }],
    [(s) => s.path.downloadDir(), "plugin:path|resolve_directory", { directory: 7 }],
    [(s) => s.path.resolveResource("x"), "plugin:path|resolve_directory", { directory: 11, path: "x" }],
    [(s) => s.path.basename("/a/b.txt", ".txt"), "plugin:path|basename", { path: "/a/b.txt", ext: ".txt" }],
    [(s) => s.path.isAbsolute("/a"), "plugin:path|is_absolute", { path: "/a" }],
    [(s) => s.image.Image.fromPath("/i.png"), "plugin:image|from_path", { path: "/i.png" }],
  ];
  const p = page();
  for (const [call, cmd, payload] of cases) {
    p.sent.length = 0;
    call(p.w.__SHELL__);
    assert.equal(p.sent.length, 1, cmd);
    assert.equal(p.sent[0].cmd, cmd);
    // Undefined members do not reach the shell (JSON drops them); handler ids are random.
    const sentPayload = JSON.parse(JSON.stringify(p.sent[0].payload));
    delete sentPayload.handler;
    assert.deepEqual(sentPayload, payload, cmd);
  }
});

test("__SHELL__: the namespaces, the path separators, and the window object's answers", async () => {
  const p = page();
  const s = p.w.__SHELL__;
  for (const name of ["app", "core", "dpi", "event", "image", "path", "webview", "webviewWindow", "window", "deepLink", "opener", "process"]) {
    assert.ok(s[name], name);
  }
  assert.equal(s.path.sep(), "/");
  assert.equal(s.path.delimiter(), ":");
  const size = s.window.getCurrentWindow().innerSize();
  reply(p, p.sent[0], { width: 1600, height: 1200 });
  const answer = await size;
  assert.ok(answer instanceof s.dpi.PhysicalSize);
  assert.deepEqual(plain(answer.toLogical(2)), { type: "Logical", width: 800, height: 600 });
});
