"""Runs the real program under Xvfb against the local stand-ins.

Everything a test needs lives in one Session: a private X display, the hosted-application
stand-in on the port the build was configured with, a throw-away HOME (web view data, downloads),
and a recording `xdg-open` first on PATH, so that what the shell hands to the system can be read.
A build whose update endpoint is https gets its update stand-in over TLS, with a certificate from
an authority made for the session, which the program trusts through SSL_CERT_FILE unless the
test says otherwise.
"""
import ctypes
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build under test and where screenshots and logs go, as CTest passes them.
BUILD_DIR = os.path.abspath(os.environ.get("QM_BUILD_DIR", "build/dev"))
OUTPUT_DIR = os.path.abspath(os.environ.get("QM_TEST_OUTPUT", os.path.join(BUILD_DIR, "test-output")))
# Every start of the program in one test script gets its own log, named after the script, so that
# a failure's log is still there after the later sessions of the run.
SCRIPT = os.path.splitext(os.path.basename(sys.argv[0]))[0] or "session"
PROGRAM_STARTS = itertools.count(1)
XVFB_STARTS = itertools.count(1)


def wait_for(predicate, timeout=20.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def process_tree(pid):
    """pid and all its descendants, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cmake_cache(build_dir):
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


class Xvfb:
    def __init__(self, log_path=None):
        read_fd, write_fd = os.pipe()
        self.log_path = log_path
        log = open(log_path, "w") if log_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(
                # -noreset: a server resets when its last client leaves, and the checks below and
                # the tests' own X tools come and go before the program connects.
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=log)
        finally:
            if log_path:
                log.close()
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        # The display is announced once the server listens; a client that cannot connect yet
        # would make the program under test fail at start for a reason that is not its own.
        wait_for(lambda: self.accepts_clients() or self.proc.poll() is not None, 10,
                 what=f"Xvfb to accept clients on {self.display}")
        if self.proc.poll() is not None:
            raise RuntimeError(f"Xvfb ended with {self.proc.returncode} after announcing {self.display}")

    def accepts_clients(self):
        x11 = xlib()
        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            return False
        x11.XCloseDisplay(dpy)
        return True

    def state(self):
        """For a failure's report: whether the server still runs, and the end of its log."""
        code = self.proc.poll()
        text = "Xvfb on " + self.display + (" runs" if code is None else f" ended with {code}")
        if self.log_path and os.path.exists(self.log_path):
            with open(self.log_path, errors="replace") as f:
                tail = f.read().splitlines()[-10:]
            if tail:
                text += "; its log ends:\n" + "\n".join(tail)
        return text

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def xlib():
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def send_close_request(display, window_id):
    """Asks a window to close the way a window manager's close button does (WM_DELETE_WINDOW)."""
    x11 = xlib()
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window_id
    event.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def stop_processes(procs):
    """Asks each helper process to end, kills the ones that do not within 5 s, and closes the
    pipes the test held to them."""
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        for pipe in (proc.stdout, proc.stderr):
            if pipe:
                pipe.close()


RECORDING_OPENER = """#!/bin/sh
# Stands in for the desktop's opener: records each call, one JSON array per line.
python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@" >> "{log}"
"""

# Stands in for the desktop's default-handler tool: waits while the gate file is missing (at most
# a minute), then records the call.
RECORDING_MIME_TOOL = """#!/bin/sh
i=0
while [ -n "{gate}" ] && [ ! -e "{gate}" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
printf '%s\\n' "$*" >> "{log}"
"""


class Session:
    """One run of the real program. Use as a context manager."""

    def __init__(self, build_dir, output_dir, args=(), extra_env=None, release=None,
                 trust_update_certificate=True, hosted_up=True, hold_scheme_registration=False,
                 program=None, package_delay=0.0):
        self.build_dir = os.path.abspath(build_dir)
        # The program to start: the build's own unless a test installed it elsewhere.
        self.program_path = program or os.path.join(self.build_dir, "quillmate")
        self.output_dir = os.path.abspath(output_dir)
        self.args = list(args)
        self.extra_env = extra_env or {}
        os.makedirs(self.output_dir, exist_ok=True)
        cache = cmake_cache(self.build_dir)
        self.hosted_origin = cache["QUILLMATE_HOSTED_APP_ORIGIN"]
        m = re.match(r"^http://127\.0\.0\.1:(\d+)$", self.hosted_origin)
        if not m:
            raise RuntimeError("end-to-end tests need a build whose hosted origin is http://127.0.0.1:<port>")
        self.hosted_port = int(m.group(1))
        m = re.match(r"^(https?)://127\.0\.0\.1:(\d+)/", cache["QUILLMATE_UPDATE_ENDPOINT"])
        self.update_scheme = m.group(1) if m else None
        self.update_port = int(m.group(2)) if m else None
        self.trust_update_certificate = trust_update_certificate
        self.update_key = os.path.join(self.build_dir, "keys", "update.key")
        # None: the update service answers "no update"; "signed" or "tampered": it offers 2.4.0.
        self.release = release
        # Seconds the update service holds each package's first byte back.
        self.package_delay = package_delay
        # False: the hosted-application stand-in is down until the test starts it.
        self.hosted_up = hosted_up
        # True: the default-handler tool waits until release_scheme_registration().
        self.hold_scheme_registration = hold_scheme_registration
        self.procs = []

    # Life cycle -----------------------------------------------------------------------------
    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.downloads = os.path.join(self.home, "Downloads")
        os.makedirs(self.downloads)
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.opener_log = os.path.join(self.tmp, "xdg-open.log")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(RECORDING_OPENER.format(log=self.opener_log))
        os.chmod(opener, 0o755)
        self.mime_log = os.path.join(self.tmp, "xdg-mime.log")
        self.mime_gate = os.path.join(self.tmp, "xdg-mime.gate") if self.hold_scheme_registration else ""
        mime_tool = os.path.join(self.bin, "xdg-mime")
        with open(mime_tool, "w") as f:
            f.write(RECORDING_MIME_TOOL.format(log=self.mime_log, gate=self.mime_gate))
        os.chmod(mime_tool, 0o755)
        self.server_log = os.path.join(self.tmp, "server.log")
        open(self.server_log, "w").close()
        self.update_log = os.path.join(self.tmp, "update.log")
        open(self.update_log, "w").close()
        self.installer_record = os.path.join(self.tmp, "installer-args.txt")
        try:
            self.xvfb = Xvfb(os.path.join(self.output_dir, f"{SCRIPT}.xvfb.{next(XVFB_STARTS)}.log"))
            if self.hosted_up:
                self.start_server()
            self.start_update_server()
            self.start_program()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if getattr(self, "program", None) and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        stop_processes(self.procs)
        if getattr(self, "xvfb", None):
            self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_server(self):
        # Another host on the same stand-in: "localhost" differs from the hosted 127.0.0.1, and
        # nothing the shell does with foreign links leaves the machine.
        self.foreign_origin = f"http://localhost:{self.hosted_port}"
        self.start_stand_in(["app_server.py", "--port", str(self.hosted_port), "--log", self.server_log,
                             "--foreign-origin", self.foreign_origin], self.hosted_port)

    def start_update_server(self):
        if self.update_port is None:
            return
        args = ["update_server.py", "--port", str(self.update_port), "--log", self.update_log]
        if self.update_scheme == "https":
            sys.path.insert(0, os.path.join(REPO, "devserver"))
            from test_ca import make_test_ca
            self.certificates = make_test_ca(os.path.join(self.tmp, "ca"))
            args += ["--tls", os.path.join(self.certificates, "server.pem"),
                     os.path.join(self.certificates, "server.key")]
        if self.release:
            sys.path.insert(0, os.path.join(REPO, "devserver"))
            from make_release import make_release
            release_dir = os.path.join(self.tmp, "release")
            make_release(release_dir, "2.4.0", self.update_key, self.installer_record,
                         f"{self.update_scheme}://127.0.0.1:{self.update_port}",
                         tamper=self.release == "tampered")
            args += ["--offer", release_dir]
        if self.package_delay:
            args += ["--package-delay", str(self.package_delay)]
        self.start_stand_in(args, self.update_port)

    def update_log_records(self):
        with open(self.update_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def updates_asked(self):
        return [r for r in self.update_log_records() if "path" in r]

    def refused_handshakes(self):
        """TLS handshakes with the update stand-in that failed, as the stand-in saw them."""
        return [r["tls_error"] for r in self.update_log_records() if "tls_error" in r]

    def start_stand_in(self, args, port):
        port_file = os.path.join(self.tmp, f"{port}.port")
        proc = subprocess.Popen(
            [sys.executable, os.path.join(REPO, "devserver", args[0]), *args[1:], "--port-file", port_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(proc)
        try:
            wait_for(lambda: os.path.exists(port_file) or proc.poll() is not None, 10, what="the stand-in")
        except AssertionError:
            pass
        if proc.poll() is not None:
            raise RuntimeError(f"stand-in could not listen on 127.0.0.1:{port}: "
                               + proc.stderr.read().decode(errors="replace")[-500:])

    def env(self):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.xvfb.display,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.tmp,
            "PATH": self.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("SSL_CERT_FILE", None)
        if getattr(self, "certificates", None) and self.trust_update_certificate:
            env["SSL_CERT_FILE"] = os.path.join(self.certificates, "ca.pem")
        env.update(self.extra_env)
        return env

    def start_program(self):
        self.stderr_path = os.path.join(self.output_dir,
                                        f"{SCRIPT}.quillmate.{next(PROGRAM_STARTS)}.stderr.txt")
        with open(self.stderr_path, "w") as stderr:
            self.program = subprocess.Popen([self.program_path, *self.args],
                                            env=self.env(), stdout=subprocess.DEVNULL, stderr=stderr, cwd=self.tmp)

    def restart_program(self, timeout=20):
        """Starts the program again once the running one has ended: same home folder (web view
        data, downloads), display and stand-ins, as when a user starts it the next day."""
        self.program.wait(timeout=timeout)
        self.start_program()

    # What the peers saw ---------------------------------------------------------------------
    def requests(self):
        with open(self.server_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_request(self, path, timeout=30):
        return wait_for(lambda: next((r for r in self.requests() if r.get("path") == path), None), timeout,
                        what=f"a request for {path}")

    def stderr_lines(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read().splitlines()

    def installer_arguments(self, timeout=20):
        """The arguments the stand-in installer recorded. It is started detached and may write
        its record after the program has already ended."""
        wait_for(lambda: os.path.exists(self.installer_record), timeout, what="the installer's record")
        with open(self.installer_record) as f:
            return f.read().split("\n")

    def assert_still_running_without_installer(self, test, wid):
        """The installer never ran, the program is alive, and closing its window ends it with 0."""
        test.assertFalse(os.path.exists(self.installer_record))
        test.assertIsNone(self.program.poll())
        self.close_window(wid)
        test.assertEqual(self.wait_exit(), 0)

    def scheme_registrations(self):
        """The calls of the default-handler tool so far, one argument string each."""
        if not os.path.exists(self.mime_log):
            return []
        with open(self.mime_log) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def release_scheme_registration(self):
        open(self.mime_gate, "w").close()

    def opened(self):
        if not os.path.exists(self.opener_log):
            return []
        with open(self.opener_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    # Steering the page ----------------------------------------------------------------------
    def push(self, action):
        self.control("push", action)

    def control(self, path, body):
        req = urllib.request.Request(f"{self.hosted_origin}/control/{path}", data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=5).read()

    def page_report(self, expression, timeout=10):
        """Evaluates `expression` in the page and returns its JSON value, posted back to the stand-in."""
        marker = f"r{time.monotonic_ns()}"
        self.push({"eval": f"fetch('/control/report', {{method: 'POST', body: JSON.stringify({{m: '{marker}', "
                           f"v: ({expression})}})}})"})
        return self.wait_report(marker, timeout, what=f"the page to report {expression}")

    def wait_report(self, marker, timeout, what):
        """The value the page posted to /control/report under `marker`."""
        def found():
            for r in self.requests():
                if r.get("method") == "REPORT":
                    body = json.loads(r["body"])
                    if body.get("m") == marker:
                        return [body.get("v")]
            return None

        return wait_for(found, timeout, what=what)[0]

    # The window -----------------------------------------------------------------------------
    def start_window_manager(self, wid):
        """A window manager, as on a desktop: it moves and maximises the window when asked."""
        self.procs.append(subprocess.Popen(
            ["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": self.xvfb.display},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: "_NET_FRAME_EXTENTS" in self.x("xprop", "-id", str(wid)).stdout, 10,
                 what="the window manager to take the window")

    def x(self, *cmd):
        return subprocess.run(cmd, env={**os.environ, "DISPLAY": self.xvfb.display}, capture_output=True,
                              text=True, timeout=10)

    def window_id(self, timeout=20):
        def search():
            if self.program.poll() is not None:
                raise AssertionError(f"the program ended with {self.program.returncode} before its window "
                                     f"showed; {self.xvfb.state()}\n{self.stderr_tail()}")
            out = self.x("xdotool", "search", "--onlyvisible", "--name", "^Quillmate$").stdout.split()
            return int(out[0]) if out else None
        try:
            return wait_for(search, timeout, what="the Quillmate window")
        except AssertionError as e:
            if self.program.poll() is not None:
                raise
            raise AssertionError(f"{e}; the program still runs, {self.program_state()}; "
                                 f"{self.xvfb.state()}\n{self.stderr_tail()}") from None

    def stderr_tail(self, lines=40):
        return "the program's log (" + self.stderr_path + "), last lines:\n" + "\n".join(self.stderr_lines()[-lines:])

    def program_state(self):
        """What the kernel says the program and its threads are doing, for a hang's report."""
        try:
            threads = []
            task_dir = f"/proc/{self.program.pid}/task"
            for tid in sorted(os.listdir(task_dir), key=int):
                with open(f"{task_dir}/{tid}/stat") as f:
                    stat = f.read()
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                state = stat[stat.rindex(")") + 2]
                with open(f"{task_dir}/{tid}/wchan") as f:
                    wchan = f.read().strip()
                threads.append(f"{name}:{state}:{wchan}")
            return "threads " + ", ".join(threads)
        except OSError as e:
            return f"threads unreadable ({e})"

    def window_geometry(self, wid):
        info = self.x("xwininfo", "-id", str(wid)).stdout
        get = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
        return {"x": get("Absolute upper-left X"), "y": get("Absolute upper-left Y"),
                "width": get("Width"), "height": get("Height")}

    def window_title(self, wid):
        out = self.x("xprop", "-id", str(wid), "_NET_WM_NAME", "WM_NAME").stdout
        m = re.search(r'= "(.*)"', out)
        return m.group(1) if m else None

    def screenshot(self, name):
        path = os.path.join(self.output_dir, name)
        self.x("import", "-window", "root", path)
        return path

    def click(self, wid, element_id):
        """A real pointer click on a page element, so that the engine sees a user gesture."""
        rect = self.page_report(f"(r => [r.left + r.width / 2, r.top + r.height / 2])"
                                f"(document.getElementById('{element_id}').getBoundingClientRect())")
        g = self.window_geometry(wid)
        x, y = g["x"] + int(rect[0]), g["y"] + int(rect[1])
        self.x("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def close_window(self, wid):
        send_close_request(self.xvfb.display, wid)

    def wait_exit(self, timeout=20):
        return self.program.wait(timeout=timeout)
