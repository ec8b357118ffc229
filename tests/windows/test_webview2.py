#!/usr/bin/env python3
"""The real Windows program on the stand-in WebView2 runtime (tests/windows/webview2_standin),
under wine, with its window on an X display. Each run plays one scenario: the stand-in raises
the engine's events, the program answers, and the stand-in's log shows every call and answer.

    test_webview2.py <quillmate.exe> <stand-in WebView2Loader.dll> <record_open.exe> <bridge_probe.exe> -- <emulator...>

Where a behaviour must agree with the Linux backend, the case table is the one the Linux
end-to-end tests use (tests/e2e/cases.py).
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import threading
import unittest
from concurrent.futures import Future, ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import Xvfb, send_close_request, wait_for  # noqa: E402
import cases  # noqa: E402

HOSTED = "https://www.quillmate.app"
START = HOSTED + "/login?desktop=1&chrome=1&v=2.3.5"
# Where a close navigates to have the page asked (shell/webview2/window.hpp).
CLOSE_ADDRESS = "about:blank#quillmate-close"
IPC = "http://ipc.localhost/"
SHELL_ORIGIN = "http://shell.localhost"
DIST = os.path.join(REPO, "dist")
ASSOCIATIONS = [r"HKLM\Software\Classes\http\shell\open\command",
                r"HKLM\Software\Classes\https\shell\open\command",
                r"HKLM\Software\Classes\qmtest.document\shell\open\command"]
PDF_TYPE = r"HKLM\Software\Classes\.pdf"
# A run that has not ended by then hangs.
RUN_LIMIT = 40


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fnv(data):
    h = 1469598103934665603
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def ipc_request(command, key="{KEY}", origin=HOSTED, payload="{}", **extra):
    headers = {"Content-Type": "application/json", "Shell-Callback": "11", "Shell-Error": "12",
               "Shell-Invoke-Key": key, "Origin": origin}
    return "request " + json.dumps({"method": "POST", "url": IPC + command.replace(":", "%3A").replace("|", "%7C"),
                                    "headers": headers, "body": payload, **extra})


def ipc_message(command, key="{KEY}", callback=21, error=22, source=START):
    # The key first and the payload last, as the shell's page script sends them.
    text = json.dumps({"__SHELL_INVOKE_KEY__": key, "cmd": command, "callback": callback,
                       "error": error, "options": {"headers": {}, "customProtocolIpcBlocked": True},
                       "payload": {}}, separators=(",", ":"))
    return f"message {source} {text}"


class Machine:
    """The program folder (the program and the stand-in loader beside it), an X display, and
    the associations that send what the system opens to a recorder."""

    def __init__(self, program, standin, recorder, probe, emulator):
        self.tmp = tempfile.mkdtemp(prefix="qm-wv2-")
        self.folder = os.path.join(self.tmp, "Quillmate")
        os.makedirs(self.folder)
        self.program = os.path.join(self.folder, "quillmate.exe")
        shutil.copy(program, self.program)
        shutil.copy(standin, os.path.join(self.folder, "WebView2Loader.dll"))
        # The bridge probe (tests/e2e/bridge/probe.cpp): the program's shell and bridge around a
        # local page, with commands whose results are large.
        self.probe = os.path.join(self.folder, "bridge_probe.exe")
        shutil.copy(probe, self.probe)
        self.recorder = os.path.join(self.tmp, "record_open.exe")
        shutil.copy(recorder, self.recorder)
        self.emulator = emulator
        self.xvfb = None
        self.display = os.environ.get("DISPLAY")
        if not self.display:
            self.xvfb = Xvfb()
            self.display = self.xvfb.display
        # Links and documents go to the recorder instead of a browser or a reader. Wine reads
        # the associations of the machine, not the user's: the prefix's own are put back at the end.
        command = f'"{windows_path(self.recorder)}" "%1"'
        self.saved = {}
        for key in ASSOCIATIONS:
            found = re.search(r"REG_\w+\s+(.*)", self.wine("reg", "query", key, "/ve").stdout)
            self.saved[key] = found.group(1).strip() if found else None
            self.wine("reg", "add", key, "/ve", "/d", command, "/f")
        self.wine("reg", "add", PDF_TYPE, "/ve", "/d", "qmtest.document", "/f")
        self.runs = 0
        self.finished = []
        self.lock = threading.Lock()
        # Scenarios that need no look at the screen play side by side; most of their time is
        # the program waiting for wine and for the scenario's own pauses.
        self.pool = ThreadPoolExecutor(max_workers=4)
        self.plays = {}

    def play(self, name, scenario, **options):
        """Starts `scenario` in the background, once per name."""
        with self.lock:
            if name not in self.plays:
                self.plays[name] = self.pool.submit(self.run, scenario, **options)
            return self.plays[name]

    def play_in_turn(self, plays):
        """Starts scenarios one after the other, in the background: they share what the machine
        has one of (the data folder, whose lock one of them holds)."""
        futures = {name: Future() for name, _ in plays}
        with self.lock:
            self.plays.update(futures)

        def chain():
            for name, scenario in plays:
                try:
                    futures[name].set_result(self.run(scenario))
                except BaseException as error:  # noqa: B036 - handed to the waiting test
                    futures[name].set_exception(error)
        self.pool.submit(chain)

    def played(self, name):
        return self.plays[name].result()

    def settle(self):
        """Waits for every background play: the screen is then the caller's alone."""
        for future in list(self.plays.values()):
            future.exception()

    def wine(self, *args, timeout=60, env=None):
        return subprocess.run(self.emulator + list(args), capture_output=True, timeout=timeout,
                              text=True, errors="replace", env=env)

    def close(self):
        self.pool.shutdown(wait=True)
        for key, value in self.saved.items():
            if value is None:
                self.wine("reg", "delete", key, "/f")
            else:
                self.wine("reg", "add", key, "/ve", "/d", value, "/f")
        self.wine("reg", "delete", PDF_TYPE, "/f")
        if self.xvfb:
            self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self, scenario, on_step=None, program=None, env=None):
        """Plays `scenario` (a list of lines) with the program (or `program`) and returns the
        finished Run. `on_step(run, step)` is called, while the program runs, for every step the
        stand-in logs."""
        with self.lock:
            self.runs += 1
            work = os.path.join(self.tmp, f"run{self.runs}")
        os.makedirs(work)
        run = Run(work)
        with open(run.scenario, "w") as f:
            f.write("\n".join(scenario) + "\n")
        env = {**os.environ, "DISPLAY": self.display,
               "QM_WV2_SCENARIO": windows_path(run.scenario), "QM_WV2_LOG": windows_path(run.log),
               "QM_OPENED_LOG": windows_path(run.opened_log),
               # The update check at start stays on this machine: every proxy is a closed port.
               "HTTPS_PROXY": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
               "https_proxy": "http://127.0.0.1:9", "http_proxy": "http://127.0.0.1:9",
               "NO_PROXY": "", "no_proxy": "", **(env or {})}
        # Standard input stays open until the end: the probe ends when it closes.
        proc = subprocess.Popen(self.emulator + [program or self.program], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace", env=env)
        seen = 0
        deadline = time.monotonic() + RUN_LIMIT
        try:
            while proc.poll() is None:
                if time.monotonic() > deadline:
                    proc.kill()
                    raise AssertionError(f"the program still ran after {RUN_LIMIT} s:\n" + run.text())
                if on_step:
                    steps = [r for r in run.records() if "step" in r]
                    for step in steps[seen:]:
                        on_step(run, step)
                    seen = len(steps)
                time.sleep(0.05)
        finally:
            out, err = proc.communicate()
        run.status, run.stderr = proc.returncode, err
        with self.lock:
            self.finished.append(run)
        return run


class Run:
    def __init__(self, work):
        self.work = work
        self.scenario = os.path.join(work, "scenario.txt")
        self.log = os.path.join(work, "standin.log")
        self.opened_log = os.path.join(work, "opened.log")
        self.status = None
        self.stderr = ""

    def text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def records(self):
        out = []
        for line in self.text().splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass  # a line being written
        return out

    def calls(self, name):
        return [r for r in self.records() if r.get("call") == name]

    def events(self, name):
        return [r for r in self.records() if r.get("event") == name]

    def opened(self):
        try:
            with open(self.opened_log, encoding="utf-8", errors="replace") as f:
                return [line.strip().strip('"') for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def page_navigations(self):
        """The addresses the program navigated its web views to, without the navigation a close
        asks the page with (and stops as it starts)."""
        return [r["uri"] for r in self.calls("Navigate") if r["uri"] != CLOSE_ADDRESS]

    def scripts_evaluated(self):
        return [r["script"] for r in self.calls("ExecuteScript")]

    def after_step(self, verb, arg_part=""):
        """The records logged after the step `verb` (whose argument contains `arg_part`) began,
        up to the next step."""
        records = self.records()
        for i, r in enumerate(records):
            if r.get("step") == verb and arg_part in r.get("arg", ""):
                tail = []
                for later in records[i + 1:]:
                    if "step" in later:
                        break
                    tail.append(later)
                return tail
        raise AssertionError(f"no step {verb} {arg_part!r} in the log:\n{self.text()}")


def fill(template):
    return (template.replace("{hosted}", HOSTED).replace("{foreign}", "https://quillmate.app")
            .replace("{local}", SHELL_ORIGIN).replace("{hosted_name}", "www.quillmate.app")
            .replace("{hosted_other_web}", "http://www.quillmate.app"))


class OneSession(unittest.TestCase):
    """One program run through the everyday events: the window, its start, where navigations
    go, the local origin, the bridge over both transports, new windows, downloads, and the end."""

    @classmethod
    def setUpClass(cls):
        cls.go = os.path.join(MACHINE.tmp, "looked")
        cls.pdf = os.path.join(MACHINE.tmp, "report.pdf")
        cls.exe = os.path.join(MACHINE.tmp, "setup.exe")
        with open(cls.pdf, "wb") as f:
            f.write(b"%PDF-1.4\n%stand-in\n")
        shutil.copy(MACHINE.recorder, cls.exe)  # run by mistake, it would show in the record
        cls.big = 16 * 1024 * 1024
        cls.downloads = {}
        for what, fields, _ in DOWNLOADS:
            path = os.path.join(MACHINE.tmp, f"download-{len(cls.downloads)}.pdf")
            with open(path, "wb") as f:
                f.write(b"%PDF-1.4\n%stand-in\n")
            cls.downloads[what] = path
        scenario = ["window", f"wait-file {windows_path(cls.go)} 15000"]
        # A page's timer calls start_dragging while a button is held: on the desktop beside the
        # window, then on the web view.
        for where in ("outside", "inside"):
            scenario += [f"press {where}", ipc_request("plugin:window|start_dragging", row=where), "wait 300",
                         "press release"]
        scenario += [f"navigate {fill(url)}" for _, url, _, _ in cases.NAVIGATIONS + cases.HOSTED_HOST_ELSEWHERE]
        scenario += [f"new-window {fill(url)} from {HOSTED}/login" for _, url, _, _ in cases.NEW_WINDOWS]
        scenario += [
            "request " + json.dumps({"method": "GET", "url": SHELL_ORIGIN + "/"}),
            "request " + json.dumps({"method": "GET", "url": SHELL_ORIGIN + "/main.js"}),
            "request " + json.dumps({"method": "GET", "url": SHELL_ORIGIN + "/no/such/file.css"}),
            ipc_request("plugin:window|minimize"),
            "window",
            ipc_request("plugin:window|maximize"),
            ipc_request("plugin:window|minimize", key="wrong-key-wrong-key-", wait_ms=1500),
            # A frame without the key, with a large body: answered at once, the body unread.
            ipc_request("plugin:window|minimize", key="guessguessguessguess", payload="x",
                        body_repeat=8 * 1024 * 1024),
            # A call larger than a call may be.
            ipc_request("plugin:window|unmaximize", payload=" ", body_repeat=2 * 1024 * 1024),
            ipc_request("plugin:window|minimize", origin="not a url"),
            ipc_message("plugin:window|maximize"),
            "wait-script runCallback(22 5000",
            ipc_message("plugin:window|minimize", key="wrong-key-wrong-key-", callback=31, error=32),
            # A message with a NUL: refused as on the scheme, not run up to the NUL.
            ipc_message("plugin:window|maximize", callback=51, error=52) + "\x00garbage",
            "wait 500",
            "download " + json.dumps({"url": HOSTED + "/setup.exe", "path": windows_path(cls.exe),
                                      "states": ["completed"]}),
            "download " + json.dumps({"url": HOSTED + "/report.pdf", "path": windows_path(cls.pdf),
                                      "states": ["completed"]}),
        ]
        scenario += ["download " + json.dumps({**fields, "path": windows_path(cls.downloads[what]),
                                               "states": ["completed"], "row": what})
                     for what, fields, _ in DOWNLOADS]
        scenario += [
            "wait 1000",
        ]
        scenario += [f"navigation-failed {status} {fill(url)}" for _, status, url, _ in UNREACHABLE]
        scenario += ["close"]
        cls.looked = {}
        MACHINE.settle()

        def on_step(run, step):
            if step.get("step") == "wait-file" and not cls.looked:
                cls.looked = look_at_the_window()
                open(cls.go, "w").close()

        cls.played = MACHINE.run(scenario, on_step)

    def test_window_title_size_minimum_centre_and_icon(self):
        window = self.played.events("window")[0]
        self.assertEqual(window["title"], "Quillmate")
        left, top, right, bottom = window["client"]
        self.assertEqual((right - left, bottom - top, window["dpi"]), (1280, 832, 96))
        outer = window["outer"]
        work = window["work"]
        centre = ((outer[0] + outer[2]) // 2, (outer[1] + outer[3]) // 2)
        self.assertLessEqual(abs(centre[0] - (work[0] + work[2]) // 2), 1, window)
        self.assertLessEqual(abs(centre[1] - (work[1] + work[3]) // 2), 1, window)
        frame_w = (outer[2] - outer[0]) - 1280
        frame_h = (outer[3] - outer[1]) - 832
        self.assertEqual(window["min_track"], [960 + frame_w, 640 + frame_h])
        self.assertTrue(window["icon"], window)
        self.assertTrue(window["clip_children"], "the web view is painted over on resize")
        # The web view fills the client area (later, the minimising call below shrinks it to nothing).
        bounds = self.played.calls("put_Bounds")[0]
        self.assertEqual([bounds["left"], bounds["top"], bounds["right"], bounds["bottom"]], [0, 0, 1280, 832])
        # And the X server shows the same window.
        self.assertEqual(self.looked.get("title"), "Quillmate", self.looked)
        self.assertEqual(self.looked.get("client"), (1280, 832), self.looked)
        self.assertTrue(self.looked.get("icon"), self.looked)

    def test_document_scripts_are_in_before_the_start_address(self):
        records = self.played.records()
        first_navigate = next(i for i, r in enumerate(records) if r.get("call") == "Navigate")
        self.assertEqual(records[first_navigate]["uri"], START)
        added = [i for i, r in enumerate(records) if r.get("event") == "script-added"]
        self.assertTrue(added and max(added) < first_navigate, "the start address was loaded before the page scripts were in")
        scripts = [r["script"] for r in self.played.calls("AddScriptToExecuteOnDocumentCreated")]
        markers = ['defineProperty(window, "ipc"', '"isShell"', '"invokeKey":', '"windowLabel":"main"',
                   '"__SHELL_PATTERN__"']
        for index, marker in enumerate(markers):
            self.assertIn(marker, scripts[index], f"script {index}")
        # Every shell script is the top document's; the last one is for frames.
        for script in scripts[:-1]:
            self.assertTrue(script.startswith("if (window === window.top)"), "a shell script runs in frames")
        self.assertNotIn("invokeKey", scripts[-1])

    def test_frames_of_another_origin_show_no_dialog_and_do_not_print(self):
        script = self.played.calls("AddScriptToExecuteOnDocumentCreated")[-1]["script"]
        for what, origin, top, quieted in FRAME_DIALOGS:
            with self.subTest(what):
                answers = frame_dialog_answers(script, fill(origin), top)
                if quieted:
                    self.assertEqual(answers, {"alert": None, "confirm": False, "prompt": None,
                                               "print": None, "shown": []})
                else:
                    self.assertEqual(answers["shown"], ["alert", "confirm", "prompt", "print"])

    def test_a_page_moves_the_window_only_for_a_press_on_it(self):
        records = self.played.records()
        # The button is down for the desktop as a whole either way.
        pressed = [r for r in records if r.get("event") == "press" and r["where"] != "release"]
        self.assertEqual([(r["where"], r["desktop_button_down"]) for r in pressed],
                         [("outside", True), ("inside", True)])
        for where, moves in [("outside", 0), ("inside", 1)]:
            with self.subTest(where):
                start = next(i for i, r in enumerate(records)
                             if r.get("step") == "request" and f'"row": "{where}"' in r.get("arg", ""))
                end = next(i for i, r in enumerate(records[start:], start)
                           if r.get("step") == "press" and r.get("arg") == "release")
                self.assertEqual(len([r for r in records[start:end] if r.get("event") == "window-move"]), moves,
                                 records[start - 2:end + 1])

    def test_navigation_filter(self):
        for what, url, followed, handed_on in cases.NAVIGATIONS + cases.HOSTED_HOST_ELSEWHERE:
            with self.subTest(what):
                after = self.played.after_step("navigate", fill(url))
                event = [r for r in after if r.get("event") == "navigation"]
                self.assertEqual(event[0]["cancelled"], not followed)
                if not followed:
                    # The refused navigation ends as the engine ends it, and that is no failure
                    # the window shows its own screen for.
                    ended = [r["status"] for r in after if r.get("event") == "navigation-completed"]
                    self.assertEqual(ended, [14], after)
                    self.assertEqual([r for r in after if r.get("call") == "NavigateToString"], [])
        # The system opens each in a process of its own: they are recorded in any order.
        opened = sorted(o for o in self.played.opened() if not o.endswith(".pdf"))
        expected = sorted(fill(url) for _, url, _, handed_on
                          in cases.NAVIGATIONS + cases.HOSTED_HOST_ELSEWHERE + cases.NEW_WINDOWS if handed_on)
        self.assertEqual(opened, expected)

    def test_new_windows_open_as_windows_of_the_program_and_the_page_stays(self):
        for what, url, opens, handed_on in cases.NEW_WINDOWS:
            with self.subTest(what):
                after = self.played.after_step("new-window", fill(url))
                handled = [r for r in after if r.get("event") == "new-window"]
                self.assertTrue(handled and handled[0]["handled"], after)
                self.assertEqual(handled[0]["opened"], opens, after)
                # The main window keeps its page.
                self.assertEqual([r["uri"] for r in after if r.get("call") == "Navigate"], [])

    def test_an_unreachable_hosted_application_shows_the_programs_screen(self):
        for what, status, url, cause in UNREACHABLE:
            with self.subTest(what):
                after = self.played.after_step("navigation-failed", f"{status} {fill(url)}")
                shown = [r["html"] for r in after if r.get("call") == "NavigateToString"]
                if cause is None:
                    self.assertEqual(shown, [])
                    continue
                self.assertEqual(len(shown), 1, after)
                self.assertIn(f'"cause":"{cause}"', shown[0])
                self.assertIn(f'"url":"{fill(url)}"', shown[0])
                self.assertIn("Try again", shown[0])
                # The screen is a navigation to a data: address, which the program's own filter
                # lets through.
                screen = [r for r in after if r.get("event") == "navigation" and r["uri"].startswith("data:text/html")]
                self.assertEqual([r["cancelled"] for r in screen], [False], after)

    def response(self, verb_arg):
        found = [r for r in self.played.after_step("request", verb_arg) if r.get("event") == "response"]
        self.assertEqual(len(found), 1, self.played.text())
        return found[0]

    def test_local_origin_answers(self):
        with open(os.path.join(DIST, "index.html"), "rb") as f:
            index = f.read()
        with open(os.path.join(DIST, "main.js"), "rb") as f:
            script = f.read()
        table = [
            (SHELL_ORIGIN + '/"', 200, "text/html", index),
            (SHELL_ORIGIN + '/main.js"', 200, "text/javascript", script),
            # A missing file is answered with the index document (its type sniffed), as on Linux.
            ("/no/such/file.css", 200, "text/html", index),
        ]
        for url, status, content_type, body in table:
            with self.subTest(url):
                answer = self.response(url)
                self.assertEqual((answer["status"], answer["reason"]), (status, "OK"))
                headers = dict(line.split(": ", 1) for line in answer["headers"].split("\r\n"))
                self.assertEqual(headers["Content-Type"].split(";")[0], content_type)
                self.assertEqual(headers["Access-Control-Allow-Origin"], HOSTED)
                self.assertEqual(bytes.fromhex(answer["body_hex"]), body)

    def test_bridge_over_the_custom_scheme(self):
        ok = self.response("minimize")
        self.assertEqual(ok["status"], 200)
        self.assertIn("Shell-Response: ok", ok["headers"])
        self.assertEqual(bytes.fromhex(ok["body_hex"]), b"null")
        minimised = self.played.events("window")[1]
        self.assertTrue(minimised["minimized"], minimised)
        refused = self.response("maximize")
        self.assertIn("Shell-Response: error", refused["headers"])
        self.assertEqual(json.loads(bytes.fromhex(refused["body_hex"])),
                         "Command plugin:window|maximize not allowed by ACL")
        # A call with a wrong key is answered at once and told nothing.
        for wrong in ("wrong-key", "guessguess"):
            with self.subTest(wrong):
                refused = self.response(wrong)
                self.assertEqual((refused["status"], bytes.fromhex(refused["body_hex"])), (403, b""))
        large = self.response("unmaximize")
        self.assertEqual((large["status"], bytes.fromhex(large["body_hex"])),
                         (500, b"the request is larger than 1048576 bytes"))
        bad = self.response("not a url")
        self.assertEqual(bad["status"], 500)
        self.assertIn("Content-Type: text/plain", bad["headers"])

    def test_the_bridge_answers_after_the_engine_event_returns(self):
        # Inside the engine's event every other event waits, and WebView2 allows no nested loop
        # there: replies come later, from the program's loop.
        answers = self.played.calls("ExecuteScript") + self.played.events("response")
        self.assertTrue(answers)
        self.assertEqual([a for a in answers if a.get("during_event")], [])

    def test_bridge_over_messages(self):
        scripts = self.played.scripts_evaluated()
        refused = [s for s in scripts if "runCallback(22" in s]
        self.assertEqual(len(refused), 1, scripts)
        self.assertIn("Command plugin:window|maximize not allowed by ACL", refused[0])
        self.assertEqual([s for s in scripts if "runCallback(31" in s or "runCallback(32" in s], [])
        self.assertEqual([s for s in scripts if "runCallback(51" in s or "runCallback(52" in s], [])
        self.assertEqual(len([s for s in scripts if s.startswith("console.error(") and "NUL" in s]), 1,
                         scripts)

    def test_downloads_open_documents_and_not_programs(self):
        opened = [o for o in self.played.opened() if not o.startswith("http")]
        self.assertIn(windows_path(self.pdf), opened)
        self.assertNotIn(windows_path(self.exe), opened)

    def test_only_the_hosted_applications_own_downloads_are_opened(self):
        opened = self.played.opened()
        for what, _, expected in DOWNLOADS:
            with self.subTest(what):
                self.assertEqual(windows_path(self.downloads[what]) in opened, expected, opened)

    def test_closing_the_window_ends_the_program_with_0(self):
        self.assertEqual(self.played.status, 0, self.played.stderr)
        self.assertTrue(self.played.calls("Controller.Close"))


def steps_of(run, verb):
    """The records after each step `verb`, up to the next step, in the order played."""
    records, out = run.records(), []
    for i, r in enumerate(records):
        if r.get("step") == verb:
            tail = []
            for later in records[i + 1:]:
                if "step" in later:
                    break
                tail.append(later)
            out.append(tail)
    return out


class NewWindowsAndClosing(unittest.TestCase):
    """Windows a page opens (window.open, a link's new-window target), window.close() in them,
    and a close of the main window that the page is asked about first."""

    @classmethod
    def setUpClass(cls):
        cls.played = MACHINE.played("new windows and closing")

    def test_a_same_host_page_gets_a_window_of_the_program_without_the_shell(self):
        after = self.played.after_step("new-window", HOSTED + "/popup")
        event = [r for r in after if r.get("event") == "new-window"][0]
        # Answered through the deferral, with a web view of the program's: what window.open()
        # returns to the page.
        self.assertEqual((event["deferred"], event["completed"], event["opened"]), (True, True, True), after)
        self.assertEqual([r["after_complete"] for r in after if r.get("call") == "put_NewWindow"], [False])
        self.assertTrue([r for r in after if r.get("event") == "controller-created" and r.get("new_window")], after)
        # The same filter: the page it was opened for is let through.
        self.assertEqual([r["cancelled"] for r in after if r.get("event") == "new-window-navigation"], [False])
        # None of the shell: no document scripts (the invoke key), no custom schemes; window.close()
        # is heard.
        for call in ("AddScriptToExecuteOnDocumentCreated", "AddWebResourceRequestedFilter",
                     "AddWebResourceRequestedFilterWithRequestSourceKinds"):
            self.assertEqual([r for r in after if r.get("call") == call], [], call)
        self.assertTrue([r for r in after if r.get("call") == "add_WindowCloseRequested" and r["popup"]], after)

    def test_window_close_closes_the_window_the_page_opened(self):
        for closed in steps_of(self.played, "popup-close"):
            event = [r for r in closed if r.get("event") == "popup-close"][0]
            self.assertEqual((event["open"], event["closed"], event["window_gone"]), (True, True, True), closed)

    def test_a_blank_window_only_for_the_hosted_applications_own_documents(self):
        own = [r for r in self.played.after_step("new-window", "about:blank from " + HOSTED)
               if r.get("event") == "new-window"][0]
        self.assertTrue(own["opened"], own)
        foreign = [r for r in self.played.after_step("new-window", "about:blank from https://quillmate.app")
                   if r.get("event") == "new-window"][0]
        self.assertEqual((foreign["handled"], foreign["deferred"], foreign["opened"]), (True, False, False), foreign)

    def test_a_page_of_another_host_goes_to_the_system(self):
        after = self.played.after_step("new-window", "https://quillmate.app/outside")
        event = [r for r in after if r.get("event") == "new-window"][0]
        self.assertEqual((event["handled"], event["opened"]), (True, False), event)
        self.assertIn("https://quillmate.app/outside?via=open", self.played.opened())

    def test_closing_asks_the_page_and_the_window_stays_when_the_user_stays(self):
        records = self.played.records()
        first, second = [i for i, r in enumerate(records) if r.get("step") == "close"]
        looked = next(i for i, r in enumerate(records) if r.get("step") == "source")
        # The page is asked the way leaving it asks (the engine's own dialog), once per close.
        asked = [(i, r["answer"], r["dialog"]) for i, r in enumerate(records) if r.get("event") == "beforeunload"]
        self.assertEqual([(answer, dialog) for _, answer, dialog in asked], [("stay", "engine"), ("leave", "engine")])
        # The user stays: no navigation starts, the window keeps its web view and its page.
        self.assertTrue(first < asked[0][0] < looked, records[first:looked])
        self.assertEqual([r for r in records[first:second] if r.get("event") == "navigation"
                          or r.get("call") == "Controller.Close"], [])
        self.assertEqual([r["uri"] for r in records[looked:second] if r.get("event") == "source"], [HOSTED + "/login"])
        # The user leaves: the navigation that asked is stopped as it starts, and the window closes.
        after = records[second:]
        self.assertEqual([(r["uri"], r["cancelled"]) for r in after if r.get("event") == "navigation"],
                         [(CLOSE_ADDRESS, True)], after)
        self.assertTrue([r for r in after if r.get("call") == "Controller.Close"], after)
        self.assertEqual(self.played.status, 0, self.played.stderr)


class StartUp(unittest.TestCase):
    """How the program starts on a runtime that is slow, flaky or missing."""

    def test_a_slow_and_flaky_runtime_still_gives_a_complete_first_page(self):
        # Script registrations that complete late, one controller that fails as a runtime does
        # when trying again may help.
        run = MACHINE.played("flaky runtime")
        self.assertEqual(run.status, 0, run.stderr)
        records = run.records()
        kinds = [r.get("call") or r.get("event") for r in records]
        self.assertEqual(kinds.count("controller-failed"), 1)
        self.assertEqual(kinds.count("controller-created"), 1)
        # The retry starts from a new environment.
        self.assertEqual(kinds.count("CreateCoreWebView2EnvironmentWithOptions"), 2)
        first_navigate = kinds.index("Navigate")
        added = [i for i, k in enumerate(kinds) if k == "script-added"]
        self.assertEqual(len(added), len(run.calls("AddScriptToExecuteOnDocumentCreated")))
        self.assertLess(max(added), first_navigate, "the first page was created before its scripts were in")
        # Not at once: the runtime gets a moment first.
        failed = run.events("controller-failed")[0]
        again = run.calls("CreateCoreWebView2EnvironmentWithOptions")[1]
        self.assertGreaterEqual(again["ms"] - failed["ms"], 900, run.text())

    def test_only_failures_worth_retrying_are_tried_again(self):
        # E_UNEXPECTED needs the user first; other failures are tried three times, each after a
        # longer pause.
        for what, attempts in [("a data folder the engine cannot use", 1),
                               ("a controller that never comes", 3)]:
            with self.subTest(what):
                run = MACHINE.played(what)
                self.assertEqual(len(run.calls("CreateCoreWebView2Controller")), attempts, run.text())
                if attempts == 1:
                    self.assertIn("cannot be used, the web engine has no access to it",
                                  run.events("message-box")[0]["text"])
        run = MACHINE.played("a controller that never comes")
        failed = [r["ms"] for r in run.events("controller-failed")]
        made = [r["ms"] for r in run.calls("CreateCoreWebView2EnvironmentWithOptions")]
        self.assertEqual(len(made), 3, run.text())
        self.assertGreaterEqual(made[1] - failed[0], 900)
        self.assertGreaterEqual(made[2] - failed[1], 1900)

    def test_a_start_right_after_the_last_run_waits_for_its_engine_to_end(self):
        # An update's restart, a rollback, a start after a crash: the last run's browser
        # processes still hold the data folder, and the engine refuses a new one meanwhile.
        for what, held, _ in PREVIOUS_RUN_STARTS:
            with self.subTest(what):
                run = MACHINE.played(what)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.events("message-box"), [])
                self.assertEqual(run.page_navigations(), [START])
                records = run.records()
                kinds = [r.get("call") or r.get("event") for r in records]
                made = kinds.index("controller-created")
                if held:
                    # Tried again only once the folder was let go, from a new environment.
                    ended = kinds.index("previous-run-ended")
                    self.assertLess(ended, made, run.text())
                    self.assertLess(ended, max(i for i, k in enumerate(kinds)
                                               if k == "CreateCoreWebView2EnvironmentWithOptions"), run.text())
                    self.assertTrue(next(r for r in records if r.get("event") == "previous-run-holds-folder")["locked"])
        never = MACHINE.played("the last run's engine never lets the data folder go")
        self.assertIn("Wait a minute, then start Quillmate again", never.events("message-box")[0]["text"])
        # Asked again after waiting, not at once.
        self.assertEqual(len(never.calls("CreateCoreWebView2Controller")), 2, never.text())

    def test_a_controller_that_never_comes_is_given_up_and_made_anew(self):
        run = MACHINE.played("a controller creation that never completes")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(len(run.calls("CreateCoreWebView2Controller")), 2, run.text())
        self.assertEqual(len(run.events("controller-created")), 1)
        self.assertEqual(run.page_navigations(), [START])

    def test_failures_end_the_start_with_101_and_tell_the_user(self):
        for what, scenario, message in START_FAILURES:
            with self.subTest(what):
                run = MACHINE.played(what)
                self.assertEqual(run.status, 101, run.stderr)
                self.assertIn("Failed to setup app: " + message, run.stderr)
                boxes = run.events("message-box")
                self.assertEqual(len(boxes), 1, run.text())
                self.assertEqual(boxes[0]["title"], "Quillmate")
                self.assertIn(message, boxes[0]["text"])
                self.assertEqual(run.calls("Navigate"), [])


    def test_a_browser_process_that_cannot_be_replaced_closes_the_window_with_a_message(self):
        run = MACHINE.played("browser gone for good")
        self.assertEqual(run.status, 0, run.stderr)
        boxes = run.events("message-box")
        self.assertEqual(len(boxes), 1, run.text())
        self.assertIn("could not be restarted", boxes[0]["text"])
        self.assertIn("could not create the WebView2 controller", boxes[0]["text"])
        # The program ended by itself, before the scenario's last wait was over.
        self.assertNotIn({"step": "end"}, run.records())


class EngineTrouble(unittest.TestCase):
    """One run through what goes wrong inside the engine: settings, responses that cannot be
    made, posts without their body, interrupted downloads, a browser process that exits."""

    @classmethod
    def setUpClass(cls):
        cls.docs = ENGINE_TROUBLE_DOCS
        cls.played = MACHINE.played("engine trouble")

    def test_release_settings(self):
        settings = {r["name"]: r["value"] for r in self.played.calls("setting")}
        self.assertEqual(settings.get("AreDevToolsEnabled"), False)
        self.assertEqual(settings.get("IsStatusBarEnabled"), False)
        self.assertEqual(settings.get("AreDefaultContextMenusEnabled"), True)
        # Nothing typed is kept for the next user of a shared account.
        self.assertEqual(settings.get("IsGeneralAutofillEnabled"), False)
        self.assertEqual(settings.get("IsPasswordAutosaveEnabled"), False)

    def test_a_release_build_starts_its_engine_without_outside_tools(self):
        # The run's environment asked for a debugging port and a script debugger's pipe; each
        # engine (the first and the one after the browser process exit) was started without.
        made = self.played.calls("CreateCoreWebView2EnvironmentWithOptions")
        self.assertEqual(len(made), 2, self.played.text())
        for call in made:
            self.assertEqual((call["browser_arguments"], call["script_debugger_pipe"]), (None, None), call)

    def test_scheme_filters_cover_workers(self):
        # Once per web view: the browser-process exit below brings a second one.
        filters = self.played.calls("AddWebResourceRequestedFilterWithRequestSourceKinds")
        self.assertEqual(sorted(f["uri"] for f in filters), sorted(["http://ipc.localhost/*", "http://shell.localhost/*"] * 2))
        self.assertTrue(all(f["kinds"] == 0xFFFFFFFF for f in filters))
        # Workers' requests are raised only for filters in before the web view's first navigation.
        self.assertEqual([f for f in filters if f["after_navigation"]], [])
        self.assertEqual(self.played.calls("AddWebResourceRequestedFilter"), [])

    def test_a_response_that_cannot_be_made_is_a_500_not_the_network(self):
        answer = [r for r in self.played.after_step("request", "main.js") if r.get("event") == "response"][0]
        self.assertEqual(answer.get("status"), 500, answer)

    def test_a_json_post_without_its_body_fails_so_the_page_falls_back(self):
        answer = [r for r in self.played.after_step("request", "minimize") if r.get("event") == "response"][0]
        self.assertEqual(answer.get("status"), 500, answer)
        # No access-control header: the page's request fails, and it sends the call as a message.
        self.assertNotIn("Access-Control-Allow-Origin", answer["headers"])
        self.assertEqual(answer["length"], 0)

    def test_only_downloads_that_cannot_resume_are_over(self):
        self.assertEqual(self.played.opened(), [windows_path(self.docs[0])])

    def test_a_new_web_view_replaces_one_whose_browser_process_exited(self):
        self.assertEqual(self.played.status, 0, self.played.stderr)
        after = self.played.after_step("process-failed") + self.played.after_step("wait", "1500")
        kinds = [r.get("call") or r.get("event") for r in self.played.records()]
        self.assertEqual(kinds.count("controller-created"), 2, self.played.text())
        self.assertEqual(self.played.page_navigations(), [START, START])
        # The new web view has the page scripts and answers events.
        self.assertEqual(len(self.played.calls("AddScriptToExecuteOnDocumentCreated")) % 2, 0)
        moved = [r for r in self.played.after_step("navigate", "/after") if r.get("event") == "navigation"]
        self.assertEqual(moved[0]["cancelled"], False, after)


class SameHostDocuments(unittest.TestCase):
    """A PDF that the hosted application's own page navigates to is downloaded and opened with
    the system's reader, as on Linux: the engine's viewer would take the place of the application
    in a window without navigation controls. The engine handles a response in no set order with
    the program's handler of it, so the scenario plays in each order; an attachment the engine
    downloads by itself, and the page stays. A bridge call over the custom scheme waits all the
    while: nothing the program does for a document may cancel it."""

    def test_main_frame_responses(self):
        for order in SAME_HOST_ORDERS:
            with self.subTest(order):
                self.check_main_frame_responses(order, MACHINE.played(f"same-host documents, {order}"))

    def check_main_frame_responses(self, order, played):
        records = played.records()
        for what, verb, arg, downloaded, outcome in MAIN_FRAME_RESPONSES:
            with self.subTest(what):
                after = played.after_step(verb, arg)
                final = arg.split(" ")[0].split(",")[-1]
                requested = final.split("#")[0]
                scripts = [r["script"] for r in records if r.get("call") == "ExecuteScript" and json.dumps(requested) in r["script"]]
                self.assertEqual(len(scripts), 1 if downloaded else 0, after)
                ended = [r for r in after if r.get("event") in ("navigation-response", "page-response")]
                self.assertEqual(len(ended), 1, after)
                # Never the program's own screen in place of the application.
                self.assertEqual([r for r in after if r.get("call") == "NavigateToString"], [])
                if downloaded:
                    self.assertEqual(page_link_clicks(scripts[0]), [{"href": requested, "download": ""}])
                    # The link is the application's: the script runs in its document, not in the
                    # document in flight nor in the one that took the application's place.
                    ran = [r for r in records if r.get("event") in ("script-ran", "script-lost")
                           and r["fnv"] == fnv(scripts[0].encode())]
                    self.assertEqual([(r["event"], r.get("document", "").split("#")[0] == requested) for r in ran],
                                     [("script-ran", False)], ran)
                    if order.startswith("handler first"):
                        # Ended by a navigation of the program's own, cancelled as it starts.
                        ending = [r for r in after if r.get("call") == "Navigate"]
                        self.assertEqual(len(ending), 1, after)
                        refused = [r for r in after if r.get("event") == "navigation" and r["uri"] == ending[0]["uri"]]
                        self.assertTrue(refused and refused[0]["cancelled"], after)
                if outcome == "cancelled":
                    self.assertTrue([r for r in after if r.get("event") == "navigation" and r["cancelled"]], after)
                if outcome == "engine download":
                    starting = [r for r in after if r.get("event") == "download-starting"]
                    self.assertEqual([(r["url"], r["cancelled"]) for r in starting], [(final, False)], after)
                if outcome in ("engine download", "cancelled") or (downloaded and order.startswith("handler first")):
                    self.assertFalse(ended[0].get("committed"), after)
                    self.assertNotEqual(ended[0]["source"], final)
                elif outcome == "shown" or downloaded:
                    # A document the engine committed before the program's handler ran.
                    self.assertTrue(ended[0]["committed"], after)
        # Each document the engine committed in place of the application, and only those,
        # was left for the document before it.
        went_back = len(played.calls("GoBack"))
        self.assertEqual(went_back, 0 if order.startswith("handler first") else
                         len([row for row in MAIN_FRAME_RESPONSES if row[3]]))
        self.assertEqual(len(played.events("went-back")), went_back)
        # The application is what the window shows in the end, the page the last row showed.
        shown = [fill(arg.split(" ")[0]) for _, verb, arg, _, outcome in MAIN_FRAME_RESPONSES if outcome == "shown"]
        self.assertEqual([r["uri"] for r in played.events("source")], shown[-1:])
        # The main view never showed the program's own screen in place of the application,
        # and nothing cancelled the page's fetches.
        self.assertEqual(played.calls("NavigateToString"), [])
        self.assertEqual(played.calls("Stop"), [])
        bridge = [r for r in played.events("response") if "plugin%3Aapp" in r["url"]]
        self.assertEqual([(r.get("status"), r.get("cancelled")) for r in bridge], [(200, None)], played.text())

    def test_the_download_is_opened_and_foreign_hosts_go_to_the_browser(self):
        for order in SAME_HOST_ORDERS:
            with self.subTest(order):
                played = MACHINE.played(f"same-host documents, {order}")
                self.assertEqual(played.status, 0, played.stderr)
                expected = [windows_path(SAME_HOST_PDF)] + [fill("{foreign}/brochure.pdf"), fill("{foreign}/leaflet.pdf")]
                self.assertEqual(sorted(played.opened()), sorted(expected))


class ChromiumRecording(unittest.TestCase):
    """The stand-in follows a recording of Chromium where the WebView2 reference is silent
    (webview2_standin/chromium/recording.json): a new recording must still say what it follows."""

    def test_what_the_stand_in_follows(self):
        with open(os.path.join(HERE, "webview2_standin", "chromium", "recording.json")) as f:
            cases = json.load(f)["cases"]

        def ended(case, path):
            return [(e["event"], e.get("error")) for e in cases[case]["events"]
                    if e.get("path") == path and e["event"] in ("failed", "finished", "download", "committed")]

        # A navigation that becomes a download: aborted, downloaded (the stand-in plays both
        # orders), never committed; the page stays with what the user typed.
        for case, path in [("attachment", "/attachment"), ("octet-stream", "/export.bin"), ("zip", "/export.zip")]:
            with self.subTest(case):
                self.assertEqual(sorted(ended(case, path), key=str), [("download", None), ("failed", "net::ERR_ABORTED")])
                self.assertEqual(cases[case]["page"]["typed"], "kept")
        # Stopping the page ends the navigation in flight and fails the page's pending fetch.
        stop = "stop-during-navigation-and-fetch"
        self.assertEqual(ended(stop, "/slow-doc"), [("failed", "net::ERR_ABORTED")])
        self.assertEqual(ended(stop, "/slow-fetch"), [("failed", "net::ERR_ABORTED")])
        self.assertEqual(cases[stop]["page"], {"location": "/app", "typed": "kept",
                                               "fetch": "rejected TypeError: Failed to fetch"})
        # A navigation of the host's, refused before its request leaves, ends the one in flight
        # and leaves the page and its fetch alone.
        refused = "refused-navigation-during-navigation-and-fetch"
        self.assertEqual(ended(refused, "/slow-doc"), [("failed", "net::ERR_ABORTED")])
        self.assertEqual(ended(refused, "/slow-fetch"), [("finished", None)])
        self.assertEqual(cases[refused]["page"], {"location": "/app", "typed": "kept", "fetch": "answered"})


class LargeResults(unittest.TestCase):
    """A binary result of 16 MiB over the custom scheme, from the bridge probe's local page."""

    def test_sixteen_mebibytes_arrive_whole(self):
        run = MACHINE.played("large results")
        self.assertEqual(run.status, 0, run.stderr)
        answers = [r for r in run.after_step("request", "big_bytes") if r.get("event") == "response"]
        self.assertEqual(len(answers), 1, run.text())
        answer = answers[0]
        self.assertEqual(answer["status"], 200, answer)
        self.assertIn("Shell-Response: ok", answer["headers"])
        self.assertEqual(answer["length"], BIG_RESULT)
        self.assertEqual(answer["sha256"], hashlib.sha256(probe_pattern(BIG_RESULT)).hexdigest())


BIG_RESULT = 16 * 1024 * 1024


def probe_pattern(size):
    """The probe's bytes: ((i * 31) ^ (i >> 8) ^ (i >> 16)) & 0xFF, made 256 bytes at a time (the
    low byte of i * 31 repeats every 256, the rest is constant within such a block)."""
    base = bytes((j * 31) & 0xFF for j in range(256))
    flips = [bytes(x ^ c for x in range(256)) for c in range(256)]
    blocks = (base.translate(flips[(hi ^ (hi >> 8)) & 0xFF]) for hi in range((size + 255) // 256))
    return b"".join(blocks)[:size]


def page_link_clicks(script):
    """Runs a script evaluated in the page against a small document that records the links it
    makes and clicks; the script fails if it puts anything in the page's document, where the
    page's own click handlers would see the click."""
    node = shutil.which("node")
    if not node:
        raise unittest.SkipTest("node is missing")
    harness = """
const clicks = [];
globalThis.document = {
  createElement(tag) {
    if (tag.toLowerCase() !== "a") throw new Error("made a " + tag);
    return { click() { clicks.push({ href: this.href, download: this.download }); } };
  },
  get body() { throw new Error("the page's document was touched"); },
  get documentElement() { throw new Error("the page's document was touched"); },
};
eval(require("fs").readFileSync(0, "utf8"));
process.stdout.write(JSON.stringify(clicks));
"""
    done = subprocess.run([node, "-e", harness], input=script, capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return json.loads(done.stdout)


def look_at_the_window():
    """The program's top-level window as the X server has it."""
    tree = x("xwininfo", "-root", "-tree")
    m = re.search(r'^\s+(0x[0-9a-f]+) "Quillmate":.*?(\d+)x(\d+)\+', tree, re.M)
    if not m:
        return {"tree": tree}
    wid = m.group(1)
    info = {"title": "Quillmate", "outer": (int(m.group(2)), int(m.group(3)))}
    children = re.findall(r'^\s+0x[0-9a-f]+ \(has no name\): \(\) (\d+)x(\d+)\+', x("xwininfo", "-children", "-id", wid), re.M)
    sizes = [(int(w), int(h)) for w, h in children]
    info["client"] = (1280, 832) if (1280, 832) in sizes or info["outer"] == (1280, 832) else sizes
    info["icon"] = "_NET_WM_ICON(CARDINAL)" in x("xprop", "-id", wid, "_NET_WM_ICON")
    return info


ARGS = None

# Navigations that end without a document: what the engine reports (its web error status), and
# the screen's cause, or None where the engine's own page stays.
UNREACHABLE = [
    ("cannot connect", 12, "{hosted}/login?desktop=1", "unreachable"),
    ("a connection cut short, with the engine's error page", 9, "{hosted}/aborted", "unreachable"),
    ("certificate expired", 2, "{hosted}/records", "secure-connection"),
    ("name not resolved", 13, "{hosted}/patients", "host-not-found"),
    ("disconnected", 11, "{hosted}/visits", "offline"),
    ("cancelled", 14, "{hosted}/cancelled", None),
    ("another host", 12, "{foreign}/elsewhere", None),
]


# Main-frame responses: what, the stand-in's step, whether the program turns it into a download
# (asking the page for the address as a download), and what becomes of the document: "stays",
# "shown" (the engine goes on), "engine download" (the engine downloads it and the page stays) or
# "cancelled" (by the navigation filter).
MAIN_FRAME_RESPONSES = [
    ("a PDF of the hosted application", "navigate-response",
     fill("{hosted}/records/7/report.pdf application/pdf"), True, "stays"),
    ("a PDF opened at a page", "navigate-response",
     fill("{hosted}/records/8/report.pdf#page=2 application/pdf"), True, "stays"),
    ("a PDF reached through a redirect", "navigate-response",
     fill("{hosted}/files/42,{hosted}/files/42/scan.pdf Application/PDF; name=scan.pdf"), True, "stays"),
    ("a page of the hosted application", "navigate-response",
     fill("{hosted}/records/7 text/html; charset=utf-8"), False, "shown"),
    # The engine itself makes a download of an attachment or of a type it does not show, and
    # the page stays.
    ("an attachment", "navigate-response", fill("{hosted}/invoice.pdf application/pdf attachment"),
     False, "engine download"),
    ("an export", "navigate-response", fill("{hosted}/export/visits application/octet-stream"),
     False, "engine download"),
    ("a PDF the page fetches", "page-response", fill("{hosted}/records/7/fetched.pdf application/pdf"),
     False, None),
    ("another host's PDF", "navigate-response", fill("{foreign}/brochure.pdf application/pdf"),
     False, "cancelled"),
    ("a redirect to another host's PDF", "navigate-response",
     fill("{hosted}/leaflet,{foreign}/leaflet.pdf application/pdf"), False, "cancelled"),
]


# The orders in which the engine may handle a main-frame response and raise its events, and the
# stand-in's settings for each: the program's handler of the response before or after the engine's
# own handling, and DownloadStarting before or after the end of a navigation that became one. No
# source ties the two together: every combination is played.
SAME_HOST_ORDERS = {
    f"{response}, {download}": settings_r + settings_d
    for response, settings_r in [("handler first", []), ("engine first", ["response-order engine-first"])]
    for download, settings_d in [("download starts first", []),
                                 ("completed first", ["download-order completed-first"])]
}


def same_host_documents_scenario(settings):
    global SAME_HOST_PDF
    SAME_HOST_PDF = os.path.join(MACHINE.tmp, "records-report.pdf")
    with open(SAME_HOST_PDF, "wb") as f:
        f.write(b"%PDF-1.4\n")
    # A bridge call whose answer is still on its way to the page through every row.
    scenario = settings + [ipc_request("plugin:app|version", hold=True)]
    for _, verb, arg, _, _ in MAIN_FRAME_RESPONSES:
        scenario += [f"{verb} {arg}", "wait 300"]
    scenario += ["release-fetches"]
    # What the engine does with the page's download link: the download starts and completes.
    url = fill("{hosted}/records/7/report.pdf")
    scenario += [f"wait-script {url} 3000",
                 "download " + json.dumps({"url": url, "path": windows_path(SAME_HOST_PDF), "states": ["completed"]}),
                 "wait 500", "source", "close"]
    return scenario


def page_call(command, payload="{}", content_type="application/json", **extra):
    """A page of the hosted application calling over the custom scheme as its script does:
    fetch() with the call's own headers, so that the stand-in adds Origin and preflights it."""
    headers = {"Content-Type": content_type, "Shell-Callback": "11", "Shell-Error": "12",
               "Shell-Invoke-Key": "{KEY}"}
    return "request " + json.dumps({"method": "POST", "page": HOSTED, "headers": headers, "body": payload,
                                    "url": IPC + command.replace(":", "%3A").replace("|", "%7C"), **extra})


# How the runtime hands a page's preflighted calls over in the field, as the stand-in's settings:
# as documented, with the body of the call missing after the preflight the program answered
# (WebView2Feedback #2943), and with the preflight left pending (#1911). Every page call below is
# played under each.
FIELD_BEHAVIOURS = {
    "as documented": [],
    "body dropped after the preflight": ["body-dropped-after-preflight"],
    "preflight left pending": ["preflight-pending"],
}

# A page's calls as the runtime hands them over: what, the stand-in's step, and what the page's
# fetch() does under each field behaviour: "ok", "failed" (the page's script then sends the call
# as a message at once) or "pending" (it sends it as a message at its bound).
PAGE_CALLS = [
    ("a call, after its preflight", {},
     {"as documented": "ok", "body dropped after the preflight": "failed", "preflight left pending": "pending"}),
    ("a call whose Origin the network stack adds later", {"origin_header": "network"},
     {"as documented": "failed", "body dropped after the preflight": "failed", "preflight left pending": "pending"}),
    ("a binary call whose body was dropped",
     {"payload": "", "content_type": "application/octet-stream", "no_body": "true"},
     {"as documented": "failed", "body dropped after the preflight": "failed", "preflight left pending": "pending"}),
    ("a JSON call whose body was dropped", {"no_body": "true"},
     {"as documented": "failed", "body dropped after the preflight": "failed", "preflight left pending": "pending"}),
]


def page_calls_scenario(settings):
    scenario = settings + [page_call("plugin:window|minimize", row=what, **options) for what, options, _ in PAGE_CALLS]
    # The page's fallback for a call its fetch() could not make, or made without an answer by its
    # bound: the same call as a message.
    scenario += [ipc_message("plugin:window|minimize", callback=41, error=42), "wait-script runCallback(41 5000",
                 "request " + json.dumps({"method": "POST", "source": "service-worker", "url": IPC + "plugin%3Aapp%7Cversion",
                                          "headers": {"Content-Type": "application/json", "Shell-Callback": "51",
                                                      "Shell-Error": "52", "Shell-Invoke-Key": "wrong-key-wrong-key-",
                                                      "Origin": HOSTED}, "body": "{}"}),
                 "close"]
    return scenario


class PageCalls(unittest.TestCase):
    """The bridge over the custom scheme as the runtime hands a page's calls over: preflighted,
    with headers that the network stack adds only later, with bodies dropped, from workers; each
    as documented and as met in the field."""

    def test_a_call_either_succeeds_or_fails_so_that_the_page_falls_back(self):
        for behaviour in FIELD_BEHAVIOURS:
            played = MACHINE.played(f"page calls, {behaviour}")
            for what, _, outcomes in PAGE_CALLS:
                with self.subTest(behaviour=behaviour, call=what):
                    after = played.after_step("request", what)
                    fetched = [r for r in after if r.get("event") == "fetch"]
                    self.assertEqual(len(fetched), 1, played.text())
                    outcome = "ok" if fetched[0].get("ok") else "pending" if fetched[0].get("pending") else "failed"
                    self.assertEqual(outcome, outcomes[behaviour], fetched[0])
                    answers = [r for r in after if r.get("event") == "response"]
                    if outcome == "ok":
                        # The preflight, then the call itself.
                        self.assertEqual([a["status"] for a in answers], [200, 200], answers)
                        self.assertIn("Shell-Response: ok", answers[-1]["headers"])
                    elif outcome == "pending":
                        self.assertEqual(answers, [], "a call whose preflight is pending reached the program")
                    else:
                        # Never a success the page would take for the command's answer.
                        self.assertNotIn("Shell-Response: ok", answers[-1]["headers"] if answers else "", answers)

    def test_the_call_sent_again_as_a_message_is_answered(self):
        for behaviour in FIELD_BEHAVIOURS:
            with self.subTest(behaviour):
                played = MACHINE.played(f"page calls, {behaviour}")
                answers = [s for s in played.scripts_evaluated() if "runCallback(41" in s]
                self.assertEqual(len(answers), 1, played.text())

    def test_a_workers_request_reaches_the_program(self):
        for behaviour in FIELD_BEHAVIOURS:
            with self.subTest(behaviour):
                played = MACHINE.played(f"page calls, {behaviour}")
                answer = [r for r in played.after_step("request", "service-worker") if r.get("event") == "response"]
                # Answered (here refused for its key), never passed on to the network.
                self.assertEqual([(a.get("status"), a.get("unfiltered")) for a in answer], [(403, None)], answer)


def worker_call(row):
    # A wrong key: answered at once, and no command runs; what counts is who answers.
    return "request " + json.dumps({"method": "POST", "source": "service-worker", "row": row,
                                    "url": IPC + "plugin%3Aapp%7Cversion", "body": "{}",
                                    "headers": {"Content-Type": "application/json", "Shell-Callback": "1",
                                                "Shell-Error": "2", "Shell-Invoke-Key": "wrong-key-wrong-key-",
                                                "Origin": SHELL_ORIGIN}})


class TwoWindows(unittest.TestCase):
    """A worker's request is raised on every web view of the engine whose filter covers workers,
    and only filters in before a web view's first navigation cover them: every window refuses a
    worker's call alike, also after the first has closed, and none lets it reach the network."""

    def test_every_window_refuses_a_workers_call(self):
        run = MACHINE.played("two windows")
        for row, windows in (("both open", 2), ("the first closed", 1)):
            with self.subTest(row):
                answers = [r for r in run.after_step("request", row) if r.get("event") == "response"]
                self.assertEqual([(a.get("status"), a.get("unfiltered")) for a in answers], [(403, None)] * windows,
                                 [r for r in run.records() if "script" not in r])
        self.assertEqual([f for f in run.calls("AddWebResourceRequestedFilterWithRequestSourceKinds")
                          if f["after_navigation"] or f["kinds"] != 0xFFFFFFFF], [])


class ThreadBinding(unittest.TestCase):
    def test_the_program_calls_the_engine_from_its_own_thread_only(self):
        # Replies come from the program's worker threads; the engine's objects are its loop's.
        MACHINE.settle()
        off = [(run.work, r) for run in MACHINE.finished for r in run.records() if r.get("wrong_thread")]
        self.assertTrue(MACHINE.finished)
        self.assertEqual(off, [])


# Starts right after the last run (an update's restart, a rollback, a crash): what, whether the
# last run's browser holds the data folder, and the scenario.
PREVIOUS_RUN_STARTS = [
    ("the last run's engine still ending, the controller refused", True, ["previous-browser 2500", "close"]),
    ("the last run's engine still ending, the environment refused", True,
     ["previous-browser 2500 environment", "close"]),
    ("a refusal of the data folder that passes by itself", False, ["controller-fail 1 0 0x8007139F", "close"]),
]

# Downloads by where they come from and what they are: what, the stand-in's fields, and
# whether the system opens the file. Every file is a PDF, which the system would open.
DOWNLOADS = [
    ("the application's own PDF", {"url": HOSTED + "/invoice.pdf"}, True),
    ("a frame's navigation to the application's PDF", {"url": HOSTED + "/framed.pdf", "frame": True}, False),
    ("a PDF of another site", {"url": "https://quillmate.app/leaflet.pdf"}, False),
    ("a frame's PDF of another site", {"url": "https://quillmate.app/brochure.pdf", "frame": True}, False),
    ("the application's address answered as a desktop entry",
     {"url": HOSTED + "/notes", "mime": "application/x-desktop"}, False),
] + [(f"frame {n} of several", {"url": HOSTED + f"/statement-{n}.pdf", "frame": True}, False) for n in range(3)]

# Dialogs and printing in a document, by its origin and whether it is the top one: (what,
# origin, top, quieted).
FRAME_DIALOGS = [
    ("a frame of another site", "{foreign}", False, True),
    ("a frame of an address with no origin", "null", False, True),
    ("a frame of the hosted application", "{hosted}", False, False),
    # The local pages are not among the origins this window shows.
    ("a frame of the local pages", "{local}", False, True),
    ("the top document", "{hosted}", True, False),
]


def frame_dialog_answers(script, origin, top):
    """Runs the frames' script in a document of `origin` (the top one or a frame) whose
    dialogs and print() record that they were shown; returns what each answers now, and which
    were shown."""
    node = shutil.which("node")
    if not node:
        raise unittest.SkipTest("node is missing")
    harness = """
const [origin, top] = JSON.parse(process.argv[1]);
const shown = [];
const window = {};
for (const name of ["alert", "confirm", "prompt", "print"])
  window[name] = function () { shown.push(name); return "shown"; };
window.top = top ? window : {};
globalThis.window = window;
globalThis.self = { origin };
eval(require("fs").readFileSync(0, "utf8"));
const answers = {};
for (const name of ["alert", "confirm", "prompt", "print"]) {
  const answer = window[name]("?");
  answers[name] = answer === undefined ? null : answer;
}
answers.shown = shown;
process.stdout.write(JSON.stringify(answers));
"""
    done = subprocess.run([node, "-e", harness, json.dumps([origin, top])], input=script, capture_output=True,
                          text=True, timeout=10)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return json.loads(done.stdout)


START_FAILURES = [
    ("no runtime", ["environment-fail 0x80070002"], "could not create the WebView2 environment"),
    # The loader itself says so, before any handler: its return value.
    ("no runtime, found by the loader", ["no-runtime"],
     "could not create the WebView2 environment: the Microsoft Edge WebView2 Runtime is not installed"),
    ("no runtime when the environment is made", ["no-runtime creation"],
     "could not create the WebView2 environment: the Microsoft Edge WebView2 Runtime is not installed"),
    ("a runtime too old", ["runtime-version 121.0.2277.128"],
     "could not create the WebView2 environment: the Microsoft Edge WebView2 Runtime on this "
     "computer is version 121.0.2277.128, older than 122.0.2365.46"),
    ("a runtime without the interfaces it needs", ["no-webview22"],
     "could not create the WebView2 environment: the Microsoft Edge WebView2 Runtime on this "
     "computer (139.0.3405.86) lacks what the program needs of version 122.0.2365.46 and later"),
    ("the last run's engine never lets the data folder go", ["previous-browser 60000"],
     "could not create the WebView2 controller: the web engine of the Quillmate that ran before is "
     "still ending and holds the data folder"),
    ("a data folder the engine cannot use", ["controller-fail 1 0 0x8000FFFF"],
     "could not create the WebView2 controller: the data folder"),
    ("a controller that never comes", ["controller-fail 3"], "could not create the WebView2 controller"),
    ("a page script the engine refuses", ["script-fail 2 0x80004005"], "could not add a document script"),
]


def engine_trouble_scenario():
    global ENGINE_TROUBLE_DOCS
    ENGINE_TROUBLE_DOCS = []
    for name in ("paused.pdf", "failed.pdf"):
        path = os.path.join(MACHINE.tmp, name)
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4\n")
        ENGINE_TROUBLE_DOCS.append(path)
    paused, failed = ENGINE_TROUBLE_DOCS
    return [
        "response-fail 1",
        "request " + json.dumps({"method": "GET", "url": SHELL_ORIGIN + "/main.js"}),
        ipc_request("plugin:window|minimize", no_body="true"),
        "download " + json.dumps({"url": HOSTED + "/paused.pdf", "path": windows_path(paused),
                                  "states": ["resumable", "in-progress", "completed"]}),
        "download " + json.dumps({"url": HOSTED + "/failed.pdf", "path": windows_path(failed),
                                  "states": ["interrupted"]}),
        "wait 500",
        "process-failed",
        "wait 1500",
        "navigate " + HOSTED + "/after",
        "close",
    ]


# The engine's process failures, each kind in a run of its own; a browser exit in both orders of
# its two events, which the runtime does not guarantee.
PROCESS_FAILURES = {
    "browser exit, then the environment's end": [
        "same-document " + HOSTED + "/records/7?tab=notes", "process-failed browser", "wait 2500",
        "close"],
    "the environment's end, then browser exit": [
        "navigate " + HOSTED + "/patients/3", "process-failed browser exited-first", "wait 2500",
        "close"],
    "a page whose process keeps ending": ["process-failed render"] * 4 + ["wait 500", "close"],
    "a page that stops responding, reloaded": ["answer yes", "process-failed unresponsive 3",
                                               "wait 300", "close"],
    "a page that stops responding, waited for": ["process-failed unresponsive 3", "wait 300",
                                                 "close"],
}


SESSION_ENDS = {
    "a session that ends": ["navigate " + HOSTED + "/patients/3", "end-session ended 1000", "wait 8000"],
    "a session end that is cancelled": ["navigate " + HOSTED + "/patients/3", "end-session cancelled 1500",
                                        "wait 2000", "navigate " + HOSTED + "/after", "close"],
}


class SessionEnd(unittest.TestCase):
    """Log-off and shut-down. Windows asks the program's window first, and the runtime ends its
    processes at the question, whether the session then ends or not."""

    def test_a_session_end_is_an_orderly_exit(self):
        run = MACHINE.played("a session that ends")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.events("message-box"), [])
        self.assertTrue(run.events("query-end-session")[0]["may_end"])
        # The window is gone by the time the answer returns, the program ends by itself, and the
        # engine Windows ended is not made again.
        self.assertFalse(run.events("end-session")[0]["window_left"], run.text())
        self.assertNotIn({"step": "end"}, run.records())
        self.assertEqual(len(run.calls("CreateCoreWebView2EnvironmentWithOptions")), 1, run.text())
        self.assertEqual(run.calls("Reload"), [])
        self.assertNotIn("Failed to setup app", run.stderr)

    def test_a_cancelled_session_end_leaves_a_working_window(self):
        run = MACHINE.played("a session end that is cancelled")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.events("message-box"), [])
        records = run.records()
        kinds = [r.get("call") or r.get("event") for r in records]
        asked, answered = kinds.index("query-end-session"), kinds.index("end-session")
        made = [i for i, k in enumerate(kinds) if k == "CreateCoreWebView2EnvironmentWithOptions"]
        # Nothing is made again while the session may still end; once it goes on, the page is
        # back where it was, quietly.
        self.assertEqual(len(made), 2, run.text())
        self.assertFalse(asked < made[1] < answered, run.text())
        self.assertGreater(made[1], answered)
        self.assertEqual(run.page_navigations(), [START, HOSTED + "/patients/3"])
        moved = [r for r in run.after_step("navigate", "/after") if r.get("event") == "navigation"]
        self.assertEqual(moved[0]["cancelled"], False, run.text())


class ProcessFailures(unittest.TestCase):
    """What the window does when one of the engine's processes fails."""

    def test_a_new_web_view_opens_where_the_page_was_once_the_old_processes_ended(self):
        for what, address in [("browser exit, then the environment's end", HOSTED + "/records/7?tab=notes"),
                              ("the environment's end, then browser exit", HOSTED + "/patients/3")]:
            with self.subTest(what):
                run = MACHINE.played(what)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.page_navigations(), [START, address], run.text())
                records = run.records()
                ended = next(i for i, r in enumerate(records) if r.get("event") == "browser-process-exited")
                made = [i for i, r in enumerate(records) if r.get("call") == "CreateCoreWebView2EnvironmentWithOptions"]
                self.assertEqual(len(made), 2, run.text())
                self.assertGreater(made[1], ended, "a new environment while the old processes held the data folder")
                self.assertFalse(records[made[1]]["folder_held"])
                self.assertEqual(run.events("message-box"), [])

    def test_a_page_whose_process_keeps_ending_is_reloaded_a_few_times_then_the_window_says_so(self):
        run = MACHINE.played("a page whose process keeps ending")
        self.assertEqual(run.status, 0, run.stderr)
        # Each reload replaces the engine's error page with the page that was there.
        self.assertEqual([(r["uri"], r["error_page"]) for r in run.calls("Reload")], [(START, True)] * 3, run.text())
        boxes = run.events("message-box")
        self.assertEqual(len(boxes), 1, run.text())
        self.assertIn("no longer reloads it", boxes[0]["text"])

    def test_a_page_that_stops_responding_is_the_users_to_reload(self):
        for what, reloads in [("a page that stops responding, reloaded", 1),
                              ("a page that stops responding, waited for", 0)]:
            with self.subTest(what):
                run = MACHINE.played(what)
                self.assertEqual(run.status, 0, run.stderr)
                # Asked once, though the engine reports it again every few seconds.
                self.assertEqual(len(run.events("process-failed")), 3, run.text())
                boxes = run.events("message-box")
                self.assertEqual(len(boxes), 1, run.text())
                self.assertEqual(boxes[0]["buttons"], "yes,no")
                self.assertIn("not responding", boxes[0]["text"])
                self.assertEqual(len(run.calls("Reload")), reloads, run.text())


class OnTheScreen(unittest.TestCase):
    """The web view's window within the program's, its scale, and the taskbar's identity."""

    @classmethod
    def setUpClass(cls):
        cls.played = MACHINE.played("the window on the screen")

    def test_the_web_view_is_a_child_window_that_has_the_focus(self):
        first = self.played.events("web-view-window")[0]
        client = self.played.events("window")[0]["client"]
        self.assertTrue(first["child_of_window"] and first["visible"], first)
        self.assertEqual(first["placed"], client)
        self.assertTrue(first["focused"], "typing would not reach the page")

    def test_the_web_view_follows_the_monitors_scale(self):
        changed = self.played.events("dpi-changed")[0]
        left, top, right, bottom = changed["client"]
        self.assertEqual(changed["bounds"], [0, 0, right - left, bottom - top])
        before = self.played.events("window")[0]["client"]
        self.assertGreater(right - left, before[2] - before[0])
        self.assertEqual(self.played.events("web-view-window")[1]["placed"], changed["client"])

    def test_the_window_has_the_taskbar_identity_of_the_installers_shortcut(self):
        created = self.played.calls("CreateCoreWebView2Controller")[0]
        self.assertFalse(created["parent_visible"])
        # Wine keeps no identity to ask for; its trace of the call shows it, before the web view
        # is made in the window that is still hidden.
        stderr = self.played.stderr
        set_at = stderr.find(f'SetCurrentProcessExplicitAppUserModelID L"{APP_ID}"')
        made_at = stderr.find("stand-in: CreateCoreWebView2Controller, its window hidden")
        self.assertNotEqual(set_at, -1, stderr)
        self.assertLess(set_at, made_at, stderr)
        for installer in ("quillmate.nsi", "MsiShortcutProperty.idt"):
            with self.subTest(installer):
                with open(os.path.join(REPO, "installer", installer), encoding="utf-8") as f:
                    self.assertIn(APP_ID, f.read())


# The program's identifier: its taskbar identity and its data folder's name.
APP_ID = "app.quillmate.desktop"


def setUpModule():
    global MACHINE
    program, standin, recorder, probe, emulator = ARGS
    MACHINE = Machine(program, standin, recorder, probe, emulator)
    MACHINE.play("large results",
                 [ipc_request("big_bytes", origin=SHELL_ORIGIN, payload=json.dumps({"size": BIG_RESULT})),
                  "close"],
                 program=MACHINE.probe, env={"QM_PROBE_URL": SHELL_ORIGIN + "/"})
    # Outside tools asked for through the environment: a release build ignores them.
    MACHINE.play("engine trouble", engine_trouble_scenario(),
                 env={"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--remote-debugging-port=9222",
                      "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER": "qm-outside-debugger"})
    MACHINE.play("new windows and closing", [
        "beforeunload stay,leave",
        f"navigate {HOSTED}/login",
        f"new-window {HOSTED}/popup?m=one",
        "popup-close",
        f"new-window about:blank from {HOSTED}/login",
        "popup-close",
        "new-window about:blank from https://quillmate.app/frame",
        "new-window https://quillmate.app/outside?via=open",
        "wait 500",
        "close",
        "wait 1000",
        "source",
        "close"])
    for behaviour, settings in FIELD_BEHAVIOURS.items():
        MACHINE.play(f"page calls, {behaviour}", page_calls_scenario(settings))
    MACHINE.play("two windows",
                 ["wait-webviews 2 10000", worker_call("both open"), "close-first", "wait 500",
                  worker_call("the first closed"), "close"],
                 program=MACHINE.probe, env={"QM_PROBE_URL": SHELL_ORIGIN + "/", "QM_PROBE_SECOND_WINDOW": "1"})
    for order, settings in SAME_HOST_ORDERS.items():
        MACHINE.play(f"same-host documents, {order}", same_host_documents_scenario(settings))
    MACHINE.play("flaky runtime", ["script-delay 400", "controller-fail 1", "close"])
    MACHINE.play("a controller creation that never completes", ["controller-hang 1", "close"])
    MACHINE.play("browser gone for good", ["controller-fail 3 1", "process-failed", "wait 8000"])
    for what, scenario in PROCESS_FAILURES.items():
        MACHINE.play(what, scenario)
    for what, scenario in SESSION_ENDS.items():
        MACHINE.play(what, scenario)
    # One data folder for the machine: the scenarios in which its lock counts play in turn.
    MACHINE.play_in_turn([(what, scenario) for what, _, scenario in PREVIOUS_RUN_STARTS] +
                         [(what, scenario) for what, scenario, _ in START_FAILURES if "previous-browser" in scenario[0]])
    MACHINE.play("the window on the screen", ["window", "dpi-change 144", "window", "close"],
                 env={"WINEDEBUG": "-all,fixme+shcore"})
    for what, scenario, _ in START_FAILURES:
        if "previous-browser" not in scenario[0]:
            MACHINE.play(what, scenario)


def tearDownModule():
    MACHINE.close()


def x(*cmd):
    return subprocess.run(cmd, env={**os.environ, "DISPLAY": MACHINE.display}, capture_output=True,
                          text=True, timeout=10).stdout


if __name__ == "__main__":
    split = sys.argv.index("--")
    ARGS = (*sys.argv[1:5], sys.argv[split + 1:])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:split], verbosity=2)
