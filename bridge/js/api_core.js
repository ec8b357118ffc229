// The core namespace of the page API: invoke with Channel and Resource objects. The two classes
// are the page client's (bridge/js/client/): tools/gen_page_client.py writes them in place of the
// marker below when it builds this script.
(function () {
  "use strict";
  const internals = window.__SHELL_INTERNALS__;
  const SERIALIZE_TO_IPC_FN = "__SHELL_TO_IPC_KEY__";

  __QM_PAGE_CLIENT__

  const core = {
    Channel,
    Resource,
    invoke: (cmd, payload, options) => internals.invoke(cmd, payload, options),
    transformCallback: (callback, once) => internals.transformCallback(callback, once),
    convertFileSrc: (filePath, protocol) => internals.convertFileSrc(filePath, protocol),
    isShell: () => !!window.isShell,
    SERIALIZE_TO_IPC_FN,
  };
  if (!window.__SHELL__) window.__SHELL__ = {};
  if (!window.__SHELL__.core) window.__SHELL__.core = core;
})();
