#!/usr/bin/env python3
"""The scenario table (tests/scenarios/table.py) on a real Windows machine with the Evergreen
WebView2 runtime: installs the setup program made by scripts/build-windows-scenarios.sh silently
for this user, starts the hosted-application stand-in on the port that build was made for, starts
the installed quillmate.exe, plays every row, and removes the installation again.

    py tests\\windows\\real\\run_table.py path\\to\\scenario-build.json
    py tests\\windows\\real\\run_table.py --program path\\to\\quillmate.exe --origin http://127.0.0.1:47615

Everything but installing, starting and ending the program is the code the Linux suite runs
(tests/e2e/test_scenarios.py). What the program hands to the system cannot be seen here without
changing the user's file associations, so those checks are left out; downloads are looked for in
the user's Downloads folder. Prints one line a row and "N passed, N failed"; exits 1 on a failure.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tests", "scenarios"))
import table  # noqa: E402
from standin import StandInDriver, start_stand_in  # noqa: E402

INSTALLED = os.path.join(os.environ.get("LOCALAPPDATA", ""), "Programs", "Quillmate")


def install(setup):
    # /S: silent, for this user, as the updater runs it.
    subprocess.run([setup, "/S"], check=True, timeout=300)
    program = os.path.join(INSTALLED, "quillmate.exe")
    if not os.path.exists(program):
        raise RuntimeError(f"the setup program ran but {program} is missing")
    return program


def uninstall():
    uninstaller = os.path.join(INSTALLED, "uninstall.exe")
    if os.path.exists(uninstaller):
        subprocess.run([uninstaller, "/S"], timeout=300)


def wait_loaded(driver, program, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if program.poll() is not None:
            raise RuntimeError(f"quillmate.exe ended with {program.returncode} before its first page")
        if any(r.get("path") == "/control/loaded" for r in driver.requests()):
            return
        time.sleep(0.2)
    raise RuntimeError("the first page did not load")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_info", nargs="?", help="scenario-build.json beside the setup program")
    parser.add_argument("--program", help="a quillmate.exe to start instead of installing the setup program")
    parser.add_argument("--origin", help="the hosted origin the program was built for")
    args = parser.parse_args()
    if args.build_info:
        with open(args.build_info) as f:
            info = json.load(f)
        origin = info["origin"]
        setup = os.path.join(os.path.dirname(os.path.abspath(args.build_info)), info["setup"])
    elif args.program and args.origin:
        origin, setup = args.origin, None
    else:
        parser.error("give scenario-build.json, or --program and --origin")
    port = int(origin.rsplit(":", 1)[1])

    work = tempfile.mkdtemp(prefix="qm-table-")
    log = os.path.join(work, "stand-in.log")
    open(log, "w").close()
    stand_in, hosted, foreign = start_stand_in(port, log, work)
    program = None
    try:
        path = install(setup) if setup else args.program
        program = subprocess.Popen([path])
        driver = StandInDriver(hosted, foreign, log,
                               downloads=os.path.join(os.path.expanduser("~"), "Downloads"))
        wait_loaded(driver, program)
        results = table.play(driver)
    finally:
        if program and program.poll() is None:
            program.kill()
        stand_in.kill()
        if setup:
            uninstall()
    failed = 0
    for name, problem in results:
        print(f"{'FAIL' if problem else 'ok  '} {name}" + (f": {problem}" if problem else ""))
        failed += bool(problem)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
