// The event plugin's page half: stops a listener's handler before the shell forgets it, so that
// a delivery already on its way finds no handler. The registry entry stays.
(function () {
  "use strict";
  const internals = window.__SHELL_INTERNALS__;
  function unregisterListener(event, eventId) {
    const registry = window["__internal_unstable_listeners_object_id__"];
    const listeners = registry && Object.prototype.hasOwnProperty.call(registry, event) ? registry[event] : null;
    const listener = listeners && Object.prototype.hasOwnProperty.call(listeners, eventId) ? listeners[eventId] : null;
    if (listener) internals.unregisterCallback(listener.handlerId);
  }
  Object.defineProperty(window, "__SHELL_EVENT_PLUGIN_INTERNALS__", {
    value: Object.freeze({ unregisterListener }),
  });
})();
