#!/usr/bin/env python3
"""The Windows program where no WebView2 runtime exists (wine): it must end by itself, within a
time limit, with status 101 and "Failed to setup app: " naming the web engine on stderr, and it
must not have registered its URL scheme, because the start-up hook registers it only after the
window exists.

    program_under_wine.py <quillmate.exe> -- <emulator command...>
"""
import subprocess
import sys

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

    failures = []
    # Another test writes the key; start from a user who never registered the scheme.
    run("reg", "delete", KEY, "/f")
    for extra in ([], ["quillmate://auth/callback?code=1&state=2"]):
        label = " ".join(["quillmate.exe"] + extra)
        try:
            result = run(program, *extra, timeout=LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            failures.append(f"{label}: still running after {LIMIT_SECONDS} s")
            continue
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
