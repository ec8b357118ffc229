"""The page API in the real engine.

A local page (bridge_probe: the program's shell, bridge and plugins around the shell's own page)
listens, emits and unlistens, hears the window being resized, opens and reveals through the
opener, reads the deep link it was started with, announces one, ends the program with a status
and restarts it. The hosted application's page (the real program on the stand-in) keeps its
Ctrl- and new-window clicks for the browser and moves and maximises the window from a drag
region. The run also measures event delivery against a trivial command's round trip.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_probe import PROBE, BridgeProbe, probe_env  # noqa: E402
from harness import (BUILD_DIR, OUTPUT_DIR, RECORDING_OPENER, REPO, Session, Xvfb, cmake_cache,  # noqa: E402
                     stop_processes, wait_for)

FILE_MANAGER = os.path.join(BUILD_DIR, "tests", "e2e", "file_manager_stand_in")
DEEP_LINK = "quillmate://auth?code=42&state=s"


class Stage:
    """What the probes share: a display, a session bus with a recording file manager, a recording
    `xdg-open`, and the hosted-application stand-in (where announced links send the window)."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-page-api-")
        self.procs = []
        os.makedirs(OUTPUT_DIR, exist_ok=True)
        try:
            self.xvfb = Xvfb()
            self.bin = os.path.join(self.tmp, "bin")
            os.makedirs(self.bin)
            self.opener_log = os.path.join(self.tmp, "xdg-open.log")
            with open(os.path.join(self.bin, "xdg-open"), "w") as f:
                f.write(RECORDING_OPENER.format(log=self.opener_log))
            os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.procs.append(bus)
            self.bus_address = bus.stdout.readline().decode().strip()
            self.shown_log = os.path.join(self.tmp, "file-manager.log")
            manager = subprocess.Popen([FILE_MANAGER, self.shown_log], stdout=subprocess.PIPE,
                                       env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus_address})
            self.procs.append(manager)
            if manager.stdout.readline().strip() != b"ready":
                raise RuntimeError("the file manager stand-in did not start")
            origin = cmake_cache(BUILD_DIR)["QUILLMATE_HOSTED_APP_ORIGIN"]
            port = origin.rsplit(":", 1)[1]
            self.server_log = os.path.join(self.tmp, "server.log")
            port_file = os.path.join(self.tmp, "port")
            self.procs.append(subprocess.Popen(
                [sys.executable, os.path.join(REPO, "devserver", "app_server.py"), "--port", port, "--log",
                 self.server_log, "--foreign-origin", f"http://localhost:{port}", "--port-file", port_file],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(lambda: os.path.exists(port_file), 10, what="the hosted-application stand-in")
        except BaseException:
            self.stop()
            raise

    def env(self):
        return probe_env(self.xvfb.display, self.tmp, {
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")})

    def lines(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        stop_processes(reversed(self.procs))
        if getattr(self, "xvfb", None):
            self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Probe(BridgeProbe):
    """One bridge_probe on the stage."""

    def __init__(self, stage, args=(), name="probe"):
        self.stage = stage
        super().__init__(stage.env(), stage.tmp, os.path.join(OUTPUT_DIR, f"page_api.{name}.stderr.txt"), args)

    def x(self, *cmd):
        return subprocess.run(cmd, env={**os.environ, "DISPLAY": self.stage.xvfb.display}, capture_output=True,
                              text=True, timeout=10)

    def window_id(self):
        def search():
            out = self.x("xdotool", "search", "--onlyvisible", "--name", "^bridge probe$").stdout.split()
            return int(out[-1]) if out else None
        return wait_for(search, 20, what="the probe's window")


def probe_processes(args):
    """Running probes of this build with exactly `args`, by pid."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = [part.decode() for part in f.read().split(b"\0")[:-1]]
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if exe == os.path.realpath(PROBE) and state != "Z" and cmdline[1:] == list(args):
            found.append(int(pid))
    return found


class LocalPage(unittest.TestCase):
    """One probe without arguments: events, window events, the opener, the measurement, exit."""

    @classmethod
    def setUpClass(cls):
        cls.stage = Stage()
        cls.addClassCleanup(cls.stage.stop)
        cls.probe = Probe(cls.stage, name="local")
        cls.addClassCleanup(cls.probe.kill)

    def test_1_listen_emit_unlisten(self):
        result = self.probe.run("""
            const heard = [];
            const unlisten = await __SHELL__.event.listen('ping', e => heard.push(e.payload));
            await __SHELL__.event.emit('ping', {n: 1});
            await new Promise(r => setTimeout(r, 300));
            await unlisten();
            await __SHELL__.event.emit('ping', {n: 2});
            await __SHELL__.event.emitTo({kind: 'Window', label: 'elsewhere'}, 'ping', {n: 3});
            await new Promise(r => setTimeout(r, 300));
            const bad = await __SHELL__.event.emit('no spaces').catch(e => e);
            return {heard, bad};""")
        self.assertEqual(result, {"ok": {"heard": [{"n": 1}], "bad":
                                         "only alphanumeric, '-', '/', ':', '_' permitted for event names: no spaces"}})

    def test_2_resizing_the_window_reaches_the_page(self):
        self.probe.run("""
            window.__sizes = [];
            await __SHELL__.window.getCurrentWindow().onResized(e => window.__sizes.push([e.payload.width, e.payload.height]));""")
        wid = self.probe.window_id()
        self.probe.x("xdotool", "windowsize", "--sync", str(wid), "640", "480")
        sizes = wait_for(lambda: self.probe.run("return window.__sizes")["ok"], 10, what="a resize event")
        self.assertIn([640, 480], sizes)
        self.assertEqual(self.probe.run("const s = await __SHELL__.window.getCurrentWindow().innerSize(); "
                                        "return [s.width, s.height]"), {"ok": [640, 480]})

    def test_3_opener_opens_admitted_urls_and_refuses_the_rest(self):
        result = self.probe.run("""
            const o = __SHELL__.opener;
            const answers = [];
            for (const call of [() => o.openUrl('https://example.org/a?b=1'),
                                () => o.openUrl('mailto:vet@example.org'),
                                () => o.openUrl('HTTPS://example.org/'),
                                () => o.openUrl('file:///etc/passwd'),
                                () => o.openUrl('https://example.org/', 'firefox'),
                                () => o.openPath('/etc/hosts'),
                                () => __SHELL__.deepLink.register('quillmate')]) {
              answers.push(await call().then(v => ({ok: v}), e => ({error: e})));
            }
            return answers;""")
        self.assertEqual(result["ok"], [
            {"ok": None},
            {"ok": None},
            {"error": "Not allowed to open url HTTPS://example.org/"},
            {"error": "Not allowed to open url file:///etc/passwd"},
            {"error": "Not allowed to open url https://example.org/ with firefox"},
            {"error": "Command plugin:opener|open_path not allowed by ACL"},
            {"error": "Command plugin:deep-link|register not allowed by ACL"},
        ])
        opened = wait_for(lambda: len(self.stage.lines(self.stage.opener_log)) >= 2 and
                          self.stage.lines(self.stage.opener_log), 10, what="xdg-open")
        self.assertEqual(sorted(opened), [["https://example.org/a?b=1"], ["mailto:vet@example.org"]])

    def test_4_reveal_shows_two_files_of_one_folder_in_one_window(self):
        folder = os.path.join(self.stage.tmp, "lab results")
        os.makedirs(folder)
        files = [os.path.join(folder, name) for name in ("blood panel.pdf", "x-ray.dcm")]
        for path in files:
            open(path, "w").close()
        result = self.probe.run(f"return await __SHELL__.opener.revealItemInDir({json.dumps(files)})")
        self.assertEqual(result, {"ok": None})
        self.assertEqual(self.stage.lines(self.stage.shown_log), [{"method": "ShowItems", "uris": [
            "file://" + path.replace(" ", "%20") for path in files]}])
        self.assertEqual(self.probe.run(f"return await __SHELL__.opener.revealItemInDir("
                                        f"[{json.dumps(folder + '/gone.txt')}]).catch(e => 'refused: ' + e)"),
                         {"ok": "refused: path doesn't exist"})

    def test_5_event_delivery_is_as_quick_as_a_round_trip(self):
        figures = self.probe.run("""
            const I = window.__SHELL_INTERNALS__;
            const rounds = 200;
            let resolveNext = null;
            await __SHELL__.event.listen('latency', () => resolveNext && resolveNext());
            const timeEmit = async () => {
              const heard = new Promise(r => (resolveNext = r));
              const t = performance.now();
              I.invoke('plugin:event|emit', {event: 'latency', payload: null});
              await heard;
              return performance.now() - t;
            };
            const timePing = async () => {
              const t = performance.now();
              await I.invoke('ping');
              return performance.now() - t;
            };
            for (let i = 0; i < 20; i++) { await timeEmit(); await timePing(); }
            // Interleaved, so both see the same load; the engine's clock is coarse, so the means
            // of many rounds are compared.
            let emit = 0, ping = 0;
            for (let i = 0; i < rounds; i++) { emit += await timeEmit(); ping += await timePing(); }
            return {emit: emit / rounds, ping: ping / rounds};""", timeout=120)["ok"]
        ratio = figures["emit"] / figures["ping"]
        line = (f"event delivery (emit to the same page's handler) mean {figures['emit']:.3f} ms, "
                f"trivial command round trip mean {figures['ping']:.3f} ms, ratio {ratio:.2f}")
        print(line, file=sys.stderr)
        with open(os.path.join(OUTPUT_DIR, "event_latency.txt"), "w") as f:
            f.write(line + "\n")
        self.assertLessEqual(ratio, 1.5, line)

    def test_9_exit_with_a_code_ends_the_program_with_it(self):
        self.probe.evaluate("__SHELL__.process.exit(3)")
        self.assertEqual(self.probe.proc.wait(timeout=20), 3)


class StartedByALink(unittest.TestCase):
    """A probe started with a deep link: the link from the page, a restart that keeps it, and
    announced links that move the window."""

    def test_the_link_survives_a_restart_and_announced_links_move_the_window(self):
        stage = Stage()
        probe = None
        successors = []
        try:
            probe = Probe(stage, [DEEP_LINK], name="linked")
            self.assertEqual(probe.run("return await __SHELL__.deepLink.getCurrent()"), {"ok": [DEEP_LINK]})

            # The old process ends with 0 and exactly one new one runs with the same argument. (The
            # page is answered first, but may be gone before it could pass the answer on.)
            probe.evaluate("__SHELL__.process.relaunch()")
            self.assertEqual(probe.proc.wait(timeout=20), 0)
            successor = probe.next_line(30, lambda line: isinstance(line, dict) and "ready" in line)
            self.assertTrue(successor["ready"].startswith("shell://localhost"))
            time.sleep(0.5)
            successors = probe_processes([DEEP_LINK])
            self.assertEqual(len(successors), 1, successors)
            self.assertEqual(probe.run("return await __SHELL__.deepLink.getCurrent()"), {"ok": [DEEP_LINK]})

            # Payloads that are not arrays of URLs change nothing; an array sends the window to
            # the sign-in callback with the first URL's query.
            for payload in ['{"url": "quillmate://x?code=1"}', '["not a url"]', '["quillmate://x?code=1", 5]']:
                self.assertEqual(probe.run(f"return await __SHELL__.event.emit('deep-link://new-url', {payload})"),
                                 {"ok": None})
            probe.evaluate("__SHELL__.event.emit('deep-link://new-url', ['quillmate://auth?code=9&state=t', "
                           "'quillmate://other?code=0'])")
            callback = wait_for(lambda: [r for r in stage.lines(stage.server_log) if r.get("path") == "/auth/callback"],
                                20, what="the sign-in callback")
            self.assertEqual([r.get("query") for r in callback], ["code=9&state=t"])
        finally:
            for pid in successors:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            if probe:
                probe.kill()
            stage.stop()


class HostedPage(unittest.TestCase):
    """The hosted application's page in the real program."""

    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD_DIR, OUTPUT_DIR).__enter__()
        # Runs also when the rest of the set-up fails, so the stand-ins never keep the ports.
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.wid = cls.session.window_id()
        cls.session.start_window_manager(cls.wid)
        cls.session.wait_request("/login")
        wait_for(lambda: cls.session.page_report("document.readyState") == "complete", what="page load")

    def press(self, element_id, clicks=1, key=None):
        """Real pointer presses on an element, with a key held if given."""
        rect = self.session.page_report(f"(r => [r.left + r.width / 2, r.top + r.height / 2])"
                                        f"(document.getElementById('{element_id}').getBoundingClientRect())")
        g = self.session.window_geometry(self.wid)
        x, y = g["x"] + int(rect[0]), g["y"] + int(rect[1])
        # Without --sync, which waits for a move that never comes when the pointer is there.
        cmd = ["xdotool", "mousemove", str(x), str(y), "sleep", "0.2"]
        if key:
            cmd += ["keydown", key]
        cmd += ["click", "--repeat", str(clicks), "--delay", "80", "1"]
        if key:
            cmd += ["keyup", key]
        self.session.x(*cmd)

    def test_1_ctrl_and_new_window_clicks_on_foreign_links_still_reach_the_browser(self):
        self.press("foreign", key="ctrl")
        self.press("blank")
        opened = wait_for(lambda: len(self.session.opened()) >= 2 and self.session.opened(), 15, what="xdg-open")
        foreign = self.session.foreign_origin
        self.assertEqual(sorted(opened), sorted([[f"{foreign}/outside?from=quillmate"], [f"{foreign}/blank-target"]]))
        self.assertTrue(self.session.page_report("location.pathname") == "/login")

    def maximised(self):
        state = self.session.x("xprop", "-id", str(self.wid), "_NET_WM_STATE").stdout
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def test_2_a_drag_region_moves_and_its_double_press_maximises(self):
        # Records the bridge calls the page sends and what the shell answers to each.
        self.session.page_report("""(() => {
            const bar = document.createElement('div');
            bar.id = 'title-bar';
            bar.setAttribute('data-shell-drag-region', '');
            bar.style.cssText = 'position: fixed; top: 0; left: 0; right: 0; height: 40px; background: #148a84';
            document.body.appendChild(bar);
            window.__calls = [];
            const fetchBefore = window.fetch;
            window.fetch = (url, init) => {
              const answer = fetchBefore(url, init);
              if (String(url).startsWith('ipc:')) {
                const call = {cmd: decodeURIComponent(new URL(url).pathname.slice(1))};
                window.__calls.push(call);
                answer.then(r => r.clone().text()).then(t => (call.answer = t), e => (call.answer = String(e)));
              }
              return answer;
            };
            return true;
          })()""")
        answered = lambda: [c for c in self.session.page_report("window.__calls") if "answer" in c]  # noqa: E731
        self.press("title-bar")
        calls = wait_for(answered, 10, what="the drag call")
        self.assertEqual(calls, [{"cmd": "plugin:window|start_dragging", "answer": "null"}])

        # The second press of a double press is
        # the engine's own event here: the toolkit hands the first press to the window manager's
        # move, which keeps the pointer until the button goes up, so the engine never counts two
        # real presses (under Xvfb with or without a window manager).
        self.assertFalse(self.maximised())
        for expected in (True, False):
            self.session.page_report("""(() => {
                window.__calls.length = 0;
                document.getElementById('title-bar').dispatchEvent(new MouseEvent('mousedown',
                    {bubbles: true, cancelable: true, composed: true, button: 0, detail: 2}));
                return true;
              })()""")
            wait_for(lambda: self.maximised() == expected, 10, what=f"maximised {expected}")
            # The hosted page may call the title bar's toggle, not the internal one.
            self.assertEqual(wait_for(answered, 10, what="the double press's call"),
                             [{"cmd": "plugin:window|toggle_maximize", "answer": "null"}])

    def test_3_a_page_cannot_pin_the_window_to_the_pointer(self):
        # A move asked for with no button held would follow the pointer until the next click.
        start = self.session.window_geometry(self.wid)
        self.session.x("xdotool", "mousemove", str(start["x"] + 300), str(start["y"] + 300))
        self.assertIsNone(self.session.page_report(
            "(window.__SHELL_INTERNALS__.invoke('plugin:window|start_dragging'), null)"))
        time.sleep(0.5)  # the call's time to reach the shell
        self.session.x("xdotool", "mousemove", str(start["x"] + 520), str(start["y"] + 410))
        time.sleep(0.5)  # a wrongly begun move's time to follow
        moved = self.session.window_geometry(self.wid)
        self.assertEqual((moved["x"], moved["y"]), (start["x"], start["y"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
