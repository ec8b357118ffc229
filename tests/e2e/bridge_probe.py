"""Drives bridge_probe (tests/e2e/bridge/probe.cpp): the program's shell, bridge and plugins
around the shell's own page, steered by page scripts written to its standard input, one JSON
string a line. The probe reports on its standard output, one JSON value a line: first
{"ready": <page address>}, then whatever the page sends to its `report` command.
"""
import json
import os
import queue
import subprocess
import threading
import time

from harness import BUILD_DIR

PROBE = os.path.join(BUILD_DIR, "tests", "e2e", "bridge_probe")


def probe_env(display, home, extra=None):
    """The probe's environment: its own display and a throw-away home for the web view's data."""
    env = {**os.environ, "DISPLAY": display, "HOME": home, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
           "XDG_RUNTIME_DIR": home, "XDG_DATA_HOME": os.path.join(home, "data"),
           "XDG_CACHE_HOME": os.path.join(home, "cache")}
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra or {})
    return env


class BridgeProbe:
    """One running probe. A successor started by a restart inherits both pipes, so it is steered
    the same way."""

    def __init__(self, env, cwd, stderr_path, args=()):
        self.args = list(args)
        self.stderr_path = stderr_path
        with open(stderr_path, "w") as stderr:
            self.proc = subprocess.Popen([PROBE, *self.args], env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=stderr, cwd=cwd)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.ready = self.next_line(30, lambda line: isinstance(line, dict) and "ready" in line)
        except BaseException:
            self.kill()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def next_line(self, timeout, want=lambda line: True):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the probe reported nothing wanted within {timeout}s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if want(line):
                return line

    def evaluate(self, script):
        self.proc.stdin.write((json.dumps(script) + "\n").encode())
        self.proc.stdin.flush()

    def run(self, body, timeout=30):
        """Runs `body` as an async function in the page; {"ok": value} or {"error": reason}."""
        marker = f"m{time.monotonic_ns()}"
        self.evaluate(
            f"(async () => {{ {body} }})()"
            f".then(v => ({{ok: v === undefined ? null : v}}), e => ({{error: e instanceof Error ? String(e) : e}}))"
            f".then(r => window.__SHELL_INTERNALS__.invoke('report', {{value: {{m: '{marker}', r}}}}))")
        return self.next_line(timeout, lambda line: isinstance(line, dict) and line.get("m") == marker)["r"]

    def end(self, timeout=20):
        """Ends the page's input; the probe then leaves the loop with its window still open."""
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
