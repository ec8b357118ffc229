#!/usr/bin/env python3
"""The page bridge in the real engine against a bare WebKitGTK scheme handler, in one run.

Each round runs the shell (bridge_probe: the shell and bridge of the real program around a local
page) and then the bare program (bench_bare_scheme) on the same private X display. The same page
script measures, in each:
  * round trip: a trivial command (an empty JSON body, a `null` reply), median of batches of 50
    sequential calls, after a warm-up;
  * sustained calls per second: 8 calls kept in flight for 1.5 s;
  * 16 MiB binary result: median time of one call, after a warm-up (over the message transport,
    where the page has said its scheme is blocked, the bytes come as script text: one cold call);
  * steady round trip: the round trip again after 3,000 more calls, once the page's code runs
    optimised and the first seconds after load are over (the first round trip is measured at once
    after load, where the shell's page-side code still runs in the engine's first tiers);
  * CPU per call: the CPU time of all the program's processes (the program and its web and
    network processes, every thread) over CPU_CALLS sequential calls, read by this driver from
    /proc between two marks the page prints, for two calls in turn (A B B A). It tells the work a
    call costs from the time it spends waiting between processes, which a round trip cannot.
  * steady state step by step: the steady round trip and sustained calls of the bare program's
    same-origin call, of its cross-origin call, of the shell's request by a bare fetch from the
    shell's page (the engine, the page and the shell's handler, without the page-side protocol),
    and of the shell's call. Each step's ratio to the one before places the shell's extra cost.
The shell is measured over the custom scheme, over the message transport (after its scheme has
failed), and with the 16 MiB result sent by message unblocked, so that it is parked and fetched.
Reports medians over the rounds and the ratios shell / bare.
Usage: run.py <build dir> [rounds]   (QM_BENCH_SMOKE=1: one round of a tenth of the calls)
"""
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import Xvfb, process_tree  # noqa: E402
from bridge_probe import probe_env  # noqa: E402

# QM_BENCH_SMOKE=1: one round, a tenth of the calls; it shows the benchmark runs, not its figures.
SMOKE = os.environ.get("QM_BENCH_SMOKE") == "1"
SIZE = 16 * 1024 * 1024
STEADY_CALLS = 300 if SMOKE else 3000
CPU_CALLS = 300 if SMOKE else 3000

# Measures with `api` = {rt, big, report}; every call resolves with the command's result.
COMMON = r"""
const median = (a) => { const s = [...a].sort((x, y) => x - y), n = s.length;
                        return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };
const byteLength = (v) => v.byteLength !== undefined ? v.byteLength : v.length;
async function roundTrip(call) {
  for (let i = 0; i < 60; i++) await call();
  const per = [];
  for (let b = 0; b < 20; b++) {
    const t0 = performance.now();
    for (let i = 0; i < 50; i++) await call();
    per.push((performance.now() - t0) / 50);
  }
  return median(per);
}
async function sustained(call) {
  let done = 0;
  const t0 = performance.now(), end = t0 + 1500;
  const worker = async () => { while (performance.now() < end) { await call(); done++; } };
  await Promise.all(Array.from({length: 8}, worker));
  return done / ((performance.now() - t0) / 1000);
}
async function throughput(call, times, warm = true) {
  if (warm && byteLength(await call()) !== SIZE) throw new Error('short result');
  const ms = [];
  for (let i = 0; i < times; i++) {
    const t0 = performance.now();
    const v = await call();
    ms.push(performance.now() - t0);
    if (byteLength(v) !== SIZE) throw new Error('short result');
  }
  return median(ms);
}
// The same round trip once the page's code and the engine have settled: after STEADY calls.
async function steady(call) {
  for (let i = 0; i < STEADY; i++) await call();
  return roundTrip(call);
}
// Calls bracketed by marks; the driver reads the CPU clocks while the page rests after each.
async function cpuPhase(name, call, mark) {
  const rest = () => new Promise((resolve) => setTimeout(resolve, 300));
  await mark(`cpu:${name}:start`); await rest();
  for (let i = 0; i < CPU_CALLS; i++) await call();
  await mark(`cpu:${name}:end`); await rest();
}
// The request a shell call makes, sent by a bare fetch and its reply read as the shell reads it.
let shellIds = 0;
const bareShellCall = (url, key) => fetch(url, {method: 'POST', body: '{}', headers: {
    'Content-Type': 'application/json', 'Shell-Callback': String(++shellIds),
    'Shell-Error': String(++shellIds), 'Shell-Invoke-Key': key}})
  .then(r => r.headers.get('Shell-Response') === 'ok' && r.json());
// Two calls' phases in turn, A B B A, so that neither gains from coming later in the page's life.
async function cpuPhases(a, callA, b, callB, mark) {
  await cpuPhase(a, callA, mark); await cpuPhase(b, callB, mark);
  await cpuPhase(b + '_b', callB, mark); await cpuPhase(a + '_b', callA, mark);
}
async function measure(rt, big, times = 5, warm = true) {
  return {rt_ms: await roundTrip(rt), calls_s: await sustained(rt), big_ms: await throughput(big, times, warm)};
}
""".replace("SIZE", str(SIZE)).replace("STEADY", str(STEADY_CALLS)).replace("CPU_CALLS", str(CPU_CALLS))

SHELL = COMMON + r"""
(async () => {
  const I = window.__SHELL_INTERNALS__;
  const out = {};
  out.scheme = await measure(() => I.invoke('ping', {}), () => I.invoke('big_bytes', {size: SIZE}));
  out.steady = {rt_ms: await steady(() => I.invoke('ping', {}))};
  out.steady.calls_s = await sustained(() => I.invoke('ping', {}));
  const mark = (m) => I.invoke('report', {value: m});
  // The key is read off one ordinary call.
  let key;
  const fetchBefore = window.fetch;
  window.fetch = (url, init) => { key = new Headers(init.headers).get('Shell-Invoke-Key'); return fetchBefore(url, init); };
  await I.invoke('ping', {});
  window.fetch = fetchBefore;
  // The request a call makes, by a bare fetch from the same page: what the engine, the shell's
  // page and its handler cost without the page-side protocol.
  const url = I.convertFileSrc('ping', 'ipc');
  const direct = () => bareShellCall(url, key);
  out.direct = {rt_ms: await steady(direct), calls_s: await sustained(direct)};
  await cpuPhases('invoke', () => I.invoke('ping', {}), 'direct', direct, mark);
  // A call by message from a page whose scheme still works: the 16 MiB reply is parked and
  // fetched over the scheme.
  const byMessage = (cmd, payload) => new Promise((resolve, reject) => {
    window.ipc.postMessage(JSON.stringify({__SHELL_INVOKE_KEY__: key, cmd,
      callback: I.transformCallback(resolve, true), error: I.transformCallback(reject, true),
      options: {headers: {}, customProtocolIpcBlocked: false}, payload}));
  });
  out.parked = {big_ms: await throughput(() => byMessage('big_bytes', {size: SIZE}), 5)};
  // The scheme fails once; every later call goes by message.
  window.fetch = (url, init) => String(url).startsWith('ipc:')
      ? Promise.reject(new TypeError('blocked for the benchmark')) : fetchBefore(url, init);
  await I.invoke('ping', {});
  out.message = await measure(() => I.invoke('ping', {}), () => I.invoke('big_bytes', {size: SIZE}), 1, false);
  return out;
})().then(v => ({ok: v}), e => ({error: String(e)}))
   .then(r => window.__SHELL_INTERNALS__.invoke('report', {value: r}));
""".replace("SIZE", str(SIZE))

BARE = COMMON + r"""
const post = (path, body) => fetch(path, {method: 'POST', body, headers: {'Content-Type': 'application/json'}});
// The shell's request from another origin.
const cross = () => bareShellCall('barex://localhost/rt', 'k');
(async () => {
  const out = await measure(() => post('/rt', '{}').then(r => r.json()),
                            () => post('/bytes', JSON.stringify({size: SIZE})).then(r => r.arrayBuffer()));
  out.cross = {rt_ms: await roundTrip(cross), calls_s: await sustained(cross)};
  out.steady = {rt_ms: await steady(() => post('/rt', '{}').then(r => r.json())), cross_ms: await steady(cross)};
  out.steady.calls_s = await sustained(() => post('/rt', '{}').then(r => r.json()));
  out.steady.cross_calls_s = await sustained(cross);
  const mark = (m) => post('/mark', JSON.stringify(m));
  await cpuPhases('same', () => post('/rt', '{}').then(r => r.json()), 'cross', cross, mark);
  return out;
})()
  .then(v => ({ok: v}), e => ({error: String(e)}))
  .then(r => post('/report', JSON.stringify(r)));
""".replace("SIZE", str(SIZE))


class Lines:
    """The JSON lines a program prints; a mark "cpu:<phase>:start|end" samples its CPU clocks."""

    def __init__(self, proc):
        self.proc, self.buffer, self.cpu, self.started = proc, b"", {}, {}

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise RuntimeError(f"no answer within {timeout}s")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the program ended without an answer")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line.decode())

    def result(self, timeout):
        """The next line that is not a mark."""
        while True:
            value = self.next(timeout)
            if not (isinstance(value, str) and value.startswith("cpu:")):
                return value
            _, phase, edge = value.split(":")
            if edge == "start":
                self.started[phase] = tree_cpu_ns(self.proc.pid)
            else:
                end = tree_cpu_ns(self.proc.pid)
                self.cpu[phase] = {group: (end[group] - self.started[phase].get(group, 0)) / CPU_CALLS / 1000
                                   for group in end}


def tree_cpu_ns(root):
    """CPU time so far, in ns, of every thread of `root` and of its descendants, by kind:
    "program", "web" (the web process) and "all"."""
    out = {"program": 0, "web": 0, "all": 0}
    for pid in process_tree(root):
        total = 0
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
        except OSError:
            continue
        out["all"] += total
        if pid == root:
            out["program"] += total
        elif name.startswith("WebKitWebProc"):
            out["web"] += total
    return out


def finish(proc):
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def paired(cpu):
    """The CPU per call of each phase, as the mean of its two turns."""
    return {phase: {group: (cpu[phase][group] + cpu[phase + "_b"][group]) / 2 for group in cpu[phase]}
            for phase in cpu if not phase.endswith("_b")}


def run_shell(build, env):
    proc = subprocess.Popen([os.path.join(build, "tests", "e2e", "bridge_probe")], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(proc)
    try:
        lines.next(30)  # the page is ready
        proc.stdin.write((json.dumps(SHELL) + "\n").encode())
        proc.stdin.flush()
        result = lines.result(120)
    finally:
        proc.stdin.close()
        finish(proc)
    if "ok" not in result:
        raise RuntimeError(f"shell: {result}")
    return {**result["ok"], "cpu": paired(lines.cpu)}


def run_bare(build, env, script_path):
    proc = subprocess.Popen([os.path.join(build, "bench", "bridge", "bench_bare_scheme"), script_path, str(SIZE)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(proc)
    try:
        result = lines.result(90)
    finally:
        finish(proc)
    if "ok" not in result:
        raise RuntimeError(f"bare: {result}")
    return {**result["ok"], "cpu": paired(lines.cpu)}


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1 if SMOKE else 3
    tmp = tempfile.mkdtemp(prefix="qm-bench-bridge-")
    script_path = os.path.join(tmp, "bare.js")
    with open(script_path, "w") as f:
        f.write(BARE)
    x = Xvfb()
    env = probe_env(x.display, tmp)
    shell, bare = [], []
    started = time.monotonic()
    try:
        for _ in range(rounds):
            shell.append(run_shell(build, env))
            bare.append(run_bare(build, env, script_path))
    finally:
        x.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    def med(runs, *path):
        values = []
        for run in runs:
            for key in path:
                run = run[key]
            values.append(run)
        return statistics.median(values)

    mib = SIZE / (1024 * 1024)
    rows = [
        ("shell, custom scheme", med(shell, "scheme", "rt_ms"), med(shell, "scheme", "calls_s"),
         med(shell, "scheme", "big_ms")),
        ("shell, message", med(shell, "message", "rt_ms"), med(shell, "message", "calls_s"),
         med(shell, "message", "big_ms")),
        ("shell, message, parked", None, None, med(shell, "parked", "big_ms")),
        ("bare scheme handler", med(bare, "rt_ms"), med(bare, "calls_s"), med(bare, "big_ms")),
        ("bare, cross-origin", med(bare, "cross", "rt_ms"), med(bare, "cross", "calls_s"), None),
    ]
    print(f"rounds: {rounds}, {time.monotonic() - started:.0f} s; medians over the rounds")
    print(f"{'':24} {'round trip':>12} {'calls/s':>10} {'16 MiB result':>24}")
    for name, rt, calls, big in rows:
        rt_text = f"{rt * 1000:9.0f} us" if rt is not None else ""
        calls_text = f"{calls:10.0f}" if calls is not None else ""
        big_text = f"{big:9.1f} ms {mib / (big / 1000):7.0f} MiB/s" if big is not None else ""
        print(f"{name:24} {rt_text:>12} {calls_text:>10} {big_text:>24}")
    bare_rt, bare_big = rows[3][1], rows[3][3]
    print(f"ratio round trip shell/bare (custom scheme): {rows[0][1] / bare_rt:.3f}   (target <= 1.15)")
    print(f"ratio round trip shell/bare (message):       {rows[1][1] / bare_rt:.3f}")
    print(f"ratio round trip shell/bare cross-origin:    {rows[0][1] / rows[4][1]:.3f}   (the engine's own"
          f" cross-origin cost taken out)")
    print(f"ratio calls/s shell/bare cross-origin:       {rows[0][2] / rows[4][2]:.3f}")
    print(f"ratio calls/s shell/bare (custom scheme):    {rows[0][2] / rows[3][2]:.3f}   (target >= 0.95)")
    print(f"ratio calls/s shell/bare (message):          {rows[1][2] / rows[3][2]:.3f}")
    print(f"ratio 16 MiB throughput shell/bare (custom scheme): {bare_big / rows[0][3]:.3f}   (target >= 0.95)")
    print(f"ratio 16 MiB throughput shell/bare (parked fetch):  {bare_big / rows[2][3]:.3f}")
    print(f"ratio 16 MiB throughput shell/bare (message):       {bare_big / rows[1][3]:.3f}")
    shell_steady, bare_steady = med(shell, "steady", "rt_ms"), med(bare, "steady", "rt_ms")
    cross_steady = med(bare, "steady", "cross_ms")
    print(f"steady round trip (after {STEADY_CALLS} calls): shell {shell_steady * 1000:.0f} us, bare "
          f"{bare_steady * 1000:.0f} us, bare cross-origin {cross_steady * 1000:.0f} us")
    print(f"ratio steady round trip shell/bare:              {shell_steady / bare_steady:.3f}")
    print(f"ratio steady round trip shell/bare cross-origin: {shell_steady / cross_steady:.3f}")
    # Where a steady call's time goes: the engine's cross-origin call, then the shell's page and
    # handler (a bare fetch of the same request from the shell's page), then its page-side protocol.
    direct_rt, direct_calls = med(shell, "direct", "rt_ms"), med(shell, "direct", "calls_s")
    steps = [("bare, same origin", bare_steady, med(bare, "steady", "calls_s")),
             ("bare, cross-origin", cross_steady, med(bare, "steady", "cross_calls_s")),
             ("shell page, bare fetch", direct_rt, direct_calls),
             ("shell page, invoke", shell_steady, med(shell, "steady", "calls_s"))]
    print("steady state, step by step:")
    for (name, rt, calls), before in zip(steps, [None] + steps[:-1]):
        step = f"   {rt / before[1]:.3f} / {calls / before[2]:.3f} of the step before" if before else ""
        print(f"  {name:24} {rt * 1000:5.0f} us {calls:7.0f} calls/s{step}")
    cpu = {name: {group: med(runs, "cpu", phase, group) for group in ("all", "program", "web")}
           for name, runs, phase in (("shell", shell, "invoke"), ("bare", bare, "same"),
                                     ("bare, cross-origin", bare, "cross"),
                                     ("shell page, bare fetch", shell, "direct"))}
    print(f"CPU per call ({CPU_CALLS} calls, all processes; of it the program's and the web process's):")
    for name, row in cpu.items():
        print(f"  {name:20} {row['all']:6.0f} us   program {row['program']:4.0f} us   web {row['web']:4.0f} us")
    print(f"ratio CPU per call shell/bare:              {cpu['shell']['all'] / cpu['bare']['all']:.3f}")
    print(f"ratio CPU per call shell/bare cross-origin: {cpu['shell']['all'] / cpu['bare, cross-origin']['all']:.3f}")


if __name__ == "__main__":
    main()
