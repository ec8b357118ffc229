// The program's plugin namespaces.
//   deepLink.getCurrent()           "plugin:deep-link|get_current"
//   deepLink.isRegistered(protocol) "plugin:deep-link|is_registered" {protocol}
//   deepLink.register(protocol)     "plugin:deep-link|register"      {protocol}
//   deepLink.unregister(protocol)   "plugin:deep-link|unregister"    {protocol}
//   deepLink.onOpenUrl(handler)     event.listen("deep-link://new-url"), handler(urls)
//   opener.openUrl(url, with)       "plugin:opener|open_url"           {url, with}
//   opener.openPath(path, with)     "plugin:opener|open_path"          {path, with}
//   opener.revealItemInDir(paths)   "plugin:opener|reveal_item_in_dir" {paths}
//   process.exit(code = 0)          "plugin:process|exit"    {code}
//   process.relaunch()              "plugin:process|restart"
(function () {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell) return;
  const { invoke } = shell.core;

  shell.deepLink = Object.freeze({
    getCurrent: () => invoke("plugin:deep-link|get_current"),
    isRegistered: (protocol) => invoke("plugin:deep-link|is_registered", { protocol }),
    register: (protocol) => invoke("plugin:deep-link|register", { protocol }),
    unregister: (protocol) => invoke("plugin:deep-link|unregister", { protocol }),
    onOpenUrl: (handler) => shell.event.listen("deep-link://new-url", (event) => handler(event.payload), { target: { kind: "Any" } }),
  });

  shell.opener = Object.freeze({
    openUrl: (url, openWith) => invoke("plugin:opener|open_url", { url, with: openWith }),
    openPath: (path, openWith) => invoke("plugin:opener|open_path", { path, with: openWith }),
    revealItemInDir: (paths) =>
      invoke("plugin:opener|reveal_item_in_dir", { paths: typeof paths === "string" ? [paths] : paths }),
  });

  shell.process = Object.freeze({
    exit: (code = 0) => invoke("plugin:process|exit", { code }),
    relaunch: () => invoke("plugin:process|restart"),
  });
})();
