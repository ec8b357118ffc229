// The pattern descriptor and the `ipc` entry. __QM_CONFIG__: { freezePrototype }.
(function (config) {
  "use strict";
  const internals = window.__SHELL_INTERNALS__;
  if (config.freezePrototype) Object.freeze(Object.prototype);

  function deepFreeze(object) {
    for (const value of Object.values(object)) {
      if (value !== null && typeof value === "object") deepFreeze(value);
    }
    return Object.freeze(object);
  }
  Object.defineProperty(internals, "__SHELL_PATTERN__", { value: deepFreeze({ pattern: "brownfield" }) });

  // With the brownfield pattern a request goes to the transport unchanged.
  Object.defineProperty(internals, "ipc", {
    value: Object.freeze(function ipc(message) {
      internals.postMessage(message);
    }),
  });
})(__QM_CONFIG__);
