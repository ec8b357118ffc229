#!/usr/bin/env python3
"""`quillmate-release check --start-with`: the verified setup program installed into a scratch
wine prefix and its program started with the stand-in WebView2 runtime, before a release is
published. A release whose program ends (or crashes) before its first page is reported as one
the shells in the field would go back from; one that starts passes; without wine, a display or
the stand-in the step says that it was skipped, and the verdict is the check's own.

    test_release_start.py <quillmate-release> <quillmate.exe> <stand-in loader> <failing_start.exe>
                          <makensis> <launcher> <installation_names.nsh>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "unit", "windows"))
from installers_under_wine import StandIn, publish  # noqa: E402

ORIGIN = "https://www.quillmate.app"


class StartCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qm-release-start-")
        root = cls.root = cls.tmp.name
        cls.site = os.path.join(root, "site")
        os.makedirs(cls.site)
        cls.pub, cls.key = os.path.join(root, "k.pub"), os.path.join(root, "k.key")
        subprocess.run(["minisign", "-G", "-W", "-p", cls.pub, "-s", cls.key], check=True,
                       stdout=subprocess.DEVNULL)
        cls.stand_in = StandIn(REPO, cls.site, os.path.join(root, "requests.log"))
        cls.setups = {}
        for name, version, program in (("starts", "2.4.0", PROGRAM), ("fails", "2.4.1", FAILING)):
            out = os.path.join(root, f"Quillmate_{version}_x64-setup.exe")
            subprocess.run([MAKENSIS, "-V2", "-NOCD", "-XSetCompressor /FINAL zlib",
                            f"-DVERSION={version}", f"-DPROGRAM={program}", f"-DLOADER={STANDIN}",
                            f"-DLAUNCHER={LAUNCHER}", f"-DNAMES={NAMES}",
                            f"-DICON={os.path.join(REPO, 'icons', 'icon.ico')}",
                            f"-DOUTFILE={out}", os.path.join(REPO, "installer", "quillmate.nsi")],
                           check=True)
            cls.setups[name] = (out, version)

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        cls.tmp.cleanup()

    def check(self, setup, standin, env=None):
        package, version = self.setups[setup]
        for name in os.listdir(self.site):
            if name.startswith("Quillmate_"):
                os.remove(os.path.join(self.site, name))
        publish(self.site, package, self.key, self.stand_in.base, version)
        env = {**os.environ, "DISPLAY": self.stand_in.display_name, **(env or {})}
        done = subprocess.run([TOOL, "check", f"{self.stand_in.base}/downloads/latest.json",
                               "--pubkey", self.pub, "--current", "2.3.5", "--start-with", standin,
                               "--start-origin", ORIGIN], capture_output=True, text=True, env=env,
                              timeout=600)
        print(f"{setup}: status {done.returncode}\n{done.stdout}", flush=True)
        return done.returncode, done.stdout.strip().splitlines()

    def test_a_release_that_ends_before_its_first_page_is_refused_and_one_that_starts_passes(self):
        url = f"{self.stand_in.base}/Quillmate_2.4.1_x64-setup.exe"
        status, lines = self.check("fails", STANDIN)
        self.assertEqual(status, 1, lines)
        self.assertEqual(lines, [
            f"would install 2.4.1 from {url} as an NSIS setup program with /P /R /UPDATE /ARGS",
            "would be rolled back in the field: Quillmate 2.4.1 did not reach its first page "
            "under wine with the stand-in runtime (it ended with status 1 before its window)"])
        status, lines = self.check("starts", STANDIN)
        self.assertEqual(status, 0, lines)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[1], r"^starts under wine with the stand-in runtime: Quillmate "
                                   r"2\.4\.0 showed its first page in [0-9.]+ s$")

    def test_without_the_stand_in_or_a_display_the_step_says_it_was_skipped(self):
        missing = os.path.join(self.root, "no-such-loader.dll")
        for what, standin, env, said in (
                ("no stand-in", missing, None,
                 f"start under wine: skipped, no stand-in runtime at {missing}"),
                ("no display", STANDIN, {"DISPLAY": ""},
                 "start under wine: skipped, no X display (DISPLAY is unset)"),
                ("no wine", STANDIN, {"PATH": "/nonexistent"},
                 "start under wine: skipped, wine is not installed")):
            with self.subTest(what):
                status, lines = self.check("fails", standin, env)
                # The check's own verdict: the signed setup program would be installed.
                self.assertEqual(status, 0, lines)
                self.assertEqual(lines[1:], [said])


if __name__ == "__main__":
    TOOL, PROGRAM, STANDIN, FAILING, MAKENSIS, LAUNCHER, NAMES = sys.argv[1:8]
    if not os.access(TOOL, os.X_OK):
        print(f"skipped: no quillmate-release at {TOOL} (build the Linux tree first)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
