#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/run.sh and what answers at the program's endpoint, run for real without a display
(run.sh ADDRESS converts without a window): with nothing there run.sh starts our service and stops
it again; our service there (its /healthz answer carries "Server: zorvane-shortlink") is relied on, a fault it
reports shown; anything else there stops run.sh with a message, before it converts anything.

run.sh's release build asks the real endpoint, 127.0.0.1:47180; the test runs in a network
namespace of its own (unshare), where that address belongs to the test alone. Needs root and the
release build that scripts/package.sh makes.

  run_script_test.py
"""

import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(ROOT, "scripts", "run.sh")
SERVICE = os.path.join(ROOT, "build", "release", "src", "shortlink", "zorvane-shortlink")
INSIDE = "ZV_RUN_SCRIPT_TEST_INSIDE"
ADDRESS = "http://www.vdisk.cn/down/index/12345678"
PORT = 47180


def listening():
    return re.search(r"127\.0\.0\.1:%d\b" % PORT, subprocess.run(["ss", "-Hltn"], capture_output=True,
                                                                   text=True).stdout) is not None


def run_script(*args):
    """run.sh without a display; the links of a service it starts go to a data directory of the
    test's own, not the user's."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", INSIDE)}
    with tempfile.TemporaryDirectory(prefix="zv-run-data-") as data:
        env["XDG_DATA_HOME"] = data
        return subprocess.run(["bash", RUN, *args], capture_output=True, text=True, timeout=600, env=env)


class OnTheEndpoint(http.server.ThreadingHTTPServer):
    """A program on the endpoint that answers the short-link request its way; its health answer
    is health (None: it has none, a 404 as for any other path)."""

    allow_reuse_address = True

    def __init__(self, health):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                status, body, server = 404, b"not here", None
                if "json.php" in self.path:
                    status, body = 200, b'({"url":"http://elsewhere.example/x"})'
                elif self.path == "/healthz" and health is not None:
                    status, body, server = health
                if server:
                    self.version_string = lambda: server  # the Server header
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(("127.0.0.1", PORT), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


class RunScript(unittest.TestCase):
    def test_nothing_at_the_endpoint_starts_our_service_and_stops_it_again(self):
        self.assertFalse(listening())
        r = run_script(ADDRESS)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("short-link service started at http://127.0.0.1:%d" % PORT, r.stdout)
        self.assertRegex(r.stdout, r"(?m)^http://127\.0\.0\.1:%d/[^/?]+\?\.mp3$" % PORT)
        self.assertFalse(listening(), "the service run.sh started is still running")

    def test_another_program_at_the_endpoint_is_not_relied_on(self):
        # (status, body, Server header) of its /healthz: "ok" alone is not ours, nor is a name in
        # the body.
        for health in (None, (200, b"ok\n", None), (200, b"zorvane-shortlink: ok\n", None),
                       (200, b'{"service":"another-shortener","status":"ok"}', "nginx")):
            with self.subTest(health=health):
                other = OnTheEndpoint(health)
                try:
                    r = run_script(ADDRESS)
                finally:
                    other.stop()
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("it is not zorvane-shortlink", r.stdout)
                self.assertNotIn("elsewhere.example", r.stdout, "run.sh converted with the other program's links")

    def test_our_service_at_the_endpoint_is_used(self):
        data = tempfile.mkdtemp(prefix="zv-run-test-")
        service = subprocess.Popen([SERVICE, "--listen", "127.0.0.1", "--port", str(PORT), "--db",
                                    os.path.join(data, "links.db")], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        try:
            self.assertTrue(service.stdout.readline().startswith("listening"))
            r = run_script(ADDRESS)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("our short-link service already answers", r.stdout)
            self.assertRegex(r.stdout, r"(?m)^http://127\.0\.0\.1:%d/[^/?]+\?\.mp3$" % PORT)
            self.assertIsNone(service.poll(), "run.sh stopped a service it did not start")
        finally:
            service.terminate()
            service.communicate(timeout=30)
            shutil.rmtree(data, ignore_errors=True)

    def test_our_service_reporting_a_fault_is_used_and_the_fault_shown(self):
        ours = OnTheEndpoint((503, b"unavailable\n", "zorvane-shortlink"))
        try:
            r = run_script(ADDRESS)
        finally:
            ours.stop()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("reports a fault: unavailable", r.stdout)
        self.assertIn("http://elsewhere.example/x?.mp3", r.stdout.splitlines())


def main():
    if os.environ.get(INSIDE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        unittest.main(verbosity=2)
        return
    if os.geteuid() != 0:
        sys.exit("run_script_test: needs root (a network namespace of its own)")
    if not os.access(SERVICE, os.X_OK):
        sys.exit("run_script_test: %s is missing: run scripts/package.sh first" % SERVICE)
    started = time.monotonic()
    r = subprocess.run(["unshare", "--net", "--fork", "--", sys.executable, os.path.abspath(__file__)],
                       env=dict(os.environ, **{INSIDE: "1"}))
    print("run_script_test: done in %.0f s" % (time.monotonic() - started))
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
