"""The silent update at start over the transport that ships: a build whose endpoint is https,
with plain http not allowed, against the update stand-in speaking TLS."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, OUTPUT_DIR, Session, cmake_cache, wait_for  # noqa: E402


class UpdateOverHttps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cache = cmake_cache(BUILD_DIR)
        if not cache["QUILLMATE_UPDATE_ENDPOINT"].startswith("https://") or \
                cache.get("QUILLMATE_UPDATER_INSECURE_TRANSPORT", "OFF").upper() not in ("OFF", "FALSE", "0", "NO", ""):
            raise AssertionError(f"{BUILD_DIR} is not a build with an https endpoint and plain http refused")

    def test_a_signed_release_from_a_trusted_server_is_installed(self):
        with Session(BUILD_DIR, OUTPUT_DIR, release="signed") as session:
            self.assertEqual(session.wait_exit(timeout=60), 0)
            args = session.installer_arguments()
            self.assertEqual(args[:4], ["/P", "/R", "/UPDATE", "/ARGS"])
            paths = [r["path"] for r in session.updates_asked()]
            self.assertEqual(paths, ["/downloads/latest.json", "/Quillmate_2.4.0_x64-setup.zip"])
            self.assertEqual(session.refused_handshakes(), [])

    def test_a_server_whose_certificate_is_not_trusted_is_never_asked(self):
        with Session(BUILD_DIR, OUTPUT_DIR, release="signed", trust_update_certificate=False) as session:
            wid = session.window_id()
            refused = wait_for(session.refused_handshakes, what="the program to refuse the certificate")
            self.assertIn("unknown ca", refused[0].lower())
            self.assertEqual(session.updates_asked(), [])
            session.assert_still_running_without_installer(self, wid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
