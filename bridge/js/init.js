// First script of every page: the shell flag and the internals object the bridge fills in.
(function () {
  Object.defineProperty(window, "isShell", { value: true, writable: false, enumerable: false, configurable: false });
  if (!window.__SHELL_INTERNALS__) {
    window.__SHELL_INTERNALS__ = { plugins: {} };
  }
})();
