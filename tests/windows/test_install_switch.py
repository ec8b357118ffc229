#!/usr/bin/env python3
"""An update never leaves the user without a working program, under wine, in a prefix of its own,
with the stand-in WebView2 runtime as the installed loader (so that a started program shows a
window and logs it):

1. the setup program interrupted after each file it writes and each rename, then quillmate.exe
   started from where the Start menu entry points: every row starts the old pair or the new one,
   and a later run of the setup completes the update with the old pair kept;
2. a release that cannot start (it exits at once, or crashes, before its window), installed by
   the update loop: after two failed starts the next start goes back to the kept version, which
   starts and runs, the logs say so, and the update loop leaves that release alone, though not a
   newer one; a kept version whose updater knows nothing of that (its records unread) has the
   setup program itself decline the release;
3. going back interrupted after each of its steps (the failing program ended there, or the copy
   of itself that finishes the switch): quillmate.exe is there at every point, and the next start
   from the Start menu path ends in the kept version's window with the switch completed;
4. a release that starts without a network (the offline screen) is kept, while one that never
   shows a first page is not.

The setup programs are made here with makensis from installer/quillmate.nsi: the stops of (1)
come from its STOP_HOOK points, which only a test build has; those of (3) from the failing
program's own hook (tests/windows/failing_start.cpp).

    test_install_switch.py <build> <quillmate.exe> <stand-in loader> <failing_start.exe>
                           <update_probe.exe> <makensis>
"""
import os
import concurrent.futures
import itertools
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "unit", "windows"))
from installers_under_wine import Release, Wine, read_log, wait_until  # noqa: E402

START = "https://www.quillmate.app/login?desktop=1&chrome=1&v=2.3.5"
# The points of the setup program at which a test build stops, in the order it passes them.
STOPS = ["program-written", "loader-written", "journal-written", "kept-invalid", "kept-program",
         "kept-loader", "kept-version", "program-switched", "loader-switched", "journal-removed"]
# A start that shows the hosted application's first page, then ends.
FIRST_PAGE = [f"navigate-response {START} text/html", "window", "close"]
RUN_LIMIT = 60
# The steps of going back to the kept version, in order: the failing program's, then its helper's.
ROLLBACK_STOPS = ["records-stored", "kept-copied", "helper-copied", "journal-written",
                  "loader-switched", "program-switched", "version-written", "kept-removed",
                  "journal-removed"]
ROLLBACK_FILES = ["quillmate-rollback.exe", "quillmate.exe.kept", "rollback.journal",
                  "WebView2Loader.dll.kept"]
# A crash must end the process, not start wine's debugger (which would hold the test's pipes):
# the debugger is switched off for the processes of that row alone.
NO_DEBUGGER = {"WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Machine:
    def __init__(self, build, program, standin, failing, probe):
        self.work = os.path.join(os.path.abspath(build), "switch-test")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.wine = Wine(os.path.join(self.work, "prefix"))
        started = time.time()
        self.wine.run("wineboot", "--init", timeout=300)
        print(f"fresh prefix in {time.time() - started:.1f} s", flush=True)
        home = self.wine.user_folder()
        self.folder = os.path.join(home, "AppData", "Local", "Programs", "Quillmate")
        self.data = os.path.join(home, "AppData", "Local", "app.quillmate.desktop")
        self.shortcut = os.path.join(home, "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "Quillmate.lnk")
        # Two versions of the pair that tell apart by their bytes (a PE file runs the same with
        # bytes after its end).
        self.new = {"quillmate.exe": read(program), "WebView2Loader.dll": read(standin)}
        self.old = {name: data + b"\0old version" for name, data in self.new.items()}
        self.failing = {"quillmate.exe": read(failing),
                        "WebView2Loader.dll": self.new["WebView2Loader.dll"] + b"\0failing version"}
        old_files = self.files("old", self.old)
        self.setup_old = self.make_setup("old", "2.3.4", *old_files)
        self.setup_new = self.make_setup("new", "2.3.5", program, standin, stop_hook=True)
        self.setup_failing = self.make_setup("failing", "2.4.0", *self.files("failing", self.failing))
        self.probe = probe
        self.runs = itertools.count(1)

    def files(self, name, pair):
        folder = os.path.join(self.work, name)
        os.makedirs(folder, exist_ok=True)
        paths = []
        for file, data in pair.items():
            paths.append(os.path.join(folder, file))
            with open(paths[-1], "wb") as f:
                f.write(data)
        return paths

    def make_setup(self, name, version, program, loader, stop_hook=False):
        out = os.path.join(self.work, f"setup-{name}.exe")
        # zlib: the test's setups need not be small, only quick to make.
        command = [MAKENSIS, "-V2", "-NOCD", "-XSetCompressor /FINAL zlib", f"-DVERSION={version}",
                   f"-DPROGRAM={program}", f"-DLOADER={loader}",
                   f"-DICON={os.path.join(REPO, 'icons', 'icon.ico')}", f"-DOUTFILE={out}"]
        if stop_hook:
            command.append("-DSTOP_HOOK")
        subprocess.run(command + [os.path.join(REPO, "installer", "quillmate.nsi")], check=True)
        return out

    def setup(self, setup, *args, stop=None):
        env = dict(self.wine.env)
        if stop:
            env["QM_SETUP_STOP"] = stop
        return subprocess.run([self.wine.wine, setup, *args], env=env, capture_output=True,
                              timeout=120)

    def state(self, folder=None):
        """Which pair each installed file is, and what else lies in the folder."""
        folder = folder or self.folder
        def which(path, name):
            data = read(path)
            if data is None:
                return "-"
            for label, pair in (("old", self.old), ("new", self.new), ("failing", self.failing)):
                if data == pair[name]:
                    return label
            return "other"
        kept = os.path.join(folder, "previous")
        extra = sorted(n for n in os.listdir(folder)
                       if n not in ("quillmate.exe", "WebView2Loader.dll", "previous", "version",
                                    "install.log", "uninstall.exe"))
        return {"program": which(os.path.join(folder, "quillmate.exe"), "quillmate.exe"),
                "loader": which(os.path.join(folder, "WebView2Loader.dll"), "WebView2Loader.dll"),
                "kept": (which(os.path.join(kept, "quillmate.exe"), "quillmate.exe"),
                         which(os.path.join(kept, "WebView2Loader.dll"), "WebView2Loader.dll"),
                         (read(os.path.join(kept, "version")) or b"").decode().strip()),
                "extra": extra}

    def start(self, scenario, env=None, wait_for_log=False, folder=None):
        """Starts the installed program as the Start menu entry does; returns (status, stand-in
        log). With `wait_for_log`, the process that matters may be a later one (a rollback
        starts the kept version and ends): the log is awaited until the scenario has closed."""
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
        program = os.path.join(folder or self.folder, "quillmate.exe")
        done = subprocess.run([self.wine.wine, program],
                              env=env, capture_output=True, timeout=RUN_LIMIT)
        if wait_for_log:
            wait_until(lambda: b'"Controller.Close"' in (read(log) or b""), RUN_LIMIT)
        return done.returncode, (read(log) or b"").decode("utf-8", "replace")

    def records(self):
        return (read(os.path.join(self.data, "start-records.txt")) or b"").decode()

    def write_records(self, text):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "start-records.txt"), "w") as f:
            f.write(text)

    def logs(self, folder=None):
        install = os.path.join(folder or self.folder, "install.log")
        error = os.path.join(self.data, "logs", "error.log")
        return (read_log(install) if os.path.exists(install) else "",
                (read(error) or b"").decode("utf-8", "replace"))


def showed_window(log):
    return '"event":"window"' in log and '"title":"Quillmate"' in log


class InterruptedUpdates(unittest.TestCase):
    def test_every_stop_leaves_a_program_that_starts_and_the_next_setup_completes(self):
        m = MACHINE
        done = m.setup(m.setup_old, "/S")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(os.path.isfile(m.shortcut), "no Start menu entry")
        # A fresh install has no kept version.
        self.assertEqual(m.state(), {"program": "old", "loader": "old", "kept": ("-", "-", ""),
                                     "extra": []})
        snapshot = os.path.join(m.work, "snapshot")
        shutil.copytree(m.folder, snapshot)
        print(f"{'stopped after':<18} {'left':<34} {'started':<8} {'after the start':<16} "
              f"{'next setup':<20} next setup, no start between")

        def stopped_at(stop):
            shutil.rmtree(m.folder)
            shutil.copytree(snapshot, m.folder)
            m.setup(m.setup_new, "/S", "/UPDATE", stop=stop)
            return m.state()

        for stop in STOPS:
            with self.subTest(stop):
                left = stopped_at(stop)
                self.assertIn((left["program"], left["loader"]),
                              [("old", "old"), ("new", "old"), ("new", "new")], left)
                status, log = m.start(FIRST_PAGE)
                self.assertEqual(status, 0, log)
                self.assertTrue(showed_window(log), log)
                after = m.state()
                # The program settles a switch left half done before it loads the loader.
                self.assertIn((after["program"], after["loader"]), [("old", "old"), ("new", "new")])
                self.assertNotIn("update.journal", after["extra"])
                m.setup(m.setup_new, "/S", "/UPDATE")
                final = m.state()
                # The same stop, and the setup run again at once: it completes the switch itself.
                stopped_at(stop)
                m.setup(m.setup_new, "/S", "/UPDATE")
                direct = m.state()
                print(f"{stop:<18} {left['program'] + '+' + left['loader'] + ' ' + ','.join(left['extra']):<34} "
                      f"{left['program']:<8} {after['program'] + '+' + after['loader']:<16} "
                      f"{final['program']}+{final['loader']} kept {'+'.join(final['kept'][:2]):<7} "
                      f"{direct['program']}+{direct['loader']} kept {'+'.join(direct['kept'])}",
                      flush=True)
                for state in (final, direct):
                    self.assertEqual((state["program"], state["loader"], state["extra"]),
                                     ("new", "new", []), state)
                # Kept: the old pair, whole, with its version, however the switch was completed
                # (the same version installed again keeps what was kept before it).
                self.assertEqual(final["kept"], ("old", "old", "2.3.4"), final)
                self.assertEqual(direct["kept"], ("old", "old", "2.3.4"), direct)
        kept = os.path.join(m.folder, "previous")
        size = sum(os.path.getsize(os.path.join(kept, n)) for n in os.listdir(kept))
        print(f"the kept version takes {size} bytes ({size / 2**20:.1f} MiB)")


class FailingRelease(unittest.TestCase):
    """Runs after the table above: the new pair (2.3.5) is installed, the old one kept."""

    def test_a_release_that_cannot_start_goes_back_after_two_starts(self):
        m = MACHINE
        version = "2.4.0"
        # Taken before the release's display is set: the rows after this one use the test's own.
        saved = dict(m.wine.env)
        release = Release(m.wine, REPO, m.probe, version)
        first_page = os.path.join(m.work, "first-page.txt")
        with open(first_page, "w") as f:
            f.write("\n".join(FIRST_PAGE) + "\n")
        try:
            for how, env in (("exits at once", {}),
                             ("crashes before its window", {"QM_FAILING_CRASH": "1",
                                                            **NO_DEBUGGER})):
                with self.subTest(how):
                    m.wine.env.clear()
                    m.wine.env.update(saved, DISPLAY=release.stand_in.display_name,
                                      QM_FAILING_VERSION=version, **env)
                    # The installed 2.3.5, installed by hand (which clears the records) and seen to
                    # reach its first page: the version to go back to.
                    m.setup(m.setup_new, "/S")
                    status, log = m.start(FIRST_PAGE)
                    self.assertTrue(showed_window(log), log)
                    said = (f"Quillmate {version} did not reach its first page in 2 starts: went "
                            "back to the kept version 2.3.5")
                    said_before = [log.count(said) for log in m.logs()]
                    started = time.time()
                    probe = release.update_with(m.setup_failing, "quillmate://auth?x=1")
                    self.assertEqual(probe.returncode, 0, probe.stderr)
                    # The setup starts the release once (/R): its first failed start.
                    self.assertTrue(wait_until(lambda: m.state()["program"] == "failing" and
                                               "started" in m.logs()[0].splitlines()[-1], 90),
                                    m.logs()[0])
                    print(f"update loop to the failing {version} ({how}): "
                          f"{time.time() - started:.1f} s", flush=True)
                    wait_until(lambda: f"trial {version}\nunfinished 1" in m.records(), 30)
                    self.assertIn(f"trial {version}\nunfinished 1", m.records())
                    status, _ = m.start(["close"], env)
                    self.assertNotEqual(status, 0)
                    self.assertEqual(m.state()["program"], "failing")
                    # The third start goes back, and the kept version starts in its place.
                    status, log = m.start(FIRST_PAGE, env, wait_for_log=True)
                    self.assertEqual(status, 0)
                    self.assertTrue(showed_window(log), log)
                    self.assertIn(START, log)
                    self.assertEqual(m.state(), {"program": "new", "loader": "new",
                                                 "kept": ("-", "-", ""), "extra": []})
                    install_log, error_log = m.logs()
                    # Said once more in each log by this row.
                    self.assertEqual((install_log.count(said), error_log.count(said)),
                                     (said_before[0] + 1, said_before[1] + 1), install_log)
                    # Offered again, the release is left alone.
                    again = release.update_with(m.setup_failing, "")
                    self.assertEqual(again.returncode, 1)
                    self.assertIn("the offered version was rolled back here", again.stderr)
                    self.assertEqual(m.state()["program"], "new")

            # A kept version older than the refusal reads no records: its update starts the
            # release's setup program, which declines it itself and starts the installed program
            # again with the link, as the update would have started the new one.
            relaunched = os.path.join(m.work, "relaunched.log")
            m.wine.env.update(QM_PROBE_IGNORE_REFUSALS="1", QM_WV2_SCENARIO=windows_path(first_page),
                              QM_WV2_LOG=windows_path(relaunched))
            started_before = m.logs()[0].count("Not installing")
            older = release.update_with(m.setup_failing, "quillmate://auth?x=2")
            self.assertEqual(older.returncode, 0, older.stderr)
            declined = (f"Not installing Quillmate {version}: this computer went back from "
                        f"Quillmate {version} to the kept version")
            self.assertTrue(wait_until(lambda: m.logs()[0].count(declined) > started_before, 90),
                            m.logs()[0])
            self.assertTrue(wait_until(lambda: b'"Controller.Close"' in (read(relaunched) or b""),
                                       RUN_LIMIT), "the installed program was not started again")
            self.assertTrue(showed_window(read(relaunched).decode("utf-8", "replace")))
            self.assertEqual(m.state(), {"program": "new", "loader": "new",
                                         "kept": ("-", "-", ""), "extra": []})
            # The declining setup ends with 3; the same setup run by hand installs the release:
            # a person chose it.
            declining = m.setup(m.setup_failing, "/S", "/UPDATE")
            self.assertEqual(declining.returncode, 3, m.logs()[0])
            self.assertEqual(m.setup(m.setup_failing, "/S").returncode, 0)
            self.assertEqual(m.state()["program"], "failing")
        finally:
            release.stop()
            m.wine.env.clear()
            m.wine.env.update(saved)


class InterruptedRollback(unittest.TestCase):
    """The program finds its installation from its own location, so each row runs in a copy of
    the installed folder of its own, three at a time (they share the start records, which say
    the same for every row: go back)."""

    def test_going_back_stopped_at_each_step_leaves_a_program_and_the_next_start_completes(self):
        m = MACHINE
        # 2.3.5 installed and proven, 2.4.0 installed over it by an update, and two starts of
        # 2.4.0 that ended before their first page: its next start goes back.
        m.setup(m.setup_new, "/S")
        m.setup(m.setup_failing, "/S", "/UPDATE")
        self.assertEqual(m.state(), {"program": "failing", "loader": "failing",
                                     "kept": ("new", "new", "2.3.5"), "extra": []})
        m.write_records("trial 2.4.0\nunfinished 2\nproven 2.3.5\n")
        said = "went back to the kept version 2.3.5"
        said_before = m.logs()[0].count(said)

        def row(stop):
            folder = os.path.join(m.work, "rollback", stop)
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(m.folder, folder)
            stopped = folder + ".stopped"
            m.start(["close"], {"QM_ROLLBACK_STOP": stop,
                                "QM_ROLLBACK_STOPPED": windows_path(stopped)}, folder=folder)
            # The failing program, or its helper started after it, ended at the step.
            ended = wait_until(lambda: os.path.exists(stopped), RUN_LIMIT)
            left = m.state(folder)
            status, log = m.start(FIRST_PAGE, wait_for_log=True, folder=folder)
            return ended, left, log, m.state(folder), m.logs(folder)[0].count(said) - said_before

        started = time.time()
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            rows = list(pool.map(row, ROLLBACK_STOPS))
        print(f"{'stopped after':<16} {'left':<84} then")
        for stop, (ended, left, log, after, said_more) in zip(ROLLBACK_STOPS, rows):
            print(f"{stop:<16} {left['program'] + '+' + left['loader'] + ' kept ' + '+'.join(left['kept'][:2]) + ' ' + ','.join(left['extra']):<84} "
                  f"{'window' if showed_window(log) else 'NO WINDOW'} "
                  f"{after['program']}+{after['loader']} {','.join(after['extra'])}", flush=True)
            with self.subTest(stop):
                self.assertTrue(ended, stop)
                self.assertIn(left["program"], ("failing", "new"), left)
                self.assertIn(left["loader"], ("failing", "new"), left)
                # The kept version stays whole until the program is replaced.
                if left["program"] == "failing":
                    self.assertEqual(left["kept"], ("new", "new", "2.3.5"), left)
                self.assertTrue(showed_window(log), log)
                self.assertEqual(after, {"program": "new", "loader": "new",
                                         "kept": ("-", "-", ""), "extra": []})
                # Said once the switch is done (twice at most: by a helper stopped after it
                # said so, and by the start that completes its rollback).
                self.assertIn(said_more, (1, 2))
        self.assertIn("refused 2.4.0", m.records())
        print(f"going back stopped at {len(ROLLBACK_STOPS)} points: {time.time() - started:.1f} s",
              flush=True)

        # Stopped in the installed folder with the program not yet replaced, then a setup
        # program runs before any start: it completes going back first, and installs over the
        # kept version it finds installed then.
        stopped = os.path.join(m.work, "stopped-installed")
        m.start(["close"], {"QM_ROLLBACK_STOP": "loader-switched",
                            "QM_ROLLBACK_STOPPED": windows_path(stopped)})
        self.assertTrue(wait_until(lambda: os.path.exists(stopped), RUN_LIMIT))
        self.assertEqual(m.state()["program"], "failing")
        self.assertEqual(m.setup(m.setup_new, "/S").returncode, 0, m.logs()[0])
        self.assertEqual(m.state(), {"program": "new", "loader": "new", "kept": ("-", "-", ""),
                                     "extra": []})
        self.assertIn("Completed going back to the kept version of Quillmate", m.logs()[0])


class NoNetwork(unittest.TestCase):
    def test_a_release_without_a_network_stays_and_one_without_a_first_page_goes_back(self):
        m = MACHINE
        for what, scenario, stays in (
                ("the offline screen", [f"navigation-failed 12 {START}", "wait 300", "close"], True),
                ("no first page", ["close"], False)):
            with self.subTest(what):
                # 2.3.4, then 2.3.5 installed by hand over it: a new trial of 2.3.5.
                m.setup(m.setup_old, "/S")
                m.setup(m.setup_new, "/S")
                self.assertEqual(m.state()["kept"], ("old", "old", "2.3.4"))
                logs = []
                for _ in range(3):
                    status, log = m.start(scenario, wait_for_log=not stays)
                    logs.append(log)
                after = m.state()
                if stays:
                    self.assertTrue(all("NavigateToString" in log for log in logs), logs)
                    self.assertEqual((after["program"], after["kept"]),
                                     ("new", ("old", "old", "2.3.4")))
                    self.assertIn("proven 2.3.5", m.records())
                else:
                    self.assertEqual((after["program"], after["loader"], after["kept"]),
                                     ("old", "old", ("-", "-", "")))
                    self.assertIn("refused 2.3.5", m.records())


def load_tests(loader, tests, pattern):
    # In this order: each leaves the installation the next one starts from.
    suite = unittest.TestSuite()
    names = os.environ.get("QM_SWITCH_CASES", "InterruptedUpdates,FailingRelease,InterruptedRollback,NoNetwork")
    for case in (globals()[name] for name in names.split(",")):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


def setUpModule():
    global MACHINE
    MACHINE = Machine(*ARGS)


def tearDownModule():
    MACHINE.wine.stop()


if __name__ == "__main__":
    ARGS = sys.argv[1:6]
    MAKENSIS = sys.argv[6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
