#!/usr/bin/env python3
"""The Windows program where no WebView2 runtime exists (wine): it must tell the user in a
message box (on the X display, when there is one; the test answers it), end by itself within a
time limit with status 101 and "Failed to setup app: " naming the web engine on stderr, and it
must not have registered its URL scheme, because the start-up hook registers it only after the
window exists.

    program_under_wine.py <quillmate.exe> -- <emulator command...>
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from harness import send_close_request  # noqa: E402

KEY = r"HKCU\Software\Classes\quillmate"
LIMIT_SECONDS = 45
PREFIX = "Failed to setup app: "


def main():
    split = sys.argv.index("--")
    program = sys.argv[1]
    emulator = sys.argv[split + 1:]

    def run(*args, timeout=60):
        return subprocess.run(emulator + list(args), capture_output=True, timeout=timeout,
                              text=True, errors="replace")

    display = os.environ.get("DISPLAY")

    def run_answering_message_boxes(*args, timeout):
        """Runs the program; a top-level window titled "Quillmate" is its message box, closed
        as a user would. Returns the result and whether such a box showed."""
        proc = subprocess.Popen(emulator + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace")
        deadline = time.monotonic() + timeout
        shown = False
        while proc.poll() is None:
            if time.monotonic() > deadline:
                proc.kill()
                proc.communicate()
                raise subprocess.TimeoutExpired(args, timeout)
            if display:
                tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True,
                                      text=True).stdout
                for wid in re.findall(r'^\s+(0x[0-9a-f]+) "Quillmate":', tree, re.M):
                    shown = True
                    send_close_request(display, int(wid, 16))
            time.sleep(0.2)
        out, err = proc.communicate()
        return subprocess.CompletedProcess(args, proc.returncode, out, err), shown

    failures = []
    # Another test writes the key; start from a user who never registered the scheme.
    run("reg", "delete", KEY, "/f")
    for extra in ([], ["quillmate://auth/callback?code=1&state=2"]):
        label = " ".join(["quillmate.exe"] + extra)
        try:
            result, shown = run_answering_message_boxes(program, *extra, timeout=LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            failures.append(f"{label}: still running after {LIMIT_SECONDS} s")
            continue
        if display and not shown:
            failures.append(f"{label}: the user was not told in a message box")
        lines = [line for line in result.stderr.splitlines() if line.startswith(PREFIX)]
        if not lines:
            failures.append(f"{label}: no line starting with {PREFIX!r} on stderr:\n"
                            f"{result.stderr}")
        elif "WebView2" not in lines[0]:
            failures.append(f"{label}: failed for another reason than the web engine: {lines[0]}")
        if result.returncode != 101:
            failures.append(f"{label}: exit status {result.returncode}, expected 101\n"
                            f"{result.stderr}")
        print(f"{label}: status {result.returncode}; {lines[0] if lines else '(no message)'}")

    query = run("reg", "query", KEY)
    if query.returncode == 0:
        failures.append(f"the scheme was registered although no window was created:\n"
                        f"{query.stdout}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
