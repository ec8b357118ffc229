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
After each cycle the driver samples the program process's RSS and PSS, the heap its allocator has
handed out, and the size of every table the program keeps (its debug counter, not its log).
The bare engine (bench_bare_webkit) then goes through the same navigations and downloads (the
offline episodes as plain loads of the same address: it has no offline screen of its own).

Growth is the level at the end (median of the last tenth of the cycles) as a ratio to the level
after warm-up (median of the cycles of the second tenth). Healthy: the program's RSS and PSS grow
by at most 2 % or 4 MiB, whichever is larger, and no more than the bare engine's; the trivial
call's round trip at the end is within 5 % of its value after warm-up; every table is back to its
size after warm-up.
Usage: run.py <build dir> [--hours H]   (default 0.04: about 2.5 minutes of the program's day and
the bare engine's time for the same navigations; --hours 9 plays a real day)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import Session, wait_for  # noqa: E402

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

CALLS = r"""
(async () => {
  const I = window.__SHELL_INTERNALS__, S = window.__SHELL__;
  const refused = (p) => p.then(() => 'answered', (e) => String(e).includes('not allowed') ? 'refused' : String(e));
  const trivial = () => I.invoke('plugin:window|start_dragging');
  const outcomes = [];
  for (let i = 0; i < 20; i++) await trivial();
  const batches = [];
  for (let b = 0; b < 5; b++) {
    const t0 = performance.now();
    for (let i = 0; i < 20; i++) await trivial();
    batches.push((performance.now() - t0) / 20);
  }
  batches.sort((a, b) => a - b);
  await I.invoke('plugin:window|toggle_maximize');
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
    """RSS and PSS of one process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("Rss", "Pss"):
                out[key.lower()] = int(line.split()[1])
    return out


class SoakSession(Session):
    """A session whose program is `command`, with pipes to it when it is the soak probe."""

    def __init__(self, build, command, output):
        self.command = command
        super().__init__(build, output)

    def start_program(self):
        self.program = subprocess.Popen(self.command, env=self.env(), cwd=self.tmp, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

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
    loads = log.wait_load(0)
    cycles, samples = [], []
    started = time.monotonic()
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
        sample = {"t": time.monotonic() - started, **memory_kib(session.program.pid), **report["ok"]}
        if with_calls:
            sample["tables"] = session.tables()
        samples.append(sample)
        cycles.append(cycle)
        i += 1
    return cycles, samples


def level(samples, key, part):
    """Median of `key` over the second tenth of the samples ("warm") or the last tenth ("end")."""
    n = len(samples)
    tenth = max(1, n // 10)
    chosen = samples[tenth:2 * tenth] if part == "warm" else samples[n - tenth:]
    return statistics.median(s[key] for s in chosen)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/dev")
    parser.add_argument("--hours", type=float, default=0.04)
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
        for key in ("rss", "pss"):
            warm, end = level(runs, key, "warm"), level(runs, key, "end")
            print(f"{name:12} {key.upper()}: warm {warm / 1024:7.1f} MiB  end {end / 1024:7.1f} MiB  "
                  f"growth {end / warm:.3f} ({(end - warm) / 1024:+.1f} MiB)")
    for key in ("rss", "pss"):
        warm, end = level(shell, key, "warm"), level(shell, key, "end")
        allowed = max(0.02 * warm, 4096)
        bare_growth = level(reference, key, "end") / level(reference, key, "warm")
        beyond = (end / warm - bare_growth) * warm / 1024
        print(f"program {key.upper()} growth within max(2 %, 4 MiB): {'yes' if end - warm <= allowed else 'NO'}; "
              f"no more than the bare engine's ({end / warm:.4f} against {bare_growth:.4f}): "
              f"{'yes' if beyond <= 0 else f'NO, by {beyond:.1f} MiB'}")
    for s in shell:
        s["heap"] = s["tables"].pop("heap in use (KiB)")
    warm, end = level(shell, "heap", "warm"), level(shell, "heap", "end")
    print(f"program heap in use: warm {warm / 1024:.1f} MiB  end {end / 1024:.1f} MiB  growth {end / warm:.3f}")
    warm, end = level(shell, "rt_ms", "warm"), level(shell, "rt_ms", "end")
    print(f"trivial call round trip: warm {warm * 1000:.0f} us  end {end * 1000:.0f} us  ratio {end / warm:.3f}"
          f"   (target <= 1.05)")
    after_warm, last = shell[tenth]["tables"], shell[-1]["tables"]
    print("tables (after warm-up -> end, largest during the day):")
    for name in sorted(set(after_warm) | set(last)):
        top = max(s["tables"].get(name, 0) for s in shell)
        mark = "" if after_warm.get(name) == last.get(name) else "   NOT BACK"
        print(f"  {name:32} {after_warm.get(name, '-')!s:>5} -> {last.get(name, '-')!s:>5}   (max {top}){mark}")
    for name in ("callbacks", "listeners"):
        print(f"  page: {name:26} {shell[tenth]['page'][name]!s:>5} -> {shell[-1]['page'][name]!s:>5}   "
              f"(max {max(s['page'][name] for s in shell)})")


def cmake_origin(build):
    from harness import cmake_cache
    return cmake_cache(build)["QUILLMATE_HOSTED_APP_ORIGIN"]


if __name__ == "__main__":
    main()
