"""The program itself built with QUILLMATE_DEV_LOADER=ON (tests/e2e/build_variant.py): its main
window starts on the loader page, which runs the update flow and hands over to the hosted
application. What the page shows is read from its screenshots; the page's own state is checked
in test_loader_page.py."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loader_session import LoaderSession, assert_looks_like  # noqa: E402


def session(**kwargs):
    return LoaderSession(probe=False, reduced_motion=True, **kwargs)


class DevLoaderProgram(unittest.TestCase):
    def test_without_an_update_the_window_reaches_the_hosted_start_address(self):
        # The check's answer is held back 4 s: time to see the page checking.
        with session(update_args=["--manifest-delay", "4"]) as s:
            wid = s.window_id()
            self.assertEqual(s.window_geometry(wid)["width"], 1280)
            time.sleep(2)
            # The page as the loader probe shows it, but for the shimmer, which reduced motion
            # keeps out of sight here, and the animations the probe's screenshot froze.
            assert_looks_like(self, s.window_screenshot(wid, "dev-loader-checking.png", freeze=False),
                              "checking.png", tolerance=0.004)
            s.wait_request("/login", timeout=30)
            self.assertEqual(s.page_report("location.href"), s.hosted_origin + "/login?desktop=1&chrome=1&v=2.3.5")
            # The page asked once; no silent update ran beside it.
            self.assertEqual([r["path"] for r in s.updates_asked()], ["/downloads/latest.json"])
            s.close_window(wid)
            self.assertEqual(s.wait_exit(), 0)

    def test_an_offered_signed_update_is_installed_by_the_page_and_the_program_ends(self):
        with session(release="signed") as s:
            s.window_id()
            self.assertEqual(s.wait_exit(timeout=60), 0)
            self.assertEqual(s.installer_arguments()[:4], ["/P", "/R", "/UPDATE", "/ARGS"])
            self.assertEqual([r["path"] for r in s.updates_asked()],
                             ["/downloads/latest.json", "/Quillmate_2.4.0_x64-setup.zip"])
            self.assertEqual(s.requests(), [], "the hosted application was entered during an update")



if __name__ == "__main__":
    unittest.main(verbosity=2)
