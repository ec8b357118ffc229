"""Large results and channel streams through the page bridge in the real engine.

The real program shows no local page and offers the hosted origin nothing large, so these tests
drive bridge_probe: the same shell and bridge around a local page (shell://localhost/) with a
few application commands of known large output. The same cases run twice: over the custom
scheme, and with the scheme failing so that the page falls back to the message transport.
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bridge_probe import BridgeProbe, probe_env  # noqa: E402
from harness import OUTPUT_DIR, Xvfb  # noqa: E402

MIB = 1024 * 1024
FETCH = "plugin:__SHELL_CHANNEL__|fetch"
# Every character that an evaluated reply has to escape on its way into the page: both quotes
# (replies above 10,240 bytes travel as a single-quoted JSON.parse literal), backslash, line
# breaks including U+2028/U+2029, a control character, and text outside ASCII and the BMP.
TEXT = "q\"uote ' back\\slash </script> nl\n cr\r tab\t ctl\x01 \u00e9 \u2603 \U0001F600 \u2028\u2029 ${x} `"

# Helpers installed once per page. `__t.failScheme` makes every request of the ipc scheme fail,
# as a page whose custom scheme is blocked sees it; `fetched` and `sent` record which transport
# each call took.
PRELUDE = r"""
(() => {
  const I = window.__SHELL_INTERNALS__;
  const t = window.__t = { failScheme: false, fetched: [], sent: [] };
  const fetchBefore = window.fetch;
  window.fetch = (url, init) => {
    if (String(url).startsWith('ipc:')) {
      t.fetched.push(decodeURIComponent(new URL(url).pathname.slice(1)));
      if (t.failScheme) return Promise.reject(new TypeError('blocked for the test'));
    }
    return fetchBefore(url, init);
  };
  const stringify = JSON.stringify;
  JSON.stringify = function (...args) {
    const text = stringify.apply(this, args);
    if (typeof text === 'string' && text.length < 100000 && text.includes('__SHELL_INVOKE_KEY__')) {
      const m = JSON.parse(text);
      t.sent.push({cmd: m.cmd, blocked: m.options.customProtocolIpcBlocked});
    }
    return text;
  };
  t.reset = () => { t.fetched = []; t.sent = []; };
  t.fnv = (text) => {
    let h = 0x811c9dc5;
    for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193) >>> 0;
    return h;
  };
  t.digest = (value) => { const s = JSON.stringify(value); return [s.length, t.fnv(s)]; };
  t.pattern = (i) => ((i * 31) ^ (i >> 8) ^ (i >> 16)) & 0xff;
  t.checkBytes = (data, offset) => {
    const b = new Uint8Array(data);
    for (let i = 0; i < b.length; i++) if (b[i] !== t.pattern(i + offset)) return [b.length, i];
    return [b.length, -1];
  };
  t.kind = (v) => Object.prototype.toString.call(v);
  // The key of this page, read off one ordinary call while the scheme still works.
  t.key = null;
  t.learnKey = async () => {
    const before = window.fetch;
    window.fetch = (url, init) => { t.key = new Headers(init.headers).get('Shell-Invoke-Key'); return before(url, init); };
    try { await I.invoke('ping'); } finally { window.fetch = before; }
  };
  // A call by message from a page that has not seen the scheme fail: large replies are parked.
  t.byMessage = (cmd, payload) => new Promise((resolve, reject) => {
    const ok = I.transformCallback(resolve, true);
    const error = I.transformCallback(reject, true);
    window.ipc.postMessage(stringify({__SHELL_INVOKE_KEY__: t.key, cmd, callback: ok, error,
      options: {headers: {}, customProtocolIpcBlocked: false}, payload}));
  });
  t.stream = async (messages, text) => {
    const got = [];
    const channel = new window.__SHELL__.core.Channel();
    channel.onmessage = (m) => {
      const at = got.length;
      if (t.kind(m) === '[object ArrayBuffer]' || Array.isArray(m)) got.push({bytes: t.checkBytes(m, at)});
      else got.push({k: m.k, same: m.s === text.repeat(messages[m.k].json)});
    };
    const count = await I.invoke('stream', {channel, text, messages});
    const deadline = Date.now() + 30000;
    while (I.callbacks.has(channel.id) && Date.now() < deadline) await new Promise(r => setTimeout(r, 20));
    return {count, got, open: I.callbacks.has(channel.id)};
  };
})();
"""


def utf16_fnv(text):
    h = 0x811C9DC5
    for unit in memoryview(text.encode("utf-16-le")).cast("H"):
        h = ((h ^ unit) * 0x01000193) & 0xFFFFFFFF
    return h


def big_json_text(count, shape):
    """What big_json returns, as JSON.stringify shows it once the page has it."""
    elements = [{"i": i, "s": TEXT + str(i)} for i in range(count)]
    value = {f"k{i}": e for i, e in enumerate(elements)} if shape == "object" else elements
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


class Probe(BridgeProbe):
    """One bridge_probe under its own Xvfb."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-probe-")
        os.makedirs(OUTPUT_DIR, exist_ok=True)
        self.xvfb = Xvfb()
        try:
            super().__init__(probe_env(self.xvfb.display, self.tmp), self.tmp,
                             os.path.join(OUTPUT_DIR, "bridge_probe.stderr.txt"))
        except BaseException:
            self.xvfb.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise

    def stop(self):
        self.kill()
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


JSON_CASES = [
    # (shape, count, the smallest size the text must exceed)
    ("array", 150, 10240),
    ("object", 150, 10240),
    ("array", 16000, MIB),
    ("object", 16000, MIB),
]
# A stream of mixed sizes around both inline limits: 8,192 bytes of JSON, 1,024 bytes of binary.
STREAM = [{"json": 1}, {"bytes": 10}, {"json": 400}, {"bytes": 5000}, {"json": 2}, {"bytes": 2_000_000},
          {"bytes": 1}, {"json": 3000}, {"bytes": 1023}, {"bytes": 1024}, {"json": 0}, {"bytes": 0},
          {"json": 100}, {"bytes": 70_000}, {"json": 5}]


def stream_parked(messages):
    parked = 0
    for k, entry in enumerate(messages):
        if "bytes" in entry:
            parked += entry["bytes"] >= 1024
        else:
            text = json.dumps({"k": k, "s": TEXT * entry["json"]}, ensure_ascii=False, separators=(",", ":"))
            parked += len(text.encode()) >= 8192
    return parked


class LargeResults:
    """The cases both transports must pass. `scheme_fails` picks the transport."""
    scheme_fails = False

    @classmethod
    def setUpClass(cls):
        cls.probe = Probe()
        try:
            assert cls.probe.ready == {"ready": "shell://localhost/"}, cls.probe.ready
            cls.probe.evaluate(PRELUDE)
            assert cls.probe.run("await __t.learnKey(); return __t.key.length") == {"ok": 20}
            if cls.scheme_fails:
                # The first failure switches the page to messages for good.
                assert cls.probe.run("__t.failScheme = true; return await __SHELL_INTERNALS__.invoke('echo', "
                                     "{value: 7})") == {"ok": 7}
        except BaseException:
            cls.probe.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.probe.stop()

    def assert_transport(self, command):
        """The call of `command` went the way this class is about, and nowhere else."""
        seen = self.probe.run("return {fetched: __t.fetched, sent: __t.sent}")["ok"]
        if self.scheme_fails:
            self.assertIn({"cmd": command, "blocked": True}, seen["sent"])
        else:
            self.assertIn(command, seen["fetched"])
            self.assertEqual(seen["sent"], [])

    def test_1_large_json_results_arrive_intact(self):
        for shape, count, above in JSON_CASES:
            with self.subTest(shape=shape, count=count):
                expected = big_json_text(count, shape)
                self.assertGreater(len(expected.encode()), above)
                result = self.probe.run(f"""__t.reset();
                    const v = await __SHELL_INTERNALS__.invoke('big_json', {{count: {count}, shape: '{shape}',
                                                                          text: {json.dumps(TEXT)}}});
                    return __t.digest(v);""")
                self.assertEqual(result, {"ok": [len(expected.encode("utf-16-le")) // 2, utf16_fnv(expected)]})
                self.assert_transport("big_json")

    def test_2_a_16_mib_binary_result_arrives_intact(self):
        result = self.probe.run("""__t.reset();
            const v = await __SHELL_INTERNALS__.invoke('big_bytes', {size: 16 * 1024 * 1024});
            return [__t.kind(v), __t.checkBytes(v, 0)];""", timeout=120)
        # Over messages the page said its scheme is blocked, so bytes come as an array of numbers.
        kind = "[object Array]" if self.scheme_fails else "[object ArrayBuffer]"
        self.assertEqual(result, {"ok": [kind, [16 * MIB, -1]]})
        self.assert_transport("big_bytes")

    def test_3_large_replies_by_message_are_parked_and_fetched_once(self):
        # (command, arguments, what the page checks, whether the reply is parked)
        cases = [
            ("echo", {"value": TEXT}, "v === " + json.dumps(TEXT), False),
            ("big_bytes", {"size": 1023}, "__t.checkBytes(v, 0)[1] === -1", False),
            ("big_bytes", {"size": 1024}, "__t.checkBytes(v, 0)[1] === -1", True),
            ("big_bytes", {"size": 16 * MIB}, "__t.checkBytes(v, 0)[1] === -1", True),
            ("big_json", {"count": 16000, "shape": "array", "text": TEXT},
             f"__t.digest(v)[1] === {utf16_fnv(big_json_text(16000, 'array'))}", True),
        ]
        for command, args, check, parked in cases:
            with self.subTest(command=command, args=str(args)[:40]):
                result = self.probe.run(f"""__t.reset();
                    const v = await __t.byMessage('{command}', {json.dumps(args)});
                    return {{intact: {check}, fetches: __t.fetched.filter(c => c === '{FETCH}').length
                             + __t.sent.filter(m => m.cmd === '{FETCH}').length}};""", timeout=120)
                self.assertEqual(result, {"ok": {"intact": True, "fetches": 1 if parked else 0}})

    def test_4_channel_messages_arrive_in_order_then_the_end_marker(self):
        result = self.probe.run(f"""__t.reset();
            return await __t.stream({json.dumps(STREAM)}, {json.dumps(TEXT)});""", timeout=120)
        expected_got = [{"bytes": [entry["bytes"], -1]} if "bytes" in entry else {"k": k, "same": True}
                        for k, entry in enumerate(STREAM)]
        self.assertEqual(result, {"ok": {"count": len(STREAM), "got": expected_got, "open": False}})
        seen = self.probe.run("return {fetched: __t.fetched, sent: __t.sent}")["ok"]
        fetches = [c for c in seen["fetched"] if c == FETCH] if not self.scheme_fails else \
            [m for m in seen["sent"] if m["cmd"] == FETCH]
        self.assertEqual(len(fetches), stream_parked(STREAM))
        self.assert_transport("stream")

    def test_9_the_probe_ends_cleanly_with_its_window_open(self):
        # Leaving the loop with a window still open once deadlocked the shell's teardown.
        self.assertEqual(self.probe.end(), 0)


class OverTheCustomScheme(LargeResults, unittest.TestCase):
    scheme_fails = False


class OverMessagesAfterTheSchemeFailed(LargeResults, unittest.TestCase):
    scheme_fails = True


if __name__ == "__main__":
    unittest.main(verbosity=2)
