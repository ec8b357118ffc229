// Link interception: a Ctrl- or Shift-click on a link, or a click on a link that opens a new
// window, goes to the system's default handler through the opener. Only in pages whose origin
// may call the opener (__QM_CONFIG__: { origins }); elsewhere the navigation filter decides what
// such clicks open.
(function (config) {
  "use strict";
  const origin = location.protocol + "//" + location.host;
  if (!config.origins.includes(origin)) return;
  const SCHEMES = ["http:", "https:", "mailto:", "tel:"];

  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node && node.nodeType === 1 && String(node.tagName).toUpperCase() === "A");
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    window.__SHELL_INTERNALS__.invoke("plugin:opener|open_url", { url: url.toString() });
  });
})(__QM_CONFIG__);
