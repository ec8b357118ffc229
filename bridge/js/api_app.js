// __SHELL__.app, __SHELL__.path and __SHELL__.image. Each function calls one command:
//   app.getVersion "plugin:app|version", getName "name", getIdentifier "identifier",
//   getShellVersion "shell_version", getBundleType "bundle_type",
//   supportsMultipleWindows "supports_multiple_windows", show "app_show", hide "app_hide",
//   setTheme "set_app_theme" {theme}, defaultWindowIcon "default_window_icon",
//   fetchDataStoreIdentifiers "fetch_data_store_identifiers",
//   removeDataStore "remove_data_store" {uuid}, setDockVisibility "set_dock_visibility"
//   {visible}, onAppEvent(event, handler) "register_listener" {event, handler} and its
//   unregister function "remove_listener" {event, handler}.
//   path.<name>Dir() and resolveResource(path): "plugin:path|resolve_directory"
//   {directory, path}; resolve(...paths) "resolve" {paths}, normalize(path) "normalize"
//   {path}, join(...paths) "join" {paths}, dirname(path) "dirname" {path}, extname(path)
//   "extname" {path}, basename(path, ext) "basename" {path, ext}, isAbsolute(path)
//   "is_absolute" {path}; sep() and delimiter() read the path plugin's script.
//   image.Image.new(rgba, width, height) "plugin:image|new", fromBytes(bytes) "from_bytes",
//   fromPath(path) "from_path", image.rgba() "rgba" {rid}, image.size() "size" {rid}.
// The show/hide, theme, icon, data store and dock commands and the whole image namespace have
// no handler in this shell (commands/app.cpp holds the app commands that do). Their functions
// stay because the permission table names the commands and pages call them; such a call is
// answered "Command <name> not found".
(function () {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell) return;
  const { invoke, transformCallback, Resource } = shell.core;
  const app = (command, args) => invoke("plugin:app|" + command, args);

  shell.app = Object.freeze({
    getVersion: () => app("version"),
    getName: () => app("name"),
    getIdentifier: () => app("identifier"),
    getShellVersion: () => app("shell_version"),
    getBundleType: () => app("bundle_type"),
    supportsMultipleWindows: () => app("supports_multiple_windows"),
    show: () => app("app_show"),
    hide: () => app("app_hide"),
    setTheme: (theme) => app("set_app_theme", { theme }),
    defaultWindowIcon: () => app("default_window_icon").then((rid) => (rid === null ? null : new shell.image.Image(rid))),
    fetchDataStoreIdentifiers: () => app("fetch_data_store_identifiers"),
    removeDataStore: (uuid) => app("remove_data_store", { uuid }),
    setDockVisibility: (visible) => app("set_dock_visibility", { visible }),
    onAppEvent: async (event, handler) => {
      const id = transformCallback(handler);
      await app("register_listener", { event, handler: id });
      return () => app("remove_listener", { event, handler: id });
    },
  });

  // The numbers the shell's path commands know the folders by.
  const BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8,
    Public: 9, Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15,
    AppCache: 16, AppLog: 17, Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22,
    Template: 23,
  });
  const path = (command, args) => invoke("plugin:path|" + command, args);
  const dir = (directory) => () => path("resolve_directory", { directory });
  const separators = () => window.__SHELL_INTERNALS__.plugins.path;
  shell.path = Object.freeze({
    BaseDirectory,
    audioDir: dir(BaseDirectory.Audio),
    cacheDir: dir(BaseDirectory.Cache),
    configDir: dir(BaseDirectory.Config),
    dataDir: dir(BaseDirectory.Data),
    localDataDir: dir(BaseDirectory.LocalData),
    documentDir: dir(BaseDirectory.Document),
    downloadDir: dir(BaseDirectory.Download),
    pictureDir: dir(BaseDirectory.Picture),
    publicDir: dir(BaseDirectory.Public),
    videoDir: dir(BaseDirectory.Video),
    resourceDir: dir(BaseDirectory.Resource),
    tempDir: dir(BaseDirectory.Temp),
    appConfigDir: dir(BaseDirectory.AppConfig),
    appDataDir: dir(BaseDirectory.AppData),
    appLocalDataDir: dir(BaseDirectory.AppLocalData),
    appCacheDir: dir(BaseDirectory.AppCache),
    appLogDir: dir(BaseDirectory.AppLog),
    desktopDir: dir(BaseDirectory.Desktop),
    executableDir: dir(BaseDirectory.Executable),
    fontDir: dir(BaseDirectory.Font),
    homeDir: dir(BaseDirectory.Home),
    runtimeDir: dir(BaseDirectory.Runtime),
    templateDir: dir(BaseDirectory.Template),
    resolveResource: (resourcePath) => path("resolve_directory", { directory: BaseDirectory.Resource, path: resourcePath }),
    sep: () => separators().sep,
    delimiter: () => separators().delimiter,
    resolve: (...paths) => path("resolve", { paths }),
    normalize: (p) => path("normalize", { path: p }),
    join: (...paths) => path("join", { paths }),
    dirname: (p) => path("dirname", { path: p }),
    extname: (p) => path("extname", { path: p }),
    basename: (p, ext) => path("basename", { path: p, ext }),
    isAbsolute: (p) => path("is_absolute", { path: p }),
  });

  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await invoke("plugin:image|new", { rgba, width, height }));
    }
    static async fromBytes(bytes) {
      return new Image(await invoke("plugin:image|from_bytes", { bytes }));
    }
    static async fromPath(imagePath) {
      return new Image(await invoke("plugin:image|from_path", { path: imagePath }));
    }
    rgba() {
      return invoke("plugin:image|rgba", { rid: this.rid }).then((buffer) => new Uint8Array(buffer));
    }
    size() {
      return invoke("plugin:image|size", { rid: this.rid });
    }
  }
  shell.image = Object.freeze({ Image });
})();
