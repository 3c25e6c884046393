#!/usr/bin/env python3
"""Drives talvex-devhost from outside: invoke exit codes, concurrent stdio commands, the HTTP bridge."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import tempfile
import time
import unittest
import urllib.error
import urllib.request

DEVHOST = sys.argv.pop(1)


class DelayHandler(http.server.BaseHTTPRequestHandler):
    """GET /delay/MS answers {"delay": MS} after MS milliseconds."""

    def do_GET(self):
        ms = int(self.path.rsplit("/", 1)[1])
        time.sleep(ms / 1000)
        body = json.dumps({"delay": ms}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DelayHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class InvokeTest(unittest.TestCase):
    def run_devhost(self, *args):
        return subprocess.run([DEVHOST, *args], capture_output=True, text=True, timeout=60)

    def test_exit_codes_and_last_line(self):
        cases = [
            (("invoke", "no_such_command"), 1, 'error "'),
            (("invoke", "close_launcher"), 0, "ok null"),
            (("invoke", "close_launcher", "{not json"), 2, None),
            (("invoke",), 2, None),
            (("bogus",), 2, None),
        ]
        for args, code, last in cases:
            with self.subTest(args=args):
                result = self.run_devhost(*args)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                if last is not None:
                    self.assertTrue(result.stdout.splitlines()[-1].startswith(last), result.stdout)

    def test_close_launcher_prints_the_window_operation(self):
        lines = self.run_devhost("invoke", "close_launcher").stdout.splitlines()
        self.assertEqual(lines, ["window close", "ok null"])
        lines = self.run_devhost("invoke", "close_launcher", "--no-window").stdout.splitlines()
        self.assertEqual(lines, ["ok null"])

    def test_platform_option_then_environment_then_the_build(self):
        home = tempfile.mkdtemp(prefix="talvex-devhost-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        base = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "TALVEX_DEVHOST_PLATFORM"}
        macos = f'ok "{home}/Library/Application Support/Talvex/game-test"'
        linux = f'ok "{home}/.local/share/talvex/game-test"'
        cases = [
            (["--platform", "macos"], {}, macos),
            (["--platform", "linux"], {"TALVEX_DEVHOST_PLATFORM": "macos"}, linux),  # the option wins
            ([], {"TALVEX_DEVHOST_PLATFORM": "macos"}, macos),
            ([], {}, linux),
            (["--platform", "linux"], {"XDG_DATA_HOME": f"{home}/data"}, f'ok "{home}/data/talvex/game-test"'),
        ]
        for prefix, env, last in cases:
            with self.subTest(prefix=prefix, env=env):
                result = subprocess.run([DEVHOST, *prefix, "invoke", "get_default_install_dir", '{"channel":"test"}'],
                                        capture_output=True, text=True, timeout=60,
                                        env={**base, "HOME": home, **env})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines()[-1], last)
        for args, env in [(["--platform", "windows", "invoke", "close_launcher"], {}),
                          (["invoke", "close_launcher"], {"TALVEX_DEVHOST_PLATFORM": "darwin"}),
                          (["invoke", "close_launcher", "--platform", "macos"], {})]:  # only before the subcommand
            with self.subTest(args=args, env=env):
                result = subprocess.run([DEVHOST, *args], capture_output=True, text=True, timeout=60,
                                        env={**base, **env})
                self.assertEqual(result.returncode, 2, result.stdout)


class StdioTest(unittest.TestCase):
    def test_async_commands_answer_in_completion_order(self):
        server = start_server()
        base = f"http://127.0.0.1:{server.server_address[1]}"
        requests = [
            {"id": 1, "cmd": "fetch_cms_json", "args": {"url": f"{base}/delay/700", "timeoutMs": 5000}},
            {"id": 2, "cmd": "fetch_cms_json", "args": {"url": f"{base}/delay/10", "timeoutMs": 5000}},
            {"id": 3, "cmd": "no_such_command"},
        ]
        stdin = "".join(json.dumps(r) + "\n" for r in requests)
        result = subprocess.run([DEVHOST, "serve", "--stdio"], input=stdin, capture_output=True, text=True,
                                timeout=60)
        server.shutdown()
        server.server_close()
        answers = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([a["id"] for a in answers], [3, 2, 1])  # the slow one started first, ends last
        self.assertEqual(json.loads(answers[1]["ok"]), {"delay": 10})
        self.assertEqual(json.loads(answers[2]["ok"]), {"delay": 700})
        self.assertIn("error", answers[0])


class HttpBridgeTest(unittest.TestCase):
    def setUp(self):
        self.proc = subprocess.Popen([DEVHOST, "serve", "--http", "0"], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        self.assertTrue(line.startswith("serving http://127.0.0.1:"), line)
        self.url = line.split(" ", 1)[1]
        self.base, self.token = self.url.split("/?token=")

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def invoke(self, body, token=None):
        request = urllib.request.Request(self.base + "/invoke", data=json.dumps(body).encode(), method="POST")
        if token is not None:
            request.add_header("X-Talvex-Token", token)
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def test_invoke_needs_the_token(self):
        for token in (None, "wrong", self.token[:-1]):
            with self.subTest(token=token):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    self.invoke({"cmd": "close_launcher"}, token)
                self.assertEqual(caught.exception.code, 403)
        self.assertEqual(self.invoke({"cmd": "close_launcher"}, self.token), {"ok": None})
        self.assertIn("error", self.invoke({"cmd": "no_such_command"}, self.token))

    def test_serves_the_embedded_interface(self):
        with urllib.request.urlopen(self.base + "/", timeout=10) as page:
            self.assertTrue(page.headers["Content-Type"].startswith("text/html"))
            self.assertIn(b'id="root"', page.read())
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(self.base + "/no-such-file.js", timeout=10)
        self.assertEqual(caught.exception.code, 404)

    def test_events_stream_needs_the_token(self):
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(self.base + "/events", timeout=10)
        self.assertEqual(caught.exception.code, 403)
        with urllib.request.urlopen(f"{self.base}/events?token={self.token}", timeout=10) as stream:
            self.assertEqual(stream.headers["Content-Type"], "text/event-stream")


if __name__ == "__main__":
    unittest.main()
