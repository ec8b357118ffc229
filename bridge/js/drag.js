// Drag regions: a press on an element marked with `data-shell-drag-region` moves the window, a
// double press maximises or restores it. __QM_CONFIG__: { internalOrigins, toggleOrigins }, the
// origins whose pages may call the internal toggle and the title bar's toggle. A double press
// sends the internal one where the page may call it, else the title bar's where it may call
// that (the hosted application), else the internal one, which the shell refuses.
(function (config) {
  "use strict";
  const origin = location.protocol + "//" + location.host;
  const doublePress =
    !config.internalOrigins.includes(origin) && config.toggleOrigins.includes(origin)
      ? "plugin:window|toggle_maximize"
      : "plugin:window|internal_toggle_maximize";
  const MARKER = "data-shell-drag-region";
  const CLICKABLE_TAGS = new Set(["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "LABEL", "SUMMARY"]);
  const CLICKABLE_ROLES = new Set(["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"]);

  function isClickable(element) {
    if (CLICKABLE_TAGS.has(String(element.tagName).toUpperCase())) return true;
    const editable = element.getAttribute("contenteditable");
    if (editable !== null && editable !== "false") return true;
    const tabindex = element.getAttribute("tabindex");
    if (tabindex !== null && tabindex !== "-1") return true;
    const role = element.getAttribute("role");
    return role !== null && CLICKABLE_ROLES.has(role);
  }

  // From the innermost element outwards: the first marker or clickable element decides.
  function isDragRegion(path) {
    let innermost = null;
    for (const node of path) {
      if (!node || node.nodeType !== 1) continue;
      if (innermost === null) innermost = node;
      const marker = node.getAttribute(MARKER);
      if (marker === null) {
        if (isClickable(node)) return false;
        continue;
      }
      if (marker === "false") return false;
      if (marker === "deep") return true;
      if (marker === "" || marker === "true") return node === innermost;
    }
    return false;
  }

  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
      if (!isDragRegion(event.composedPath())) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      const command = event.detail === 2 ? doublePress : "plugin:window|start_dragging";
      // A refusal is the permission check's to report; it reaches the console only.
      window.__SHELL_INTERNALS__.invoke(command);
    },
    true,
  );
})(__QM_CONFIG__);
