"""The program as `cmake --install` lays it out, started through its link in bin/ from a working
folder of its own: it finds its web-process module by the one rule (the folder `web-process`
beside its own executable, as the system names it), and without the module it does not start."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR, OUTPUT_DIR, Session, wait_for

MODULE = "libquillmate-web-process.so"


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="qm-installed-")
        cls.addClassCleanup(shutil.rmtree, cls.prefix, True)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--component", "program", "--prefix", cls.prefix],
                       check=True, stdout=subprocess.DEVNULL)
        cls.link = os.path.join(cls.prefix, "bin", "quillmate")
        cls.home = os.path.realpath(os.path.join(cls.prefix, "lib", "quillmate"))

    def test_the_installed_program_keeps_a_pages_own_navigation_from_another_host(self):
        # Only the module in the web process stops the request before it leaves; the window
        # alone would learn of it once the other host had it.
        with Session(BUILD_DIR, OUTPUT_DIR, program=self.link) as session:
            self.assertNotEqual(os.path.realpath(session.tmp), os.path.realpath(self.home))
            session.window_id()
            session.wait_request("/login")
            address = f"{session.foreign_origin}/once?code=installed"
            session.push({"eval": f"location.href = '{address}'"})
            self.assertEqual(wait_for(session.opened, what="xdg-open"), [[address]])
            self.assertEqual([r for r in session.requests() if r.get("path") == "/once"], [])

    def test_without_its_module_the_installed_program_does_not_start(self):
        folder = os.path.join(self.home, "web-process")
        os.rename(folder, folder + ".away")
        self.addCleanup(os.rename, folder + ".away", folder)
        with Session(BUILD_DIR, OUTPUT_DIR, program=self.link) as session:
            self.assertEqual(session.wait_exit(timeout=30), 101)
            # Named beside the program the link leads to, not beside the link.
            self.assertIn("Failed to setup app: the navigation filter of the web process is missing: "
                          f"{os.path.join(folder, MODULE)}", session.stderr_lines())


if __name__ == "__main__":
    unittest.main(verbosity=2)
