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

    def test_3_a_wrong_invoke_key_gets_no_answer(self):
        scheme = page_async(self.session, f"""
            const call = fetch('ipc://localhost/plugin%3Awindow%7Cminimize', {{method: 'POST', body: '{{}}',
              headers: {{'Content-Type': 'application/json', 'Shell-Callback': '1', 'Shell-Error': '2',
                         'Shell-Invoke-Key': 'AAAAAAAAAAAAAAAAAAAA'}}}}).then(r => r.text());
            return await Promise.race([call, {SILENCE}]);""")
        self.assertEqual(scheme, {"ok": "no answer"})
        message = page_async(self.session, f"""
            const id = window.__SHELL_INTERNALS__.transformCallback(() => {{}}, true);
            let answered = false;
            const original = window.__SHELL_INTERNALS__.runCallback;
            window.ipc.postMessage(JSON.stringify({{cmd: 'plugin:window|minimize', callback: id, error: id,
                payload: {{}}, __SHELL_INVOKE_KEY__: 'AAAAAAAAAAAAAAAAAAAA'}}));
            await {SILENCE};
            return window.__SHELL_INTERNALS__.callbacks.has(id) ? 'no answer' : 'answered';""")
        self.assertEqual(message, {"ok": "no answer"})
        with open(self.session.stderr_path) as f:
            self.assertIn("invalid invoke key", f.read())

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
