// Which window and web view this page lives in. __QM_CONFIG__: { windowLabel, webviewLabel }.
(function (config) {
  Object.defineProperty(window.__SHELL_INTERNALS__, "metadata", {
    value: {
      currentWindow: { label: config.windowLabel },
      currentWebview: { label: config.webviewLabel },
    },
  });
})(__QM_CONFIG__);
