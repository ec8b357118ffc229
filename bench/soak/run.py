#!/usr/bin/env python3
"""A clinic day, compressed: the program's own memory and time after hours of use, against the
bare engine driven through the same navigations, in one run.

The program (bench_soak_probe: quillmate's wiring and start-up hook, with a line to this driver)
runs on the hosted-application stand-in under Xvfb, with the update stand-in answering its check.
Each cycle of the day, the hosted page
  * makes the calls of every family it may use: the window's (start_dragging, the trivial call,
    whose round trip is measured in batches, toggle_maximize twice, minimize), one with a 256 KiB
    argument, and those the permission table keeps from the hosted origin, answered with a
    refusal: listen and unlisten, emit, a channel for the update download, the update check;
  * reports the round trip and its own tables (the callbacks and listener registry of the page);
  * moves on: a link, a link back, a reload or a new address, in turn; every 25th cycle it first
    downloads a PDF and a program; four times in the day its address fails (the offline screen,
    then the stand-in answers again and the screen brings the page back by itself).
After each cycle the driver samples the program process's memory (RSS, PSS and USS: its private
clean and dirty pages), the heap its allocator has handed out, and the size of every table the program keeps (its debug counter, not its log).
The bare engine (bench_bare_webkit) then goes through the same navigations and downloads (the
offline episodes as plain loads of the same address: it has no offline screen of its own).

The hosted origin may not listen, emit, get large replies or open channels: the permission table
keeps those for the shell's own pages. So the day has a second part, on a local page
(bridge_probe: the program's shell, bridge and plugins around the shell's own page), for a fifth
of the time: each cycle measures the trivial call ("ping"), listens, emits and unlistens (one
listener is left for the page's end), takes a 1 MiB result, reads a channel whose messages are
parked and fetched, then starts another such channel and reloads at once, leaving parked
messages behind. Its tables and memory are sampled after each reload, as for the hosted part.

Growth is the level at the end (median of the last tenth of the cycles) as a ratio to the level
after warm-up (median of the cycles of the second tenth). It is judged on what is the program's
own: RSS counts the shared libraries' pages the process touched, and PSS moves whenever another
process that maps the same libraries (any other WebKit program) starts or ends, so both are shown
but not judged. Healthy: the program's USS grows by at most 2 % or 4 MiB, whichever is larger,
and no more than the bare engine's (USS too moves a little with other processes, as they come to
share or stop sharing pages of the libraries: a bare engine whose USS shrinks asks only for none
of the program's to grow); its heap by at most 2 % or 1 MiB; the trivial call's round
trip at the end is within 5 % of its value after warm-up; every table is back to its size after
warm-up. On a busy machine the round trip follows the load of the moment; the CPU
time each cycle costs the program (its process, and all its processes) is the steadier sign of
work that grows with the day. The samples are written to <build dir>/bench-output/soak-samples.json.
Usage: run.py <build dir> [--hours H]   (default 0.04: about 2.5 minutes of the program's day and
the bare engine's time for the same navigations; --hours 9 plays a real day; with
QM_BENCH_SMOKE=1 the default is 0.006, 22 seconds: a few cycles, to show the day runs)
"""
import argparse
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import bridge_probe  # noqa: E402
from harness import Session, Xvfb, wait_for  # noqa: E402

# The bridge benchmark's reading of a process tree's CPU clocks, by kind.
_spec = importlib.util.spec_from_file_location("bridge_run", os.path.join(REPO, "bench", "bridge", "run.py"))
_bridge_run = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_bridge_run)
tree_cpu_ns = _bridge_run.tree_cpu_ns

OFFLINE_AT = (0.3, 0.5, 0.7, 0.85)  # fractions of the day
START = "/login?desktop=1&chrome=1&v=2.3.5"
# The navigation each cycle ends with, in turn; every one of them gets to a page with the
# stand-in's control script, whose load beacon the driver waits for.
# A link missing from the page (the one after an offline episode has none) leads to the start.
MOVES = [
    "follow('same-host')",
    "follow('back')",
    "location.reload()",
    f"location.href = '{START}&n=' + Date.now()",
]
FOLLOW = f"const follow = (id) => {{ const a = document.getElementById(id); if (a) a.click(); " \
         f"else location.href = '{START}'; }};"
# Calls a cycle makes: the trivial call 120 times, four more of the window family, five refused.
CALLS_PER_CYCLE = 129

# The page's trivial call `trivial`, after 20 to warm up, timed in five batches of 20; the
# median batch is `batches[2]`.
MEASURE_TRIVIAL = r"""  for (let i = 0; i < 20; i++) await trivial();
  const batches = [];
  for (let b = 0; b < 5; b++) {
    const t0 = performance.now();
    for (let i = 0; i < 20; i++) await trivial();
    batches.push((performance.now() - t0) / 20);
  }
  batches.sort((a, b) => a - b);
"""

CALLS = r"""
(async () => {
  const I = window.__SHELL_INTERNALS__, S = window.__SHELL__;
  const refused = (p) => p.then(() => 'answered', (e) => String(e).includes('not allowed') ? 'refused' : String(e));
  const trivial = () => I.invoke('plugin:window|start_dragging');
  const outcomes = [];
""" + MEASURE_TRIVIAL + r"""  await I.invoke('plugin:window|toggle_maximize');
  await I.invoke('plugin:window|toggle_maximize');
  await I.invoke('plugin:window|minimize');
  await I.invoke('plugin:window|start_dragging', {note: 'x'.repeat(256 * 1024)});
  outcomes.push(await refused(S.event.listen('soak:tick', () => {})));
  outcomes.push(await refused(I.invoke('plugin:event|unlisten', {event: 'soak:tick', eventId: 1})));
  outcomes.push(await refused(S.event.emit('soak:tick', {at: Date.now()})));
  const channel = new S.core.Channel();
  channel.onmessage = () => {};
  outcomes.push(await refused(I.invoke('plugin:updater|download', {onEvent: channel, rid: 1})));
  outcomes.push(await refused(I.invoke('plugin:updater|check', {})));
  const registry = window['__internal_unstable_listeners_object_id__'] || {};
  return {rt_ms: batches[2], refused: outcomes.filter((o) => o === 'refused').length,
          other: outcomes.filter((o) => o !== 'refused'),
          page: {callbacks: I.callbacks.size, listeners: Object.keys(registry).length}};
})().then((v) => ({ok: v}), (e) => ({error: String(e)}))
  .then((r) => fetch('/control/report', {method: 'POST', body: JSON.stringify({m: 'MARK', v: r})}))
  .then(async () => { FOLLOW DOWNLOADS MOVE; });
"""


LOCAL_CALLS = r"""
  const I = window.__SHELL_INTERNALS__, S = window.__SHELL__;
  const trivial = () => I.invoke('ping', {});
""" + MEASURE_TRIVIAL + r"""  const unlisten = await S.event.listen('soak:tick', () => {});
  await S.event.emit('soak:tick', {at: Date.now()});
  await unlisten();
  await S.event.listen('soak:kept', () => {});
  const big = await I.invoke('big_bytes', {size: 1 << 20});
  // Messages above the inline limits are parked and fetched by the page.
  const messages = [{json: 2000}, {bytes: 4096}, {json: 2000}];
  let got = 0;
  await new Promise((resolve, reject) => {
    const channel = new S.core.Channel(() => { if (++got === messages.length) resolve(); });
    I.invoke('stream', {channel, text: 'abcdefghij', messages}).catch(reject);
  });
  return {rt_ms: batches[2], big: big.byteLength, got,
          page: {callbacks: I.callbacks.size,
                 listeners: Object.keys(window['__internal_unstable_listeners_object_id__'] || {}).length}};
"""
# The page leaves while its next channel's messages are on their way to be parked.
LEAVE = r"""
  const S = window.__SHELL__;
  window.__SHELL_INTERNALS__.invoke('stream', {channel: new S.core.Channel(() => {}), text: 'abcdefghij',
                                              messages: [{json: 2000}, {bytes: 4096}, {json: 2000}]});
  setTimeout(() => location.reload(), 5);
"""


def play_local(build, seconds, output):
    """The local part of the day: bridge_probe on the shell's own page, cycles until `seconds`."""
    bridge_probe.PROBE = os.path.join(build, "tests", "e2e", "bridge_probe")
    x = Xvfb()
    home = tempfile.mkdtemp(prefix="qm-soak-local-")
    probe = bridge_probe.BridgeProbe(bridge_probe.probe_env(x.display, home), home,
                                     os.path.join(output, "soak-local.stderr.txt"))
    samples = []
    try:
        started = time.monotonic()
        cpu = tree_cpu_ns(probe.proc.pid)
        while time.monotonic() - started < seconds:
            result = probe.run(LOCAL_CALLS, timeout=60)
            if "ok" not in result:
                raise RuntimeError(f"local cycle {len(samples)}: {result}")
            probe.evaluate(LEAVE)
            probe.next_line(60, lambda line: isinstance(line, dict) and "ready" in line)
            probe.proc.stdin.write(b'{"tables": true}\n')
            probe.proc.stdin.flush()
            tables = probe.next_line(10, lambda line: isinstance(line, dict) and "tables" in line)["tables"]
            samples.append({"t": time.monotonic() - started, **memory_kib(probe.proc.pid), **result["ok"],
                            **cpu_since(probe.proc.pid, cpu), "tables": tables})
    finally:
        probe.end()
        probe.kill()
        x.stop()
        shutil.rmtree(home, ignore_errors=True)
    return samples


class Log:
    """The stand-in's request log, read on from where it was left."""

    def __init__(self, path):
        self.path, self.offset, self.loads, self.reports = path, 0, 0, {}

    def read(self):
        with open(self.path) as f:
            f.seek(self.offset)
            chunk = f.read()
        end = chunk.rfind("\n") + 1
        self.offset += len(chunk[:end].encode())
        for line in chunk[:end].splitlines():
            r = json.loads(line)
            if r.get("path") == "/control/loaded":
                self.loads += 1
            elif r.get("method") == "REPORT":
                body = json.loads(r["body"])
                self.reports[body["m"]] = body["v"]
        return self

    def wait_load(self, seen, timeout=60):
        wait_for(lambda: self.read().loads > seen, timeout, interval=0.02, what="the page's load beacon")
        return self.loads

    def wait_report(self, marker, timeout=60):
        return wait_for(lambda: self.read().reports.pop(marker, None), timeout, interval=0.02,
                        what="the page's report")


def memory_kib(pid):
    """RSS, PSS and USS (private clean + private dirty) of one process, in KiB."""
    out = {"uss": 0}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("Rss", "Pss"):
                out[key.lower()] = int(line.split()[1])
            elif key in ("Private_Clean", "Private_Dirty"):
                out["uss"] += int(line.split()[1])
    return out


class SoakSession(Session):
    """A session whose program is `command`, with pipes to it when it is the soak probe."""

    def __init__(self, build, command, output):
        self.command = command
        super().__init__(build, output)

    def start_program(self):
        self.stderr_path = os.path.join(self.output_dir, f"soak.{os.path.basename(self.command[0])}.stderr.txt")
        with open(self.stderr_path, "w") as stderr:
            self.program = subprocess.Popen(self.command, env=self.env(), cwd=self.tmp, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=stderr)

    def tables(self):
        self.program.stdin.write(b'{"tables": true}\n')
        self.program.stdin.flush()
        line = self.program.stdout.readline()
        if not line:
            raise RuntimeError(f"the program ended with {self.program.poll()}")
        return json.loads(line)["tables"]

    def end(self):
        self.program.stdin.close()
        try:
            self.program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.program.kill()
            self.program.wait()


def play(session, log, plan, with_calls):
    """Plays the day's cycles; `plan` is None for the program (it is made as the day goes, by
    time) or the program's list of cycles for the bare engine. Returns the cycles and samples."""
    try:
        loads = log.wait_load(0)
    except AssertionError:
        raise RuntimeError(f"the first page did not load (the program: {session.program.poll() or 'running'}); "
                           + session.stderr_tail()) from None
    cycles, samples = [], []
    started = time.monotonic()
    cpu = tree_cpu_ns(session.program.pid)
    offline_left = list(OFFLINE_AT)
    i = 0
    while True:
        if plan is None:
            fraction = (time.monotonic() - started) / session.day_seconds
            if fraction >= 1:
                break
            offline = bool(offline_left) and fraction >= offline_left[0]
            if offline:
                offline_left.pop(0)
            # Downloads start from the sign-in page, which the first move leaves.
            cycle = {"move": MOVES[i % len(MOVES)], "download": i % 24 == 20, "offline": offline}
        else:
            if i == len(plan):
                break
            cycle = plan[i]
        marker = f"c{i}"
        move = cycle["move"]
        if cycle["offline"]:
            move = f"location.href = '/flaky?id=soak{i}&drop={1000000 if with_calls else 0}'"
        # One after the other: a navigation started meanwhile would take the place of the first.
        pause = "await new Promise((r) => setTimeout(r, 800));"
        downloads = f"follow('pdf'); {pause} follow('exe'); {pause}" if cycle["download"] else ""
        body = CALLS if with_calls else "Promise.resolve({ok: {}}).then((r) => fetch('/control/report', " \
                                        "{method: 'POST', body: JSON.stringify({m: 'MARK', v: r})})).then(" \
                                        "async () => { FOLLOW DOWNLOADS MOVE; });"
        session.push({"eval": body.replace("MARK", marker).replace("FOLLOW", FOLLOW)
                      .replace("DOWNLOADS", downloads).replace("MOVE", move)})
        report = log.wait_report(marker)
        if "ok" not in report:
            raise RuntimeError(f"cycle {i}: {report}")
        if cycle["offline"] and with_calls:
            # The offline screen shows; the stand-in comes back, and the screen brings the
            # page back by itself.
            time.sleep(1.5)
            session.control("restore", {"id": f"soak{i}"})
        loads = log.wait_load(loads)
        # Sampled at one point of every cycle: the next page has just loaded and nothing runs.
        sample = {"t": time.monotonic() - started, **memory_kib(session.program.pid), **report["ok"],
                  **cpu_since(session.program.pid, cpu)}
        if with_calls:
            sample["tables"] = session.tables()
        samples.append(sample)
        cycles.append(cycle)
        i += 1
    return cycles, samples


def cpu_since(pid, before):
    """The CPU time, in ms, that the program process and all its processes used since `before`,
    which moves on: unlike a round trip, it does not count the time spent waiting for others."""
    now = tree_cpu_ns(pid)
    out = {"cpu_program_ms": (now["program"] - before["program"]) / 1e6,
           "cpu_all_ms": (now["all"] - before["all"]) / 1e6}
    before.update(now)
    return out


def level(samples, key, part):
    """Median of `key` over the second tenth of the samples ("warm") or the last tenth ("end")."""
    n = len(samples)
    tenth = max(1, n // 10)
    chosen = samples[tenth:2 * tenth] if part == "warm" else samples[n - tenth:]
    return statistics.median(s[key] for s in chosen)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/dev")
    parser.add_argument("--hours", type=float, default=0.006 if os.environ.get("QM_BENCH_SMOKE") == "1" else 0.04)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    output = os.path.join(build, "bench-output")
    probe = [os.path.join(build, "bench", "soak", "bench_soak_probe")]
    bare = [os.path.join(build, "bench", "startup", "bench_bare_webkit")]

    with SoakSession(build, probe, output) as session:
        session.day_seconds = args.hours * 3600
        log = Log(session.server_log)
        cycles, shell = play(session, log, None, True)
        updates = len(session.updates_asked())
        session.end()
    with SoakSession(build, bare + [f"{cmake_origin(build)}{START}"], output) as session:
        _, reference = play(session, Log(session.server_log), cycles, False)
        session.program.terminate()
        session.program.wait(timeout=20)
    local = play_local(build, args.hours * 3600 / 5, output)
    with open(os.path.join(output, "soak-samples.json"), "w") as f:
        json.dump({"program": shell, "bare": reference, "local": local}, f)

    n = len(cycles)
    tenth = max(1, n // 10)
    print(f"cycles: {n} in {shell[-1]['t'] / 60:.1f} min (bare engine: {reference[-1]['t'] / 60:.1f} min); "
          f"page calls: {n * CALLS_PER_CYCLE}, of them refused by the permission table: {sum(s['refused'] for s in shell)}; "
          f"navigations: {n}, downloads: {2 * sum(c['download'] for c in cycles)}, "
          f"offline episodes: {sum(c['offline'] for c in cycles)}, update checks: {updates}")
    others = {o for s in shell for o in s["other"]}
    if others:
        print(f"answers other than a refusal: {sorted(others)}")
    print(f"warm-up: the first {tenth} cycles; levels: median of cycles {tenth}-{2 * tenth - 1} (warm) "
          f"and of the last {tenth} (end)")
    for name, runs in (("program", shell), ("bare engine", reference)):
        for key in ("rss", "pss", "uss"):
            warm, end = level(runs, key, "warm"), level(runs, key, "end")
            print(f"{name:12} {key.upper()}: warm {warm / 1024:7.1f} MiB  end {end / 1024:7.1f} MiB  "
                  f"growth {end / warm:.3f} ({(end - warm) / 1024:+.1f} MiB)")
    warm, end = level(shell, "uss", "warm"), level(shell, "uss", "end")
    # A bare engine whose private memory shrinks (other processes came to share its libraries'
    # pages) sets no bar below staying flat.
    bare_growth = max(1.0, level(reference, "uss", "end") / level(reference, "uss", "warm"))
    beyond = (end / warm - bare_growth) * warm / 1024
    print(f"program USS growth within max(2 %, 4 MiB): {'yes' if end - warm <= max(0.02 * warm, 4096) else 'NO'}; "
          f"no more than the bare engine's ({end / warm:.4f} against {bare_growth:.4f}): "
          f"{'yes' if beyond <= 0 else f'NO, by {beyond:.1f} MiB'}   (RSS and PSS shown, not judged)")
    for s in shell:
        s["heap"] = s["tables"].pop("heap in use (KiB)")
    warm, end = level(shell, "heap", "warm"), level(shell, "heap", "end")
    print(f"program heap in use: warm {warm / 1024:.1f} MiB  end {end / 1024:.1f} MiB  growth {end / warm:.3f} "
          f"({(end - warm) / 1024:+.2f} MiB; within max(2 %, 1 MiB): "
          f"{'yes' if end - warm <= max(0.02 * warm, 1024) else 'NO'})")
    print_time(shell)
    print("tables (after warm-up -> end, largest during the day):")
    print_tables(shell)
    report_local(local)


def report_local(local):
    n = len(local)
    print(f"local page (bridge_probe): {n} cycles in {local[-1]['t'] / 60:.1f} min, {n * 129} page calls and the fetches of their parked messages, "
          f"{n} reloads, each leaving a channel's parked messages behind")
    for key in ("rss", "pss", "uss"):
        warm, end = level(local, key, "warm"), level(local, key, "end")
        judged = (f"; within max(2 %, 4 MiB): {'yes' if end - warm <= max(0.02 * warm, 4096) else 'NO'}"
                  if key == "uss" else "")
        print(f"  program {key.upper()}: warm {warm / 1024:7.1f} MiB  end {end / 1024:7.1f} MiB  growth {end / warm:.3f} "
              f"({(end - warm) / 1024:+.1f} MiB{judged})")
    print_time(local)
    print_tables(local)


def print_time(samples):
    warm, end = level(samples, "rt_ms", "warm"), level(samples, "rt_ms", "end")
    print(f"  trivial call round trip: warm {warm * 1000:.0f} us  end {end * 1000:.0f} us  ratio {end / warm:.3f}"
          f"   (target <= 1.05)")
    for key, name in (("cpu_program_ms", "the program process"), ("cpu_all_ms", "all its processes")):
        warm, end = level(samples, key, "warm"), level(samples, key, "end")
        print(f"  CPU per cycle, {name}: warm {warm:.0f} ms  end {end:.0f} ms  ratio {end / warm:.3f}")


def print_tables(samples):
    """Each table's size after warm-up and at the end, and its largest during the day."""
    warm = samples[max(1, len(samples) // 10)]
    rows = [(name, lambda s, name=name: s["tables"].get(name, 0)) for name in sorted(warm["tables"])]
    # The page's own, at the end of its calls: the callback table and the listener registry.
    rows += [(f"page: {name}", lambda s, name=name: s["page"][name]) for name in ("callbacks", "listeners")]
    for name, size in rows:
        mark = "" if size(warm) == size(samples[-1]) else "   NOT BACK"
        print(f"  {name:32} {size(warm):>5} -> {size(samples[-1]):>5}   (max {max(map(size, samples))}){mark}")


def cmake_origin(build):
    from harness import cmake_cache
    return cmake_cache(build)["QUILLMATE_HOSTED_APP_ORIGIN"]


if __name__ == "__main__":
    main()
