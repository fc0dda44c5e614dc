#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink on a PostgreSQL database that an earlier release made: the schema is upgraded
once, however many front ends start on it at once, and every link keeps its code, its target and
its visits, and gets its target's host.

    shortlink_upgrade_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        --store postgresql --postgres-env build/linux/test-fixtures/postgres.env
        --postgres-script tests/shortlink/postgres.sh [TestClass ...]

The database is fixtures/shortlink-pg-v2.sql (schema version 2: its header names the release that
made it). The harness (the service, raw requests, the databases of PostgreSQL) is
shortlink_harness.py.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, front_end, new_database, psql, request, shorten_target  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "shortlink-pg-v2.sql")

# The links of the fixture: number, domain, code, target, the host it gets, visits.
LINKS = [
    (1, "go.example", "e18rw94o", "http://www.example.com/a", "www.example.com", 3),
    (2, "go.example", "kkNbeXjM", "https://Sub.Example.COM:8443/path?q=1", "sub.example.com", 1),
    (3, "go.example", "RANnEbnb", "http://b%C3%BCcher.example/buch", "xn--bcher-kva.example", 0),
    (4, "go.example", "kT5n6aMP", "https://xn--bcher-kva.example/zwei", "xn--bcher-kva.example", 0),
    (5, "go.example", "VmHKB8va", "http://[2001:DB8::1]/six", "[2001:db8::1]", 0),
    (6, "go.example", "bgXuO9gX", "http://192.0.2.7:8080/four", "192.0.2.7", 0),
    (7, "other.example", "xZq1sXEm", "http://www.example.com/a", "www.example.com", 2),
    (8, "go.example", "VgBrFgFq", "https://badexample.com/x", "badexample.com", 0),
]

# Links added to the fixture's database before the upgrade, more than one chunk of the rows whose
# hosts the upgrade fills; every third has a target without a host.
ADDED = 4500


def restore(db):
    out = subprocess.run([os.path.join(harness.POSTGRES["ZV_PG_BINDIR"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                          "-d", db, "-f", FIXTURE], capture_output=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("restoring %s failed: %r" % (FIXTURE, out.stderr))


class FromVersion2Test(unittest.TestCase):
    def test_links_codes_and_visits_survive_the_upgrade(self):
        db = new_database()
        restore(db)
        psql(db, "INSERT INTO zorvane_shortlink.links(domain, target)"
             " SELECT 1, convert_to(CASE WHEN g % 3 = 0 THEN 'mailto:n' || g"
             "  ELSE 'https://h' || g || '.Example.NET/p' END, 'UTF8') FROM generate_series(1, {}) g".format(ADDED))
        # Started at once: one of them upgrades, the others find it done.
        fronts = [front_end(db, "--domain", "other.example", wait=False) for _ in range(3)]
        try:
            for f in fronts:
                f.wait_until_listening()
            logs = [f.log() for f in fronts]
            self.assertEqual(sum(log.count("upgraded from version 2, version 3") for log in logs), 1, logs)
            self.assertEqual(psql(db, "SELECT version FROM zorvane_shortlink.schema_version").split(), ["3"])

            rows = psql(db, "SELECT l.id, l.host, l.state, l.purged, coalesce(v.count, -1), coalesce(v.bots, -1)"
                        " FROM zorvane_shortlink.links l LEFT JOIN zorvane_shortlink.visits v ON v.link = l.id"
                        " WHERE l.id <= 8 ORDER BY l.id").split()
            self.assertEqual(rows, ["%d|%s|active|f|%d|%d" % (number, host, visits if visits else -1, 0 if visits else -1)
                                    for number, _, _, _, host, visits in LINKS])
            # Every added link got its host, or none, over all the chunks.
            wrong = psql(db, "SELECT count(*) FROM zorvane_shortlink.links WHERE id > 8 AND host <>"
                         " CASE WHEN (id - 8) % 3 = 0 THEN '' ELSE 'h' || (id - 8) || '.example.net' END")
            self.assertEqual(wrong.strip(), "0")

            port = fronts[1].port
            for number, domain, code, target, _, _ in LINKS:
                with self.subTest(code=code):
                    r = request(port, "/" + code, host=domain)
                    self.assertEqual((r.status, r.header("Location")), (302, target))
                    # The same target is still found: the same code.
                    r = request(port, shorten_target(target, domain), host=domain)
                    m = ANSWER.match(r.body)
                    self.assertIsNotNone(m, r.body)
                    self.assertEqual(m.group(2).decode(), code)
            # A new target: a new link, numbered after every link there was.
            r = request(port, shorten_target("http://new.example/after"), host="go.example")
            m = ANSWER.match(r.body)
            self.assertIsNotNone(m, r.body)
            self.assertNotIn(m.group(2).decode(), [code for _, _, code, _, _, _ in LINKS])
            r = request(port, "/" + m.group(2).decode(), host="go.example")
            self.assertEqual((r.status, r.header("Location")), (302, "http://new.example/after"))
            number = psql(db, "SELECT id FROM zorvane_shortlink.links WHERE target = 'http://new.example/after'")
            self.assertGreater(int(number), 8 + ADDED)
        finally:
            for f in fronts:
                f.kill()


if __name__ == "__main__":
    harness.main(postgres=True)
