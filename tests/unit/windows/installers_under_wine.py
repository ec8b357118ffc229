#!/usr/bin/env python3
"""The installers under wine, in one fresh prefix of their own, in the order a user meets them:

1. the setup program installs silently into the user's folder: the launcher at the top, the
   program and the WebView2 loader in the version's folder, the record naming it, a Start menu
   entry and an uninstall entry under HKCU, and says in its log that no WebView2 runtime is
   there;
2. the whole update loop over that installation, its program made stale first: the probe (the
   shell's background update without a window, running as an older version started with a link)
   checks the update-service stand-in on 127.0.0.1, downloads the minisign-signed setup
   program, verifies it, starts it with /P /R /UPDATE /ARGS and ends with 0; the setup program
   replaces the program in place and starts it with the forwarded link;
3. the uninstaller takes everything of step 1 away again;
4. the same loop with the Windows Installer package: the probe starts msiexec /i ... /passive
   with the updater's properties, the package installs the same layout per user, and msiexec /x
   removes it.

    installers_under_wine.py <build dir> <version> <update_probe.exe> <source dir>
"""
import base64
import json
import os
import shutil
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from harness import send_close_request  # noqa: E402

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
        # Pipes, not files: the call returns once every process the command started has let go
        # of them (an uninstaller that runs a copy of itself, a program started again).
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
    return data.decode("utf-16") if data.startswith(b"\xff\xfe") else data.decode("latin-1")


def version_resource(path):
    """The ProductVersion text of a program's version resource."""
    with open(path, "rb") as f:
        data = f.read()
    key = "ProductVersion\0".encode("utf-16-le")
    at = data.find(key)
    if at < 0:
        return None
    at += len(key)
    at += at % 4  # the value starts on a 32-bit boundary
    end = data.find(b"\0\0", at)
    while end >= 0 and (end - at) % 2:
        end = data.find(b"\0\0", end + 1)
    return data[at:end].decode("utf-16-le")


class StandIn:
    """The update-service stand-in offering `release_dir`, and a display for the setup's
    progress window."""

    def __init__(self, source, release_dir, log):
        port_file = os.path.join(release_dir, "port")
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(source, "devserver", "update_server.py"), "--offer",
             release_dir, "--port-file", port_file, "--log", log], stdout=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(port_file), 10):
            raise RuntimeError("the update stand-in did not start")
        with open(port_file) as f:
            self.base = f"http://127.0.0.1:{f.read().strip()}"
        read, write = os.pipe()
        self.display = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                                         "-screen", "0", "1024x768x24"], pass_fds=(write,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display_name = ":" + f.readline().strip()

        # The installed program, started again after an update, finds no web engine here and
        # says so in a message box; it is answered as a user would, so that the program ends.
        self.answering = True
        threading.Thread(target=self.answer_message_boxes, daemon=True).start()

    def answer_message_boxes(self):
        env = dict(os.environ, DISPLAY=self.display_name)
        while self.answering:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                                  env=env).stdout
            for wid in re.findall(r'^\s+(0x[0-9a-f]+) "Quillmate":', tree, re.M):
                send_close_request(self.display_name, int(wid, 16))
            time.sleep(0.3)

    def stop(self):
        self.answering = False
        for process in (self.server, self.display):
            process.terminate()
            process.wait()


def publish(release_dir, package, key, base, version):
    shutil.copy(package, release_dir)
    name = os.path.basename(package)
    signed_kind = "nsis" if name.endswith(".exe") else "msi"
    subprocess.run(["minisign", "-S", "-s", key, "-m", os.path.join(release_dir, name), "-t",
                    f"Quillmate {version} windows-x86_64-{signed_kind}"], check=True,
                   stdout=subprocess.DEVNULL, input=b"")
    with open(os.path.join(release_dir, name + ".minisig"), "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    kind = "-nsis" if name.endswith(".exe") else ""
    with open(os.path.join(release_dir, "latest.json"), "w") as f:
        json.dump({"version": version, "platforms": {f"windows-x86_64{kind}": {
            "url": f"{base}/{name}", "signature": signature}}}, f)


class Release:
    """A signing key and the stand-in; offers one installer at a time to the probe."""

    def __init__(self, wine, source, probe, version):
        self.wine, self.probe, self.version = wine, probe, version
        self.work = os.path.join(wine.prefix, "release")
        os.makedirs(self.work)
        self.key = os.path.join(self.work, "k.key")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(self.work, "k.pub"), "-s",
                        self.key], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.work, "k.pub"), "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.stand_in = StandIn(source, self.work, os.path.join(self.work, "requests.log"))
        wine.env["DISPLAY"] = self.stand_in.display_name

    def update_with(self, package, link):
        """Offers `package` and runs the probe as an older shell started with `link`."""
        for name in os.listdir(self.work):
            if name.startswith("Quillmate_"):
                os.remove(os.path.join(self.work, name))
        publish(self.work, package, self.key, self.stand_in.base, self.version)
        result = self.wine.run(self.probe, f"{self.stand_in.base}/downloads/latest.json",
                               self.pubkey, "2.3.4", link)
        return result

    def stop(self):
        self.stand_in.stop()
        self.wine.env.pop("DISPLAY", None)


def main():
    build, version = sys.argv[1], sys.argv[2]
    probe, source = os.path.abspath(sys.argv[3]), sys.argv[4]
    setup = os.path.join(build, f"Quillmate_{version}_x64-setup.exe")
    msi = os.path.join(build, f"Quillmate_{version}_x64_en-US.msi")
    program = os.path.join(build, "quillmate.exe")
    build = os.path.abspath(build)
    prefix = os.path.join(build, "installer-prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    wine = Wine(prefix)
    release = None
    failures = []
    deep_link = "quillmate://auth?x=1"

    def check(condition, text):
        if not condition:
            failures.append(text)
        return condition

    def same_as_built(path):
        with open(program, "rb") as a, open(path, "rb") as b:
            return a.read() == b.read()

    try:
        started = time.time()
        wine.run("wineboot", "--init", timeout=300)
        print(f"fresh prefix in {time.time() - started:.1f} s")
        release = Release(wine, source, probe, version)

        # 1. The setup program, silently.
        started = time.time()
        result = wine.run(setup, "/S")
        print(f"silent NSIS install in {time.time() - started:.1f} s "
              f"({os.path.getsize(setup)} bytes, status {result.returncode})")
        home = wine.user_folder()
        folder = os.path.join(home, "AppData", "Local", "Programs", "Quillmate")
        installed = os.path.join(folder, f"app-{version}", "quillmate.exe")
        record = os.path.join(folder, "installation.record")
        check(result.returncode == 0, f"setup ended with {result.returncode}: {result.stderr}")
        for name in ("quillmate.exe", "installation.record", f"app-{version}/quillmate.exe",
                     f"app-{version}/WebView2Loader.dll", "uninstall.exe"):
            check(os.path.isfile(os.path.join(folder, name)), f"{name} is not in {folder}")
        if os.path.isfile(installed):
            check(same_as_built(installed), "the installed program differs from the built one")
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

        # 2. The update loop over that installation, made an older version's first.
        os.rename(os.path.dirname(installed), os.path.join(folder, "app-2.3.4"))
        with open(record, "w") as f:
            f.write("current 2.3.4\r\n")
        started = time.time()
        result = release.update_with(setup, deep_link)
        check(result.returncode == 0,
              f"the probe ended with {result.returncode}: {result.stderr.strip()}")
        done = wait_until(lambda: "started" in read_log(log), 90)
        print(f"update loop (NSIS): {time.time() - started:.1f} s from check to restart")
        if check(done, "the setup program did not finish and start the program"):
            text = read_log(log)
            check("Updating Quillmate in " in text, f"not in update mode:\n{text}")
            check(f'Starting Quillmate with: "{deep_link}"' in text,
                  f"the link was not forwarded as the updater quoted it:\n{text}")
            check("Quillmate started" in text, f"the program was not started:\n{text}")
        check(version_resource(installed) == version,
              f"the installed program's version is {version_resource(installed)!r}")
        check(same_as_built(installed), "the new version's folder does not hold the program")
        with open(record) as f:
            text = f.read()
        check(text.splitlines()[:2] == [f"current {version}", "kept 2.3.4"],
              f"the record does not name the new version and keep the older one:\n{text}")

        # 3. The uninstaller.
        started = time.time()
        wine.run(os.path.join(folder, "uninstall.exe"), "/S")
        # It runs from a copy of itself in the temporary folder and returns at once.
        gone = wait_until(lambda: not os.path.exists(folder), 60)
        print(f"silent NSIS uninstall in {time.time() - started:.1f} s")
        check(gone, f"{folder} is still there after uninstalling")
        check(not os.path.exists(link), "the Start menu entry is still there")
        check(wine.run("reg", "query", UNINSTALL_KEY).returncode != 0,
              "the uninstall entry is still there")

        # 4. The Windows Installer package, per user, started by the probe as msiexec /i
        #    /passive with the updater's properties.
        started = time.time()
        msi_log = os.path.join(prefix, "msi.log")
        wine.env["QM_PROBE_MSI_LOG"] = "Z:" + msi_log.replace("/", "\\")
        result = release.update_with(msi, deep_link)
        del wine.env["QM_PROBE_MSI_LOG"]
        check(result.returncode == 0,
              f"the probe (MSI) ended with {result.returncode}: {result.stderr.strip()}")
        done = wait_until(lambda: os.path.exists(installed) and same_as_built(installed), 90)
        print(f"update loop (MSI, {os.path.getsize(msi)} bytes): {time.time() - started:.1f} s "
              "from check to installed program")
        if check(done, "the Windows Installer package did not install the program"):
            check(os.path.isfile(os.path.join(os.path.dirname(installed), "WebView2Loader.dll")),
                  "the package did not install the loader")
            check(os.path.isfile(os.path.join(folder, "quillmate.exe")) and
                  os.path.isfile(record), "the package did not install the launcher and record")
            check(os.path.isfile(link), f"no Start menu entry at {link} (MSI)")
        # The Windows Installer's own log: the launch ran with the forwarded link. The files are
        # in place before the transaction ends, so the log may still be growing.
        wait_until(lambda: os.path.exists(msi_log) and "LaunchQuillmate. Return value"
                   in read_log(msi_log), 30)
        if check(os.path.exists(msi_log), "msiexec wrote no log"):
            text = read_log(msi_log)
            check(f"LAUNCHAPPARGS = {deep_link}" in text,
                  f"the link did not reach the package as LAUNCHAPPARGS:\n{text[-2000:]}")
            check("LaunchQuillmate. Return value 1" in text,
                  f"the package did not start the program:\n{text[-2000:]}")
        # msiexec may still be finishing the transaction that the probe started.
        result = None
        for _ in range(20):
            result = wine.run("msiexec", "/x", msi, "/passive")
            if result.returncode == 0:
                break
            time.sleep(0.5)
        check(result.returncode == 0, f"msiexec /x ended with {result.returncode}")
        check(not os.path.exists(installed),
              "the program is still there after removing the package")
    finally:
        if release:
            release.stop()
        wine.stop()
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        shutil.rmtree(prefix, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
