// The path plugin's separators, as the platform writes them. __QM_CONFIG__: { sep, delimiter }.
(function (config) {
  "use strict";
  window.__SHELL_INTERNALS__.plugins.path = Object.freeze({ sep: config.sep, delimiter: config.delimiter });
})(__QM_CONFIG__);
