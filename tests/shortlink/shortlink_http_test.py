#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink over real HTTP on loopback.

Every test group starts the real binary on a free port (--port 0; the port is read from the
"listening on" line) with a database in a fresh temporary directory, and stops what it started
even when a test fails. Requests go over raw sockets so that the request target is sent byte for
byte, as the desktop program sends it.

    shortlink_http_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--install-script build/linux/src/shortlink/cmake_install.cmake --endpoint URL --domain D]
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env]
        [TestClass ...]

The install script, endpoint and domain (the build's ZORVANE_SHORTLINK_ENDPOINT and
ZORVANE_SHORTLINK_DOMAIN) are for UnitsTest, which installs the service with its systemd units.

The store is SQLite unless --store postgresql is given: then the groups that test what a store
does (ShortenTest, VisitTest, DurabilityTest, StopTest, OperatorTest) keep their links in a fresh
database of the PostgreSQL server that the env file names (tests/shortlink/postgres.sh writes it).
"""

import ctypes
import http.client
import os
import random
import re
import resource
import sqlite3
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
STORE = "sqlite"
POSTGRES = {}  # the env file of the PostgreSQL server: ZV_PG_URI, ZV_PG_BINDIR, ...
INSTALL_SCRIPT = None
ENDPOINT = None
DOMAIN = None
SHORTEN = "/app/urlzip/box/json.php"
MARKER = b'({"url":"'
ANSWER = re.compile(rb'^\(\{"url":"http://([^/"]+)/([0-9A-Za-z]+)"\}\)$')


def hand_over(fds):
    """In the child before exec: fds become 3, 4, ... and are inherited, as a service manager
    passes sockets."""
    high = [os.dup(fd) for fd in fds]  # out of the way of the targets first
    for i, fd in enumerate(high):
        os.dup2(fd, 3 + i)
        os.set_inheritable(3 + i, True)
    for fd in high:
        os.close(fd)


def read_env_file(path):
    values = {}
    with open(path) as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[name] = value
    return values


def psql(uri, sql):
    """Runs sql on the database at uri; returns psql's unaligned output."""
    out = subprocess.run([os.path.join(POSTGRES["ZV_PG_BINDIR"], "psql"), "-X", "-q", "-t", "-A",
                          "-v", "ON_ERROR_STOP=1", "-d", uri, "-c", sql], capture_output=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("psql failed: %r" % out.stderr)
    return out.stdout.decode()


def new_database(server_uri=None):
    """A fresh, empty PostgreSQL database on the server (the shared one unless given); its URI."""
    server_uri = server_uri or POSTGRES["ZV_PG_URI"]
    name = "zv_%d_%d" % (os.getpid(), random.randrange(10**9))
    psql(server_uri + "/postgres", "CREATE DATABASE %s" % name)
    return server_uri + "/" + name


def new_store(directory, name="links"):
    """Where a test keeps its links: a new SQLite file in directory, or a new PostgreSQL database
    when the tests run against PostgreSQL."""
    if STORE == "postgresql":
        return new_database()
    return os.path.join(directory, name + ".db")


def die_with_parent():
    """In the child before exec: SIGKILL when the test process dies, even when it is killed."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Service:
    """One running zorvane-shortlink."""

    def __init__(self, db, port=0, args=(), env=None, prefix=(), wait=True, admin=True):
        """prefix: a command that runs the service (it must exec it in the end). wait=False: call
        wait_until_listening before using it (to start several at once). admin: with an
        administration listener on a free port (admin_port) unless args give one."""
        self.db = db
        self.proc = subprocess.Popen(
            [*prefix, BINARY, "--listen", "127.0.0.1", "--port", str(port),
             "--store" if db.startswith("postgresql://") else "--db", db,
             *(() if "--admin-listen" in args or not admin else ("--admin-listen", "127.0.0.1:0")), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=die_with_parent)
        if wait:
            self.wait_until_listening()

    def wait_until_listening(self):
        line = self._read_line(10)
        m = re.match(r"listening on http://127\.0\.0\.1:(\d+)/ \(default domain (\S+),", line)
        if not m:
            self.kill()
            raise AssertionError("no 'listening on' line, got %r; stderr: %r"
                                 % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.default_domain = m.group(2)
        # The administration listener: the detailed health and the metrics.
        admin = re.search(r", admin http://[^ ]*:(\d+)/\)", line)
        self.admin_port = int(admin.group(1)) if admin else None
        # What the service writes from now on, read in the background.
        self.err = []
        self.out = []
        for stream, into in ((self.proc.stderr, self.err), (self.proc.stdout, self.out)):
            threading.Thread(target=self._drain, args=(stream, into), daemon=True).start()

    @staticmethod
    def _drain(stream, into):
        try:
            for line in stream:
                into.append(line.decode(errors="replace"))
        except (ValueError, OSError):
            pass

    def log(self):
        return "".join(self.err)

    def _read_line(self, timeout):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        return result[0].decode(errors="replace") if result else ""

    def stop(self, sig=signal.SIGTERM):
        """SIGTERM (or sig); returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the service did not stop on SIGTERM within 20 s")
        self._close()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        time.sleep(0.05)  # the readers take the last lines
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                try:
                    f.close()
                except (ValueError, OSError):
                    pass


class Reply:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.status_line = lines[0]
        parts = lines[0].split(b" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            self.headers.setdefault(name.strip().lower().decode(), []).append(value.strip())
        self.raw_head = head

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0].decode("latin-1") if values else None


def raw_request(port, data, timeout=10):
    """Sends data as is and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return Reply(b"".join(chunks))


def request(port, target, method=b"GET", extra=b"", host=None):
    """One request with Connection: close; Host is 127.0.0.1:PORT unless given."""
    if isinstance(target, str):
        target = target.encode()
    host = (host or "127.0.0.1:%d" % port).encode()
    return raw_request(port, method + b" " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n"
                       + extra + b"Connection: close\r\n\r\n")


def shorten_target(target, domain=None):
    if isinstance(target, str):
        target = target.encode()
    t = SHORTEN.encode() + b"?url=" + target
    if domain is not None:
        t += b"&type=" + (domain.encode() if isinstance(domain, str) else domain)
    return t


class ServiceTest(unittest.TestCase):
    """A service with a fresh database for the whole class."""

    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-shortlink-test-")
        cls.db = new_store(cls.tmp)
        cls.service = Service(cls.db, args=cls.extra_args)
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.kill()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def shorten(self, target, domain=None):
        r = request(self.port, shorten_target(target, domain))
        self.assertEqual(r.status, 200, r.body)
        m = ANSWER.match(r.body)
        self.assertIsNotNone(m, r.body)
        return m.group(1).decode(), m.group(2).decode()

    def assert_refused(self, r, status=400):
        self.assertEqual(r.status, status, r.raw_head + r.body)
        self.assertNotIn(MARKER, r.body)


class ShortenTest(ServiceTest):
    extra_args = ("--domain", "s.example,T.Example:8080")

    def test_request_as_the_desktop_program_sends_it(self):
        # The gateway address is not percent-encoded: its ?, & and = stand in the query as they are.
        gateway = "http://mp3.zorvane.net/st/0/song.php?id=12&x=a=b&url=q/"
        r = raw_request(self.port, (
            "GET %s?url=%s&type=%s HTTP/1.1\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n"
            "Host: 127.0.0.1:%d\r\nAccept: */*\r\nConnection: close\r\n\r\n"
            % (SHORTEN, gateway, self.service.default_domain, self.port)).encode())
        self.assertEqual(r.status, 200)
        self.assertIn("javascript", r.header("Content-Type"))
        m = ANSWER.match(r.body)
        self.assertIsNotNone(m, r.body)
        self.assertEqual(m.group(1).decode(), "127.0.0.1:%d" % self.port)
        # The link leads back to the whole gateway address.
        v = request(self.port, "/" + m.group(2).decode())
        self.assertEqual(v.status, 302)
        self.assertEqual(v.header("Location"), gateway)

    def test_same_target_same_code_other_target_other_code(self):
        a1 = self.shorten("http://mp3.zorvane.net/bd/1/2/")
        a2 = self.shorten("http://mp3.zorvane.net/bd/1/2/")
        b = self.shorten("http://mp3.zorvane.net/bd/1/3/")
        self.assertEqual(a1, a2)
        self.assertNotEqual(a1[1], b[1])
        # Case and a trailing character make another target.
        c = self.shorten("http://mp3.zorvane.net/bd/1/2")
        self.assertNotEqual(a1[1], c[1])

    def test_concurrent_requests_for_one_new_target_get_one_code(self):
        target = "http://mp3.zorvane.net/race/%d/" % random.randrange(10**9)
        codes = []
        lock = threading.Lock()

        def one():
            got = self.shorten(target)
            with lock:
                codes.append(got)

        threads = [threading.Thread(target=one) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(codes), 16)
        self.assertEqual(len(set(codes)), 1, codes)

    def test_domains(self):
        default = self.service.default_domain
        self.assertEqual(default, "127.0.0.1:%d" % self.port)
        cases = [
            ("s.example", "s.example"),
            ("S.EXAMPLE", "s.example"),          # domain names ignore case; answered as configured
            ("t.example:8080", "T.Example:8080"),
            (default, default),
            (None, default),                     # no &type= at all
        ]
        target = "http://mp3.zorvane.net/dom/%d/" % random.randrange(10**9)
        codes = {}
        for asked, expected in cases:
            with self.subTest(type=asked):
                domain, code = self.shorten(target, asked)
                self.assertEqual(domain, expected)
                codes.setdefault(expected, set()).add(code)
        # One link per domain: the same target on the same domain always has the same code.
        for domain, found in codes.items():
            self.assertEqual(len(found), 1, (domain, found))
        self.assertEqual(len({next(iter(c)) for c in codes.values()}), 3)
        # A domain that is not served is refused, as every refusal, without an answer marker:
        # the program shows "?.mp3".
        for asked in ("unknown.example", "", "s.example%3A", "s.example:80x"):
            with self.subTest(type=asked):
                self.assert_refused(request(self.port, shorten_target(target, asked)))

    def test_a_code_answers_only_on_its_own_domain(self):
        target = "http://mp3.zorvane.net/own/%d/" % random.randrange(10**9)
        _, code = self.shorten(target, "s.example")
        for host, expected in [("s.example", 302), ("S.Example", 302), ("s.example:80", 302),
                               ("t.example:8080", 404), ("127.0.0.1:%d" % self.port, 404), ("evil.example", 404)]:
            with self.subTest(host=host):
                for path in ("/" + code, "/%s+" % code):
                    r = request(self.port, path, host=host)
                    self.assertEqual(r.status, expected if path[-1] != "+" else {302: 200}.get(expected, expected))
                    if expected != 302:
                        self.assertIsNone(r.header("Location"))
                        self.assertNotIn(target.encode(), r.body)

    def test_percent_encoded_target_is_the_same_link(self):
        plain = self.shorten("http://mp3.zorvane.net/enc/1/?a=1&b=2")
        encoded = self.shorten("http%3A%2F%2Fmp3.zorvane.net%2Fenc%2F1%2F%3Fa%3D1%26b%3D2")
        self.assertEqual(plain, encoded)

    def test_refusals_carry_no_answer_marker(self):
        long_ok = "http://mp3.zorvane.net/" + "a" * (4096 - 23)
        self.assertEqual(len(long_ok), 4096)
        self.shorten(long_ok)
        cases = [
            ("empty gateway address", b"", "s.example"),
            ("ftp", b"ftp://x.example/", "s.example"),
            ("javascript", b"javascript:alert(1)//", "s.example"),
            ("scheme relative", b"//evil.example/", "s.example"),
            ("no host", b"http:///x", "s.example"),
            ("data", b"data:text/html,x", None),
            ("4097 bytes", long_ok.encode() + b"a", "s.example"),
            ("space", b"http://x.example/a b", "s.example"),
            ("tab", b"http://x.example/a\tb", "s.example"),
            ("control", b"http://x.example/a\x01b", "s.example"),
            ("escape", b"http://x.example/a\x1b", "s.example"),
            ("delete", b"http://x.example/a\x7f", "s.example"),
            ("carriage return", b"http://x.example/a\rLocation: http://evil/", "s.example"),
            ("encoded CR LF", b"http%3A%2F%2Fx.example%2F%0D%0ASet-Cookie:%20a=b", "s.example"),
            ("encoded space", b"http%3A%2F%2Fx.example%2Fa%20b", None),
            ("encoded javascript", b"javascript%3Aalert(1)", None),
        ]
        for name, target, domain in cases:
            with self.subTest(name):
                self.assert_refused(request(self.port, shorten_target(target, domain)))
        for name, target in [("no url parameter", SHORTEN + "?type=s.example"),
                             ("no query", SHORTEN),
                             ("url inside another name", SHORTEN + "?xurl=http://x.example/")]:
            with self.subTest(name):
                self.assert_refused(request(self.port, target))

    def test_line_feed_in_target_is_refused(self):
        # A bare LF ends the request line: the request is malformed as a whole.
        r = raw_request(self.port, b"GET " + shorten_target(b"http://x.example/a\nb", "s.example")
                        + b" HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        self.assert_refused(r)

    def test_only_get_makes_links(self):
        for method in (b"POST", b"PUT", b"DELETE", b"HEAD"):
            with self.subTest(method):
                r = request(self.port, shorten_target("http://x.example/m", "s.example"), method,
                            b"Content-Length: 0\r\n")
                self.assertEqual(r.status, 405)
                self.assertEqual(r.header("Allow"), "GET")
                self.assertNotIn(MARKER, r.body)

    def test_body_on_get_is_ignored_and_connection_stays_usable(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            target = shorten_target("http://x.example/body/1", "s.example").decode()
            conn.request("GET", target, body=b"url=http://evil.example/&type=x" * 100)
            r1 = conn.getresponse()
            b1 = r1.read()
            conn.request("GET", target)
            r2 = conn.getresponse()
            b2 = r2.read()
        finally:
            conn.close()
        self.assertEqual(r1.status, 200)
        self.assertEqual(b1, b2)
        self.assertRegex(b1, ANSWER)


class VisitTest(ServiceTest):

    def preview(self, code):
        r = request(self.port, "/%s+" % code)
        self.assertEqual(r.status, 200)
        self.assertIn("text/html", r.header("Content-Type"))
        return r.body.decode()

    def test_redirect_counts_get_visits(self):
        target = "http://mp3.zorvane.net/visit/1/?a=1&b=%41"
        _, code = self.shorten(target)
        self.assertIn("Followed 0 times", self.preview(code))
        for _ in range(3):
            r = request(self.port, "/" + code)
            self.assertEqual(r.status, 302)
            self.assertEqual(r.header("Location"), target)
            self.assertEqual(len(r.headers["location"]), 1)
        # A query after the code is ignored.
        self.assertEqual(request(self.port, "/%s?utm=x" % code).header("Location"), target)
        self.assertIn("Followed 4 times", self.preview(code))
        # Showing the link does not count as following it.
        self.assertIn("Followed 4 times", self.preview(code))

    def test_head_redirects_without_body_or_count(self):
        target = "http://mp3.zorvane.net/visit/head/"
        _, code = self.shorten(target)
        r = request(self.port, "/" + code, b"HEAD")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), target)
        self.assertEqual(r.body, b"")
        self.assertIn("Followed 0 times", self.preview(code))

    def test_preview_escapes_everything(self):
        target = "http://x.example/<script>alert('1')</script>?a=\"b\"&c=<d>"
        _, code = self.shorten(target)
        page = self.preview(code)
        self.assertNotIn("<script>", page)
        self.assertNotIn("'1'", page)
        self.assertIn("http://x.example/&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;"
                      "?a=&quot;b&quot;&amp;c=&lt;d&gt;", page)
        # It never redirects.
        self.assertIsNone(request(self.port, "/%s+" % code).header("Location"))

    def test_non_ascii_target_is_percent_encoded_in_location(self):
        target = "http://x.example/\u4e2d\u6587?q=\u6b4c".encode("utf-8")
        r = request(self.port, shorten_target(target))
        code = ANSWER.match(r.body).group(2).decode()
        v = request(self.port, "/" + code)
        self.assertEqual(v.header("Location"), "http://x.example/%E4%B8%AD%E6%96%87?q=%E6%AD%8C")

    def test_encoded_line_breaks_never_reach_headers(self):
        # Escapes in a plain target are kept as they are: they reach Location as text, not as bytes.
        target = "http://x.example/a%0D%0ASet-Cookie:%20evil=1"
        _, code = self.shorten(target)
        r = request(self.port, "/" + code)
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), target)
        self.assertNotIn("set-cookie", r.headers)

    def test_unknown_codes(self):
        _, code = self.shorten("http://x.example/known")
        unknown = ["/zzzzzz", "/zzzzzz+", "/0", "/01", "/0" + code, "/a-b", "/a.b", "/%41", "/", "/+",
                   "/" + code + "++", "/" + code + "/", "/favicon.ico", "/LygHa16AHYG", "/LygHa16AHYF"]
        for path in unknown:
            with self.subTest(path):
                r = request(self.port, path)
                self.assertEqual(r.status, 404)
                self.assertIn("text/html", r.header("Content-Type"))
                self.assertIsNone(r.header("Location"))
                self.assertNotIn(MARKER, r.body)

    def test_other_methods_on_codes(self):
        _, code = self.shorten("http://x.example/methods")
        r = request(self.port, "/" + code, b"POST", b"Content-Length: 0\r\n")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.header("Allow"), "GET, HEAD")


class LimitsTest(ServiceTest):

    def test_request_line_over_limit_gets_414(self):
        r = request(self.port, shorten_target(b"http://x.example/" + b"a" * 40000))
        self.assert_refused(r, 414)

    def test_header_block_over_limit_gets_431(self):
        for name, extra in [("one long header", b"X-Long: " + b"a" * 40000 + b"\r\n"),
                            ("many headers", b"".join(b"X-H%d: %s\r\n" % (i, b"b" * 100) for i in range(400)))]:
            with self.subTest(name):
                r = request(self.port, shorten_target("http://x.example/h"), extra=extra)
                self.assert_refused(r, 431)

    def test_long_but_acceptable_head_is_served(self):
        # 20 kB of headers and a 4 kB target fit.
        target = "http://x.example/" + "a" * (4096 - 17)
        r = request(self.port, shorten_target(target), extra=b"X-Pad: " + b"p" * 20000 + b"\r\n")
        self.assertEqual(r.status, 200)
        self.assertRegex(r.body, ANSWER)

    def test_huge_body_on_get_closes_connection_without_harm(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n")
            try:
                for _ in range(200):
                    s.sendall(b"x" * 65536)
            except OSError:
                pass  # closed by the service: expected
        # Still serving.
        self.shorten("http://x.example/after-body")

    def test_garbage_gets_no_marker(self):
        for data in [b"\r\n\r\n", b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"\x00\x01\x02\r\n\r\n",
                     b"GET /app/urlzip/box/json.php?url=http://x.example/ HTTP/9.9\r\n\r\n"]:
            with self.subTest(data):
                try:
                    r = raw_request(self.port, data, timeout=5)
                except OSError:
                    continue
                self.assertNotIn(MARKER, r.body)
                self.assertNotEqual(r.status, 200)
        self.shorten("http://x.example/after-garbage")


class CommandTest(unittest.TestCase):
    """The command line: help, mistakes, the default database and domain."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-cmd-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_help(self):
        out = subprocess.run([BINARY, "--help"], capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertIn(b"--db", out.stdout)
        self.assertIn(b"47180", out.stdout)

    def test_mistakes_exit_with_2(self):
        for args in (["--port", "x"], ["--nope"], ["--domain", "a/b"]):
            with self.subTest(args):
                out = subprocess.run([BINARY, *args], capture_output=True, timeout=10)
                self.assertEqual(out.returncode, 2)
                self.assertIn(b"zorvane-shortlink:", out.stderr)

    def test_unusable_database_exits_with_1(self):
        notdb = os.path.join(self.tmp, "not.db")
        with open(notdb, "wb") as f:
            f.write(b"this is not a database" * 100)
        for db in (notdb, os.path.join(self.tmp, "missing-dir", "x.db")):
            with self.subTest(db):
                out = subprocess.run([BINARY, "--port", "0", "--db", db], capture_output=True, timeout=10)
                self.assertEqual(out.returncode, 1)
                self.assertNotIn(b"listening", out.stdout)

    def test_busy_port_exits_with_1(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            out = subprocess.run([BINARY, "--port", str(s.getsockname()[1]), "--db",
                                  os.path.join(self.tmp, "x.db")], capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 1)

    def test_default_database_under_xdg_data_home(self):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp, "data"))
        proc = subprocess.Popen([BINARY, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                preexec_fn=die_with_parent)
        try:
            line = proc.stdout.readline().decode()
            self.assertIn("listening on", line)
            self.assertTrue(os.path.exists(os.path.join(self.tmp, "data", "zorvane", "shortlink.db")))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)

    def test_default_domain_option(self):
        svc = Service(os.path.join(self.tmp, "d.db"), args=("--default-domain", "go.example"))
        try:
            r = request(svc.port, shorten_target("http://x.example/"))
            self.assertEqual(ANSWER.match(r.body).group(1), b"go.example")
            r = request(svc.port, shorten_target("http://x.example/", "go.example"))
            self.assertEqual(ANSWER.match(r.body).group(1), b"go.example")
            # The listen address is not a domain of this service.
            r = request(svc.port, shorten_target("http://x.example/", "127.0.0.1:%d" % svc.port))
            self.assertEqual(r.status, 400)
        finally:
            svc.kill()

    def test_wildcard_address_needs_a_default_domain(self):
        db = os.path.join(self.tmp, "w.db")
        for address in ("0.0.0.0", "::"):
            with self.subTest(address):
                out = subprocess.run([BINARY, "--listen", address, "--port", "0", "--db", db],
                                     capture_output=True, timeout=10)
                self.assertEqual(out.returncode, 2)
                self.assertIn(b"--default-domain", out.stderr)
                self.assertNotIn(b"listening", out.stdout)
        proc = subprocess.Popen([BINARY, "--listen", "0.0.0.0", "--port", "0", "--db", db, "--default-domain",
                                 "go.example"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=die_with_parent)
        try:
            self.assertIn("default domain go.example", proc.stdout.readline().decode())
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)


class DurabilityTest(unittest.TestCase):
    """Links and counts survive a restart; answered links survive kill -9."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-dur-")
        self.db = new_store(self.tmp)
        self.services = []

    def tearDown(self):
        for svc in self.services:
            svc.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, port=0):
        svc = Service(self.db, port=port)
        self.services.append(svc)
        return svc

    def test_restart_keeps_links_and_counts(self):
        svc = self.start()
        links = {}
        for i in range(20):
            target = "http://mp3.zorvane.net/keep/%d/?x=%d&y=z" % (i, i)
            links[target] = ANSWER.match(request(svc.port, shorten_target(target)).body).group(2)
        visited = links["http://mp3.zorvane.net/keep/0/?x=0&y=z"].decode()
        for _ in range(5):
            self.assertEqual(request(svc.port, "/" + visited).status, 302)
        self.assertEqual(svc.stop(), 0)

        again = self.start(svc.port)
        for target, code in links.items():
            r = request(again.port, "/" + code.decode())
            self.assertEqual((r.status, r.header("Location")), (302, target))
            self.assertEqual(ANSWER.match(request(again.port, shorten_target(target)).body).group(2), code)
        # 5 visits before the restart, 1 after.
        self.assertIn("Followed 6 times", request(again.port, "/%s+" % visited).body.decode())
        # New links go on after the old ones: no code is given out twice.
        new = ANSWER.match(request(again.port, shorten_target("http://x.example/new")).body).group(2)
        self.assertNotIn(new, links.values())

    def load(self, port, tag, answered, lock, stop, workers=8, dropped=None):
        """Threads asking for new links until stop is set or the service is gone (a connection
        refused). A request that was sent but got no status line goes to dropped."""

        def one(worker):
            n = 0
            while not stop.is_set():
                target = "http://mp3.zorvane.net/%s/%d/%d/?a=1&b=2" % (tag, worker, n)
                n += 1
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=20)
                except OSError:
                    return  # the service is gone
                try:
                    s.sendall(b"GET " + shorten_target(target) + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"Connection: close\r\n\r\n" % port)
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError as e:
                    data = b""
                finally:
                    s.close()
                r = Reply(data)
                if r.status == 0:
                    if dropped is not None:
                        with lock:
                            dropped.append(target)
                    return
                m = ANSWER.match(r.body) if r.status == 200 else None
                if m:
                    with lock:
                        answered[target] = m.group(2)

        threads = [threading.Thread(target=one, args=(w,)) for w in range(workers)]
        for t in threads:
            t.start()
        return threads

    def assert_all_there(self, port, answered):
        lost = []
        for target, code in answered.items():
            r = request(port, "/" + code.decode())
            if (r.status, r.header("Location")) != (302, target):
                lost.append((target, code, r.status))
                continue
            # Asked again, the target gets the code it was answered with.
            m = ANSWER.match(request(port, shorten_target(target)).body)
            if not m or m.group(2) != code:
                lost.append((target, code, m and m.group(2)))
        self.assertEqual(lost, [], "%d of %d answered links lost" % (len(lost), len(answered)))
        # Every code was handed out once.
        self.assertEqual(len(set(answered.values())), len(answered))

    def test_kill_9_under_load_loses_nothing_answered(self):
        answered = {}
        lock = threading.Lock()
        port = None
        for round_no in range(3):
            svc = self.start(port or 0)
            port = svc.port
            stop = threading.Event()
            threads = self.load(port, "k9-%d" % round_no, answered, lock, stop)
            time.sleep(random.uniform(0.3, 1.0))
            svc.kill()  # SIGKILL while requests are under way
            stop.set()
            for t in threads:
                t.join(30)
        self.assertGreater(len(answered), 20)
        self.assert_all_there(self.start(port).port, answered)

    def test_sigterm_under_load_finishes_cleanly(self):
        answered = {}
        dropped = []
        lock = threading.Lock()
        svc = self.start()
        stop = threading.Event()
        threads = self.load(svc.port, "term", answered, lock, stop, dropped=dropped)
        time.sleep(0.5)
        # The answers under way go out, and the process ends by itself with 0.
        self.assertEqual(svc.stop(), 0)
        stop.set()
        for t in threads:
            t.join(30)
        # Every request that reached the service got a status line; after the stop, connections
        # are refused.
        self.assertEqual(dropped, [])
        self.assertGreater(len(answered), 10)
        self.assert_all_there(self.start(svc.port).port, answered)


class KeepAliveClient:
    """One persistent HTTP/1.1 connection, requests written by hand; tells an answer that never
    came from a connection that could not be made."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0))
        self.buffer = b""
        self.answers = 0

    def ask(self, target, host):
        """Sends one request; returns (status, headers, body), or None when the connection ended
        without any answer."""
        self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get(b"content-length", b"0"))
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            rest += chunk
        self.buffer = rest[length:]
        self.answers += 1
        return int(lines[0].split(b" ")[1]), headers, rest[:length]

    def close(self):
        self.sock.close()


class StopTest(unittest.TestCase):
    """Stopping answers every request received first, on new and on kept-alive connections."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-stop-")
        self.db = new_store(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_every_request_sent_gets_its_answer_across_a_stop(self):
        # Three rounds of load on kept-alive connections (creations and redirects), each ended by
        # SIGTERM in the middle of it.
        answered = {}
        unanswered = []
        port = 0
        for round_no in range(3):
            svc = Service(self.db, port=port)
            port = svc.port
            seed = ANSWER.match(request(port, shorten_target("http://x.example/seed")).body).group(2)
            stop = threading.Event()
            lock = threading.Lock()
            sent = [0]

            def load(worker):
                n = 0
                while True:
                    try:
                        client = KeepAliveClient(port)
                    except OSError:
                        return  # refused: the service is gone
                    try:
                        while True:
                            n += 1
                            if n % 2:
                                target = "http://x.example/stop/%d/%d/%d" % (round_no, worker, n)
                                wanted = shorten_target(target)
                            else:
                                target, wanted = None, b"/" + seed
                            try:
                                got = client.ask(wanted, "127.0.0.1:%d" % port)
                            except (ConnectionResetError, BrokenPipeError, socket.timeout) as e:
                                got = e
                            with lock:
                                sent[0] += 1
                            if got is None or isinstance(got, Exception):
                                # Nothing came. On a connection that had answered before, the
                                # request was received and dropped; on a new one it may never
                                # have been accepted (refused after the stop).
                                if client.answers > 0:
                                    with lock:
                                        unanswered.append((worker, n, repr(got)))
                                return
                            status, headers, body = got
                            if target and status == 200:
                                with lock:
                                    answered[target] = ANSWER.match(body).group(2)
                            if headers.get(b"connection", b"").lower() == b"close":
                                break  # the last answer on this connection: open another
                            if stop.is_set():
                                return
                    finally:
                        client.close()

            threads = [threading.Thread(target=load, args=(w,)) for w in range(8)]
            for t in threads:
                t.start()
            time.sleep(random.uniform(0.5, 1.0))
            self.assertEqual(svc.stop(), 0)
            stop.set()
            for t in threads:
                t.join(30)
            self.assertGreater(sent[0], 20)
        self.assertEqual(unanswered, [], "requests received and never answered")
        self.assertGreater(len(answered), 20)
        svc = Service(self.db, port=port)
        try:
            for target, code in answered.items():
                r = request(port, "/" + code.decode())
                self.assertEqual((r.status, r.header("Location")), (302, target))
        finally:
            svc.kill()

    def test_sighup_stops_gracefully_and_keeps_the_visits(self):
        svc = Service(self.db)
        _, code = ANSWER.match(request(svc.port, shorten_target("http://x.example/hup")).body).groups()
        for _ in range(3):
            self.assertEqual(request(svc.port, b"/" + code).status, 302)
        # At once, before the counts' regular write.
        self.assertEqual(svc.stop(signal.SIGHUP), 0)
        again = Service(self.db, port=svc.port)
        try:
            self.assertIn("Followed 3 times.", request(again.port, b"/%s+" % code).body.decode())
        finally:
            again.kill()


class SlowClientTest(unittest.TestCase):
    """One address holding thousands of slow connections locks nobody else out."""

    CONNECTIONS = 10000

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = cls.CONNECTIONS + 1000
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
        cls.tmp = tempfile.mkdtemp(prefix="zv-shortlink-slow-")
        cls.service = Service(os.path.join(cls.tmp, "links.db"), args=("--head-timeout", "3"))
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_normal_client_is_served_while_one_address_holds_slow_connections(self):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        count = min(self.CONNECTIONS, limit - 200)
        self.assertGreaterEqual(count, 5000, "the open-file limit is too low for this test")
        code = ANSWER.match(request(self.port, shorten_target("http://x.example/normal")).body).group(2)
        held = []
        try:
            for _ in range(count):
                s = socket.socket()
                s.setblocking(False)
                s.bind(("127.0.0.2", 0))
                try:
                    s.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
                held.append(s)
            time.sleep(0.5)
            # Each sends a head a line at a time, a line a second, and never finishes it.
            for s in held:
                try:
                    s.send(b"GET /" + code + b" HTTP/1.1\r\n")
                except OSError:
                    pass
            latencies = []
            for round_no in range(4):
                for s in held:
                    try:
                        s.send(b"X-Slow: %d\r\n" % round_no)
                    except OSError:
                        pass
                for _ in range(5):
                    t0 = time.monotonic()
                    r = request(self.port, b"/" + code)
                    latencies.append(time.monotonic() - t0)
                    self.assertEqual(r.status, 302)
                time.sleep(1)
            # The goal is 50 ms; the bound here only tells served from locked out.
            self.assertLess(max(latencies), 1.0, latencies)
            print("normal client while %d slow connections: max %.1f ms, median %.1f ms"
                  % (count, 1000 * max(latencies), 1000 * sorted(latencies)[len(latencies) // 2]), file=sys.stderr)
            # The slow address got its share, no more.
            self.assertLessEqual(self.open_count(held), 64)
        finally:
            for s in held:
                s.close()

    @staticmethod
    def open_count(socks):
        """How many of the sockets the service has not closed."""
        import select
        poller = select.poll()
        for s in socks:
            poller.register(s, select.POLLIN | select.POLLHUP | select.POLLERR)
        closed = set()
        for fd, _ in poller.poll(100):
            closed.add(fd)
        alive = 0
        for s in socks:
            if s.fileno() in closed:
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        continue
                except OSError:
                    continue
            alive += 1
        return alive

    def test_a_head_that_trickles_in_is_cut_off_at_its_deadline(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20,
                                      source_address=("127.0.0.3", 0)) as s:
            t0 = time.monotonic()
            s.sendall(b"GET /1 HTTP/1.1\r\n")
            ended = None
            while time.monotonic() - t0 < 15:
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                    s.settimeout(0.5)
                    if s.recv(4096) == b"":
                        ended = time.monotonic() - t0
                        break
                except socket.timeout:
                    continue
                except OSError:
                    ended = time.monotonic() - t0
                    break
        self.assertIsNotNone(ended, "a head sent a line every half second was never cut off")
        self.assertGreater(ended, 2.5)
        self.assertLess(ended, 6)


class StoreTroubleTest(unittest.TestCase):
    """A database that cannot be written, or is damaged: served read-only, logged, shown by the
    health check, and writing again once it can."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-store-")
        self.dir = os.path.join(self.tmp, "data")
        os.mkdir(self.dir)
        self.db = os.path.join(self.dir, "links.db")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def make_links(self, count):
        """Links on the domain of self.port, which the next service is to use too."""
        svc = Service(self.db)
        self.port = svc.port
        links = {}
        for i in range(count):
            target = "http://x.example/kept/%d" % i
            links[target] = ANSWER.match(request(svc.port, shorten_target(target)).body).group(2).decode()
        self.assertEqual(svc.stop(), 0)
        return links

    def wait_for(self, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.2)
        return what()

    def test_read_only_database_is_served_and_written_again_when_it_can(self):
        links = self.make_links(5)
        # The data directory mounted read-only for the service alone.
        svc = Service(self.db, port=self.port, prefix=["unshare", "-m", "sh", "-c",
                                        'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
                                        self.dir])
        try:
            for target, code in links.items():
                r = request(svc.port, "/" + code)
                self.assertEqual((r.status, r.header("Location")), (302, target))
                self.assertEqual(request(svc.port, "/%s+" % code).status, 200)
            # Known links are still answered; new ones are refused.
            known = request(svc.port, shorten_target("http://x.example/kept/0"))
            self.assertEqual(ANSWER.match(known.body).group(2).decode(), links["http://x.example/kept/0"])
            r = request(svc.port, shorten_target("http://x.example/new"))
            self.assertEqual(r.status, 503)
            self.assertNotIn(MARKER, r.body)
            health = request(svc.admin_port, "/healthz")
            self.assertEqual(health.status, 503)
            self.assertIn(b"zorvane-shortlink", health.body)
            self.assertIn(b"cannot write", health.body)
            self.assertTrue(self.wait_for(lambda: re.search(r"cannot write.*(readonly|read-only)", svc.log(), re.I)),
                            svc.log())
            # Writable again: picked up without a restart.
            subprocess.run(["nsenter", "-t", str(svc.proc.pid), "-m", "mount", "-o", "remount,bind,rw", self.dir],
                           check=True, timeout=10)
            self.assertTrue(self.wait_for(lambda: request(svc.port, shorten_target("http://x.example/new")).status
                                          == 200), svc.log())
            self.assertEqual(request(svc.port, "/healthz").status, 200)
        finally:
            svc.kill()

    def test_full_disk_refuses_new_links_only_and_recovers(self):
        # A small file system of the service's own, a filler taking most of it.
        svc = Service(os.path.join(self.dir, "small.db"), prefix=[
            "unshare", "-m", "sh", "-c",
            'mount -t tmpfs -o size=1m tmpfs "$0" && dd if=/dev/zero of="$0/filler" bs=1k count=700 2>/dev/null'
            ' && exec "$@"', self.dir])
        try:
            made = {}
            refused = 0
            for i in range(400):
                target = "http://x.example/full/%d/" % i + "f" * 3000
                r = request(svc.port, shorten_target(target))
                if r.status == 200:
                    made[target] = ANSWER.match(r.body).group(2).decode()
                else:
                    self.assertEqual(r.status, 503)
                    self.assertNotIn(MARKER, r.body)
                    refused += 1
                    if refused >= 3:
                        break
            self.assertGreater(refused, 0, "the disk never filled")
            self.assertGreater(len(made), 0)
            self.assertTrue(self.wait_for(lambda: "disk is full" in svc.log()), svc.log())
            for target, code in made.items():
                self.assertEqual(request(svc.port, "/" + code).header("Location"), target)
            self.assertEqual(request(svc.port, "/healthz").status, 503)
            # Room again: new links are made without a restart.
            subprocess.run(["nsenter", "-t", str(svc.proc.pid), "-m", "rm", os.path.join(self.dir, "filler")],
                           check=True, timeout=10)
            self.assertTrue(self.wait_for(
                lambda: request(svc.port, shorten_target("http://x.example/after-full")).status == 200), svc.log())
        finally:
            svc.kill()

    def test_damaged_page_is_found_at_start_and_reported(self):
        links = self.make_links(1)
        # Many more links, written straight into the database, then a page in the middle damaged.
        with sqlite3.connect(self.db) as db:
            domain = db.execute("SELECT id FROM domains").fetchone()[0]
            db.executemany("INSERT INTO links(domain, target, hash, created) VALUES(?, ?, ?, 0)",
                           [(domain, "http://x.example/bulk/%d/%s" % (i, "b" * 200), i) for i in range(4000)])
        db.close()
        pages = os.path.getsize(self.db) // 4096
        with open(self.db, "r+b") as f:
            f.seek((pages // 2) * 4096 + 100)
            f.write(os.urandom(2000))
        svc = Service(self.db, port=self.port)
        try:
            self.assertTrue(self.wait_for(lambda: "damaged" in svc.log()), svc.log())
            health = request(svc.admin_port, "/healthz")
            self.assertEqual(health.status, 503)
            self.assertIn(b"corrupt", health.body)
            # What is not damaged is still served.
            target, code = next(iter(links.items()))
            self.assertEqual(request(svc.port, "/" + code).header("Location"), target, svc.log())
        finally:
            svc.kill()


class OperatorTest(ServiceTest):
    """Health, metrics, the request log, codes nobody can list, strict HTTP, the preview page."""

    extra_args = ("--access-log", "--domain", "s.example")

    def test_health_names_the_service(self):
        r = request(self.service.admin_port, "/healthz")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body.split(b"\n")[0], b"zorvane-shortlink: ok")
        for port in (self.port, self.service.admin_port):
            self.assertEqual(request(port, "/healthz", b"HEAD").status, 200)
            self.assertEqual(request(port, "/healthz", b"POST", b"Content-Length: 0\r\n").status, 405)

    def test_metrics_count_what_happened(self):
        _, code = self.shorten("http://x.example/metrics/%d" % random.randrange(10**9))
        for _ in range(3):
            request(self.port, "/" + code)
        request(self.port, "/zzzzzzzz")
        r = request(self.service.admin_port, "/metrics")
        self.assertEqual(r.status, 200)
        self.assertIn("text/plain", r.header("Content-Type"))
        values = {}
        for line in r.body.decode().splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                values[name] = float(value)
        self.assertGreaterEqual(values['zorvane_shortlink_requests_total{kind="redirect",status="302"}'], 3)
        self.assertGreaterEqual(values['zorvane_shortlink_requests_total{kind="redirect",status="404"}'], 1)
        self.assertGreaterEqual(values['zorvane_shortlink_requests_total{kind="shorten",status="200"}'], 1)
        self.assertGreaterEqual(values["zorvane_shortlink_creations_total"], 1)
        self.assertGreaterEqual(values['zorvane_shortlink_store_commits_total{outcome="committed"}'], 1)
        self.assertGreaterEqual(values["zorvane_shortlink_store_commit_seconds_count"], 1)
        self.assertGreaterEqual(values["zorvane_shortlink_open_connections"], 1)  # this one
        self.assertEqual(values['zorvane_shortlink_request_duration_seconds_bucket{le="+Inf"}'],
                         values["zorvane_shortlink_request_duration_seconds_count"])

    def test_request_log_has_one_readable_line_per_request(self):
        r = request(self.port, b"/nothing-here%0D%0A\"x\"")
        self.assertEqual(r.status, 404)
        line_re = re.compile(r'^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client="127\.0\.0\.1" '
                             r'method="[A-Z]+" path="([^"\\]|\\.)*" status=\d{3} us=\d+$')
        self.assertTrue(any("nothing-here" in l for l in self._wait_out("nothing-here")))
        for line in self.service.out[1:]:
            self.assertRegex(line.rstrip("\n"), line_re)
        mine = [l for l in self.service.out if "nothing-here" in l][0]
        self.assertIn(r'path="/nothing-here%0D%0A\"x\""', mine)
        self.assertIn("status=404", mine)

    def _wait_out(self, text):
        for _ in range(50):
            if any(text in l for l in self.service.out):
                break
            time.sleep(0.05)
        return list(self.service.out)

    def test_codes_cannot_be_listed(self):
        codes = [self.shorten("http://x.example/list/%d/%d" % (random.randrange(10**9), i))[1] for i in range(30)]
        for code in codes:
            self.assertEqual(len(code), 8)
        # Counting up finds nothing, neither does guessing.
        for n in list(range(1, 60)) + [random.randrange(62 ** 7, 62 ** 8) for _ in range(300)]:
            code = ""
            while n:
                n, d = divmod(n, 62)
                code = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[d] + code
            if code in codes:
                continue
            with self.subTest(code=code):
                self.assertEqual(request(self.port, "/%s+" % code).status, 404)

    def test_strict_http(self):
        target = shorten_target("http://x.example/strict")
        cases = [
            ("HTTP/1.1 without Host", b"GET " + target + b" HTTP/1.1\r\nConnection: close\r\n\r\n", 400),
            ("two Host headers", b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n",
             400),
            ("NUL in the target", b"GET " + target + b"\x00/more HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
             400),
            ("HTTP/1.0 without Host", b"GET " + target + b" HTTP/1.0\r\n\r\n", 200),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                r = raw_request(self.port, data)
                self.assertEqual(r.status, status, r.raw_head + r.body)
                if status != 200:
                    self.assertNotIn(MARKER, r.body)

    def test_every_head_size_gets_an_answer(self):
        # Around the head limit and above it, on the creation path and on a plain path: an answer
        # each time, never a silent close. (Heads ending in the last bytes of a connection's
        # memory: shortlink_heads_test.py.)
        sizes = list(range(32300, 32800, 13)) + list(range(33000, 36000, 297)) + list(range(37400, 60000, 2011))
        for path in (shorten_target("http://x.example/size"), b"/zzzzzzzz"):
            for size in sizes:
                start = b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % self.port
                pad = size - len(start) - len(b"X-Pad: \r\n\r\n")
                data = start + b"X-Pad: " + b"p" * pad + b"\r\n\r\n"
                with self.subTest(path=path[:10], size=len(data)):
                    r = raw_request(self.port, data)
                    self.assertIn(r.status, (200, 404, 414, 431), r.status_line)
                    if len(data) > 32 * 1024:
                        self.assertEqual(r.status, 431)

    def test_preview_shows_hidden_characters(self):
        cases = [
            ("http://x.example/\u202egpj.exe".encode(), "http://x.example/%E2%80%AEgpj.exe"),
            ("http://x.\u200bexample/".encode(), "http://x.%E2%80%8Bexample/"),
            (b"http://x.example/\xd6\xd0\xce\xc4", "http://x.example/%D6%D0%CE%C4"),
        ]
        for target, shown in cases:
            with self.subTest(shown):
                r = request(self.port, shorten_target(target))
                code = ANSWER.match(r.body).group(2).decode()
                page = request(self.port, "/%s+" % code).body
                self.assertIn(shown.encode(), page)
                self.assertNotIn(target, page)
                # The link goes where the page says.
                self.assertEqual(request(self.port, "/" + code).header("Location"), shown)


class ThreadsTest(unittest.TestCase):

    def test_one_thread_means_one_thread(self):
        tmp = tempfile.mkdtemp(prefix="zv-shortlink-threads-")
        try:
            svc = Service(os.path.join(tmp, "t.db"), args=("--threads", "1"), admin=False)
            try:
                threads = len(os.listdir("/proc/%d/task" % svc.proc.pid))
                results = []

                def one(i):
                    r = request(svc.port, shorten_target("http://x.example/t/%d" % i))
                    results.append(r.status)

                workers = [threading.Thread(target=one, args=(i,)) for i in range(16)]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join(30)
                self.assertEqual(results, [200] * 16)
            finally:
                self.assertEqual(svc.stop(), 0)
            self.assertEqual(svc.log(), "")  # no warning
            # The HTTP thread, the store's writer and page check, the counts' writer, the two
            # readers of previews, the watchdog and the main thread; a pool would add more.
            self.assertLessEqual(threads, 8)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class LegacyCodesTest(unittest.TestCase):
    """A database from before codes had a key: its links keep their codes; new ones get keyed
    codes; numbers beyond the old links are nothing."""

    def test_old_links_keep_their_codes(self):
        tmp = tempfile.mkdtemp(prefix="zv-shortlink-legacy-")
        try:
            db_path = os.path.join(tmp, "old.db")
            svc = Service(db_path)
            port = svc.port
            self.assertEqual(svc.stop(), 0)
            # As the database was before keys: no settings, three links numbered 1, 2, 3.
            with sqlite3.connect(db_path) as db:
                db.execute("DROP TABLE settings")
                db.execute("INSERT INTO domains(name) VALUES(?)", ("127.0.0.1:%d" % port,))
                for i in (1, 2, 3):
                    db.execute("INSERT INTO links(domain, target, hash, created) VALUES(1, ?, 0, 0)",
                               ("http://x.example/old/%d" % i,))
            db.close()
            svc = Service(db_path, port=port)
            try:
                for i, code in ((1, "1"), (2, "2"), (3, "3")):
                    self.assertEqual(request(port, "/" + code).header("Location"), "http://x.example/old/%d" % i)
                self.assertEqual(request(port, "/4+").status, 404)
                new = ANSWER.match(request(port, shorten_target("http://x.example/new")).body).group(2).decode()
                self.assertEqual(len(new), 8)
                self.assertEqual(request(port, "/4").status, 404)
                self.assertEqual(request(port, "/" + new).header("Location"), "http://x.example/new")
            finally:
                svc.kill()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class Activator:
    """Holds a listening socket as systemd does for a .socket unit and, whenever no service runs,
    hands it to systemd-socket-activate, which starts the service on the first connection.

    command: the service's command line; setenv: variables set for it (systemd-socket-activate
    passes on only those it is told to)."""

    def __init__(self, command, setenv=()):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.command = ["-E%s=%s" % kv for kv in setenv] + ["--", *command]
        self.starts = 0
        self.exits = []  # (exit code, standard output) of each ended service
        self.ended = threading.Condition()
        self.proc = None
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.listener.fileno()
        env = dict(os.environ, LISTEN_FDS="1")
        env.pop("LISTEN_PID", None)
        env.pop("LISTEN_FDNAMES", None)

        def child():
            # Runs before the rest is closed: fd 3 is the only thing handed over.
            die_with_parent()
            hand_over([fd])

        while True:
            with self.ended:
                if self.stopping:
                    return
                # LISTEN_PID is the pid of systemd-socket-activate itself: the shell execs it.
                proc = subprocess.Popen(
                    ["sh", "-c", 'LISTEN_PID=$$ exec systemd-socket-activate "$@"', "sh", *self.command],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, close_fds=False, preexec_fn=child)
                self.proc = proc
            out = proc.stdout.read()
            proc.wait()
            proc.stdout.close()
            with self.ended:
                if b"listening on" in out:
                    self.starts += 1
                self.exits.append((proc.returncode, out.decode(errors="replace")))
                self.ended.notify_all()

    def wait_for_end(self, count, timeout):
        """Waits until count services have ended; returns the exits so far."""
        with self.ended:
            self.ended.wait_for(lambda: len(self.exits) >= count, timeout)
            return list(self.exits)

    def stop(self):
        with self.ended:
            self.stopping = True
            proc = self.proc
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        self.thread.join(30)
        self.listener.close()


class ActivationTest(unittest.TestCase):
    """Socket activation: the service takes the socket systemd hands over, ends itself when idle,
    and is started again by the next connection, with nothing lost in between."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-act-")
        self.db = os.path.join(self.tmp, "links.db")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_started_by_connection_ends_when_idle_and_starts_again(self):
        act = Activator([BINARY, "--db", self.db, "--exit-idle", "1", "--default-domain", "go.example"])
        try:
            port = act.port
            # The first request starts the service through the inherited socket; the answer comes
            # on the connection that started it.
            target = "http://mp3.zorvane.net/st/0/12345/"
            r = raw_request(port, ("GET %s?url=%s&type=go.example HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                   "Accept: */*\r\nConnection: close\r\n\r\n" % (SHORTEN, target, port)).encode())
            self.assertEqual(r.status, 200, r.body)
            m = ANSWER.match(r.body)
            self.assertIsNotNone(m, r.body)
            self.assertEqual(m.group(1), b"go.example")
            code = m.group(2).decode()
            # Idle for a second, it ends by itself, with 0.
            exits = act.wait_for_end(1, 15)
            self.assertEqual(len(exits), 1, "the service did not end when idle")
            self.assertEqual(exits[0][0], 0, exits[0][1])
            self.assertIn("listening on http://127.0.0.1:%d/" % port, exits[0][1])
            # The next request starts it again; the link made before is there, and a visit counted
            # now survives the next idle end.
            v = request(port, "/" + code, host="go.example")
            self.assertEqual((v.status, v.header("Location")), (302, target))
            other = ANSWER.match(request(port, shorten_target("http://x.example/second")).body).group(2).decode()
            exits = act.wait_for_end(2, 15)
            self.assertEqual([e[0] for e in exits], [0, 0], exits)
            page = request(port, "/%s+" % code, host="go.example").body.decode()
            self.assertIn("Followed 1 time.", page)
            self.assertEqual(request(port, "/" + other, host="go.example").header("Location"),
                             "http://x.example/second")
            self.assertEqual([e[0] for e in act.wait_for_end(3, 15)], [0, 0, 0])
            self.assertEqual(act.starts, 3)
        finally:
            act.stop()

    def test_connections_that_come_while_it_ends_are_answered(self):
        # Requests in a steady trickle across several idle ends: every one gets its answer, from
        # whichever run of the service is there.
        act = Activator([BINARY, "--db", self.db, "--exit-idle", "1"])
        try:
            codes = {}
            # Pauses around the idle time: some requests come while it is ending.
            for i, pause in enumerate([0.05, 1.1, 1.2, 0.5, 1.3, 0.05, 1.25, 1.15, 0.2, 1.4]):
                target = "http://x.example/trickle/%d" % i
                r = request(act.port, shorten_target(target))
                self.assertEqual(r.status, 200, (i, r.status_line, r.body))
                codes[target] = ANSWER.match(r.body).group(2).decode()
                time.sleep(pause)
            for target, code in codes.items():
                self.assertEqual(request(act.port, "/" + code).header("Location"), target)
        finally:
            act.stop()
        # Runs of the service (the last one ended by SIGTERM): every one ended well.
        runs = [code for code, out in act.exits if "listening on" in out]
        self.assertGreaterEqual(len(runs), 2, act.exits)
        self.assertEqual(set(runs), {0}, act.exits)

    def test_unusable_handed_over_socket_is_refused(self):
        # Two sockets handed over: the service does not guess which one to serve.
        with socket.socket() as a, socket.socket() as b:
            for s in (a, b):
                s.bind(("127.0.0.1", 0))
                s.listen()
            fds = (a.fileno(), b.fileno())

            def child():
                die_with_parent()
                hand_over(fds)

            out = subprocess.run(
                ["sh", "-c", 'LISTEN_PID=$$ exec "$@"', "sh", BINARY, "--db", self.db],
                capture_output=True, timeout=10, close_fds=False, preexec_fn=child,
                env=dict(os.environ, LISTEN_FDS="2"))
        self.assertEqual(out.returncode, 1)
        self.assertIn(b"passed 2 sockets", out.stderr)


@unittest.skipUnless(INSTALL_SCRIPT or "--install-script" in sys.argv, "needs --install-script")
class UnitsTest(unittest.TestCase):
    """The installed systemd units run the installed program as the desktop program needs it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-units-")
        self.root = os.path.join(self.tmp, "root")
        out = subprocess.run(["cmake", "-P", INSTALL_SCRIPT], capture_output=True, timeout=60,
                             env=dict(os.environ, DESTDIR=self.root))
        self.assertEqual(out.returncode, 0, out.stderr)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def unit_path(self, path):
        found = [os.path.join(d, f) for d, _, fs in os.walk(self.root) for f in fs
                 if os.path.join(d, f).endswith(path)]
        self.assertEqual(len(found), 1, (path, found))
        return found[0]

    def unit(self, path):
        """The installed unit file at path (under the install root) as {key: [values]}."""
        values = {}
        with open(self.unit_path(path)) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, _, value = line.strip().partition("=")
                    values.setdefault(key, []).append(value)
        return values

    def installed(self, program):
        """The installed file that an absolute path of a unit names."""
        self.assertTrue(os.path.isabs(program), program)
        path = self.root + program
        self.assertTrue(os.access(path, os.X_OK), "%s is not installed" % program)
        return path

    def test_user_units_serve_the_programs_endpoint_on_demand(self):
        socket_unit = self.unit("systemd/user/zorvane-shortlink.socket")
        service_unit = self.unit("systemd/user/zorvane-shortlink.service")
        # The socket is the endpoint the program asks.
        self.assertEqual(socket_unit["ListenStream"], [ENDPOINT[len("http://"):]])
        command = service_unit["ExecStart"][0].split()
        command[0] = self.installed(command[0])
        # The unit's own command, on a free port instead of the real endpoint; the database goes
        # to the user's XDG data directory.
        data = os.path.join(self.tmp, "data")
        act = Activator(command, setenv=[("XDG_DATA_HOME", data)])
        try:
            r = request(act.port, shorten_target("http://mp3.zorvane.net/bd/1/2/", DOMAIN))
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(ANSWER.match(r.body).group(1).decode(), DOMAIN)
            self.assertTrue(os.path.exists(os.path.join(data, "zorvane", "shortlink.db")))
        finally:
            act.stop()

    def test_system_units_run_the_installed_program_on_their_socket(self):
        socket_unit = self.unit("systemd/system/zorvane-shortlink.socket")
        service_unit = self.unit("systemd/system/zorvane-shortlink.service")
        # The service takes its socket from systemd: the unprivileged service can serve port 80.
        self.assertEqual(service_unit["Requires"], ["zorvane-shortlink.socket"])
        self.assertEqual(socket_unit["ListenStream"], ["127.0.0.1:47180"])
        for unit in (socket_unit, service_unit):
            self.assertEqual(unit["Documentation"], ["man:zorvane-shortlink(1)"])
        command = service_unit["ExecStart"][0].split()
        program = command[0]
        command[0] = self.installed(program)
        self.assertNotIn("--port", command)
        # The unit's options, with an administration port and a database of the test's own.
        for name, value in (("--admin-listen", "127.0.0.1:0"), ("--db", os.path.join(self.tmp, "sys.db"))):
            self.assertIn(name, command)
            command[command.index(name) + 1] = value
        # systemd itself reads both units (their options, the sandbox) with the installed program.
        copies = []
        for name in ("zorvane-shortlink.socket", "zorvane-shortlink.service"):
            copies.append(os.path.join(self.tmp, name))
            with open(copies[-1], "w") as f, open(self.unit_path("systemd/system/" + name)) as unit:
                for line in unit:
                    f.write(line.replace(program, command[0]))
        # The page that Documentation= names is found (verify runs man): the source tree's.
        pages = os.path.join(self.tmp, "man")
        os.makedirs(os.path.join(pages, "man1"))
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "man",
                                 "zorvane-shortlink.1"), os.path.join(pages, "man1"))
        out = subprocess.run(["systemd-analyze", "verify", *copies], capture_output=True, timeout=60,
                             env=dict(os.environ, MANPATH=pages))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout + out.stderr, b"")
        # The service on a socket handed over as systemd hands it.
        act = Activator(command)
        try:
            self.assertEqual(request(act.port, shorten_target("http://x.example/sys")).status, 200)
        finally:
            act.stop()
        self.assertEqual([code for code, _ in act.exits], [0])

def main():
    global BINARY, INSTALL_SCRIPT, ENDPOINT, DOMAIN, STORE, POSTGRES
    args = sys.argv[1:]
    named = {}
    while len(args) >= 2 and args[0] in ("--binary", "--install-script", "--endpoint", "--domain", "--store",
                                         "--postgres-env"):
        named[args[0]] = args[1]
        args = args[2:]
    if "--binary" not in named or named.get("--store", "sqlite") not in ("sqlite", "postgresql") or (
            named.get("--store") == "postgresql" and "--postgres-env" not in named):
        sys.exit(__doc__)
    STORE = named.get("--store", "sqlite")
    if "--postgres-env" in named:
        POSTGRES = read_env_file(named["--postgres-env"])
    BINARY = os.path.abspath(named["--binary"])
    INSTALL_SCRIPT = named.get("--install-script")
    ENDPOINT = named.get("--endpoint")
    DOMAIN = named.get("--domain")
    unittest.main(argv=[sys.argv[0], "-v", *args])


if __name__ == "__main__":
    main()
