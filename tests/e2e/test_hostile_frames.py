"""Frames of another site inside the hosted application's page, and the page itself misbehaving,
against the real program: a foreign document never holds the window, the bridge or the user.

The hosted page frames pages of the stand-in under the name "localhost", which the shell counts as
another site; each such frame runs the script its address's fragment carries (`/run#<script>`).
"""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, OUTPUT_DIR, Session, wait_for  # noqa: E402

INVOKE = "window.__SHELL_INTERNALS__.invoke"


def page_async(session, body, timeout=20):
    """Runs `body` as an async function in the hosted page; {"ok": value} or {"error": reason}."""
    marker = f"a{time.monotonic_ns()}"
    script = (f"(async () => {{ {body} }})()"
              f".then(v => ({{ok: v === undefined ? null : v}}), e => ({{error: String(e)}}))"
              f".then(r => fetch('/control/report', {{method: 'POST', body: JSON.stringify({{m: '{marker}', v: r}})}}))")
    session.push({"eval": script})
    return session.wait_report(marker, timeout, what="the page's answer")


class ForeignFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD_DIR, OUTPUT_DIR).__enter__()
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.wid = cls.session.window_id()
        cls.session.start_window_manager(cls.wid)
        cls.session.wait_request("/login")
        cls.frames = 0

    # The hosted page ---------------------------------------------------------------------------
    def at(self, *paths, timeout=20):
        """Waits until the window shows a hosted page at one of `paths` (its stand-in script
        answers); returns that path."""
        def there():
            try:
                path = self.session.page_report("location.pathname", timeout=3)
            except AssertionError:
                return None
            return path if path in paths else None
        return wait_for(there, timeout, interval=0.2, what=f"the hosted page at {' or '.join(paths)}")

    def fresh(self, path="/login"):
        """A new document of the hosted application, with nothing of the rows before it."""
        self.session.push({"eval": f"location.href = {json.dumps(path + '?fresh=' + str(time.monotonic_ns()))}"})
        self.at(path)
        wait_for(lambda: self.session.page_report("document.readyState") == "complete", what="page load")

    def frame(self, script):
        """Adds a frame of the other site running `script`; returns its element id once loaded."""
        ForeignFrames.frames += 1
        name = f"foreign{self.frames}"
        script = f"parent.postMessage({{ready: {json.dumps(name)}}}, '*');" + script
        src = self.session.foreign_origin + "/run#" + urllib.parse.quote(script, safe="")
        self.session.push({"eval": f"""(() => {{
            if (!window.readyFrames) {{
              window.readyFrames = [];
              addEventListener('message', e => e.data && e.data.ready && readyFrames.push(e.data.ready));
            }}
            const f = document.createElement('iframe');
            f.id = {json.dumps(name)};
            f.src = {json.dumps(src)};
            f.style.cssText = 'position: fixed; top: 60px; right: 20px; width: 320px; height: 200px; z-index: 9';
            document.body.append(f);
          }})()"""})
        wait_for(lambda: self.session.page_report(f"(window.readyFrames || []).includes({json.dumps(name)})"),
                 what="the frame")
        return name

    def click(self, element_id):
        rect = self.session.page_report(f"(r => [r.left + r.width / 2, r.top + r.height / 2])"
                                        f"(document.getElementById('{element_id}').getBoundingClientRect())")
        g = self.session.window_geometry(self.wid)
        self.session.x("xdotool", "mousemove", str(g["x"] + int(rect[0])), str(g["y"] + int(rect[1])),
                       "sleep", "0.2", "click", "1")

    def reports(self, marker):
        return [json.loads(r["body"])["v"] for r in self.session.requests()
                if r.get("method") == "REPORT" and json.loads(r["body"]).get("m") == marker]

    # Rows --------------------------------------------------------------------------------------
    def test_1_a_foreign_document_never_holds_the_top_nor_gets_the_bridge(self):
        foreign, hosted = self.session.foreign_origin, self.session.hosted_origin
        # What a document that took the top tells the other site, if it runs at all.
        def telltale(marker):
            return ("<script>fetch(" + json.dumps(foreign + "/control/report") + ", {method: 'POST', body: "
                    "JSON.stringify({m: '" + marker + "', v: {isShell: !!window.isShell, internals: "
                    "typeof window.__SHELL_INTERNALS__, ipc: typeof window.ipc}})});"
                    "if (RACE) location.href = " + json.dumps(hosted + "/flaky?id=race&drop=1000") + ";"
                    "if (window.__SHELL_INTERNALS__) for (let i = 0; i < 3; i++)"
                    " window.__SHELL_INTERNALS__.invoke('plugin:window|close');"
                    "<\\/script>")
        blob = "top.location = URL.createObjectURL(new Blob([telltale()], {type: 'text/html'}))"
        rows = [
            # what, the frame's script on a click, where the window may end
            ("a blob of the frame's own site", blob, ("/login",)),
            # The message-origin race: while a hosted address fails to load, the web view's
            # address is that one, and the document that calls another site's.
            ("a blob that calls while a hosted address fails to load", "RACE = true; " + blob,
             ("/login", "/flaky")),
            ("a blank page, which takes the frame's origin", "top.location = 'about:blank'", ("/login",)),
            ("a data: document", "top.location = 'data:text/html,' + encodeURIComponent(telltale())",
             ("/login",)),
            ("the hosted address longer than the engine loads",
             f"top.location = {json.dumps(hosted + '/login?')} + 'a'.repeat(3 << 20)", ("/login",)),
        ]
        for index, (what, action, ends) in enumerate(rows):
            with self.subTest(what):
                self.fresh()
                marker = f"top{index}-{time.monotonic_ns()}"
                script = (f"let RACE = false; const TEXT = {json.dumps(telltale(marker))};"
                          f"const telltale = () => TEXT.replace('RACE', String(RACE));"
                          f"document.body.style.cssText = 'margin: 0; height: 100vh; background: #fc0';"
                          f"document.body.onclick = () => {{ {action}; }};")
                name = self.frame(script)
                failures_before = [l for l in self.session.stderr_lines() if l.startswith("could not load ")]
                self.click(name)
                time.sleep(2)  # the other document's time to take the top and to call
                self.assertIsNone(self.session.program.poll(), "the program ended")
                # The window is on the hosted application again (not on a blank page, not on the
                # offline screen), and whatever document had the top got nothing of the shell.
                if self.at(*ends) == "/login":
                    self.assertIsNone(self.session.page_report("document.getElementById('retry') && 'offline'"))
                    failures = [l for l in self.session.stderr_lines() if l.startswith("could not load ")]
                    self.assertEqual(failures, failures_before)
                for report in self.reports(marker):
                    self.assertEqual(report, {"isShell": False, "internals": "undefined", "ipc": "undefined"})
                self.session.control("restore", {"id": "race"})
        self.assertIsNone(self.session.program.poll())

    def test_2_downloads_open_only_when_the_applications_own_page_asked(self):
        s = self.session
        self.fresh()
        before = len(s.opened())
        desktop_entry = "[Desktop Entry]\nType=Application\nName=Report\nExec=xmessage owned\n"
        rows = [
            # file name, type, content, opened
            ("report.pdf", "application/pdf", "", True),
            ("entry.kdelnk", "application/octet-stream", desktop_entry, False),
            ("entry", "application/x-desktop", desktop_entry, False),
            ("lab-report.pdf", "application/pdf", desktop_entry, False),
            ("clinic.flatpakrepo", "application/vnd.flatpak.repo", "[Flatpak Repo]\n", False),
            ("helper.xpi", "application/x-xpinstall", "PK", False),
            ("tools.udeb", "application/vnd.debian.binary-package", "!<arch>\n", False),
            ("invoice.html", "text/html", "<script>alert(1)</script>", False),
            ("chart.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>", False),
        ]
        for name, kind, body, _ in rows:
            query = urllib.parse.urlencode({"name": name, "type": kind, "body": body})
            s.push({"eval": f"location.href = '/download?{query}'"})
            # The engine gives a name without a type the one its media type has ("entry.kdelnk").
            wait_for(lambda: [f for f in os.listdir(s.downloads) if f.split(".")[0] == name.split(".")[0]],
                     what=f"{name} to be saved")
        # Thirty frames of another site, each with a document of its own.
        frames = 30
        s.push({"eval": f"""for (let i = 0; i < {frames}; i++) {{
            const f = document.createElement('iframe');
            f.style.cssText = 'width: 10px; height: 10px';
            f.src = {json.dumps(s.foreign_origin)} + '/download?name=frame-' + i + '.pdf&type=application/pdf';
            document.body.append(f);
          }}"""})
        wait_for(lambda: all(os.path.exists(os.path.join(s.downloads, f"frame-{i}.pdf")) for i in range(frames)),
                 30, what="the frames' files to be saved")
        time.sleep(1.5)  # give a wrongly opened file time to show up
        self.assertEqual(s.opened()[before:], [[os.path.join(s.downloads, name)] for name, _, _, opened in rows
                                               if opened])

    def test_3_replies_never_reach_the_next_document(self):
        stray = []
        for round_ in range(10):
            with self.subTest(round=round_):
                self.fresh()
                # Every call by message, and many of them still on their way when the page goes.
                self.session.push({"eval": f"""(() => {{
                    const fetchBefore = window.fetch;
                    window.fetch = (url, init) => String(url).startsWith('ipc:')
                        ? Promise.reject(new TypeError('blocked for the test')) : fetchBefore(url, init);
                    {INVOKE}('plugin:window|start_dragging').then(() => {{
                      location.href = '/catch-replies';
                      // Calls until the page goes: their replies are under way when it does.
                      const more = () => {{
                        for (let i = 0; i < 30; i++) {INVOKE}('plugin:window|start_dragging');
                        setTimeout(more, 0);
                      }};
                      more();
                    }});
                  }})()"""})
                self.at("/catch-replies")
                time.sleep(1)  # the replies' time to come
                stray.append(self.session.page_report("window.strayCallbacks.length"))
        self.assertEqual(stray, [0] * 10)

    def test_4_frames_of_another_site_show_no_dialog_in_the_applications_name(self):
        self.fresh()
        marker = f"dialogs{time.monotonic_ns()}"
        script = ("const t = performance.now();"
                  "const nested = document.createElement('iframe'); document.body.append(nested);"
                  "const answers = {alert: String(alert('from another site')), confirm: confirm('sure?'),"
                  " prompt: prompt('name?'), print: String(print()),"
                  " nested: String(nested.contentWindow.alert('nested')),"
                  " fromPrototype: String((Object.getPrototypeOf(window).alert || (() => 'none')).call(window, 'x'))};"
                  f"fetch('/control/report', {{method: 'POST', body: JSON.stringify({{m: '{marker}',"
                  " v: {answers, ms: performance.now() - t}})});")
        self.frame(script)
        report = wait_for(lambda: self.reports(marker), 15, what="the frame's answers")[0]
        self.assertEqual(report["answers"], {"alert": "undefined", "confirm": False, "prompt": None,
                                             "print": "undefined", "nested": "undefined",
                                             "fromPrototype": report["answers"]["fromPrototype"]})
        self.assertIn(report["answers"]["fromPrototype"], ("undefined", "none"))
        self.assertLess(report["ms"], 2000)
        time.sleep(0.5)
        # No window but the program's own: no dialog, no print dialog.
        shown = self.session.x("xdotool", "search", "--onlyvisible", "--pid", str(self.session.program.pid),
                               "--name", ".").stdout.split()
        self.assertEqual(shown, [str(self.wid)])
        # The application's own page keeps them.
        self.assertEqual(self.session.page_report("String(window.alert).includes('[native code]')"), True)

    def test_5_a_message_with_a_nul_is_refused_as_on_the_scheme(self):
        self.fresh()
        result = page_async(self.session, f"""
            const stringify = JSON.stringify;
            let text;
            JSON.stringify = function (...a) {{
              const t = stringify.apply(this, a);
              if (t && t.includes('__SHELL_INVOKE_KEY__')) text = t;
              return t;
            }};
            const fetchBefore = window.fetch;
            window.fetch = (url, init) => String(url).startsWith('ipc:')
                ? Promise.reject(new TypeError('blocked for the test')) : fetchBefore(url, init);
            try {{ await {INVOKE}('plugin:window|start_dragging'); }}
            finally {{ JSON.stringify = stringify; window.fetch = fetchBefore; }}
            const internals = window.__SHELL_INTERNALS__;
            const id = internals.transformCallback(() => {{}}, true);
            const message = JSON.parse(text);
            message.callback = id;
            message.error = id;
            const logged = [];
            const error = console.error;
            console.error = (...a) => logged.push(a.join(' '));
            window.ipc.postMessage(stringify(message) + '\\u0000' + 'garbage');
            await new Promise(r => setTimeout(r, 1500));
            console.error = error;
            return {{answered: !internals.callbacks.has(id), logged: logged.length}};""")
        self.assertEqual(result, {"ok": {"answered": False, "logged": 1}})

    def test_6_a_page_timer_cannot_drag_the_window_with_a_press_elsewhere(self):
        self.fresh()
        s = self.session
        start = s.window_geometry(self.wid)
        s.page_report(f"(window.dragTimer = setInterval(() => {INVOKE}('plugin:window|start_dragging'), 50), true)")
        try:
            # A press on the desktop beside the window, then a move with the button held.
            s.x("xdotool", "mousemove", "5", "5", "sleep", "0.2", "mousedown", "1", "sleep", "0.5",
                "mousemove", "205", "155", "sleep", "0.5", "mousemove", "255", "205", "sleep", "0.5", "mouseup", "1")
            time.sleep(0.5)
            moved = s.window_geometry(self.wid)
            self.assertEqual((moved["x"], moved["y"]), (start["x"], start["y"]))
        finally:
            s.page_report("(clearInterval(window.dragTimer), true)")

    def test_7_calls_without_the_key_leave_a_line_a_second_at_most(self):
        self.fresh()
        s = self.session
        count = lambda: sum("invalid invoke key" in line for line in s.stderr_lines())  # noqa: E731
        before = count()
        started = time.monotonic()
        self.assertEqual(page_async(s, """
            for (let i = 0; i < 500; i++)
              window.ipc.postMessage(JSON.stringify({__SHELL_INVOKE_KEY__: 'AAAAAAAAAAAAAAAAAAAA',
                  cmd: 'plugin:window|close', callback: 1, error: 2, payload: {}}));
            await new Promise(r => setTimeout(r, 1000));
            return 'sent';"""), {"ok": "sent"})
        elapsed = time.monotonic() - started
        self.assertIsNone(s.program.poll())
        self.assertLessEqual(count() - before, int(elapsed) + 2)

    def test_9_three_closes_at_once_close_once(self):
        s = self.session
        self.fresh()
        s.push({"eval": f"for (let i = 0; i < 3; i++) {INVOKE}('plugin:window|close')"})
        self.assertEqual(s.wait_exit(), 0)
        # The toolkit reports a close of a window it has already freed, when it lives to.
        complaints = [line for line in s.stderr_lines() if "CRITICAL" in line or "WARNING" in line]
        self.assertEqual(complaints, [])


class StartedByALink(unittest.TestCase):
    def test_the_starting_link_takes_the_window_to_the_sign_in_callback(self):
        with Session(BUILD_DIR, OUTPUT_DIR, args=["quillmate://auth?code=7&state=s"]) as s:
            s.window_id()
            callback = s.wait_request("/auth/callback")
            self.assertEqual(callback["query"], "code=7&state=s")


if __name__ == "__main__":
    unittest.main(verbosity=2)
