#!/usr/bin/env python3
"""The installers under wine, in a fresh prefix of their own: the setup program installs
silently into the user's folder with the program, the WebView2 loader, a Start menu entry and
an uninstall entry under HKCU, says in its log that no WebView2 runtime is there, and its
uninstaller takes all of that away again; the Windows Installer package installs the same
files per user with msiexec /passive and is removed again.

    installers_under_wine.py <build dir> <version>
"""
import os
import shutil
import subprocess
import sys
import time

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmate"
NO_RUNTIME = "Quillmate needs the Microsoft Edge WebView2 Runtime"


class Wine:
    def __init__(self, prefix):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        wine = "/usr/lib/wine/wine64"
        self.wine = wine if os.path.exists(wine) else "wine64"
        self.env.setdefault("WINELOADER", self.wine)
        self.prefix = prefix

    def run(self, *args, timeout=120):
        return subprocess.run([self.wine, *args], env=self.env, capture_output=True, text=True,
                              errors="replace", timeout=timeout)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)

    def user_folder(self):
        users = os.path.join(self.prefix, "drive_c", "users")
        names = [n for n in os.listdir(users) if n != "Public"]
        return os.path.join(users, names[0])


def wait_until(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def read_log(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.decode("utf-16") if data.startswith(b"\xff\xfe") else data.decode(errors="replace")


def main():
    build, version = sys.argv[1], sys.argv[2]
    setup = os.path.join(build, f"Quillmate_{version}_x64-setup.exe")
    msi = os.path.join(build, f"Quillmate_{version}_x64_en-US.msi")
    program = os.path.join(build, "quillmate.exe")
    build = os.path.abspath(build)
    prefix = os.path.join(build, "installer-prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    wine = Wine(prefix)
    failures = []

    def check(condition, text):
        if not condition:
            failures.append(text)
        return condition

    try:
        started = time.time()
        wine.run("wineboot", "--init", timeout=300)
        print(f"fresh prefix in {time.time() - started:.1f} s")

        started = time.time()
        result = wine.run(setup, "/S")
        print(f"silent NSIS install in {time.time() - started:.1f} s "
              f"({os.path.getsize(setup)} bytes, status {result.returncode})")
        home = wine.user_folder()
        folder = os.path.join(home, "AppData", "Local", "Programs", "Quillmate")
        check(result.returncode == 0, f"setup ended with {result.returncode}: {result.stderr}")
        for name in ("quillmate.exe", "WebView2Loader.dll", "uninstall.exe"):
            check(os.path.isfile(os.path.join(folder, name)), f"{name} is not in {folder}")
        if os.path.isfile(os.path.join(folder, "quillmate.exe")):
            with open(program, "rb") as a, open(os.path.join(folder, "quillmate.exe"), "rb") as b:
                check(a.read() == b.read(), "the installed program differs from the built one")
        link = os.path.join(home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                            "Programs", "Quillmate.lnk")
        check(os.path.isfile(link), f"no Start menu entry at {link}")
        query = wine.run("reg", "query", UNINSTALL_KEY)
        check(query.returncode == 0, f"no uninstall entry {UNINSTALL_KEY}")
        for value in ("DisplayVersion", version, "UninstallString", "uninstall.exe",
                      "QuietUninstallString", "InstallLocation"):
            check(value in query.stdout, f"the uninstall entry lacks {value!r}:\n{query.stdout}")
        log = os.path.join(folder, "install.log")
        if check(os.path.isfile(log), "no install log"):
            check(NO_RUNTIME in read_log(log), f"the log does not say the runtime is missing:\n"
                                               f"{read_log(log)}")

        started = time.time()
        wine.run(os.path.join(folder, "uninstall.exe"), "/S")
        # The uninstaller runs from a copy of itself in the temporary folder and returns at once.
        gone = wait_until(lambda: not os.path.exists(folder), 60)
        print(f"silent NSIS uninstall in {time.time() - started:.1f} s")
        check(gone, f"{folder} is still there after uninstalling")
        check(not os.path.exists(link), "the Start menu entry is still there")
        check(wine.run("reg", "query", UNINSTALL_KEY).returncode != 0,
              "the uninstall entry is still there")

        # The Windows Installer package, per user, as group policy would deploy it.
        started = time.time()
        result = wine.run("msiexec", "/i", msi, "/passive")
        print(f"passive MSI install in {time.time() - started:.1f} s "
              f"({os.path.getsize(msi)} bytes, status {result.returncode})")
        check(result.returncode == 0, f"msiexec /i ended with {result.returncode}: {result.stderr}")
        for name in ("quillmate.exe", "WebView2Loader.dll"):
            check(os.path.isfile(os.path.join(folder, name)), f"{name} is not in {folder} (MSI)")
        check(os.path.isfile(link), f"no Start menu entry at {link} (MSI)")
        result = wine.run("msiexec", "/x", msi, "/passive")
        check(result.returncode == 0, f"msiexec /x ended with {result.returncode}: {result.stderr}")
        check(not os.path.exists(os.path.join(folder, "quillmate.exe")),
              "the program is still there after removing the package")
    finally:
        wine.stop()
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        shutil.rmtree(prefix, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
