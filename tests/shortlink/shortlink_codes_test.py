#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink's codes when their cipher cannot be used: no code is made or read without the
store's key.

    shortlink_codes_test.py --binary build/linux/src/shortlink/zorvane-shortlink [TestClass ...]

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, MARKER, Service, request, shorten_target  # noqa: E402

# An OpenSSL configuration that loads only the provider without algorithms: AES cannot be had.
NO_CIPHERS = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
null = null_sect
[null_sect]
activate = 1
"""


def wait_for(what, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.05)
    return what()


class CodeCipherTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-codes-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_without_the_cipher_nothing_is_coded_without_the_key(self):
        db = os.path.join(self.tmp, "links.db")
        target = "http://x.example/keyed"
        service = Service(db)
        try:
            r = request(service.port, shorten_target(target))
            self.assertEqual(r.status, 200, r.body)
            code = ANSWER.match(r.body).group(2).decode()
            self.assertEqual(len(code), 8)
        finally:
            service.stop()

        conf = os.path.join(self.tmp, "openssl.cnf")
        with open(conf, "w") as f:
            f.write(NO_CIPHERS)
        service = Service(db, env=dict(os.environ, OPENSSL_CONF=conf))
        try:
            # A link that exists, a new one, following and previewing a keyed code: each 503,
            # never a code made some other way, nor a 404 or another link's address.
            for path in (shorten_target(target), shorten_target("http://x.example/new"),
                         "/" + code, "/" + code + "+"):
                with self.subTest(path=path):
                    r = request(service.port, path)
                    self.assertEqual(r.status, 503, r.raw_head + r.body)
                    self.assertNotIn(MARKER, r.body)
                    self.assertIsNone(r.header("Location"))
            self.assertTrue(wait_for(lambda: "cipher of the codes failed" in service.log()), service.log())
        finally:
            service.stop()


if __name__ == "__main__":
    harness.main()
