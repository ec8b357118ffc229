"""The scenario table that runs unchanged on a real Windows runtime (tests/scenarios/table.py),
played here against the GTK build: every row passes here first, so that a failure on Windows is
the runtime's difference, not the table's."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, OUTPUT_DIR, REPO, Session, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(REPO, "tests", "scenarios"))
import table  # noqa: E402
from standin import StandInDriver  # noqa: E402


class ScenarioTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD_DIR, OUTPUT_DIR).__enter__()
        # Runs also when the rest of the set-up fails, so the stand-ins never keep the ports.
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.session.window_id()
        wait_for(lambda: cls.session.page_report("document.readyState") == "complete", what="page load")

    def test_every_row(self):
        s = self.session
        driver = StandInDriver(s.hosted_origin, s.foreign_origin, s.server_log, downloads=s.downloads,
                               opened=lambda: [arg for call in s.opened() for arg in call])
        for name, problem in table.play(driver):
            with self.subTest(name):
                if problem:
                    self.fail(problem)


if __name__ == "__main__":
    unittest.main(verbosity=2)
