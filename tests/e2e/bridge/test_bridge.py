"""The page bridge in the real program: a page of the hosted-application stand-in (a remote
origin) calls the shell the way the hosted application does."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import BUILD_DIR, OUTPUT_DIR, Session, wait_for  # noqa: E402


def page_async(session, body, timeout=20):
    """Runs `body` as an async function in the page; returns {"ok": value} or {"error": reason}."""
    marker = f"a{time.monotonic_ns()}"
    script = (f"(async () => {{ {body} }})()"
              f".then(v => ({{ok: v === undefined ? null : v}}), e => ({{error: e}}))"
              f".then(r => fetch('/control/report', {{method: 'POST', body: JSON.stringify({{m: '{marker}', v: r}})}}))")
    session.push({"eval": script})
    return session.wait_report(marker, timeout, what="the page's answer")


INVOKE = "window.__SHELL_INTERNALS__.invoke"
# Resolves with "no answer" when the shell stays silent for two seconds.
SILENCE = "new Promise(r => setTimeout(() => r('no answer'), 2000))"


class HostedPageBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD_DIR, OUTPUT_DIR).__enter__()
        # Runs also when the rest of the set-up fails, so the stand-ins never keep the ports.
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.wid = cls.session.window_id()
        cls.session.wait_request("/login")
        wait_for(lambda: cls.session.page_report("document.readyState") == "complete", what="page load")

    def test_1_page_globals(self):
        self.assertEqual(self.session.page_report(
            "[window.isShell, typeof window.__SHELL_INTERNALS__.invoke, "
            "window.__SHELL_INTERNALS__.metadata.currentWindow.label, "
            "window.__SHELL_INTERNALS__.__SHELL_PATTERN__.pattern, typeof window.__SHELL__.core.Channel]"),
            [True, "function", "main", "brownfield", "function"])

    def test_2_hosted_page_may_minimise_and_drag_and_nothing_else(self):
        # Over the custom scheme: nothing goes out as a message.
        self.assertEqual(page_async(self.session, f"""
            const stringify = JSON.stringify;
            let messages = 0;
            JSON.stringify = function (...a) {{
              const t = stringify.apply(this, a);
              if (t && t.includes('__SHELL_INVOKE_KEY__')) messages++;
              return t;
            }};
            try {{ return [await {INVOKE}('plugin:window|minimize'), messages]; }}
            finally {{ JSON.stringify = stringify; }}"""), {"ok": [None, 0]})
        self.assertEqual(page_async(self.session, f"return await {INVOKE}('plugin:window|start_dragging')"),
                         {"ok": None})
        for command in ["plugin:window|maximize", "plugin:event|listen", "plugin:updater|check", "enter_app"]:
            with self.subTest(command=command):
                self.assertEqual(page_async(self.session, f"return await {INVOKE}({json.dumps(command)}, {{}})"),
                                 {"error": f"Command {command} not allowed by ACL"})

    def test_3_a_wrong_invoke_key_is_answered_at_once_and_told_nothing(self):
        scheme = page_async(self.session, f"""
            const call = fetch('ipc://localhost/plugin%3Awindow%7Cminimize', {{method: 'POST', body: '{{}}',
              headers: {{'Content-Type': 'application/json', 'Shell-Callback': '1', 'Shell-Error': '2',
                         'Shell-Invoke-Key': 'AAAAAAAAAAAAAAAAAAAA'}}}}).then(r => [r.status, r.text()]);
            const answer = await Promise.race([call, {SILENCE}]);
            return answer === 'no answer' ? answer : [answer[0], await answer[1]];""")
        self.assertEqual(scheme, {"ok": [403, ""]})
        message = page_async(self.session, f"""
            const id = window.__SHELL_INTERNALS__.transformCallback(() => {{}}, true);
            window.ipc.postMessage(JSON.stringify({{__SHELL_INVOKE_KEY__: 'AAAAAAAAAAAAAAAAAAAA',
                cmd: 'plugin:window|minimize', callback: id, error: id, payload: {{}}}}));
            await {SILENCE};
            return window.__SHELL_INTERNALS__.callbacks.has(id) ? 'no answer' : 'answered';""")
        self.assertEqual(message, {"ok": "no answer"})
        with open(self.session.stderr_path) as f:
            self.assertIn("invalid invoke key", f.read())

    def test_3_a_foreign_frame_without_the_key_costs_the_window_nothing(self):
        # A frame of another host posts large bodies without the key: the scheme answers each at
        # once, bare; the message channel is not there for it at all (only the top document may
        # post, so a message is never taken for the top page's when a frame sent it). Then the
        # page's own call still comes back.
        frame = self.session.foreign_origin + "/hostile"
        rows = [
            ("scheme", 100 * 1024, {"status": 403, "text": ""}),
            ("scheme", 64 * 1024 * 1024, {"status": 403, "text": ""}),
            ("message", 64 * 1024 * 1024, {"posted": False}),
        ]
        for how, size, expected in rows:
            with self.subTest(how=how, size=size):
                said = page_async(self.session, f"""
                    const said = new Promise(r => addEventListener('message', e => r(e.data), {{once: true}}));
                    const f = document.createElement('iframe');
                    f.src = {json.dumps(f"{frame}?how={how}&size={size}")};
                    document.body.append(f);
                    try {{ return await said; }} finally {{ f.remove(); }}""", timeout=60)
                self.assertEqual(said["ok"]["result"], expected)
                self.assertEqual(page_async(self.session, f"return await {INVOKE}('plugin:window|start_dragging')"),
                                 {"ok": None})

    def test_3_a_call_larger_than_a_megabyte_is_refused_on_both_transports(self):
        for blocked in (False, True):
            with self.subTest(by_message=blocked):
                result = page_async(self.session, f"""
                    const fetchBefore = window.fetch;
                    if ({json.dumps(blocked)}) window.fetch = (url, init) => String(url).startsWith('ipc:')
                        ? Promise.reject(new TypeError('blocked for the test')) : fetchBefore(url, init);
                    try {{
                      return await {INVOKE}('plugin:window|minimize', {{a: 'x'.repeat(2 * 1024 * 1024)}}).catch(e => e);
                    }} finally {{ window.fetch = fetchBefore; }}""")
                self.assertEqual(result, {"ok": "the request is larger than 1048576 bytes"})

    def test_4_after_a_custom_scheme_failure_the_call_completes_by_message(self):
        result = page_async(self.session, f"""
            const sent = [];
            const stringify = JSON.stringify;
            JSON.stringify = function (...args) {{ const t = stringify.apply(this, args); sent.push(t); return t; }};
            const fetchBefore = window.fetch;
            window.fetch = (url, init) => String(url).startsWith('ipc:')
                ? Promise.reject(new TypeError('blocked for the test')) : fetchBefore(url, init);
            try {{
              const value = await {INVOKE}('plugin:window|start_dragging');
              const again = await {INVOKE}('plugin:window|maximize').catch(e => e);
              const messages = sent.filter(t => t.includes('__SHELL_INVOKE_KEY__')).map(t => JSON.parse(t));
              return {{value, again, blocked: messages.map(m => m.options.customProtocolIpcBlocked),
                       commands: messages.map(m => m.cmd)}};
            }} finally {{
              JSON.stringify = stringify;
              window.fetch = fetchBefore;
            }}""")
        self.assertEqual(result, {"ok": {
            "value": None,
            "again": "Command plugin:window|maximize not allowed by ACL",
            "blocked": [True, True],
            "commands": ["plugin:window|start_dragging", "plugin:window|maximize"],
        }})

    def test_5_malformed_message_is_answered_with_a_console_error(self):
        result = page_async(self.session, f"""
            const logged = [];
            const error = console.error;
            console.error = (...a) => logged.push(a.join(' '));
            window.ipc.postMessage('{{not json');
            await new Promise(r => setTimeout(r, 500));
            console.error = error;
            return logged;""")
        self.assertEqual(len(result["ok"]), 1)
        self.assertIn("parse_error", result["ok"][0])

    def test_9_close_ends_the_program(self):
        # No answer is awaited: the page may well be gone before it could report one.
        self.session.push({"eval": f"{INVOKE}('plugin:window|close')"})
        self.assertEqual(self.session.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
