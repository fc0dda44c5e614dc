#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink behind reverse proxies (--trusted-proxy, --proxy-protocol): from a trusted
peer the client is taken from X-Forwarded-For (the last address not itself trusted) or from the
PROXY protocol header; the per-client limit and the request log use that client; from any other
peer those headers count for nothing.

    shortlink_proxy_test.py --binary build/linux/src/shortlink/zorvane-shortlink [TestClass ...]

NginxTest puts a real nginx (Debian's, started here on a free loopback port) in front of the
service. The PROXY protocol headers are sent by the test itself, byte for byte as HAProxy and
nginx's stream module send them (Debian's nginx-light has no stream module). The harness (the
service, raw requests) is shortlink_harness.py.
"""

import ipaddress
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import Reply, Service, die_with_parent  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, data, source="127.0.0.1", timeout=10):
    """Sends data from source and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return Reply(b"".join(chunks))


def get(path, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: go.example\r\n" + extra + b"Connection: close\r\n\r\n"


def logged_clients(svc, path):
    """The clients of the request log's lines for path."""
    time.sleep(0.2)
    return re.findall(r'client="([^"]*)" method="GET" path="%s"' % re.escape(path), "".join(svc.out))


def proxy_v1(source, port=5555):
    family = "TCP6" if ":" in source else "TCP4"
    destination = "::1" if family == "TCP6" else "127.0.0.1"
    return ("PROXY %s %s %s %d 80\r\n" % (family, source, destination, port)).encode()


def proxy_v2(source=None, port=5555):
    """A version 2 header: PROXY naming source, or LOCAL when source is None."""
    signature = b"\r\n\r\n\x00\r\nQUIT\n"
    if source is None:
        return signature + bytes([0x20, 0x00]) + struct.pack("!H", 0)
    address = ipaddress.ip_address(source)
    if address.version == 4:
        body = address.packed + ipaddress.ip_address("127.0.0.1").packed + struct.pack("!HH", port, 80)
        family = 0x11
    else:
        body = address.packed + ipaddress.ip_address("::1").packed + struct.pack("!HH", port, 80)
        family = 0x21
    return signature + bytes([0x21, family]) + struct.pack("!H", len(body)) + body


class ProxyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-proxy-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def service(self, *args):
        svc = Service(os.path.join(self.tmp, "links.db"), args=("--default-domain", "go.example", "--access-log",
                                                                     "--access-log-addresses", "full", *args))
        self.addCleanup(svc.kill)
        return svc

    def test_forwarded_for_is_taken_from_trusted_peers_only(self):
        svc = self.service("--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8")
        cases = [
            # (peer, X-Forwarded-For, the client logged)
            ("127.0.0.1", b"198.51.100.1", "198.51.100.1"),
            ("127.0.0.1", b"6.6.6.6, 198.51.100.2, 10.1.2.3", "198.51.100.2"),
            ("127.0.0.1", None, "127.0.0.1"),
            ("127.0.0.9", b"198.51.100.3", "127.0.0.9"),
        ]
        for i, (peer, forwarded, client) in enumerate(cases):
            path = "/healthz?case=%d" % i
            extra = b"X-Forwarded-For: " + forwarded + b"\r\n" if forwarded else b""
            with self.subTest(peer=peer, forwarded=forwarded):
                self.assertEqual(exchange(svc.port, get(path.encode(), extra), source=peer).status, 200)
                self.assertEqual(logged_clients(svc, path), [client])

    def test_limits_apply_to_the_client_a_trusted_proxy_names(self):
        svc = self.service("--trusted-proxy", "127.0.0.1", "--per-client", "2")
        held = []

        def start(source, forwarded):
            """A request whose head is complete and whose body is still to come: under way."""
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=10, source_address=(source, 0))
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: go.example\r\nContent-Length: 1\r\nConnection: close\r\n"
                      + (b"X-Forwarded-For: " + forwarded + b"\r\n" if forwarded else b"") + b"\r\n")
            held.append(s)
            return s

        def finish(s):
            s.sendall(b"x")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return Reply(data)
                data += chunk

        try:
            # The proxy itself has no limit of connections: five clients through it are served.
            through = [start("127.0.0.1", b"198.51.100.%d" % i) for i in range(5)]
            # One client through it has two requests under way at most.
            same = [start("127.0.0.1", b"203.0.113.1") for _ in range(3)]
            time.sleep(0.3)
            self.assertEqual([finish(s).status for s in through], [200] * 5)
            self.assertEqual(sorted(finish(s).status for s in same), [200, 200, 429])
            # A peer not trusted is one client, whatever it says: its third connection is closed.
            direct = [start("127.0.0.9", b"198.51.100.%d" % i) for i in range(3)]
            time.sleep(0.3)
            statuses = []
            for s in direct:
                try:
                    statuses.append(finish(s).status)
                except OSError:
                    statuses.append(0)
            self.assertEqual(sorted(statuses), [0, 200, 200])
        finally:
            for s in held:
                s.close()

    def test_proxy_protocol_names_the_client(self):
        svc = self.service("--trusted-proxy", "127.0.0.1", "--proxy-protocol", "--per-client", "2")
        cases = [
            # (what, peer, bytes before the request, the client logged; None: not answered 200)
            ("version 1, IPv4", "127.0.0.1", proxy_v1("198.51.100.7"), "198.51.100.7"),
            ("version 1, IPv6", "127.0.0.1", proxy_v1("2001:db8::9"), "2001:db8::9"),
            ("version 2, IPv4", "127.0.0.1", proxy_v2("198.51.100.8"), "198.51.100.8"),
            ("version 2, IPv6", "127.0.0.1", proxy_v2("2001:db8::a"), "2001:db8::a"),
            ("version 2, LOCAL", "127.0.0.1", proxy_v2(None), "127.0.0.1"),
            ("a peer not trusted, plain HTTP", "127.0.0.9", b"", "127.0.0.9"),
            ("a peer not trusted sends a header", "127.0.0.9", proxy_v1("198.51.100.9"), None),
            ("a trusted peer without a header", "127.0.0.1", b"", None),
            ("a broken header", "127.0.0.1", b"PROXY TCP4 198.51.100.7\r\n", None),
        ]
        for i, (what, peer, header, client) in enumerate(cases):
            path = "/healthz?case=%d" % i
            with self.subTest(what):
                r = exchange(svc.port, header + get(path.encode()), source=peer)
                if client is None:
                    # Not served, and the address a header named is never taken.
                    self.assertNotEqual(r.status, 200, r.raw_head)
                    self.assertEqual(logged_clients(svc, path), [])
                    self.assertNotIn("198.51.100.9", "".join(svc.out))
                else:
                    self.assertEqual(r.status, 200, r.raw_head)
                    self.assertEqual(logged_clients(svc, path), [client])
        # A header that comes in pieces.
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
            header = proxy_v2("198.51.100.20")
            s.sendall(header[:10])
            time.sleep(0.3)
            s.sendall(header[10:20])
            time.sleep(0.3)
            s.sendall(header[20:] + get(b"/healthz?pieces"))
            self.assertIn(b" 200 ", s.recv(4096))
        self.assertEqual(logged_clients(svc, "/healthz?pieces"), ["198.51.100.20"])
        # The limit of connections is the named client's: a third from one is closed, another
        # client still gets in.
        held = []
        try:
            for _ in range(3):
                s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
                s.sendall(proxy_v1("198.51.100.30"))
                held.append(s)
            time.sleep(0.5)
            self.assertEqual(exchange(svc.port, proxy_v1("198.51.100.31") + get(b"/healthz")).status, 200)
            closed = 0
            for s in held:
                s.settimeout(0.2)
                try:
                    if s.recv(1) == b"":
                        closed += 1
                except socket.timeout:
                    pass
                except OSError:
                    closed += 1
            self.assertEqual(closed, 1)
        finally:
            for s in held:
                s.close()


class NginxTest(unittest.TestCase):
    """A real nginx in front: the clients it names are the ones logged and limited."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-nginx-")
        self.svc = Service(os.path.join(self.tmp, "links.db"),
                           args=("--default-domain", "go.example", "--access-log", "--access-log-addresses", "full",
                                 "--trusted-proxy", "127.0.0.1",
                                 "--per-client", "2"))
        self.port = free_port()
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
worker_processes 1;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/error.log info;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path %(tmp)s/body;
    proxy_temp_path %(tmp)s/proxy;
    fastcgi_temp_path %(tmp)s/fastcgi;
    uwsgi_temp_path %(tmp)s/uwsgi;
    scgi_temp_path %(tmp)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        location / {
            proxy_pass http://127.0.0.1:%(upstream)d;
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }
    }
}
""" % {"tmp": self.tmp, "port": self.port, "upstream": self.svc.port})
        self.nginx = subprocess.Popen([NGINX, "-p", self.tmp, "-c", conf, "-e", os.path.join(self.tmp, "error.log")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.nginx.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("nginx did not start: %r" % self.nginx.stderr.read())
                time.sleep(0.05)

    def tearDown(self):
        self.nginx.kill()
        self.nginx.wait()
        self.nginx.stderr.close()
        self.svc.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_clients_through_nginx(self):
        cases = [
            # (the client's own address, what it claims itself, the client logged)
            ("127.0.0.7", None, "127.0.0.7"),
            ("127.0.0.8", b"6.6.6.6", "127.0.0.8"),  # a claim of the client's own is not believed
        ]
        for i, (source, claim, client) in enumerate(cases):
            path = "/healthz?nginx=%d" % i
            extra = b"X-Forwarded-For: " + claim + b"\r\n" if claim else b""
            with self.subTest(source=source, claim=claim):
                r = exchange(self.port, get(path.encode(), extra), source=source)
                self.assertEqual(r.status, 200, r.raw_head)
                self.assertEqual(logged_clients(self.svc, path), [client])
        # More clients at once than --per-client allows one address: nginx's own address is not
        # the client, so nobody is turned away.
        socks = []
        try:
            for i in range(6):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10,
                                             source_address=("127.0.1.%d" % (i + 1), 0))
                s.sendall(get(b"/healthz?many=%d" % i, b"Content-Length: 1\r\n"))
                socks.append(s)
            time.sleep(0.3)
            for s in socks:
                s.sendall(b"x")
            statuses = []
            for s in socks:
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                statuses.append(Reply(data).status)
            self.assertEqual(statuses, [200] * 6)
        finally:
            for s in socks:
                s.close()


if __name__ == "__main__":
    harness.main()
