"""quillmate-release against the update-service stand-in: the manifest it writes and refuses,
and what `check` says the shell would do with a release, in the shell's own words."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

BUILD_DIR = os.environ["QM_BUILD_DIR"]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(BUILD_DIR, "quillmate-release")
NSIS = "Quillmate_2.4.0_x64-setup.exe"


def run(*args):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.strip(), done.stderr.strip()


def make_key(path):
    subprocess.run(["minisign", "-G", "-W", "-p", path + ".pub", "-s", path + ".key"],
                   check=True, stdout=subprocess.DEVNULL)
    return path + ".pub", path + ".key"


def sign(path, secret_key, comment="Quillmate 2.4.0 windows-x86_64-nsis"):
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-t", comment],
                   check=True, stdout=subprocess.DEVNULL, input=b"")
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


class ReleaseTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qm-release-")
        root = cls.root = cls.tmp.name
        cls.pub, cls.key = make_key(os.path.join(root, "release"))
        cls.foreign_pub, cls.foreign_key = make_key(os.path.join(root, "foreign"))
        port_file = os.path.join(root, "port")
        cls.server = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "devserver", "update_server.py"),
             "--offer", os.path.join(root, "site"), "--port-file", port_file],
            stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(root, "site"), exist_ok=True)
        deadline = time.time() + 10
        while not os.path.exists(port_file):
            if time.time() > deadline:
                raise RuntimeError("the update stand-in did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            cls.base = f"http://127.0.0.1:{f.read().strip()}"
        # One setup program and one Windows Installer package, signed with the release key.
        cls.setup = write(os.path.join(root, "dist", NSIS), b"MZ\x90\x00" + os.urandom(64 * 1024))
        cls.msi = write(os.path.join(root, "dist", "Quillmate_2.4.0_x64_en-US.msi"),
                        bytes.fromhex("D0CF11E0A1B11AE1") + os.urandom(4096))
        sign(cls.setup, cls.key)
        sign(cls.msi, cls.key, "Quillmate 2.4.0 windows-x86_64-msi")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        cls.tmp.cleanup()

    def publish(self, name, manifest, files=()):
        """Puts a release under /<name>/ of the stand-in; returns its endpoint."""
        for source, data in files:
            write(os.path.join(self.root, "site", name, os.path.basename(source)), data)
        write(os.path.join(self.root, "site", name, "latest.json"), json.dumps(manifest).encode())
        return f"{self.base}/{name}/latest.json"

    def manifest(self, *args):
        code, out, err = run("manifest", "--pubkey", self.pub, "--date", "2026-12-01T09:00:00Z",
                             "--notes", "Quillmate 2.4.0", *args)
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def test_manifest_reads_signatures_and_refuses_what_the_shell_would_refuse(self):
        url = f"{self.base}/good/{NSIS}"
        written = self.manifest("--version", "2.4.0", "--platform", "windows-x86_64-nsis",
                                self.setup, url)
        with open(self.setup + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.assertEqual(written, {
            "version": "2.4.0", "notes": "Quillmate 2.4.0", "pub_date": "2026-12-01T09:00:00Z",
            "platforms": {"windows-x86_64-nsis": {"url": url, "signature": signature}}})
        dynamic = self.manifest("--version", "2.4.0", "--dynamic", self.msi, url)
        self.assertEqual(sorted(dynamic), ["notes", "pub_date", "signature", "url", "version"])

        foreign = write(os.path.join(self.root, "foreign", NSIS), b"MZ foreign")
        sign(foreign, self.foreign_key)
        refusals = [
            (["--version", "2.4"], "is not a semantic version"),
            (["--version", "v2.4.0"], "is not a semantic version"),
            (["--version", "2.04.0"], "is not a semantic version"),
            (["--version", "2.4.0", "--date", "2026-12-01"], "is not an RFC 3339 date-time"),
            (["--version", "2.4.0", "--platform", "windows-x86_64", foreign, url],
             "does not verify with the given public key: "
             "The signature was created with a different key than the one provided"),
        ]
        for args, message in refusals:
            with self.subTest(args=args):
                code, out, err = run("manifest", "--pubkey", self.pub, *args,
                                     *([] if "--platform" in args else
                                       ["--platform", "windows-x86_64", self.setup, url]))
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertIn(message, err)

    def test_check_says_what_the_shell_would_do(self):
        with open(self.setup, "rb") as f:
            setup = f.read()
        with open(self.msi, "rb") as f:
            msi = f.read()
        tampered = bytearray(setup)
        tampered[100] ^= 1

        def entry(name, file=NSIS, signature_of=None):
            with open((signature_of or self.setup) + ".minisig", "rb") as f:
                signature = base64.b64encode(f.read()).decode()
            return {"url": f"{self.base}/{name}/{file}", "signature": signature}

        foreign = write(os.path.join(self.root, "foreign-key", NSIS), setup)
        sign(foreign, self.foreign_key)
        archive = os.path.join(self.root, "zip", "Quillmate_2.4.0_x64-setup.zip")
        os.makedirs(os.path.dirname(archive))
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("readme.txt", "Quillmate 2.4.0")
            z.writestr("setup.exe", setup)
        sign(archive, self.key)
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        zip_name = os.path.basename(archive)
        msi_name = os.path.basename(self.msi)
        cases = [
            ("good", {"version": "2.4.0", "platforms": {"windows-x86_64-nsis": entry("good")}},
             [(NSIS, setup)], 0,
             f"would install 2.4.0 from {self.base}/good/{NSIS} as an NSIS setup program "
             "with /P /R /UPDATE /ARGS"),
            ("msi", {"version": "2.4.0", "platforms": {
                "windows-x86_64": entry("msi", msi_name, self.msi)}},
             [(msi_name, msi)], 0,
             f"would install 2.4.0 from {self.base}/msi/{msi_name} as a Windows Installer "
             'package with msiexec /i "Quillmate-2.4.0-installer.msi" /passive /promptrestart '
             'AUTOLAUNCHAPP=True LAUNCHAPPARGS=""'),
            ("zip", {"version": "2.4.0", "platforms": {
                "windows-x86_64": entry("zip", zip_name, archive)}},
             [(zip_name, archive_bytes)], 0,
             f"would install 2.4.0 from {self.base}/zip/{zip_name} as an NSIS setup program "
             "with /P /R /UPDATE /ARGS"),
            ("tampered", {"version": "2.4.0", "platforms": {"windows-x86_64": entry("tampered")}},
             [(NSIS, bytes(tampered))], 1, "The signature verification failed"),
            ("foreign", {"version": "2.4.0", "platforms": {
                "windows-x86_64": entry("foreign", signature_of=foreign)}},
             [(NSIS, setup)], 1,
             "The signature was created with a different key than the one provided"),
            ("missing", {"version": "2.4.0", "platforms": {"linux-x86_64": entry("missing")}},
             [(NSIS, setup)], 1,
             'None of the fallback platforms `["windows-x86_64-nsis", "windows-x86_64"]` were '
             "found in the response `platforms` object"),
            ("same", {"version": "2.3.5", "platforms": {"windows-x86_64": entry("same")}},
             [(NSIS, setup)], 2, "no update: nothing newer than 2.3.5 is offered"),
            ("gone", {"version": "2.4.0", "platforms": {"windows-x86_64": entry("gone")}},
             [], 1, "Download request failed with status: 404 Not Found"),
        ]
        for name, manifest, files, status, text in cases:
            with self.subTest(release=name):
                endpoint = self.publish(name, manifest, files)
                code, out, err = run("check", endpoint, "--pubkey", self.pub, "--current", "2.3.5")
                self.assertEqual((code, out), (status, text), err)
                # No progress bar and no leftovers when nobody watches.
                self.assertEqual(err, "")

        # A manifest on this machine is checked as if an endpoint served it.
        local = os.path.join(self.root, "site", "good", "latest.json")
        code, out, _ = run("check", local, "--pubkey", self.pub, "--current", "2.3.5")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("would install 2.4.0 from "), out)
        self.assertEqual([n for n in os.listdir(tempfile.gettempdir())
                          if n.startswith("quillmate-release-")], [])

    def test_only_the_release_a_signature_names_is_written_or_installed(self):
        """The manifest is not signed: the version, platform and installer kind the shell
        installs come from the signed comment, or nothing is installed."""
        with open(self.setup, "rb") as f:
            setup = f.read()
        with open(self.msi, "rb") as f:
            msi = f.read()
        offered_old = ('the package is signed as "Quillmate 2.1.0 windows-x86_64-nsis", '
                       'but was offered as "Quillmate 9.9.9 windows-x86_64"')
        # (signed comment, package, manifest version, platform key, check's outcome)
        cases = [
            ("Quillmate 2.4.0 windows-x86_64-nsis", setup, "2.4.0", "windows-x86_64-nsis",
             (0, "would install 2.4.0")),
            ("Quillmate 2.4.0 windows-x86_64-msi", msi, "2.4.0", "windows-x86_64",
             (0, "would install 2.4.0")),
            # An old release replayed as a new version.
            ("Quillmate 2.1.0 windows-x86_64-nsis", setup, "9.9.9", "windows-x86_64",
             (1, offered_old)),
            ("Quillmate 2.1.0 windows-x86_64-nsis", setup, "9.9.9", "windows-x86_64-nsis",
             (1, offered_old)),
            # Another platform's package under this platform's key.
            ("Quillmate 2.4.0 windows-aarch64-nsis", setup, "2.4.0", "windows-x86_64-nsis",
             (1, 'the package is signed as "Quillmate 2.4.0 windows-aarch64-nsis", '
                 'but was offered as "Quillmate 2.4.0 windows-x86_64"')),
            # A Windows Installer package moved to the setup program's key.
            ("Quillmate 2.4.0 windows-x86_64-msi", msi, "2.4.0", "windows-x86_64-nsis",
             (1, 'the package is signed as "Quillmate 2.4.0 windows-x86_64-msi", '
                 'but was offered as "Quillmate 2.4.0 windows-x86_64-nsis"')),
            # A Windows Installer package signed as a setup program.
            ("Quillmate 2.4.0 windows-x86_64-nsis", msi, "2.4.0", "windows-x86_64-nsis",
             (1, "the package is signed as an NSIS setup program, but holds a Windows "
                 "Installer package")),
            # A signature that names no release, as minisign writes one by default.
            ("Quillmate 2.4.0", setup, "2.4.0", "windows-x86_64",
             (1, 'the signed comment "Quillmate 2.4.0" does not name a release as '
                 '"<product> <version> <os>-<arch>-<kind>"')),
            ("Othermate 2.4.0 windows-x86_64-nsis", setup, "2.4.0", "windows-x86_64",
             (1, 'the package is signed as "Othermate 2.4.0 windows-x86_64-nsis", '
                 'but was offered as "Quillmate 2.4.0 windows-x86_64"')),
        ]
        for i, (comment, data, version, key, (status, text)) in enumerate(cases):
            with self.subTest(comment=comment, version=version, key=key):
                name = f"identity-{i}"
                package = write(os.path.join(self.root, name, "package"), data)
                signature = sign(package, self.key, comment)
                url = f"{self.base}/{name}/package"
                endpoint = self.publish(name, {"version": version, "platforms": {
                    key: {"url": url, "signature": signature}}}, [(package, data)])
                code, out, err = run("check", endpoint, "--pubkey", self.pub, "--current", "2.3.5")
                self.assertEqual(code, status, err)
                if status == 0:
                    self.assertTrue(out.startswith(text), out)
                else:
                    self.assertEqual(out, text)
                # The tool that writes the manifest refuses exactly what the shell refuses.
                code, out, err = run("manifest", "--pubkey", self.pub, "--version", version,
                                     "--date", "2026-12-01T09:00:00Z", "--platform", key,
                                     package, url)
                if status == 0:
                    self.assertEqual(code, 0, err)
                else:
                    self.assertEqual((code, out), (1, ""))
                    self.assertIn(text.split(", but")[0], err)

    def test_check_refuses_an_installer_windows_would_not_trust(self):
        """With --authenticode-ca, the setup program must carry an Authenticode signature that
        chains to that authority; certificates are made here and thrown away."""
        program = shutil.which("osslsigncode")
        wine_exe = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/find.exe"
        if program is None or not os.path.exists(wine_exe):
            self.skipTest("needs osslsigncode and a Windows program (Debian's wine)")
        work = os.path.join(self.root, "authenticode")
        os.makedirs(work)
        authorities = {}
        for name in ("release", "other"):
            key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "2", "-subj", f"/CN=Quillmate {name} signing", "-keyout", key,
                            "-out", cert, "-addext", "extendedKeyUsage=codeSigning"],
                           check=True, capture_output=True)
            p12 = os.path.join(work, name + ".p12")
            subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out",
                            p12, "-passout", "pass:"], check=True, capture_output=True)
            authorities[name] = (cert, p12)

        def setup_signed_by(name):
            path = os.path.join(work, f"setup-{name}.exe")
            shutil.copyfile(wine_exe, path)
            if name:
                subprocess.run([os.path.join(SOURCE_DIR, "scripts", "authenticode-sign.sh"), path],
                               env={**os.environ, "QM_AUTHENTICODE_PKCS12": authorities[name][1]},
                               check=True)
            sign(path, self.key)
            return path

        ca = authorities["release"][0]
        installer = "Quillmate-2.4.0-installer.exe"
        cases = [
            ("release", 0, f"authenticode: {installer} is signed and verifies with {ca}"),
            ("other", 1, f"authenticode: the signature of {installer} does not verify with {ca}"),
            ("", 1, f"authenticode: {installer} is not signed"),
        ]
        for signer, status, line in cases:
            with self.subTest(signer=signer or "nobody"):
                path = setup_signed_by(signer)
                with open(path, "rb") as f:
                    data = f.read()
                with open(path + ".minisig", "rb") as f:
                    signature = base64.b64encode(f.read()).decode()
                name = f"authenticode-{signer or 'none'}"
                endpoint = self.publish(name, {"version": "2.4.0", "platforms": {
                    "windows-x86_64-nsis": {"url": f"{self.base}/{name}/{NSIS}",
                                            "signature": signature}}}, [(NSIS, data)])
                code, out, err = run("check", endpoint, "--pubkey", self.pub, "--current", "2.3.5",
                                     "--authenticode-ca", ca)
                self.assertEqual(code, status, err)
                self.assertTrue(out.startswith("would install 2.4.0 from "), out)
                self.assertEqual(out.splitlines()[-1], line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
