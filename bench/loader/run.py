#!/usr/bin/env python3
"""The loader page's first paint in the shell against a bare WebKitGTK program, in one run.

Each round starts the loader probe (the program's configuration with its main window on the
loader page) and then the bare program (bench_bare_loader, serving the same three files from a
plain custom scheme), on the same private X display, and takes from each the time from just
before its window is made to the page's first contentful paint (the engine's paint timing).
Reports the medians and the ratio shell / bare. Usage: run.py <build dir> [rounds]
(QM_BENCH_SMOKE=1: one round)
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import Xvfb  # noqa: E402

PAINT = ("(() => { const p = performance.getEntriesByName('first-contentful-paint')[0];"
         " window.__SHELL_INTERNALS__.invoke('report', {value: {paint: p ? performance.timeOrigin + p.startTime : 0}}); })()")


def shell_round(probe, env):
    proc = subprocess.Popen([probe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    reports = queue.Queue()

    def read():
        for line in proc.stdout:
            try:
                reports.put(json.loads(line))
            except ValueError:
                pass

    threading.Thread(target=read, daemon=True).start()
    created = None
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            # Asked again and again: a script sent before the page exists is lost.
            if created is not None:
                proc.stdin.write((json.dumps(PAINT) + "\n").encode())
                proc.stdin.flush()
            try:
                report = reports.get(timeout=0.05)
            except queue.Empty:
                continue
            if "created" in report:
                created = report["created"]
            elif report.get("paint", 0) > 0:
                return report["paint"] - created
    finally:
        proc.kill()
        proc.wait()
    raise RuntimeError("the loader probe reported no paint")


def bare_round(bare, folder, env):
    proc = subprocess.run([bare, folder], env=env, capture_output=True, text=True, timeout=60)
    values = {}
    for line in proc.stdout.splitlines():
        values.update(json.loads(line))
    return values["paint"] - values["created"]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1 if os.environ.get("QM_BENCH_SMOKE") == "1" else 7
    probe = os.path.join(build, "tests", "e2e", "loader_probe")
    bare = os.path.join(build, "bench", "loader", "bench_bare_loader")
    # The same bytes the shell embeds: its staged copy of dist/ with this build's main.js.
    folder = os.path.join(build, "generated", "dist")
    tmp = tempfile.mkdtemp(prefix="qm-bench-loader-")
    x = Xvfb()
    env = {**os.environ, "DISPLAY": x.display, "HOME": tmp, "NO_AT_BRIDGE": "1",
           "XDG_DATA_HOME": os.path.join(tmp, "data"), "XDG_CACHE_HOME": os.path.join(tmp, "cache")}
    results = {"shell": [], "bare": []}
    try:
        # One warm-up each so that both find the same disk cache state.
        shell_round(probe, env)
        bare_round(bare, folder, env)
        for _ in range(rounds):
            results["shell"].append(shell_round(probe, env))
            results["bare"].append(bare_round(bare, folder, env))
    finally:
        x.stop()
    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"rounds: {rounds}")
    for k in ("shell", "bare"):
        print(f"{k:5}: window creation to first paint {med[k]:7.1f} ms   (all: "
              + ", ".join(f"{v:.0f}" for v in results[k]) + ")")
    print(f"ratio first paint shell/bare: {med['shell'] / med['bare']:.3f}")


if __name__ == "__main__":
    main()
