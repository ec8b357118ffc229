#!/usr/bin/env python3
"""Versions side by side behind the launcher, under wine, in a prefix of its own, with the
stand-in WebView2 runtime as each version's loader (so that a started program shows a window
and logs it):

1. the setup program stopped after each write and each record change (a test build of the
   script, `makensis -DSTOP_HOOK`, ends where QM_SETUP_STOP says), from an installation of the
   in-place layout and from one of version folders, then the Start menu entry started: always
   the old version or the new one, never nothing; the setup run again completes it, with the old
   version kept;
2. releases that cannot start, each way (exits at once, crashes before its window, crashes in a
   static initialiser, imports a missing DLL, its program deleted as a scanner would, a window
   that never shows a page): after two starts the launcher goes back, the kept version runs, the
   logs say why, and the release is refused;
3. healthy starts that end early (closed while loading, the session ended while loading, a first
   page that takes longer than the launcher's limit while the window answers, again and again):
   never gone back from; a first page proves the version;
4. a setup run by the updater of a kept version that does not read refusals, offered the refused
   release: it declines, and starts the installation again with that run's update check closed:
   one download, no loop.

    test_install_switch.py <build> <quillmate.exe> <stand-in loader> <failing_start.exe>
                           <update_probe.exe> <makensis> <launcher> <names.nsh> <missing_import.exe>
                           <end_session.exe>
"""
import os
import itertools
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "unit", "windows"))
from installers_under_wine import Release, Wine, read_log, wait_until  # noqa: E402

START = "https://www.quillmate.app/login?desktop=1&chrome=1&v=2.3.5"
# The points of the setup program at which a test build stops, in the order it passes them.
STOPS = ["program-written", "loader-written", "folder-renamed", "record-written",
         "launcher-written", "launcher-switched", "in-place-removed"]
# A start that shows the hosted application's first page, then ends.
FIRST_PAGE = [f"navigate-response {START} text/html", "window", "close"]
RUN_LIMIT = 90
# A crash must end the process, not start wine's debugger (which would hold the test's pipes).
NO_DEBUGGER = {"WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def showed_window(log):
    return '"event":"window"' in log and '"title":"Quillmate"' in log


class Machine:
    def __init__(self, build, program, standin, failing, probe, launcher, names, missing):
        self.work = os.path.join(os.path.abspath(build), "switch-test")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.wine = Wine(os.path.join(self.work, "prefix"))
        self.wine.run("wineboot", "--init", timeout=300)
        home = self.wine.user_folder()
        self.folder = os.path.join(home, "AppData", "Local", "Programs", "Quillmate")
        self.data = os.path.join(home, "AppData", "Local", "app.quillmate.desktop")
        self.launcher, self.names, self.missing = launcher, names, missing
        self.probe = probe
        # Versions that tell apart by their bytes (a PE file runs the same with bytes after it).
        loader = read(standin)
        self.pairs = {
            "2.3.5": {"quillmate.exe": read(program) + b"\0old", "WebView2Loader.dll": loader},
            "2.4.0": {"quillmate.exe": read(program), "WebView2Loader.dll": loader},
            "2.4.1": {"quillmate.exe": read(failing), "WebView2Loader.dll": loader},
        }
        self.setups = {v: self.make_setup(v, stop_hook=v == "2.4.0") for v in self.pairs}
        self.runs = itertools.count(1)

    def make_setup(self, version, stop_hook=False):
        folder = os.path.join(self.work, version)
        os.makedirs(folder)
        paths = []
        for name, data in self.pairs[version].items():
            paths.append(os.path.join(folder, name))
            with open(paths[-1], "wb") as f:
                f.write(data)
        out = os.path.join(self.work, f"setup-{version}.exe")
        command = [MAKENSIS, "-V2", "-NOCD", "-XSetCompressor /FINAL zlib", f"-DVERSION={version}",
                   f"-DPROGRAM={paths[0]}", f"-DLOADER={paths[1]}", f"-DLAUNCHER={self.launcher}",
                   f"-DNAMES={self.names}", f"-DICON={os.path.join(REPO, 'icons', 'icon.ico')}",
                   f"-DOUTFILE={out}"] + (["-DSTOP_HOOK"] if stop_hook else [])
        subprocess.run(command + [os.path.join(REPO, "installer", "quillmate.nsi")], check=True)
        return out

    def setup(self, version, *args, stop=None):
        env = dict(self.wine.env)
        if stop:
            env["QM_SETUP_STOP"] = stop
        return subprocess.run([self.wine.wine, self.setups[version], *args], env=env,
                              capture_output=True, timeout=120)

    def in_place(self, version):
        """An installation of the in-place layout: the program and its loader at the top."""
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        for name, data in self.pairs[version].items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.folder, "version"), "w") as f:
            f.write(version + "\r\n")

    def record(self):
        text = (read(os.path.join(self.folder, "installation.record")) or b"").decode()
        return dict(line.split(" ", 1) for line in text.splitlines() if " " in line)

    def which(self, folder):
        data = read(os.path.join(self.folder, folder, "quillmate.exe"))
        for version, pair in self.pairs.items():
            if data == pair["quillmate.exe"]:
                return version
        return "launcher" if data == read(self.launcher) else ("-" if data is None else "other")

    def state(self):
        """What the top-level program is, and the version folders (with what each holds)."""
        folders = sorted(n for n in os.listdir(self.folder) if n.startswith("app-"))
        return {"top": self.which(""), "folders": {n: self.which(n) for n in folders}}

    def start(self, scenario, env=None, wait_for_log=True):
        """Starts the Start menu entry's target; returns (status, stand-in log). The process
        that shows the window may be a later one (the launcher ends once it has started it)."""
        run = os.path.join(self.work, f"run{next(self.runs)}")
        os.makedirs(run)
        log = os.path.join(run, "standin.log")
        with open(os.path.join(run, "scenario.txt"), "w") as f:
            f.write("\n".join(scenario) + "\n")
        env = {**self.wine.env, "QM_WV2_SCENARIO": windows_path(os.path.join(run, "scenario.txt")),
               "QM_WV2_LOG": windows_path(log),
               # The update check at start stays on this machine: every proxy is a closed port.
               "HTTPS_PROXY": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
               "NO_PROXY": "", **(env or {})}
        done = subprocess.run([self.wine.wine, os.path.join(self.folder, "quillmate.exe")],
                              env=env, capture_output=True, timeout=300)
        if wait_for_log:
            wait_until(lambda: b'"Controller.Close"' in (read(log) or b""), RUN_LIMIT)
        return done.returncode, (read(log) or b"").decode("utf-8", "replace")

    def logs(self):
        install = os.path.join(self.folder, "install.log")
        error = os.path.join(self.data, "logs", "error.log")
        return (read_log(install) if os.path.exists(install) else "",
                (read(error) or b"").decode("utf-8", "replace"))


class InterruptedSetups(unittest.TestCase):
    def test_every_stop_leaves_the_old_or_the_new_version_and_the_next_setup_completes(self):
        m = MACHINE
        print(f"{'from':<10} {'stopped after':<18} {'top':<9} {'folders':<34} {'started':<8} "
              f"after the next setup")
        for start_from in ("in-place", "folders"):
            for stop in STOPS:
                with self.subTest(start_from=start_from, stop=stop):
                    if start_from == "in-place":
                        m.in_place("2.3.5")
                    else:
                        shutil.rmtree(m.folder, ignore_errors=True)
                        self.assertEqual(m.setup("2.3.5", "/S").returncode, 0)
                    m.setup("2.4.0", "/S", "/UPDATE", stop=stop)
                    left = m.state()
                    status, log = m.start(FIRST_PAGE)
                    self.assertTrue(showed_window(log), (left, log))
                    self.assertEqual(m.setup("2.4.0", "/S", "/UPDATE").returncode, 0, m.logs()[0])
                    final = m.state()
                    print(f"{start_from:<10} {stop:<18} {left['top']:<9} "
                          f"{','.join(f'{k}={v}' for k, v in left['folders'].items()):<34} "
                          f"{'window':<8} {final} {m.record()}", flush=True)
                    self.assertEqual(final, {"top": "launcher", "folders": {
                        "app-2.3.5": "2.3.5", "app-2.4.0": "2.4.0"}})
                    self.assertEqual((m.record().get("current"), m.record().get("kept")),
                                     ("2.4.0", "2.3.5"))
                    # Nothing of the in-place layout is left.
                    self.assertEqual(sorted(n for n in os.listdir(m.folder)
                                            if not n.startswith("app-")),
                                     ["install.log", "installation.record", "quillmate.exe",
                                      "uninstall.exe"])
        kept = os.path.join(m.folder, "app-2.3.5")
        size = sum(os.path.getsize(os.path.join(kept, n)) for n in os.listdir(kept))
        print(f"the kept version takes {size} bytes ({size / 2**20:.1f} MiB)", flush=True)


class ReleasesThatCannotStart(unittest.TestCase):
    def test_after_two_failed_starts_the_kept_version_runs_and_says_why(self):
        m = MACHINE
        rows = [("exits at once", {}, None, "ended before its first page (status 0x00000001)"),
                ("crashes before its window", {"QM_FAILING_MODE": "crash", **NO_DEBUGGER}, None,
                 "ended before its first page (status 0xC0000005)"),
                ("crashes in a static initialiser", {"QM_FAILING_MODE": "static", **NO_DEBUGGER},
                 None, "ended before its first page (status 0xC0000005)"),
                ("imports a missing DLL", {}, "missing", "ended before its first page (status"),
                ("its program deleted", {}, "deleted", "could not be started (error"),
                ("a window that never shows a page", {"QM_FAILING_MODE": "hang"}, None,
                 "showed no first page within 60 s")]
        for how, env, change, why in rows:
            with self.subTest(how):
                shutil.rmtree(m.folder, ignore_errors=True)
                m.setup("2.3.5", "/S")
                # Installed by hand, over the proven 2.3.5: 2.4.1 is on trial.
                self.assertEqual(m.setup("2.4.1", "/S").returncode, 0)
                self.assertEqual(m.record(), {"current": "2.4.1", "kept": "2.3.5",
                                              "trial": "2.4.1", "failed": "0"})
                program = os.path.join(m.folder, "app-2.4.1", "quillmate.exe")
                if change == "missing":
                    shutil.copy(m.missing, program)
                elif change == "deleted":
                    os.remove(program)
                said_before = [log.count("went back to the kept version 2.3.5") for log in m.logs()]
                started = time.time()
                status, log = m.start(["close"], env, wait_for_log=False)
                self.assertNotEqual(status, 0)
                self.assertEqual(m.record().get("failed"), "1", m.logs()[0])
                status, log = m.start(FIRST_PAGE, env)
                self.assertTrue(showed_window(log), (how, m.logs()[0]))
                self.assertEqual(m.record(), {"current": "2.3.5", "refused": "2.4.1"})
                self.assertEqual(m.state(), {"top": "launcher", "folders": {"app-2.3.5": "2.3.5"}})
                install_log, error_log = m.logs()
                self.assertIn(f"Quillmate 2.4.1 {why}", install_log)
                self.assertEqual([log.count("went back to the kept version 2.3.5")
                                  for log in (install_log, error_log)],
                                 [n + 1 for n in said_before])
                print(f"{how:<34} went back after two starts, {time.time() - started:.1f} s",
                      flush=True)
        # Run by the updater, the refused release is declined; by hand it is installed.
        self.assertEqual(m.setup("2.4.1", "/S", "/UPDATE").returncode, 3)
        self.assertEqual(m.record().get("current"), "2.3.5")


class HealthyStarts(unittest.TestCase):
    def test_starts_that_end_early_are_never_gone_back_from(self):
        m = MACHINE
        shutil.rmtree(m.folder, ignore_errors=True)
        m.setup("2.3.5", "/S")
        m.setup("2.4.0", "/S", "/UPDATE")
        self.assertEqual(m.record().get("trial"), "2.4.0")
        # Closed while loading, and the session ended while loading (the page still on its way):
        # orderly ends say nothing of the release, however many.
        for what in ("closed", "session end", "closed", "black-holed network", "session end"):
            with self.subTest(what):
                if what == "closed":
                    status, log = m.start(["close"])
                elif what == "black-holed network":
                    # No first page for longer than the launcher's limit, while the window
                    # answers; then the user closes it.
                    status, log = m.start(["wait 75000", "close"])
                else:
                    ender = subprocess.Popen([m.wine.wine, END_SESSION], env=m.wine.env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    status, log = m.start(["wait 20000", "close"], wait_for_log=False)
                    self.assertEqual(ender.wait(60), 0)
                self.assertEqual(status, 0, (what, log, m.logs()[0]))
        self.assertEqual(m.record(), {"current": "2.4.0", "kept": "2.3.5", "trial": "2.4.0",
                                      "failed": "0"})
        status, log = m.start(FIRST_PAGE)
        self.assertTrue(showed_window(log))
        self.assertEqual(m.record(), {"current": "2.4.0", "kept": "2.3.5"})


class KeptVersionWithoutRefusals(unittest.TestCase):
    def test_the_refused_release_is_downloaded_once_per_start(self):
        m = MACHINE
        shutil.rmtree(m.folder, ignore_errors=True)
        m.setup("2.3.5", "/S")
        with open(os.path.join(m.folder, "installation.record"), "a") as f:
            f.write("refused 2.4.1\r\n")
        saved = dict(m.wine.env)
        release = Release(m.wine, REPO, m.probe, "2.4.1")
        try:
            relaunched = os.path.join(m.work, "relaunched.log")
            scenario = os.path.join(m.work, "relaunched.txt")
            with open(scenario, "w") as f:
                f.write("\n".join(FIRST_PAGE) + "\n")
            # The kept version's updater reads no refusals: it installs what is offered.
            m.wine.env.update(QM_PROBE_IGNORE_REFUSALS="1", QM_WV2_SCENARIO=windows_path(scenario),
                              QM_WV2_LOG=windows_path(relaunched))
            done = release.update_with(m.setups["2.4.1"], "quillmate://auth?x=2")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(wait_until(lambda: "Not installing Quillmate 2.4.1" in m.logs()[0], 90))
            self.assertTrue(wait_until(lambda: b'"Controller.Close"' in (read(relaunched) or b""),
                                       RUN_LIMIT), "the installation was not started again")
            time.sleep(5)
            requests = read(os.path.join(release.work, "requests.log")) or b""
            downloads = requests.count(b'"path": "/setup-2.4.1.exe"')
            print(f"downloads of the refused release in one start: {downloads}", flush=True)
            self.assertEqual(downloads, 1)
            self.assertEqual(m.logs()[0].count("Not installing Quillmate 2.4.1"), 1)
            self.assertEqual(m.record().get("current"), "2.3.5")
        finally:
            release.stop()
            m.wine.env.clear()
            m.wine.env.update(saved)


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    names = os.environ.get("QM_SWITCH_CASES", "InterruptedSetups,ReleasesThatCannotStart,"
                           "HealthyStarts,KeptVersionWithoutRefusals")
    for case in (globals()[name] for name in names.split(",")):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


def setUpModule():
    global MACHINE
    MACHINE = Machine(*ARGS)


def tearDownModule():
    MACHINE.wine.stop()


if __name__ == "__main__":
    ARGS = sys.argv[1:6] + sys.argv[7:10]
    END_SESSION = sys.argv[10]
    MAKENSIS = sys.argv[6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
