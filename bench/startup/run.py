#!/usr/bin/env python3
"""Start-up time and memory of the shell against a bare WebKitGTK program, in one run.

Each round starts the shell, then the bare program (in turn, on the same private X display and
against the same stand-in page), and measures
  * time: from exec until the page's load event reaches the stand-in (a beacon it sends), and
  * memory: the summed proportional set size (PSS) of the whole process tree 2 s after load, and
  * idle CPU: the CPU time the whole tree uses in the IDLE_SECONDS after that, as a percentage of
    one core.
Reports medians, the ratios shell / bare and the idle CPU difference in percentage points.
With QM_BENCH_BREAKDOWN=1 it also lists where the program's own process (not its web and network
processes) differs in memory: PSS by mapped file, shell minus bare, medians over the rounds.
Usage: run.py <build dir> [rounds]   (QM_BENCH_IDLE_SECONDS: the idle window, default 10)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import Xvfb, cmake_cache, process_tree, wait_for  # noqa: E402


def pss_kib(pid):
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_by_mapping(pid):
    """PSS in KiB of one process by the file each mapping shows, "[anon]" for none."""
    out = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(maxsplit=1)[0]
                if "-" in first and not first.endswith(":"):
                    fields = line.split()
                    name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                elif first == "Pss:":
                    out[name] = out.get(name, 0) + int(line.split()[1])
    except OSError:
        pass
    return out


BREAKDOWN = os.environ.get("QM_BENCH_BREAKDOWN") == "1"
IDLE_SECONDS = float(os.environ.get("QM_BENCH_IDLE_SECONDS", "10"))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """User and system time of pid and its descendants, in clock ticks."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def loads(log):
    with open(log) as f:
        return sum(1 for line in f if '"/control/loaded"' in line)


def measure(cmd, env, log):
    before = loads(log)
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: loads(log) > before, 60, interval=0.005, what="the load beacon")
        elapsed = time.monotonic() - start
        time.sleep(2)
        memory = pss_kib(proc.pid)
        mappings = pss_by_mapping(proc.pid) if BREAKDOWN else {}
        before_ticks, t0 = cpu_ticks(proc.pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        idle = (cpu_ticks(proc.pid) - before_ticks) / TICKS / (time.monotonic() - t0) * 100
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return elapsed, memory, idle, mappings


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    origin = cmake_cache(build)["QUILLMATE_HOSTED_APP_ORIGIN"]
    port = origin.rsplit(":", 1)[1]
    tmp = tempfile.mkdtemp(prefix="qm-bench-")
    log = os.path.join(tmp, "server.log")
    open(log, "w").close()
    server = subprocess.Popen([sys.executable, os.path.join(REPO, "devserver", "app_server.py"), "--port", port,
                               "--log", log], stdout=subprocess.DEVNULL)
    x = Xvfb()
    env = {**os.environ, "DISPLAY": x.display, "HOME": tmp, "NO_AT_BRIDGE": "1",
           "XDG_DATA_HOME": os.path.join(tmp, "data"), "XDG_CACHE_HOME": os.path.join(tmp, "cache")}
    url = f"{origin}/login?desktop=1&chrome=1&v=2.3.5"
    shell_cmd = [os.path.join(build, "quillmate")]
    bare_cmd = [os.path.join(build, "bench", "startup", "bench_bare_webkit"), url]
    results = {"shell": [], "bare": []}
    try:
        time.sleep(0.5)
        # One warm-up each so that both find the same disk cache state.
        measure(shell_cmd, env, log)
        measure(bare_cmd, env, log)
        for _ in range(rounds):
            results["shell"].append(measure(shell_cmd, env, log))
            results["bare"].append(measure(bare_cmd, env, log))
    finally:
        x.stop()
        server.terminate()
    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in results.items()}
    print(f"rounds: {rounds}, idle window {IDLE_SECONDS:g} s")
    for k in ("shell", "bare"):
        print(f"{k:5}: start-up {med[k][0] * 1000:7.1f} ms   memory (PSS, tree) {med[k][1] / 1024:7.1f} MiB"
              f"   idle CPU {med[k][2]:5.2f} %")
    print(f"ratio start-up shell/bare: {med['shell'][0] / med['bare'][0]:.3f}")
    print(f"ratio memory   shell/bare: {med['shell'][1] / med['bare'][1]:.3f}")
    print(f"idle CPU shell - bare:     {med['shell'][2] - med['bare'][2]:+.2f} percentage points")
    if BREAKDOWN:
        names = {name for runs in results.values() for r in runs for name in r[3]}
        diff = {n: statistics.median(r[3].get(n, 0) for r in results["shell"]) -
                statistics.median(r[3].get(n, 0) for r in results["bare"]) for n in names}
        print("program process, PSS shell - bare by mapping (KiB):")
        for n in sorted(diff, key=lambda n: -abs(diff[n]))[:15]:
            print(f"  {diff[n]:+8.0f}  {n}")
        print(f"  {sum(diff.values()):+8.0f}  in all")


if __name__ == "__main__":
    main()
