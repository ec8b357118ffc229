"""The scenario table that runs unchanged on a real Windows runtime (tests/scenarios/table.py),
played here against the GTK build: every row passes here first, so that a failure on Windows is
the runtime's difference, not the table's."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, OUTPUT_DIR, REPO, Session, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(REPO, "tests", "scenarios"))
import table  # noqa: E402
from standin import StandInDriver  # noqa: E402


class XvfbUser:
    """A person at the program's windows on the session's X display."""

    def __init__(self, session, wid):
        self.session = session
        self.wid = wid

    def click(self, element_id):
        # Off the page first: a move to where the pointer already is never ends.
        self.session.x("xdotool", "mousemove", "0", "0")
        self.session.click(self.wid, element_id)

    def type(self, text):
        self.session.x("xdotool", "type", "--delay", "20", text)

    def shown(self):
        return self.session.x("xdotool", "search", "--onlyvisible", "--pid", str(self.session.program.pid),
                              "--name", ".").stdout.split()

    def windows(self):
        return len(self.shown())

    def close_window(self):
        self.session.close_window(self.wid)

    def answer_page(self, leave):
        """The engine asks inside the page, over it, once the page has answered it: the keys go
        to the window, Escape stays, Return leaves. A key before the question shows is lost, so
        the answer is given again until it took: the program ended, or the page answers again."""
        for _ in range(10):
            time.sleep(1)
            if self.session.program.poll() is not None:
                return
            self.session.x("xdotool", "windowfocus", "--sync", str(self.wid), "key", "Return" if leave else "Escape")
            try:
                if leave:
                    self.session.wait_exit(2)
                else:
                    self.session.page_report("1", timeout=2)
                return
            except (AssertionError, subprocess.TimeoutExpired):
                continue

    def print_to_file(self):
        """Answers the system's print dialog with its file printer, the one printer here; the
        path of the file, in the program's working folder."""
        path = os.path.join(self.session.tmp, "output.pdf")
        if os.path.exists(path):
            os.remove(path)  # or the dialog would ask whether to replace it
        dialog = wait_for(lambda: self.session.x("xdotool", "search", "--onlyvisible", "--name", "^Print$").stdout.split(),
                          what="the print dialog")[0]
        # Let the dialog list its printers before one is chosen.
        time.sleep(1)
        # The printer list has the focus: the first row chosen, and Return on it prints.
        self.session.x("xdotool", "windowfocus", "--sync", dialog, "key", "Down", "Return")
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, what="the printed file")
        return path


class ScenarioTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD_DIR, OUTPUT_DIR).__enter__()
        # Runs also when the rest of the set-up fails, so the stand-ins never keep the ports.
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.wid = cls.session.window_id()
        wait_for(lambda: cls.session.page_report("document.readyState") == "complete", what="page load")

    def test_every_row(self):
        s = self.session
        driver = StandInDriver(s.hosted_origin, s.foreign_origin, s.server_log, downloads=s.downloads,
                               opened=lambda: [arg for call in s.opened() for arg in call],
                               user=XvfbUser(s, self.wid))
        for name, problem in table.play(driver):
            with self.subTest(name):
                if problem:
                    self.fail(problem)


if __name__ == "__main__":
    unittest.main(verbosity=2)
