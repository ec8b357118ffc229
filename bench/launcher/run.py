#!/usr/bin/env python3
"""The launcher's added start-up time, under wine, beside a direct start of the same program.

An installation folder of its own is laid out with the launcher at the top, the record and one
version folder whose program is tests/windows/failing_start.cpp (it ends at once, so a round
measures process starts and nothing else). Each round times, with one warm wineserver:

- direct:   wine app-<version>\\quillmate.exe, until that process has ended;
- launcher: wine quillmate.exe with a record whose version is proven (the everyday start: the
            launcher reads the record, creates the program's process and ends), until the
            launcher has ended: the program's process exists by then;
- judged:   the same with the version on trial: the launcher hands over the signals and waits
            for the program to end, so this round holds the launcher's start and the program's
            whole run, and minus the direct round it is what the launcher adds in front of the
            program.

The report gives the median of each beside the direct start. Under wine a process start costs
far more than on Windows, so the added time is an upper bound of what a person waits longer for
a window. Also the disk a kept version takes (program and loader).

    bench/launcher/run.py <windows build folder> [rounds]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else (3 if os.environ.get("QM_BENCH_SMOKE") else 20)
    launcher = os.path.join(build, "quillmate-launcher.exe")
    program = os.path.join(build, "tests", "unit", "windows", "failing_start.exe")
    work = tempfile.mkdtemp(prefix="qm-launcher-bench-")
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    wine = "/usr/lib/wine/wine64"
    try:
        # No pipes: wine's background services, started by the first program, would hold them.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([wine, "wineboot", "--init"], env=env, timeout=300, **quiet)
        subprocess.Popen(["wineserver", "-p"], env=env).wait()
        folder = os.path.join(work, "Quillmate")
        os.makedirs(os.path.join(folder, "app-2.4.0"))
        shutil.copy(launcher, os.path.join(folder, "quillmate.exe"))
        shutil.copy(program, os.path.join(folder, "app-2.4.0", "quillmate.exe"))
        record = os.path.join(folder, "installation.record")

        def timed(path, text=None):
            if text is not None:
                with open(record, "w") as f:
                    f.write(text)
            started = time.perf_counter()
            subprocess.run([wine, path], env=env, timeout=120, **quiet)
            return time.perf_counter() - started

        direct_path = os.path.join(folder, "app-2.4.0", "quillmate.exe")
        top = os.path.join(folder, "quillmate.exe")
        proven = "current 2.4.0\r\nkept 2.3.5\r\n"
        trial = "current 2.4.0\r\nkept 2.3.5\r\ntrial 2.4.0\r\nfailed 0\r\n"
        direct, launched, judged = [], [], []
        timed(direct_path), timed(top, proven)  # warm the caches
        for _ in range(rounds):
            direct.append(timed(direct_path))
            launched.append(timed(top, proven))
            judged.append(timed(top, trial))
        d, l, j = (statistics.median(x) * 1000 for x in (direct, launched, judged))
        print(f"rounds: {rounds}")
        print(f"direct start of the program: {d:.1f} ms (median)")
        print(f"through the launcher, proven version: {l:.1f} ms; added {l - d:.1f} ms "
              f"(ratio {l / d:.2f})")
        print(f"through the launcher, version on trial (waits for the program): {j:.1f} ms; "
              f"added {j - d:.1f} ms (ratio {j / d:.2f})")
        size = os.path.getsize(os.path.join(build, "quillmate.exe"))
        loader = os.path.join(build, "WebView2Loader.dll")
        if os.path.exists(loader):
            size += os.path.getsize(loader)
        print(f"disk per kept version (quillmate.exe and WebView2Loader.dll of this build): "
              f"{size} bytes ({size / 2**20:.1f} MiB); the launcher: "
              f"{os.path.getsize(launcher)} bytes")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
