"""The loader page in the real engine: the program's configuration with its main window on the
loader page (tests/e2e/loader/probe.cpp), the update-service stand-in and the hosted-application
stand-in. Each class is one program start; screenshots of each state go to the test output
folder and are compared with reference images."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loader_session import LoaderSession, assert_looks_like  # noqa: E402
from harness import wait_for  # noqa: E402

# The layout facts a page can state about itself, read in one go.
LAYOUT = """const $ = (s) => document.querySelector(s);
const box = (s) => { const r = $(s).getBoundingClientRect(); return [r.width, r.height]; };
const style = (s, p, pseudo) => getComputedStyle($(s), pseudo || null).getPropertyValue(p);
const centre = (s) => { const r = $(s).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; };
const at = (p) => { const e = document.elementFromPoint(p[0], p[1]); return e.id || e.className; };
return {
  actions: [style('#actions', 'display'), box('#actions'), box('#retry'), box('#continue')],
  bar: [style('#bar', 'display'), box('#bar')],
  shown: [box('#status')[1] > 0, box('#detail')[1] > 0],
  fill: [style('#fill', 'opacity'), $('#fill').style.width],
  stacking: [style('.drag', 'z-index'), style('.stage', 'z-index'), style('.footer', 'z-index'),
             style('.aurora', 'pointer-events')],
  hits: [at([4, 4]), at([innerWidth - 4, innerHeight / 2]), at([innerWidth / 2, innerHeight * 0.12]),
         at(centre('#status')), at(centre('.footer')), at(centre('.logo'))],
  motion: [matchMedia('(prefers-reduced-motion: reduce)').matches, style('.aurora', 'animation-name'),
           style('.logo-wrap', 'animation-name', '::before'), style('.bar-shimmer', 'animation-name'),
           style('.stage', 'animation-name'), style('#fill', 'transition-duration'),
           style('#status', 'transition-duration'), style('.stage', 'transition-duration')],
};"""


class NoUpdate(unittest.TestCase):
    """A slow check that finds nothing: the page shows its checking state, then leaves for the
    hosted application."""

    @classmethod
    def setUpClass(cls):
        cls.s = LoaderSession(update_args=["--manifest-delay", "4.5"]).__enter__()
        # Runs also when the rest of the set-up fails, so the stand-ins never keep the ports.
        cls.addClassCleanup(cls.s.__exit__, None, None, None)
        cls.wid = cls.s.window_id()
        cls.s.wait_page_ready()

    def test_1_checking_state_layout_and_motion(self):
        s = self.s
        s.wait_page("document.getElementById('status').textContent === 'Checking for updates\u2026'")
        layout = s.page(LAYOUT)
        # Hidden actions take neither space nor input, although the row's rule is display: flex.
        self.assertEqual(layout["actions"], ["none", [0, 0], [0, 0], [0, 0]])
        self.assertEqual(layout["bar"][0], "block")
        self.assertEqual(layout["bar"][1][1], 5)
        # A fill of 0% in indeterminate mode, the shimmer sweeping.
        self.assertEqual(layout["fill"], ["0", "0%"])
        # The drag layer lies under the stage and the footer and above nothing else; the glow
        # takes no input, so presses around the stage reach the drag layer.
        self.assertEqual(layout["stacking"], ["0", "1", "1", "none"])
        self.assertEqual(layout["hits"], ["drag", "drag", "drag", "status", "footer", "logo"])
        self.assertEqual(layout["motion"], [False, "drift", "halo", "sweep", "rise", "0.35s", "0.25s",
                                            "0.24s, 0.24s"])
        assert_looks_like(self, s.window_screenshot(self.wid, "loader-checking.png"), "checking.png")

    def test_2_leaves_for_the_hosted_application(self):
        s = self.s
        s.wait_request("/login", timeout=30)
        href = s.page_report("location.href")
        self.assertEqual(href, s.hosted_origin + "/login?desktop=1&chrome=1&v=2.3.5")
        self.assertIsNone(s.program.poll())


class SignedUpdate(unittest.TestCase):
    """An offered, correctly signed update that arrives slowly: update found, downloading with
    progress, then the stand-in installer runs and the program ends. Reduced motion on."""

    def test_update_flow(self):
        # The package's first byte comes 1.5 s late, so the "Update found" state lasts.
        with LoaderSession(release="signed", update_args=["--parts", "20", "--package-delay", "1.5"],
                           reduced_motion=True) as s:
            wid = s.window_id()
            s.wait_page_ready()
            s.wait_page("document.getElementById('status').textContent.startsWith('Update found')")
            shot = s.window_screenshot(wid, "loader-update-found.png", freeze=False)
            state = s.state()
            layout = s.page(LAYOUT)
            assert_looks_like(self, shot, "update-found.png")
            self.assertEqual(state["status"], "Update found \u2014 v2.4.0")
            # Reduced motion: no animation, no transition of fill, status line or stage.
            self.assertEqual(layout["motion"], [True, "none", "none", "none", "none", "0s", "0s", "0s"])

            # About half way: the stand-in sends the package in twenty parts, 0.15 s apart.
            percent = s.wait_page("""(() => { const m = document.getElementById('detail').textContent.match(/ (\\d+)%$/);
                                     const p = m ? Number(m[1]) : -1; return p >= 30 && p <= 70 ? p : 0; })()""",
                                  timeout=30, what="the download at about half")
            shot = s.window_screenshot(wid, "loader-downloading.png", freeze=False)
            state = s.state()
            self.assertEqual(state["status"], "Downloading update\u2026")
            self.assertEqual(state["mode"], "determinate")
            self.assertRegex(state["detail"], r"^0\.0 MB of 0\.0 MB \u00b7 \d+%$")
            self.assertGreaterEqual(int(state["fill"].rstrip("%")), percent)
            assert_looks_like(self, shot, "downloading.png", tolerance=0.003)

            try:
                status = s.wait_exit(timeout=30)
            except Exception:
                raise AssertionError(f"the program did not end; the page shows {s.state()}")
            self.assertEqual(status, 0)
            self.assertEqual(s.installer_arguments()[:4], ["/P", "/R", "/UPDATE", "/ARGS"])
            paths = [r["path"] for r in s.updates_asked()]
            self.assertEqual(paths, ["/downloads/latest.json", "/Quillmate_2.4.0_x64-setup.zip"])


class TamperedUpdate(unittest.TestCase):
    """An offered update whose package does not match its signature: the error state with the
    verification text; Try again checks again; Continue to app leaves. Reduced motion on."""

    def test_error_try_again_and_continue(self):
        with LoaderSession(release="tampered", update_args=["--parts", "2"], reduced_motion=True) as s:
            wid = s.window_id()
            s.wait_page_ready()
            s.wait_page("document.body.classList.contains('is-error')", timeout=30)
            time.sleep(0.2)  # the status line's text swap
            state = s.state()
            self.assertEqual(state["status"], "Couldn't complete the update")
            self.assertEqual(state["detail"], "The signature verification failed")
            self.assertFalse(state["actionsHidden"])
            layout = s.page(LAYOUT)
            # The bar is gone; the status line, the detail line and the buttons remain.
            self.assertEqual(layout["bar"], ["none", [0, 0]])
            self.assertEqual(layout["shown"], [True, True])
            self.assertEqual(layout["actions"][0], "flex")
            self.assertTrue(all(side > 0 for side in layout["actions"][2] + layout["actions"][3]))
            self.assertEqual(layout["fill"][1], "100%")
            assert_looks_like(self, s.window_screenshot(wid, "loader-error.png"), "error.png")

            # Try again: the leftover 100% fill is invisible in indeterminate mode, and the check
            # runs again (and fails again the same way).
            s.click_element(wid, "retry")
            s.wait_page("document.getElementById('actions').hidden")
            layout = s.page(LAYOUT)
            self.assertEqual(s.state()["mode"], "indeterminate")
            self.assertEqual(layout["fill"], ["0", "100%"])
            self.assertEqual(layout["actions"][0], "none")
            s.wait_page("document.body.classList.contains('is-error')", timeout=30)
            self.assertEqual(len([r for r in s.updates_asked() if r["path"] == "/downloads/latest.json"]), 2)

            # Continue to app.
            s.click_element(wid, "continue")
            s.wait_request("/login", timeout=30)
            self.assertFalse(os.path.exists(s.installer_record))
            self.assertIsNone(s.program.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
