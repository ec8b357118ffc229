#!/usr/bin/env python3
"""Start-up time and memory of the shell against a bare WebKitGTK program, in one run, and what
the shell's web-process module costs.

Each round starts, in turn, on the same private X display and against the same stand-in page:
the shell; the bare program; the bare program with a module that does nothing in its web
processes (what the engine charges for any module); and the bare program with the shell's own
module (<build>/web-process, started with the shell's origins). Each is measured for
  * time: from exec until the page's load event reaches the stand-in (a beacon it sends),
  * memory: the summed proportional set size (PSS) of the whole process tree 2 s after load, and
    the private memory (USS: private clean and dirty pages) of its web process,
  * idle CPU: the CPU time the whole tree uses in the IDLE_SECONDS after that, as a percentage of
    one core.
Reports medians, the ratios shell / bare (and each round's, to show the spread), the module's
cost per web process (bare with the module against bare with the empty one, and the empty one
against none) and the idle CPU difference in percentage points.
With QM_BENCH_BREAKDOWN=1 it also lists where the program's own process and its web process differ
in memory: PSS by mapped file, shell minus bare and module minus empty module, medians over the
rounds.
With QM_BENCH_SMOKE=1, one round with a 1 s idle window: it shows the benchmark runs, not its
figures.
Usage: run.py <build dir> [rounds]   (QM_BENCH_IDLE_SECONDS: the idle window, default 10)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import Xvfb, cmake_cache, process_tree, wait_for  # noqa: E402


def rollup_kib(pid):
    """PSS and USS (private clean + private dirty) of one process, in KiB."""
    out = {"pss": 0, "uss": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(":")[0]
                if key == "Pss":
                    out["pss"] += int(line.split()[1])
                elif key in ("Private_Clean", "Private_Dirty"):
                    out["uss"] += int(line.split()[1])
    except OSError:
        pass
    return out


def is_web_process(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().startswith("WebKitWebProces")
    except OSError:
        return False


def memory(pid):
    """PSS of the whole tree, and the USS and PSS of its web processes, in KiB."""
    out = {"pss": 0, "web_uss": 0, "web_pss": 0, "web_processes": 0}
    for p in process_tree(pid):
        rollup = rollup_kib(p)
        out["pss"] += rollup["pss"]
        if is_web_process(p):
            out["web_uss"] += rollup["uss"]
            out["web_pss"] += rollup["pss"]
            out["web_processes"] += 1
    return out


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
SMOKE = os.environ.get("QM_BENCH_SMOKE") == "1"
IDLE_SECONDS = float(os.environ.get("QM_BENCH_IDLE_SECONDS", "1" if SMOKE else "10"))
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
        if proc.poll() is not None:
            raise RuntimeError(f"{cmd[0]} ended with {proc.returncode} after the page loaded")
        sizes = memory(proc.pid)
        mappings = {}
        if BREAKDOWN:
            mappings["program"] = pss_by_mapping(proc.pid)
            for p in process_tree(proc.pid):
                if is_web_process(p):
                    mappings["web process"] = pss_by_mapping(p)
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
    return {"time": elapsed, **sizes, "idle": idle, "mappings": mappings}


VARIANTS = ("shell", "bare", "bare + empty module", "bare + module")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1 if SMOKE else 7
    origin = cmake_cache(build)["QUILLMATE_HOSTED_APP_ORIGIN"]
    port = origin.rsplit(":", 1)[1]
    tmp = tempfile.mkdtemp(prefix="qm-bench-")
    log = os.path.join(tmp, "server.log")
    open(log, "w").close()
    port_file = os.path.join(tmp, "port")
    server = subprocess.Popen([sys.executable, os.path.join(REPO, "devserver", "app_server.py"), "--port", port,
                               "--log", log, "--port-file", port_file], stdout=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(port_file) or server.poll() is not None, 10, what="the stand-in")
    if server.poll() is not None:
        raise RuntimeError(f"the stand-in could not listen on {origin}: does another run use this build?")
    x = Xvfb()
    env = {**os.environ, "DISPLAY": x.display, "HOME": tmp, "NO_AT_BRIDGE": "1",
           "XDG_DATA_HOME": os.path.join(tmp, "data"), "XDG_CACHE_HOME": os.path.join(tmp, "cache")}
    url = f"{origin}/login?desktop=1&chrome=1&v=2.3.5"
    bare = [os.path.join(build, "bench", "startup", "bench_bare_webkit"), url]
    # The origins as the shell hands them to its module (filter::write_main_frame_origins).
    origins = json.dumps({"hosted": origin, "admitted_local": None})
    commands = {
        "shell": [os.path.join(build, "quillmate")],
        "bare": bare,
        "bare + empty module": bare + [os.path.join(build, "bench", "startup", "empty-web-process"), origins],
        "bare + module": bare + [os.path.join(build, "web-process"), origins],
    }
    results = {k: [] for k in VARIANTS}
    try:
        # One warm-up each so that all find the same disk cache state.
        for k in VARIANTS:
            measure(commands[k], env, log)
        for _ in range(rounds):
            for k in VARIANTS:
                results[k].append(measure(commands[k], env, log))
    finally:
        x.stop()
        server.terminate()
    keys = ("time", "pss", "web_uss", "web_pss", "idle")
    med = {k: {key: statistics.median(r[key] for r in v) for key in keys} for k, v in results.items()}
    print(f"rounds: {rounds}, idle window {IDLE_SECONDS:g} s; medians over the rounds")
    for k in VARIANTS:
        m = med[k]
        print(f"{k:19}: start-up {m['time'] * 1000:7.1f} ms   memory (PSS, tree) {m['pss'] / 1024:6.1f} MiB"
              f"   web process: private (USS) {m['web_uss'] / 1024:5.1f} MiB, PSS {m['web_pss'] / 1024:5.1f} MiB"
              f"   idle CPU {m['idle']:5.2f} %")
    web_processes = sorted({r["web_processes"] for v in results.values() for r in v})
    print(f"web processes per program: {', '.join(map(str, web_processes))}")
    shell, bare = med["shell"], med["bare"]
    print(f"ratio start-up shell/bare: {shell['time'] / bare['time']:.3f}   (guard <= 1.03)")
    print(f"ratio memory   shell/bare: {shell['pss'] / bare['pss']:.3f}   (guard <= 1.02)")
    print("  each round's (start-up, memory): " + ", ".join(
        f"{s['time'] / b['time']:.3f} {s['pss'] / b['pss']:.3f}" for s, b in zip(results["shell"], results["bare"])))
    print(f"idle CPU shell - bare:     {shell['idle'] - bare['idle']:+.2f} percentage points")
    empty, module = med["bare + empty module"], med["bare + module"]
    print("the web-process module, per web process (bare engine; the empty module's is what the engine "
          "charges for any module):")
    for name, more, less in (("empty module - none  ", empty, bare), ("module - empty module", module, empty),
                             ("module - none        ", module, bare)):
        print(f"  {name}: private (USS) {(more['web_uss'] - less['web_uss']) / 1024:+6.2f} MiB, "
              f"PSS {(more['web_pss'] - less['web_pss']) / 1024:+6.2f} MiB, "
              f"tree PSS {(more['pss'] - less['pss']) / 1024:+6.2f} MiB, "
              f"start-up {(more['time'] - less['time']) * 1000:+6.1f} ms")
    print(f"ratio start-up bare+module/bare: {module['time'] / bare['time']:.3f}, "
          f"bare+empty/bare: {empty['time'] / bare['time']:.3f}")
    print(f"ratio memory   bare+module/bare: {module['pss'] / bare['pss']:.3f}, "
          f"bare+empty/bare: {empty['pss'] / bare['pss']:.3f}")
    if BREAKDOWN:
        for process, more, less in (("program", "shell", "bare"), ("web process", "shell", "bare"),
                                    ("web process", "bare + module", "bare + empty module")):
            runs = {k: [r["mappings"].get(process, {}) for r in results[k]] for k in (more, less)}
            names = {name for k in runs for r in runs[k] for name in r}
            diff = {n: statistics.median(r.get(n, 0) for r in runs[more]) -
                    statistics.median(r.get(n, 0) for r in runs[less]) for n in names}
            print(f"{process}, PSS {more} - {less} by mapping (KiB):")
            for n in sorted(diff, key=lambda n: -abs(diff[n]))[:12]:
                print(f"  {diff[n]:+8.0f}  {n}")
            print(f"  {sum(diff.values()):+8.0f}  in all")

if __name__ == "__main__":
    main()
