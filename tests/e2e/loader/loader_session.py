"""Runs the loader probe (tests/e2e/loader/probe.cpp) under Xvfb against the stand-ins: the
program's configuration with its main window on the loader page, steered and read through its
standard input and output.

Screenshots of the window go to the test output folder and are compared with the reference
images beside this file (`reference/`): pixels may differ by 12% in colour (anti-aliasing), and a
tenth of a percent of them may differ more (a progress text). One state's screenshot differs from
another's in more: a changed layout fails. QM_UPDATE_REFERENCES=1 writes the
screenshots as the new references instead.
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import BUILD_DIR, OUTPUT_DIR, Session, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCES = os.path.join(HERE, "reference")
PROBE = os.path.join(BUILD_DIR, "tests", "e2e", "loader_probe")

# Freezes every animation: finite ones at their end, endless ones at mid-cycle, so that two
# screenshots of one state match although the page is animated.
FREEZE = """for (const a of document.getAnimations()) {
  const timing = a.effect.getComputedTiming();
  if (timing.iterations === Infinity) { a.pause(); a.currentTime = timing.duration / 2; }
  else { a.finish(); }
}"""


FONTS_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts.conf")


class LoaderSession(Session):
    """`update_args`: extra arguments of the update stand-in; `reduced_motion`: the engine's
    setting (GTK's animations switch) that makes pages prefer reduced motion."""

    def __init__(self, release=None, update_args=(), reduced_motion=False, probe=True):
        # The engine's DMA-BUF renderer draws where Xvfb's screenshots cannot see it. The page
        # is drawn in DejaVu alone, whatever other fonts the machine has, so that screenshots
        # compare with the reference images on any machine.
        super().__init__(BUILD_DIR, OUTPUT_DIR, release=release,
                         extra_env={"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "FONTCONFIG_FILE": FONTS_CONF})
        self.update_args = list(update_args)
        self.reduced_motion = reduced_motion
        # False: the program itself (from a QUILLMATE_DEV_LOADER build), which takes no scripts.
        self.probe = probe

    def start_stand_in(self, args, port):
        if args[0] == "update_server.py":
            args = [*args, *self.update_args]
        super().start_stand_in(args, port)

    def start_program(self):
        if self.reduced_motion:
            gtk = os.path.join(self.home, ".config", "gtk-3.0")
            os.makedirs(gtk, exist_ok=True)
            with open(os.path.join(gtk, "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-enable-animations=0\n")
        if not self.probe:
            return super().start_program()
        self.stderr_path = os.path.join(self.output_dir, "loader_probe.stderr.txt")
        self.stderr_file = open(self.stderr_path, "w")
        self.program = subprocess.Popen([PROBE], env=self.env(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr_file, cwd=self.tmp)
        self.reports = queue.Queue()

        def read():
            for line in self.program.stdout:
                try:
                    self.reports.put(json.loads(line))
                except ValueError:
                    pass

        threading.Thread(target=read, daemon=True).start()

    def __exit__(self, *exc):
        # The program (the real one has no standard input of ours) and the stand-ins end
        # whatever went wrong before: left running, they would hold the next test's ports.
        program = getattr(self, "program", None)
        try:
            if program and program.stdin and program.poll() is None:
                program.stdin.close()
        except OSError:
            pass
        finally:
            super().__exit__(*exc)
            if getattr(self, "stderr_file", None):
                self.stderr_file.close()

    def page(self, body, timeout=10):
        """Runs `body` as an async function in the loader page and returns its value."""
        marker = f"m{time.monotonic_ns()}"
        script = (f"(async () => {{ {body} }})().then(v => ({{ok: v === undefined ? null : v}}), "
                  f"e => ({{error: String(e)}})).then(r => window.__SHELL_INTERNALS__.invoke('report', "
                  f"{{value: {{m: '{marker}', r}}}}))")
        try:
            self.program.stdin.write((json.dumps(script) + "\n").encode())
            self.program.stdin.flush()
        except OSError:
            raise AssertionError("the program has ended")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                report = self.reports.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if isinstance(report, dict) and report.get("m") == marker:
                result = report["r"]
                if "error" in result:
                    raise AssertionError(f"the page failed: {result['error']}")
                return result["ok"]
        raise AssertionError(f"the page did not answer: {body}")

    def wait_page_ready(self, timeout=30):
        def ready():
            try:
                return self.page("return document.readyState", timeout=1) == "complete"
            except AssertionError:
                return False
        wait_for(ready, timeout, what="the loader page")

    def wait_page(self, expression, timeout=20, what=None):
        """Polls `expression` in the page until it is truthy; returns its value."""
        def poll():
            try:
                return self.page(f"return ({expression})", timeout=2)
            except AssertionError:
                return None
        return wait_for(poll, timeout, interval=0.05, what=what or expression)

    def state(self):
        return self.page("""const $ = (id) => document.getElementById(id);
            return {status: $('status').textContent, detail: $('detail').textContent,
                    mode: $('bar').dataset.mode, fill: $('fill').style.width,
                    body: document.body.className, actionsHidden: $('actions').hidden};""")

    def window_screenshot(self, wid, name, freeze=True):
        if freeze:
            self.page(FREEZE)
            time.sleep(0.3)  # a paint after the freeze
        path = os.path.join(self.output_dir, name)
        # The web view draws through the compositor: only the root window holds its pixels.
        g = self.window_geometry(wid)
        self.x("import", "-window", "root", "-crop", f"{g['width']}x{g['height']}+{g['x']}+{g['y']}",
               "+repage", path)
        return path

    def click_element(self, wid, element_id):
        self.click_at(wid, self.page(f"""const r = document.getElementById('{element_id}').getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];"""))

    def click_at(self, wid, point):
        g = self.window_geometry(wid)
        self.x("xdotool", "mousemove", "--sync", str(g["x"] + int(point[0])), str(g["y"] + int(point[1])),
               "click", "1")


def differing_fraction(reference, shot):
    """The share of pixels that differ by more than the colour tolerance."""
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", "12%", reference, shot, "null:"],
                         capture_output=True, text=True)
    try:
        differing = float(out.stderr.split()[0])
    except (IndexError, ValueError):
        raise AssertionError(f"cannot compare {shot} with {reference}: {out.stderr.strip()}")
    size = subprocess.run(["identify", "-format", "%w %h", shot], capture_output=True, text=True).stdout.split()
    return differing / (int(size[0]) * int(size[1]))


def assert_looks_like(test, shot, reference_name, tolerance=0.001):
    reference = os.path.join(REFERENCES, reference_name)
    if os.environ.get("QM_UPDATE_REFERENCES") == "1":
        os.makedirs(REFERENCES, exist_ok=True)
        shutil.copyfile(shot, reference)
        return
    test.assertTrue(os.path.exists(reference), f"no reference image {reference} (QM_UPDATE_REFERENCES=1 makes it)")
    fraction = differing_fraction(reference, shot)
    test.assertLessEqual(fraction, tolerance, f"{shot} differs from {reference} in {fraction:.2%} of its pixels")
