"""The shell as a user sees it: the window, where links go, what downloads do, how it ends."""
import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, OUTPUT_DIR, REPO, Session, wait_for  # noqa: E402
import cases  # noqa: E402
from test_scenarios import XvfbUser  # noqa: E402

sys.path.insert(0, os.path.join(REPO, "devserver"))
from app_server import PDF  # noqa: E402


def read(path):
    with open(path, "rb") as f:
        return f.read()


class RunningShell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD_DIR, OUTPUT_DIR, hold_scheme_registration=True).__enter__()
        # Runs also when the rest of the set-up fails, so the stand-ins never keep the ports.
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.wid = cls.session.window_id()
        cls.session.wait_request("/login")

    def test_0_the_page_loads_while_the_link_scheme_is_still_being_registered(self):
        wait_for(lambda: self.session.page_report("document.readyState") == "complete", what="page load")
        self.assertEqual(self.session.scheme_registrations(), [])
        self.session.release_scheme_registration()
        calls = wait_for(self.session.scheme_registrations, what="the scheme registration")
        self.assertEqual(calls, ["default app.quillmate.desktop.desktop x-scheme-handler/quillmate"])
        entry = os.path.join(self.session.home, ".local", "share", "applications",
                             "app.quillmate.desktop.desktop")
        with open(entry) as f:
            text = f.read()
        self.assertIn("MimeType=x-scheme-handler/quillmate;\n", text)
        self.assertIn(f'Exec="{os.path.realpath(os.path.join(BUILD_DIR, "quillmate"))}" %u\n', text)

    def test_1_opens_the_sign_in_page_in_a_titled_window_of_the_right_size(self):
        first = self.session.requests()[0]
        self.assertEqual(first["target"], "/login?desktop=1&chrome=1&v=2.3.5")
        self.assertEqual(self.session.window_title(self.wid), "Quillmate")
        geometry = self.session.window_geometry(self.wid)
        self.assertEqual((geometry["width"], geometry["height"]), (1280, 832))
        # Centred on the 1920x1080 screen.
        self.assertEqual((geometry["x"], geometry["y"]), ((1920 - 1280) // 2, (1080 - 832) // 2))
        wait_for(lambda: self.session.page_report("document.readyState") == "complete", what="page load")
        self.assertTrue(os.path.getsize(self.session.screenshot("shell-window.png")) > 0)

    def test_1_asks_the_update_service_once_and_stays_when_there_is_none(self):
        asked = wait_for(self.session.updates_asked, what="the update check")
        self.assertEqual(asked[0]["path"], "/downloads/latest.json")
        self.assertEqual(asked[0]["user_agent"], "shell-updater/2.10.1")
        self.assertIsNone(self.session.program.poll())

    def test_2_foreign_links_go_to_the_browser_and_the_window_stays(self):
        before = len(self.session.opened())
        self.session.push({"click": "foreign"})
        wait_for(lambda: self.session.opened()[before:], what="xdg-open")
        # A new-window link opens only from a real click, like in a browser.
        self.session.click(self.wid, "blank")
        opened = wait_for(lambda: len(self.session.opened()) >= before + 2 and self.session.opened()[before:],
                          what="xdg-open")
        foreign = self.session.foreign_origin
        self.assertEqual(opened, [[foreign + "/outside?from=quillmate"], [foreign + "/blank-target"]])
        self.assertEqual(self.session.page_report("location.pathname + location.search"),
                         "/login?desktop=1&chrome=1&v=2.3.5")
        # A clicked link is refused before its request leaves: a one-time link is not used up.
        self.assertEqual([r for r in self.session.requests() if r.get("path", "").startswith(("/outside", "/blank-target"))], [])

    def test_2_a_redirect_to_another_host_goes_to_the_browser_and_a_file_share_nowhere(self):
        before = len(self.session.opened())
        self.session.push({"click": "redirect"})
        opened = wait_for(lambda: self.session.opened()[before:], what="xdg-open")
        self.assertEqual(opened, [[self.session.foreign_origin + "/redirected"]])
        self.session.push({"click": "fileshare"})
        time.sleep(1)  # give a wrongly handed-on address time to show up
        self.assertEqual(self.session.opened()[before:], opened)
        # Neither moved the window nor left it on an error page.
        self.assertEqual(self.session.page_report("location.pathname + location.search"),
                         "/login?desktop=1&chrome=1&v=2.3.5")

    def test_2_navigations_a_page_starts_reach_the_browser_and_never_the_other_host(self):
        foreign = self.session.foreign_origin
        form = ("const f = document.createElement('form'); f.method = 'post';"
                f" f.action = '{foreign}/by-form'; document.body.append(f); f.submit()")
        rows = [
            # what starts it, the page's script, what the browser gets, the other host's path
            ("a script, to a one-time address", f"location.href = '{foreign}/once?code=s1'",
             f"{foreign}/once?code=s1", "/once"),
            ("a form the script posts", form, f"{foreign}/by-form", "/by-form"),
            ("a redirect of a hosted address", "location.href = '/out?by=script'",
             f"{foreign}/redirected", "/redirected"),
        ]
        for what, script, handed_on, path in rows:
            with self.subTest(what):
                before = len(self.session.opened())
                self.session.push({"eval": script})
                wait_for(lambda: self.session.opened()[before:], what="xdg-open")
                time.sleep(0.5)  # give a second hand-over time to show up
                self.assertEqual(self.session.opened()[before:], [[handed_on]])
                self.assertEqual(self.session.page_report("location.pathname"), "/login")
                self.assertEqual([r for r in self.session.requests() if r.get("path") == path], [])
        # The browser is the first to use the one-time address.
        with urllib.request.urlopen(f"{foreign}/once?code=s1") as answer:
            self.assertEqual(answer.status, 200)

    def program_windows(self):
        return [int(w) for w in self.session.x("xdotool", "search", "--onlyvisible", "--pid",
                                               str(self.session.program.pid), "--name", ".").stdout.split()]

    def close_new_window(self):
        """The one window besides the main one, closed as its user would."""
        others = wait_for(lambda: [w for w in self.program_windows() if w != self.wid], what="a new window")
        self.assertEqual(len(others), 1, others)
        self.session.close_window(others[0])
        wait_for(lambda: self.program_windows() == [self.wid], what="the new window to close")

    def test_3_a_same_host_link_in_a_new_window_opens_one_and_the_application_stays(self):
        self.session.click(self.wid, "blank-same")
        self.session.wait_request("/popup")
        self.close_new_window()
        self.assertEqual(self.session.page_report("location.pathname"), "/login")

    def test_4_a_document_download_opens_and_a_program_does_not(self):
        before = len(self.session.opened())
        self.session.push({"click": "exe"})
        exe = os.path.join(self.session.downloads, "setup.exe")
        wait_for(lambda: os.path.exists(exe), what="setup.exe to be saved")
        self.session.push({"click": "pdf"})
        opened = wait_for(lambda: self.session.opened()[before:], what="the PDF to be opened")
        self.assertEqual(opened, [[os.path.join(self.session.downloads, "report.pdf")]])
        time.sleep(1)  # give a wrongly opened program time to show up
        self.assertEqual(len(self.session.opened()), before + 1)

    def test_5_a_second_download_of_one_name_is_saved_beside_the_first(self):
        before = len(self.session.opened())
        first = os.path.join(self.session.downloads, "report.pdf")
        wait_for(lambda: os.path.exists(first), what="the first report.pdf")
        self.session.push({"click": "pdf"})
        opened = wait_for(lambda: self.session.opened()[before:], what="the second PDF to be opened")
        second = os.path.join(self.session.downloads, "report (1).pdf")
        self.assertEqual(opened, [[second]])
        self.assertEqual((read(first), read(second)), (PDF, PDF))

    def test_6_frames_of_other_hosts_load_inside_the_page(self):
        before = len(self.session.opened())
        self.session.push({"click": "framed"})
        said = wait_for(lambda: self.session.page_report("window.frameSaid || null"), what="the frame's message")
        self.assertEqual(said, self.session.foreign_origin + " loaded /frame")
        # The shell's own pages are not for embedding: that frame stays empty (and readable).
        self.assertEqual(self.session.page_report(
            "(() => { try { return document.getElementById('shell-frame').contentWindow.location.href }"
            " catch (e) { return 'another origin' } })()"), "about:blank")
        self.assertEqual(self.session.page_report("location.pathname"), "/framed")
        time.sleep(1)  # give a wrongly handed-on frame time to show up
        self.assertEqual(len(self.session.opened()), before)
        self.session.push({"eval": "history.back()"})
        wait_for(lambda: self.session.page_report("location.pathname") == "/login", what="the sign-in page")

    def test_6_a_script_asking_its_own_address_for_data_moves_nothing(self):
        # The data request goes to the page's own address, as the page's load did; its redirect to
        # another host is the script's business, not a navigation for the browser.
        self.session.push({"eval": "location.href = '/session'"})
        wait_for(lambda: self.session.page_report("location.pathname") == "/session", what="the session page")
        try:
            before = len(self.session.opened())
            self.session.push({"eval": "fetch(location.href, {headers: {Accept: 'application/json'}})"
                                       ".catch(() => {}).finally(() => { window.asked = true })"})
            wait_for(lambda: self.session.page_report("window.asked || null"), what="the fetch to end")
            time.sleep(0.5)  # give a wrongly handed-on address time to show up
            self.assertEqual(self.session.opened()[before:], [])
            self.assertEqual(self.session.page_report("location.pathname"), "/session")
        finally:
            self.session.push({"eval": "history.back()"})
            wait_for(lambda: self.session.page_report("location.pathname") == "/login", what="the sign-in page")

    def test_7_odd_foreign_hosts_go_to_the_browser_and_unreadable_ones_nowhere(self):
        before = len(self.session.opened())
        # The engine connects to a host with braces; the filter must see it as the foreign host it
        # is. A clicked link is judged before its request leaves.
        self.session.push({"eval": "const a = document.createElement('a'); a.id = 'odd';"
                                   " a.href = 'http://a{b.example/x'; document.body.append(a)"})
        self.session.push({"click": "odd"})
        opened = wait_for(lambda: self.session.opened()[before:], what="xdg-open")
        self.assertEqual(opened, [["http://a{b.example/x"]])
        # An address with a port that is not one cannot be judged: it is neither followed nor handed on.
        self.session.push({"eval": "location.href = 'http://127.0.0.1:1:2/x'"})
        time.sleep(1)
        self.assertEqual(len(self.session.opened()), before + 1)
        self.assertEqual(self.session.page_report("location.pathname"), "/login")

    def fill(self, template):
        return (template.replace("{hosted}", self.session.hosted_origin)
                .replace("{foreign}", self.session.foreign_origin).replace("{local}", "shell://localhost")
                .replace("{hosted_name}", "127.0.0.1")
                .replace("{hosted_other_web}", self.session.hosted_origin.replace("http:", "https:")))

    def test_7_the_hosted_host_in_another_scheme_leaves_the_window(self):
        for index, (what, url, followed, handed_on) in enumerate(cases.HOSTED_HOST_ELSEWHERE):
            with self.subTest(what):
                before = len(self.session.opened())
                target = json.dumps(self.fill(url))
                self.session.push({"eval": f"const a = document.createElement('a'); a.id = 'hs{index}';"
                                           f" a.href = {target}; document.body.append(a)"})
                self.session.push({"click": f"hs{index}"})
                if handed_on:
                    self.assertEqual(wait_for(lambda: self.session.opened()[before:], what="xdg-open"),
                                     [[self.fill(url)]])
                else:
                    time.sleep(0.5)  # give a wrongly handed-on address time to show up
                    self.assertEqual(self.session.opened()[before:], [])
                self.assertEqual(self.session.page_report("location.pathname"), "/login")

    def test_8_new_windows_follow_the_table_both_backends_share(self):
        fill = self.fill
        for index, (what, url, goes_there, handed_on) in enumerate(cases.NEW_WINDOWS):
            with self.subTest(what):
                before = len(self.session.opened())
                target = json.dumps(fill(url))
                # What the page's script opens: a link to about:blank opens no window of the page's
                # origin, window.open('about:blank') does.
                self.session.push({"eval": f"const a = document.createElement('button'); a.id = 'nw{index}';"
                                           f" a.onclick = () => window.open({target}); a.textContent = 'new';"
                                           # Each at a place of its own: the pointer must move to click.
                                           f" a.style.cssText = 'position:fixed;top:4px;left:{40 + 60 * index}px';"
                                           " document.body.append(a)"})
                wait_for(lambda: self.session.page_report(f"!!document.getElementById('nw{index}')"),
                         what="the link")
                self.session.click(self.wid, f"nw{index}")
                if goes_there:
                    self.close_new_window()
                else:
                    time.sleep(0.5)  # give a wrong navigation or window time to start
                    self.assertEqual(self.program_windows(), [self.wid])
                self.assertEqual(self.session.page_report("location.pathname"), "/login")
                if handed_on:
                    self.assertEqual(wait_for(lambda: self.session.opened()[before:], what="xdg-open"),
                                     [[fill(url)]])
                else:
                    self.assertEqual(self.session.opened()[before:], [])

    def test_8_a_window_the_page_opened_has_no_page_permissions(self):
        # It shares its opener's scripts on this engine: its calls reach neither transport.
        self.session.push({"eval": "const b = document.createElement('button'); b.id = 'own-window';"
                                   " b.textContent = 'open'; b.style.cssText = 'position:fixed;top:4px;left:4px';"
                                   " b.onclick = () => { window.popup = window.open('/popup?m=perm'); };"
                                   " document.body.append(b)"})
        wait_for(lambda: self.session.page_report("!!document.getElementById('own-window')"), what="the button")
        self.session.click(self.wid, "own-window")
        self.session.wait_request("/popup")
        wait_for(lambda: self.session.page_report("!!(window.popup && window.popup.__SHELL__)"), what="the new window")
        before = len([l for l in self.session.stderr_lines() if "was not taken" in l])
        self.session.push({"eval": "window.popup.__SHELL__.core.invoke('plugin:window|minimize')"})
        wait_for(lambda: len([l for l in self.session.stderr_lines() if "was not taken" in l]) > before,
                 what="the new window's call over messages to be refused")
        self.close_new_window()

    def test_9_closing_the_window_asks_the_page_and_leaving_ends_the_program_with_status_0(self):
        user = XvfbUser(self.session, self.wid)
        self.session.push({"eval": "document.querySelector('input').id = 'unsaved';"
                                   " addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = ''; })"})
        wait_for(lambda: self.session.page_report("!!document.getElementById('unsaved')"), what="the form")
        user.click("unsaved")
        user.type("Bella")
        wait_for(lambda: self.session.page_report("document.getElementById('unsaved').value") == "Bella",
                 what="the typing")
        user.close_window()
        user.answer_page(leave=True)
        self.assertEqual(self.session.wait_exit(), 0)


class AcrossRestarts(unittest.TestCase):
    def setUp(self):
        self.session = Session(BUILD_DIR, OUTPUT_DIR).__enter__()
        self.addCleanup(self.session.__exit__, None, None, None)

    def logins(self):
        return [r for r in self.session.requests() if r.get("path") == "/login"]

    def restart(self):
        self.session.close_window(self.session.window_id())
        self.assertEqual(self.session.wait_exit(), 0)
        seen = len(self.logins())
        self.session.restart_program()
        self.session.window_id()
        return wait_for(lambda: self.logins()[seen:], what="the sign-in page after the restart")[0]

    def test_the_sign_in_and_stored_values_survive_and_downloads_keep_earlier_files(self):
        self.session.window_id()
        self.session.wait_request("/login")
        self.session.push({"eval": "document.cookie = 'kept=1; max-age=86400; path=/';"
                                   "document.cookie = 'session=1; path=/';"
                                   "localStorage.setItem('kept', 'yes')"})
        wait_for(lambda: "kept=1" in self.session.page_report("document.cookie"), what="the cookies")
        self.session.push({"click": "pdf"})
        first = os.path.join(self.session.downloads, "report.pdf")
        wait_for(lambda: [[first]] == self.session.opened(), what="the first PDF to be opened")

        login = self.restart()
        # A cookie with a lifetime outlives the run, as it would in a browser; a session cookie
        # does not.
        self.assertEqual(login["cookie"], "kept=1")
        self.assertEqual(self.session.page_report("[document.cookie, localStorage.getItem('kept')]"),
                         ["kept=1", "yes"])

        self.session.push({"click": "pdf"})
        second = os.path.join(self.session.downloads, "report (1).pdf")
        opened = wait_for(lambda: self.session.opened()[1:], what="the second PDF to be opened")
        self.assertEqual(opened, [[second]])
        self.assertEqual((read(first), read(second)), (PDF, PDF))


if __name__ == "__main__":
    unittest.main(verbosity=2)
