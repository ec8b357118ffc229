// The user's first key or press in this document tells the shell that work has begun: an update
// that is ready after that waits for the window to close instead of ending the program under the
// user's hands. Only events the user made count, never ones a script dispatched.
(function () {
  "use strict";
  const KINDS = ["keydown", "pointerdown"];
  function first(event) {
    if (!event.isTrusted) return;
    for (const kind of KINDS) window.removeEventListener(kind, first, true);
    window.__SHELL_INTERNALS__.invoke("plugin:__SHELL_INPUT__|note");
  }
  for (const kind of KINDS) window.addEventListener(kind, first, true);
})();
