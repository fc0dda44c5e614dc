#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Short links as clients use them: made, followed and previewed, and the codes of links from
before codes had a key.

    shortlink_links_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env]
        [TestClass ...]

With --store postgresql, the links are kept in a fresh database of the PostgreSQL server that the
env file names; else in SQLite.

The harness (the service, raw requests) is shortlink_harness.py.
"""

import http.client
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import (  # noqa: E402
    ANSWER, MARKER, SHORTEN, Service, ServiceTest, raw_request, request, shorten_target,
)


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

    def test_head_redirects_without_body_and_counts_as_a_bot(self):
        target = "http://mp3.zorvane.net/visit/head/"
        _, code = self.shorten(target)
        r = request(self.port, "/" + code, b"HEAD")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), target)
        self.assertEqual(r.body, b"")
        # HEAD asks where a link goes without going: a program's (a link preview, a checker).
        self.assertIn("Followed 1 time. Of these, 1 was by a bot.", self.preview(code))
        # A crawler by its agent is a bot too; a browser is a person.
        request(self.port, "/" + code, extra=b"User-Agent: Mozilla/5.0 (compatible; Googlebot/2.1; "
                                              b"+http://www.google.com/bot.html)\r\n")
        request(self.port, "/" + code, extra=b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) "
                                              b"Gecko/20100101 Firefox/128.0\r\n")
        self.assertIn("Followed 3 times. Of these, 2 were by bots.", self.preview(code))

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


if __name__ == "__main__":
    harness.main()
