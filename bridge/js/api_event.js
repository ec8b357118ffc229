// __SHELL__.event: listen, once, emit, emitTo, and the names of the shell's own events.
//   listen(event, handler, {target})  "plugin:event|listen"   {event, target, handler}
//   unlisten function of listen       "plugin:event|unlisten" {event, eventId}
//   once(event, handler, {target})    listen, then unlisten at the first event
//   emit(event, payload)              "plugin:event|emit"     {event, payload}
//   emitTo(target, event, payload)    "plugin:event|emit_to"  {target, event, payload}
(function () {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell) return;
  const { invoke, transformCallback } = shell.core;

  const ShellEvent = Object.freeze({
    WINDOW_RESIZED: "shell://resize",
    WINDOW_MOVED: "shell://move",
    WINDOW_CLOSE_REQUESTED: "shell://close-requested",
    WINDOW_DESTROYED: "shell://destroyed",
    WINDOW_FOCUS: "shell://focus",
    WINDOW_BLUR: "shell://blur",
    WINDOW_SCALE_FACTOR_CHANGED: "shell://scale-change",
    WINDOW_THEME_CHANGED: "shell://theme-changed",
    WINDOW_CREATED: "shell://window-created",
    WEBVIEW_CREATED: "shell://webview-created",
    DRAG_ENTER: "shell://drag-enter",
    DRAG_OVER: "shell://drag-over",
    DRAG_DROP: "shell://drag-drop",
    DRAG_LEAVE: "shell://drag-leave",
  });

  // A bare label stands for whatever carries it.
  function eventTarget(target) {
    if (target === undefined || target === null) return { kind: "Any" };
    if (typeof target === "string") return { kind: "AnyLabel", label: target };
    return target;
  }

  async function unlisten(event, eventId) {
    window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener(event, eventId);
    await invoke("plugin:event|unlisten", { event, eventId });
  }

  async function listen(event, handler, options) {
    const target = eventTarget(options && options.target);
    const handlerId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target, handler: handlerId });
    } catch (e) {
      // A refused listen leaves no handler behind: a page that tries again and again would
      // otherwise fill its callback table for as long as it lives.
      window.__SHELL_INTERNALS__.unregisterCallback(handlerId);
      throw e;
    }
    return () => unlisten(event, eventId);
  }

  async function once(event, handler, options) {
    return listen(
      event,
      (data) => {
        void unlisten(event, data.id);
        handler(data);
      },
      options,
    );
  }

  async function emit(event, payload) {
    await invoke("plugin:event|emit", { event, payload });
  }

  async function emitTo(target, event, payload) {
    await invoke("plugin:event|emit_to", { target: eventTarget(target), event, payload });
  }

  shell.event = Object.freeze({ ShellEvent, listen, once, emit, emitTo });
})();
