// __SHELL__.dpi, .window, .webview and .webviewWindow. A window object's method calls
// "plugin:window|<command>" with {label} (getters and actions) or {label, value} (setters), the
// command named in the tables below; a web view's calls "plugin:webview|<command>" likewise.
// getAllWindows calls "plugin:window|get_all_windows", getAllWebviews
// "plugin:webview|get_all_webviews", monitorFromPoint "monitor_from_point" {x, y}, and a
// window's or web view's listen/once/emit/emitTo are the event namespace's with the window or
// web view as target.
// Most of these commands have no handler in this shell (commands/window.cpp and
// commands/webview.cpp hold those that do). Their functions stay because the permission table
// names the commands and pages call them; such a call is answered "Command <name> not found".
(function () {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell) return;
  const { invoke } = shell.core;
  const metadata = () => window.__SHELL_INTERNALS__.metadata;

  class LogicalSize {
    constructor(width, height) {
      this.type = "Logical";
      this.width = width;
      this.height = height;
    }
    toPhysical(scaleFactor) {
      return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor);
    }
  }
  class PhysicalSize {
    constructor(width, height) {
      this.type = "Physical";
      this.width = width;
      this.height = height;
    }
    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
    }
  }
  class LogicalPosition {
    constructor(x, y) {
      this.type = "Logical";
      this.x = x;
      this.y = y;
    }
    toPhysical(scaleFactor) {
      return new PhysicalPosition(this.x * scaleFactor, this.y * scaleFactor);
    }
  }
  class PhysicalPosition {
    constructor(x, y) {
      this.type = "Physical";
      this.x = x;
      this.y = y;
    }
    toLogical(scaleFactor) {
      return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
    }
  }
  shell.dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });

  const size = (s) => new PhysicalSize(s.width, s.height);
  const position = (p) => new PhysicalPosition(p.x, p.y);
  const monitor = (m) =>
    m && { ...m, size: size(m.size), position: position(m.position), workArea: { position: position(m.workArea.position), size: size(m.workArea.size) } };

  // method: [command, how the answer is read]
  const WINDOW_GETTERS = {
    scaleFactor: ["scale_factor"],
    innerPosition: ["inner_position", position],
    outerPosition: ["outer_position", position],
    innerSize: ["inner_size", size],
    outerSize: ["outer_size", size],
    isFullscreen: ["is_fullscreen"],
    isMinimized: ["is_minimized"],
    isMaximized: ["is_maximized"],
    isFocused: ["is_focused"],
    isDecorated: ["is_decorated"],
    isResizable: ["is_resizable"],
    isMaximizable: ["is_maximizable"],
    isMinimizable: ["is_minimizable"],
    isClosable: ["is_closable"],
    isVisible: ["is_visible"],
    isEnabled: ["is_enabled"],
    isAlwaysOnTop: ["is_always_on_top"],
    title: ["title"],
    theme: ["theme"],
    activityName: ["activity_name"],
    sceneIdentifier: ["scene_identifier"],
  };
  const WINDOW_ACTIONS = {
    center: "center",
    close: "close",
    destroy: "destroy",
    hide: "hide",
    show: "show",
    maximize: "maximize",
    unmaximize: "unmaximize",
    toggleMaximize: "toggle_maximize",
    minimize: "minimize",
    unminimize: "unminimize",
    startDragging: "start_dragging",
    setFocus: "set_focus",
  };
  const WINDOW_SETTERS = {
    requestUserAttention: "request_user_attention",
    startResizeDragging: "start_resize_dragging",
    setResizable: "set_resizable",
    setEnabled: "set_enabled",
    setMaximizable: "set_maximizable",
    setMinimizable: "set_minimizable",
    setClosable: "set_closable",
    setTitle: "set_title",
    setDecorations: "set_decorations",
    setShadow: "set_shadow",
    setEffects: "set_effects",
    setAlwaysOnTop: "set_always_on_top",
    setAlwaysOnBottom: "set_always_on_bottom",
    setContentProtected: "set_content_protected",
    setSize: "set_size",
    setMinSize: "set_min_size",
    setMaxSize: "set_max_size",
    setSizeConstraints: "set_size_constraints",
    setPosition: "set_position",
    setFullscreen: "set_fullscreen",
    setSimpleFullscreen: "set_simple_fullscreen",
    setFocusable: "set_focusable",
    setIcon: "set_icon",
    setSkipTaskbar: "set_skip_taskbar",
    setCursorGrab: "set_cursor_grab",
    setCursorVisible: "set_cursor_visible",
    setCursorIcon: "set_cursor_icon",
    setBackgroundColor: "set_background_color",
    setCursorPosition: "set_cursor_position",
    setIgnoreCursorEvents: "set_ignore_cursor_events",
    setProgressBar: "set_progress_bar",
    setBadgeCount: "set_badge_count",
    setBadgeLabel: "set_badge_label",
    setOverlayIcon: "set_overlay_icon",
    setVisibleOnAllWorkspaces: "set_visible_on_all_workspaces",
    setTitleBarStyle: "set_title_bar_style",
    setTheme: "set_theme",
  };
  const WEBVIEW_GETTERS = { position: ["webview_position", position], size: ["webview_size", size] };
  const WEBVIEW_ACTIONS = {
    close: "webview_close",
    hide: "webview_hide",
    show: "webview_show",
    setFocus: "set_webview_focus",
    print: "print",
    clearAllBrowsingData: "clear_all_browsing_data",
    toggleDevtools: "internal_toggle_devtools",
  };
  const WEBVIEW_SETTERS = {
    setSize: "set_webview_size",
    setPosition: "set_webview_position",
    setZoom: "set_webview_zoom",
    setAutoResize: "set_webview_auto_resize",
    setBackgroundColor: "set_webview_background_color",
  };

  function addMethods(prototype, plugin, getters, actions, setters) {
    for (const [name, [command, read]] of Object.entries(getters)) {
      prototype[name] = function () {
        const answer = invoke(`plugin:${plugin}|${command}`, { label: this.label });
        return read ? answer.then(read) : answer;
      };
    }
    for (const [name, command] of Object.entries(actions)) {
      prototype[name] = function () {
        return invoke(`plugin:${plugin}|${command}`, { label: this.label });
      };
    }
    for (const [name, command] of Object.entries(setters)) {
      prototype[name] = function (value) {
        return invoke(`plugin:${plugin}|${command}`, { label: this.label, value });
      };
    }
  }

  function addEvents(prototype, kind) {
    prototype.listen = function (event, handler) {
      return shell.event.listen(event, handler, { target: { kind, label: this.label } });
    };
    prototype.once = function (event, handler) {
      return shell.event.once(event, handler, { target: { kind, label: this.label } });
    };
    prototype.emit = function (event, payload) {
      return shell.event.emit(event, payload);
    };
    prototype.emitTo = function (target, event, payload) {
      return shell.event.emitTo(target, event, payload);
    };
  }

  const { ShellEvent } = shell.event;

  class Window {
    constructor(label) {
      this.label = label;
    }
    static getCurrent() {
      return new Window(metadata().currentWindow.label);
    }
    static async getAll() {
      return (await invoke("plugin:window|get_all_windows")).map((label) => new Window(label));
    }
    static async getByLabel(label) {
      return (await Window.getAll()).find((w) => w.label === label) || null;
    }
    onResized(handler) {
      return this.listen(ShellEvent.WINDOW_RESIZED, (e) => handler({ ...e, payload: size(e.payload) }));
    }
    onMoved(handler) {
      return this.listen(ShellEvent.WINDOW_MOVED, (e) => handler({ ...e, payload: position(e.payload) }));
    }
    onCloseRequested(handler) {
      return this.listen(ShellEvent.WINDOW_CLOSE_REQUESTED, handler);
    }
    async onFocusChanged(handler) {
      const focus = await this.listen(ShellEvent.WINDOW_FOCUS, (e) => handler({ ...e, payload: true }));
      const blur = await this.listen(ShellEvent.WINDOW_BLUR, (e) => handler({ ...e, payload: false }));
      return () => Promise.all([focus(), blur()]);
    }
    onScaleChanged(handler) {
      return this.listen(ShellEvent.WINDOW_SCALE_FACTOR_CHANGED, handler);
    }
    onThemeChanged(handler) {
      return this.listen(ShellEvent.WINDOW_THEME_CHANGED, handler);
    }
  }
  addMethods(Window.prototype, "window", WINDOW_GETTERS, WINDOW_ACTIONS, WINDOW_SETTERS);
  addEvents(Window.prototype, "Window");

  class Webview {
    constructor(window, label) {
      this.window = window;
      this.label = label;
    }
    static getCurrent() {
      const m = metadata();
      return new Webview(new Window(m.currentWindow.label), m.currentWebview.label);
    }
    static async getAll() {
      return (await invoke("plugin:webview|get_all_webviews")).map((w) => new Webview(new Window(w.windowLabel), w.label));
    }
    reparent(window) {
      return invoke("plugin:webview|reparent", { label: this.label, window: typeof window === "string" ? window : window.label });
    }
  }
  addMethods(Webview.prototype, "webview", WEBVIEW_GETTERS, WEBVIEW_ACTIONS, WEBVIEW_SETTERS);
  addEvents(Webview.prototype, "Webview");

  // A window with its one web view: window methods, plus the web view's under their own names
  // where the window has none of that name.
  class WebviewWindow extends Window {
    constructor(label) {
      super(label);
      this.window = this;
    }
    static getCurrent() {
      return new WebviewWindow(metadata().currentWebview.label);
    }
    static async getAll() {
      return (await invoke("plugin:window|get_all_windows")).map((label) => new WebviewWindow(label));
    }
  }
  for (const name of ["position", "size", "print", "clearAllBrowsingData", "toggleDevtools", "setZoom", "setAutoResize", "reparent"]) {
    WebviewWindow.prototype[name] = Webview.prototype[name];
  }
  addEvents(WebviewWindow.prototype, "WebviewWindow");

  const monitors = {
    currentMonitor: () => invoke("plugin:window|current_monitor").then(monitor),
    primaryMonitor: () => invoke("plugin:window|primary_monitor").then(monitor),
    availableMonitors: () => invoke("plugin:window|available_monitors").then((list) => list.map(monitor)),
    monitorFromPoint: (x, y) => invoke("plugin:window|monitor_from_point", { x, y }).then(monitor),
    cursorPosition: () => invoke("plugin:window|cursor_position").then(position),
  };

  shell.window = Object.freeze({
    Window,
    getCurrentWindow: () => Window.getCurrent(),
    getAllWindows: () => Window.getAll(),
    ...monitors,
  });
  shell.webview = Object.freeze({
    Webview,
    getCurrentWebview: () => Webview.getCurrent(),
    getAllWebviews: () => Webview.getAll(),
  });
  shell.webviewWindow = Object.freeze({
    WebviewWindow,
    getCurrentWebviewWindow: () => WebviewWindow.getCurrent(),
    getAllWebviewWindows: () => WebviewWindow.getAll(),
  });
})();
