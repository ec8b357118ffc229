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


class UpdateAfterWork(unittest.TestCase):
    """An update that is ready after the user has typed or clicked waits for the window to close."""

    def waiting_record(self, session):
        return os.path.join(session.home, ".local", "share", "app.quillmate.desktop", "updates", "waiting.json")

    def start_work(self, session, wid):
        session.page_report("(() => { const i = document.createElement('input'); i.id = 'note';"
                            " document.body.prepend(i); return true; })()")
        session.click(wid, "note")
        session.x("xdotool", "type", "--delay", "30", "Bella 4 kg")
        wait_for(lambda: session.page_report("document.getElementById('note').value") == "Bella 4 kg",
                 what="the typed text in the page")

    def test_is_installed_when_the_window_closes_and_the_typed_text_stays_until_then(self):
        with Session(BUILD_DIR, OUTPUT_DIR, release="signed", package_delay=6) as session:
            wid = session.window_id()
            self.start_work(session, wid)
            wait_for(lambda: os.path.exists(self.waiting_record(session)), 30, what="the update kept for later")
            self.assertIsNone(session.program.poll())
            self.assertFalse(os.path.exists(session.installer_record))
            self.assertEqual(session.page_report("document.getElementById('note').value"), "Bella 4 kg")
            session.close_window(wid)
            self.assertEqual(session.wait_exit(), 0)
            # Closed by the user, the program stays closed after the install.
            self.assertEqual(session.installer_arguments()[:3], ["/P", "/UPDATE", "/ARGS"])
            self.assertFalse(os.path.exists(self.waiting_record(session)))

    def test_left_waiting_by_a_crash_is_installed_at_the_next_start_before_the_window(self):
        with Session(BUILD_DIR, OUTPUT_DIR, release="signed", package_delay=6) as session:
            wid = session.window_id()
            self.start_work(session, wid)
            wait_for(lambda: os.path.exists(self.waiting_record(session)), 30, what="the update kept for later")
            session.program.kill()
            session.restart_program()
            self.assertEqual(session.wait_exit(timeout=30), 0)
            self.assertEqual(session.installer_arguments()[:4], ["/P", "/R", "/UPDATE", "/ARGS"])
            # Downloaded once: the next start used what was kept.
            packages = [r for r in session.updates_asked() if r["path"].endswith(".zip")]
            self.assertEqual(len(packages), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
