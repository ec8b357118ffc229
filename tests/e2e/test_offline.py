"""When the hosted application cannot be reached: the program's own screen, and its way back."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, OUTPUT_DIR, Session, wait_for  # noqa: E402


def mean_brightness(png):
    """0 (black) to 255 (white), over the whole picture, read with ImageMagick."""
    out = subprocess.run(["convert", png, "-colorspace", "Gray", "-format", "%[fx:255*mean]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


class UnreachableApplication(unittest.TestCase):
    """One program run that starts while the stand-in is down and lives through its return."""

    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD_DIR, OUTPUT_DIR, hosted_up=False).__enter__()
        # Runs also when the rest of the set-up fails, so the stand-ins never keep the ports.
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.wid = cls.session.window_id()

    def failures(self, path):
        return [line for line in self.session.stderr_lines()
                if line.startswith("could not load ") and f"{path} (" in line]

    def test_1_down_at_start_shows_the_screen_try_again_asks_once_and_it_comes_back_by_itself(self):
        s = self.session
        first = wait_for(lambda: self.failures("/login"), 30, what="the first failed load")
        self.assertIn("(unreachable)", first[0])
        # The query may carry a sign-in code and stays out of the log.
        self.assertNotIn("?", first[0])
        # The program's dark screen, not the engine's black-on-white error text.
        wait_for(lambda: mean_brightness(s.screenshot("offline-screen.png")) < 60, 20, interval=0.5,
                 what="the dark screen")

        # The screen asks again by itself; its next pause is 6 s, time enough to press Enter on
        # the focused "Try again": one attempt, at once, and the screen stays.
        wait_for(lambda: len(self.failures("/login")) >= 2, 15, what="the automatic attempt")
        time.sleep(1.0)
        before = len(self.failures("/login"))
        s.x("xdotool", "windowfocus", "--sync", str(self.wid))
        s.x("xdotool", "key", "Return")
        wait_for(lambda: len(self.failures("/login")) > before, 3, what="the attempt of Try again")
        time.sleep(1.0)
        self.assertEqual(len(self.failures("/login")), before + 1)
        self.assertLess(mean_brightness(s.screenshot("offline-screen-after-try-again.png")), 60)

        # The stand-in comes back; the screen's own timer takes the window to the start address.
        s.start_server()
        request = s.wait_request("/login", timeout=30)
        self.assertIn("v=2.3.5", request["query"])
        wait_for(lambda: any(r.get("path") == "/control/loaded" for r in s.requests()), 15,
                 what="the sign-in page to load")

    def test_2_a_same_host_page_that_fails_shows_the_screen_and_comes_back_to_that_page(self):
        s = self.session
        s.push({"eval": "location.href = '/flaky?id=link&drop=1000'"})
        wait_for(lambda: self.failures("/flaky"), 15, what="the failed same-host page")
        s.control("restore", {"id": "link"})
        self.assertEqual(s.page_report("document.getElementById('back-again').textContent", 20), "Back again")
        self.assertEqual(s.page_report("location.pathname + location.search"), "/flaky?id=link&drop=1000")


if __name__ == "__main__":
    unittest.main(verbosity=2)
