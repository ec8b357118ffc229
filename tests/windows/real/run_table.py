#!/usr/bin/env python3
"""The scenario table (tests/scenarios/table.py) on a real Windows machine with the Evergreen
WebView2 runtime: installs the setup program made by scripts/build-windows-scenarios.sh silently
for this user, starts the hosted-application stand-in on the port that build was made for, starts
the installed quillmate.exe, plays every row and the rows of the program's own life below, and
removes the installation again.

    py tests\\windows\\real\\run_table.py path\\to\\scenario-build.json [--report report.txt]
    py tests\\windows\\real\\run_table.py --program path\\to\\quillmate.exe --origin http://127.0.0.1:47615

It refuses to run where Quillmate is installed or has kept data for this user: it would install
over it and remove it afterwards. The other host of the table is a name under .invalid, which no
resolver answers (RFC 6761): only the program's web view reaches it, through a host resolver rule
given to the runtime, and a browser the program hands such an address to cannot load it by
accident. What the program hands to the system is read from the command lines of the processes
that start meanwhile: what the browser (or the reader) was given, not what the stand-in saw.
Downloads have names no earlier run used. The program's standard error and its log folder, and
the text of any message box it shows, go into the report; a message box fails the row at once.

Prints one line a row and "N passed, N failed"; exits 1 on a failure, 2 when it refuses to run.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tests", "scenarios"))
import table  # noqa: E402
from standin import StandInDriver, start_stand_in  # noqa: E402

LOCAL = os.environ.get("LOCALAPPDATA", "")
INSTALLED = os.path.join(LOCAL, "Programs", "Quillmate")
IDENTIFIER = "app.quillmate.desktop"
# Where the program keeps its data and its logs (os/user_folders_windows.cpp).
DATA_FOLDERS = [os.path.join(LOCAL, IDENTIFIER), os.path.join(os.environ.get("APPDATA", ""), IDENTIFIER)]
LOG_FOLDER = os.path.join(LOCAL, IDENTIFIER, "logs")
FOREIGN_HOST = "quillmate-foreign.invalid"
# The title of the program's message boxes.
BOX_TITLE = "Quillmate"


def refusal():
    """Why this machine's Quillmate would be harmed by a run, or None."""
    if os.path.exists(os.path.join(INSTALLED, "quillmate.exe")):
        return f"Quillmate is installed for this user ({INSTALLED}); the run would install over it and remove it"
    for folder in DATA_FOLDERS:
        if os.path.exists(folder):
            return f"Quillmate has kept data for this user ({folder}); run on an account without it"
    return None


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


# --- the program's windows, through user32 ------------------------------------------------------

if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    user32 = ctypes.WinDLL("user32", use_last_error=True)
    EnumProc = ctypes.WINFUNCTYPE(wintypes.BOOL, wintypes.HWND, wintypes.LPARAM)
    user32.EnumWindows.argtypes = [EnumProc, wintypes.LPARAM]
    user32.EnumChildWindows.argtypes = [wintypes.HWND, EnumProc, wintypes.LPARAM]
    user32.GetWindowThreadProcessId.argtypes = [wintypes.HWND, ctypes.POINTER(wintypes.DWORD)]
    user32.SendMessageTimeoutW.argtypes = [wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM,
                                           wintypes.UINT, wintypes.UINT, ctypes.POINTER(ctypes.c_size_t)]
    user32.PostMessageW.argtypes = [wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM]


def windows_of(pid=None):
    """The visible top-level windows, of the process `pid` or of every process: (handle, class,
    title, pid)."""
    if sys.platform != "win32":
        return []
    found = []

    def each(hwnd, _):
        owner = wintypes.DWORD()
        user32.GetWindowThreadProcessId(hwnd, ctypes.byref(owner))
        if user32.IsWindowVisible(hwnd) and (pid is None or owner.value == pid):
            found.append((hwnd, class_name(hwnd), text_of(hwnd), owner.value))
        return True

    user32.EnumWindows(EnumProc(each), 0)
    return found


def class_name(hwnd):
    buffer = ctypes.create_unicode_buffer(256)
    user32.GetClassNameW(hwnd, buffer, 256)
    return buffer.value


def text_of(hwnd):
    buffer = ctypes.create_unicode_buffer(2048)
    user32.GetWindowTextW(hwnd, buffer, 2048)
    return buffer.value


def dialog_text(hwnd):
    texts = []

    def each(child, _):
        if class_name(child).lower() == "static" and text_of(child):
            texts.append(text_of(child))
        return True

    user32.EnumChildWindows(hwnd, EnumProc(each), 0)
    return " ".join(texts)


WM_CLOSE, WM_COMMAND, WM_QUERYENDSESSION, WM_ENDSESSION = 0x0010, 0x0111, 0x0011, 0x0016
ENDSESSION_LOGOFF = 0x80000000
IDCANCEL = 2


class Program:
    """quillmate.exe as the table runs it: started with the resolver rule for the other host,
    its standard error kept, its message boxes watched."""

    def __init__(self, path, work):
        self.path = path
        self.work = work
        self.process = None
        self.stderr_path = os.path.join(work, "quillmate-stderr.log")
        self.boxes = []
        self.box_lock = threading.Lock()
        self.watching = True
        threading.Thread(target=self.watch_boxes, daemon=True).start()

    def start(self):
        env = {**os.environ,
               # Only the program's web view resolves the other host, to the stand-in.
               "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": f'--host-resolver-rules="MAP {FOREIGN_HOST} 127.0.0.1"'}
        stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen([self.path], env=env, stdout=stderr, stderr=stderr)
        stderr.close()
        return self.process

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def main_window(self):
        if not self.alive():
            return None
        windows = [w for w in windows_of(self.process.pid) if w[2] == "Quillmate" and w[1] != "#32770"]
        return windows[0][0] if windows else None

    def watch_boxes(self):
        """A message box of the program is recorded, and closed so that the program goes on."""
        while self.watching:
            if self.alive():
                for hwnd, kind, title, _ in windows_of(self.process.pid):
                    if kind == "#32770" and title == BOX_TITLE:
                        with self.box_lock:
                            self.boxes.append(dialog_text(hwnd) or "(no text)")
                        user32.PostMessageW(hwnd, WM_COMMAND, IDCANCEL, 0)
                        user32.PostMessageW(hwnd, WM_CLOSE, 0, 0)
            time.sleep(0.2)

    def take_boxes(self):
        with self.box_lock:
            boxes, self.boxes = self.boxes, []
        return boxes

    def stderr_since(self, offset):
        try:
            with open(self.stderr_path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stderr_size(self):
        try:
            return os.path.getsize(self.stderr_path)
        except FileNotFoundError:
            return 0

    def end(self):
        self.watching = False
        if self.alive():
            self.process.kill()


class ProcessWatch:
    """The command lines of the processes that start while the table runs: what a browser or a
    reader was given. WMI reports each creation with the new process's command line."""

    QUERY = ("$q = \"SELECT * FROM __InstanceCreationEvent WITHIN 0.1 WHERE TargetInstance ISA 'Win32_Process'\"; "
             "Register-CimIndicationEvent -Query $q -SourceIdentifier qm | Out-Null; "
             "while ($true) { $e = Wait-Event -SourceIdentifier qm; "
             "$line = $e.SourceEventArgs.NewEvent.TargetInstance.CommandLine; "
             "if ($line) { [Console]::Out.WriteLine($line); [Console]::Out.Flush() }; "
             "Remove-Event -EventIdentifier $e.EventIdentifier }")

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(["powershell", "-NoProfile", "-Command", self.QUERY],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        errors="replace")
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def given(self):
        """Each argument the started processes were given, unquoted."""
        with self.lock:
            lines = list(self.lines)
        return [a or b for line in lines for a, b in re.findall(r'"([^"]*)"|(\S+)', line)]

    def stop(self):
        self.process.kill()


class RealDriver(StandInDriver):
    """The table's driver, failing the row at once when the program shows a message box."""

    def __init__(self, program, watch, *args, **kwargs):
        super().__init__(*args, opened=watch.given, **kwargs)
        self.program = program
        self.boxes = []

    def check(self):
        boxes = self.program.take_boxes()
        if boxes:
            self.boxes += boxes
            raise table.Problem("the program showed a message box: " + " | ".join(boxes))

    def requests(self):
        self.check()
        return super().requests()

    def wait_report(self, marker, timeout, what):
        self.check()
        return super().wait_report(marker, timeout, what)


def wait_loaded(driver, program, since=0, timeout=60):
    """Until the program's page has said it loaded (the count-th time since `since` records)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not program.alive():
            raise RuntimeError(f"quillmate.exe ended with {program.process.returncode} before its first page")
        if len([r for r in driver.requests()[since:] if r.get("path") == "/control/loaded"]):
            return
        time.sleep(0.2)
    raise RuntimeError("the first page did not load")


# --- the program's own life: rows that need the process, not only its page ---------------------

def kill_and_restart_within_a_second(driver, program):
    # As the updater's restart or a crash leaves it: the runtime's processes of the first
    # instance may still hold the data folder when the second starts.
    since = len(driver.requests())
    program.process.kill()
    program.process.wait(5)
    program.start()
    wait_loaded(driver, program, since)
    driver.check()


def session_end(driver, program):
    # What Windows sends at log-off: the program ends in order, without a message box, and is
    # no failed start. (The runtime's own processes are not ended here, as a real log-off
    # would end them.)
    window = program.main_window()
    table.expect(window, "the program has no window")
    result = ctypes.c_size_t()
    user32.SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, 0, 5000, ctypes.byref(result))
    user32.SendMessageTimeoutW(window, WM_ENDSESSION, 1, ENDSESSION_LOGOFF, 0, 5000, ctypes.byref(result))
    try:
        code = program.process.wait(15)
    except subprocess.TimeoutExpired:
        raise table.Problem("the program still ran 15 s after the session ended")
    driver.check()
    table.expect(code == 0, f"the program ended with {code} at the session's end")
    since = len(driver.requests())
    program.start()
    wait_loaded(driver, program, since)


def close_with_unsaved_input(driver, program):
    # The page asks before it goes, as a browser tab does; the user keeps the page.
    typed = f"unsaved {time.monotonic_ns()}"
    table.value(driver, f"document.querySelector('input').value = {json.dumps(typed)}")
    table.value(driver, "window.onbeforeunload = (e) => { e.preventDefault(); e.returnValue = ''; return ''; }")
    window = program.main_window()
    table.expect(window, "the program has no window")
    # The engine asks only a page the user has touched: a click into it.
    click_into(window)
    user32.PostMessageW(window, WM_CLOSE, 0, 0)
    time.sleep(3)
    table.expect(program.alive() and program.main_window(), "the window closed without asking the page")
    press_escape()  # keeps the page
    kept = table.value(driver, "document.querySelector('input').value")
    table.expect(kept == {"ok": typed}, f"what the user typed became {kept}")
    table.value(driver, "window.onbeforeunload = null")


def print_popup(driver, program):
    # The common print pattern: a window of one's own, written and printed.
    before = {w[0] for w in windows_of(program.process.pid)}
    table.value(driver, "(() => { const w = window.open(''); w.document.write('<p>Vaccination record</p>');"
                        " w.document.close(); setTimeout(() => w.print(), 200); return !!w; })()")
    popup = table.wait(lambda: [w for w in windows_of(program.process.pid) if w[0] not in before and w[1] != "#32770"],
                       10, "the program's popup window")
    dialog = table.wait(lambda: [w for w in windows_of() if re.search(r"\bPrint\b", w[2]) and w[3] != 0], 15,
                        "the system's print dialog")
    for hwnd, *_ in dialog:
        user32.PostMessageW(hwnd, WM_CLOSE, 0, 0)
    for hwnd, *_ in popup:
        user32.PostMessageW(hwnd, WM_CLOSE, 0, 0)
    driver.check()


def click_into(window):
    rect = wintypes.RECT()
    user32.GetWindowRect(window, ctypes.byref(rect))
    user32.SetForegroundWindow(window)
    user32.SetCursorPos((rect.left + rect.right) // 2, (rect.top + rect.bottom) // 2)
    for flag in (0x0002, 0x0004):  # left button down, up
        user32.mouse_event(flag, 0, 0, 0, 0)
        time.sleep(0.05)


def press_escape():
    for flag in (0, 0x0002):  # key down, key up
        user32.keybd_event(0x1B, 0, flag, 0)
        time.sleep(0.05)


PROGRAM_ROWS = [
    ("a kill and a restart within a second start cleanly", kill_and_restart_within_a_second),
    ("a session end is an orderly exit", session_end),
    ("closing with unsaved input asks the page, and the window stays", close_with_unsaved_input),
    ("a print popup shows the system's print dialog", print_popup),
]


def play(driver, program):
    """Every row of the table, then the program's own rows; each row's report holds what the
    program wrote meanwhile and any message box it showed."""
    results = []
    rows = [(name, lambda d, row=row: row(d)) for name, row in table.ROWS]
    rows += [(name, lambda d, row=row: row(d, program)) for name, row in PROGRAM_ROWS]
    for i, (name, row) in enumerate(rows):
        offset = program.stderr_size()
        problem = None
        try:
            if not program.alive():
                since = len(driver.requests())
                program.start()
                wait_loaded(driver, program, since)
            table.fresh_page(driver, i)
            row(driver)
            driver.check()
        except (AssertionError, RuntimeError, subprocess.SubprocessError) as e:
            problem = str(e)
        results.append((name, problem, program.stderr_since(offset)))
    return results


def program_logs():
    out = []
    if os.path.isdir(LOG_FOLDER):
        for name in sorted(os.listdir(LOG_FOLDER)):
            with open(os.path.join(LOG_FOLDER, name), encoding="utf-8", errors="replace") as f:
                out.append(f"--- {name}\n{f.read()}")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_info", nargs="?", help="scenario-build.json beside the setup program")
    parser.add_argument("--program", help="a quillmate.exe to start instead of installing the setup program")
    parser.add_argument("--origin", help="the hosted origin the program was built for")
    parser.add_argument("--report", help="where to write the report (rows, the program's output and logs)")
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
    if sys.platform != "win32":
        parser.error("this runner plays the table on Windows")
    refused = refusal()
    if refused:
        print(f"run_table: refusing to run: {refused}", file=sys.stderr)
        return 2
    port = int(origin.rsplit(":", 1)[1])

    work = tempfile.mkdtemp(prefix="qm-table-")
    log = os.path.join(work, "stand-in.log")
    open(log, "w").close()
    stand_in, hosted, foreign = start_stand_in(port, log, work, foreign_host=FOREIGN_HOST)
    watch = ProcessWatch()
    program = None
    results = []
    try:
        path = install(setup) if setup else args.program
        program = Program(path, work)
        program.start()
        driver = RealDriver(program, watch, hosted, foreign, log,
                            downloads=os.path.join(os.path.expanduser("~"), "Downloads"))
        wait_loaded(driver, program)
        results = play(driver, program)
    finally:
        if program:
            program.end()
        watch.stop()
        stand_in.kill()
        logs = program_logs()
        if setup:
            uninstall()
        # None of them was there before the run (refusal): what is there now is the run's.
        for folder in DATA_FOLDERS:
            for _ in range(10):
                shutil.rmtree(folder, ignore_errors=True)
                if not os.path.exists(folder):
                    break
                time.sleep(1)  # the runtime's processes let go of the folder as they end
    failed = 0
    report = []
    for name, problem, output in results:
        report.append(f"{'FAIL' if problem else 'ok  '} {name}" + (f": {problem}" if problem else ""))
        if output.strip():
            report.append("     the program wrote:\n" + "\n".join("       " + line for line in output.splitlines()))
        failed += bool(problem)
    report.append(f"{len(results) - failed} passed, {failed} failed")
    report.append("--- the program's log folder\n" + (logs or "(empty)"))
    text = "\n".join(report)
    print(text)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
