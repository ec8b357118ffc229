"""The silent update at start, against the update-service stand-in with a real signed release."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, OUTPUT_DIR, Session, wait_for  # noqa: E402


class BackgroundUpdate(unittest.TestCase):
    def test_a_newer_signed_release_is_installed_and_the_program_ends(self):
        with Session(BUILD_DIR, OUTPUT_DIR, release="signed") as session:
            self.assertEqual(session.wait_exit(timeout=60), 0)
            args = session.installer_arguments()
            self.assertEqual(args[:4], ["/P", "/R", "/UPDATE", "/ARGS"])
            paths = [r["path"] for r in session.updates_asked()]
            self.assertEqual(paths, ["/downloads/latest.json", "/Quillmate_2.4.0_x64-setup.zip"])

    def test_a_tampered_release_is_never_launched_and_the_window_stays(self):
        with Session(BUILD_DIR, OUTPUT_DIR, release="tampered") as session:
            wid = session.window_id()
            wait_for(lambda: len(session.updates_asked()) >= 2, what="the package download")
            time.sleep(2)
            session.assert_still_running_without_installer(self, wid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
