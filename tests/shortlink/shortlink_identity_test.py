#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink when another database answers at its address while it runs (a restore, a
failover to the wrong cluster): nothing is read from it and nothing written to it.

    shortlink_identity_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        --store postgresql --postgres-env build/linux/test-fixtures/postgres.env
        --postgres-script tests/shortlink/postgres.sh [TestClass ...]

The harness (the service, raw requests, the databases of PostgreSQL) is shortlink_harness.py.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import FRONT_END_DOMAIN, follow, front_end, new_database, psql, request, shorten  # noqa: E402


class AnotherDatabaseTest(unittest.TestCase):
    def test_a_database_with_another_key_is_neither_read_nor_written(self):
        db = new_database()
        server, name = db.rsplit("/", 1)
        service = front_end(db, "--cache", "0")
        try:
            status, code = shorten(service.port, "http://x.example/ours")
            self.assertEqual(status, 200)
            self.assertEqual(follow(service.port, code), (302, "http://x.example/ours"))

            # Another database takes the name: the service's connections end, new ones find it.
            psql(server + "/postgres", "ALTER DATABASE %s WITH ALLOW_CONNECTIONS false" % name)
            psql(server + "/postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                 " WHERE datname = '%s'" % name)
            psql(server + "/postgres", "ALTER DATABASE %s RENAME TO %s_old" % (name, name))
            psql(server + "/postgres", "CREATE DATABASE %s" % name)
            other = front_end(db)
            try:
                self.assertEqual(shorten(other.port, "http://other.example/theirs")[0], 200)
            finally:
                other.kill()

            # Nothing comes from it: no redirect to its links, no link made in it, and the
            # refusal stays (the health answer does not flap back).
            for _ in range(3):
                self.assertNotEqual(follow(service.port, code)[0], 302)
                self.assertEqual(shorten(service.port, "http://x.example/new")[0], 503)
                # The cause on the administration listener; the public port says only that much.
                health = request(service.admin_port, "/healthz")
                self.assertEqual(health.status, 503, health.body)
                self.assertIn(b"another database", health.body)
                health = request(service.port, "/healthz", host=FRONT_END_DOMAIN)
                self.assertEqual((health.status, health.body), (503, b"unavailable\n"))
                time.sleep(1)
            self.assertEqual(psql(db, "SELECT count(*) FROM zorvane_shortlink.links").strip(), "1")
            self.assertIn("another database", service.log())
        finally:
            service.kill()


if __name__ == "__main__":
    harness.main(postgres=True)
