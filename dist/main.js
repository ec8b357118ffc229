// Placeholder loader script: shows that the page bridge answers. The loader page's own
// start-up flow replaces this file.
(function () {
  "use strict";
  const status = document.getElementById("status");
  const internals = window.__SHELL_INTERNALS__;
  if (!internals || typeof internals.invoke !== "function") {
    status.textContent = "The page bridge is not available.";
    return;
  }
  internals
    .invoke("plugin:app|version")
    .then((version) => {
      status.textContent = "Quillmate " + version;
    })
    .catch((error) => {
      status.textContent = String(error).slice(0, 140);
    });
})();
