#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Taking links down: the operator's commands (zorvane-shortlink admin) on the store of a running
service, and the upgrade of a store written by an earlier release.

    shortlink_takedown_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env]
        [TestClass ...]

With --store postgresql, TakedownTest and PurgeTest keep their links in a fresh database of the
PostgreSQL server that the env file names; else in SQLite. UpgradeTest is about SQLite files
only: it starts from tests/shortlink/fixtures/shortlink-v0.sql, a store as an earlier build left
it.

The harness (the service, raw requests) is shortlink_harness.py.
"""

import datetime
import json
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, Service, ServiceTest, request, shorten_target, wait_for  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def admin(db, *args, sudo_user=None):
    """(exit status, standard output, standard error) of `zorvane-shortlink admin ARGS` on the
    store db; SUDO_USER as given (unset when None)."""
    env = dict(os.environ)
    env.pop("SUDO_USER", None)
    if sudo_user is not None:
        env["SUDO_USER"] = sudo_user
    where = ("--store" if db.startswith("postgresql://") else "--db", db)
    out = subprocess.run([harness.BINARY, "admin", *args, *where], capture_output=True, timeout=60, env=env)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def blotted(uri):
    """uri with the password of its user information blotted out, as the audit keeps it."""
    m = re.match(r"(postgres(?:ql)?://[^/?@]*?:)([^/?@]*)(@.*)", uri)
    return m.group(1) + "x" * len(m.group(2)) + m.group(3) if m else uri


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


class AdminCase(ServiceTest):
    """A service whose store the admin command works on."""

    def run_admin(self, *args, status=0, sudo_user=None):
        rc, out, err = admin(self.db, *args, sudo_user=sudo_user)
        self.assertEqual(rc, status, "admin %s: %s%s" % (" ".join(args), out, err))
        return out

    def show(self, code):
        return json.loads(self.run_admin("show", code, "--json"))

    def make(self, target, domain=None):
        return self.shorten(target, domain)[1]


class TakedownTest(AdminCase):
    # Each test works on links of a domain of its own: lists and hosts do not meet.
    extra_args = ("--domain", "c.example,l.example,h.example,a.example,v.example,u.example")

    def test_each_change_and_what_it_says(self):
        C = "{code}"
        # (name, commands before, command, what it says, state after, reason after, expiry after)
        cases = [
            ("disable", [], ["disable", C, "--reason", "asked by its owner"], ": disabled", "disabled",
             "asked by its owner", None),
            ("disable twice", [["disable", C]], ["disable", C], ": no change (disabled)", "disabled", "", None),
            ("enable disabled", [["disable", C, "--reason", "x"]], ["enable", C], ": active", "active", "", None),
            ("enable active", [], ["enable", C], ": no change (active)", "active", "", None),
            ("block", [], ["block", C, "--reason", "phishing"], ": blocked", "blocked", "phishing", None),
            ("block blocked", [["block", C, "--reason", "first"]], ["block", C, "--reason", "second"],
             ": no change (blocked)", "blocked", "first", None),
            ("block disabled", [["disable", C]], ["block", C, "--reason", "malware"], ": blocked", "blocked",
             "malware", None),
            ("enable blocked", [["block", C, "--reason", "x"]], ["enable", C], ": active", "active", "", None),
            ("disable blocked", [["block", C, "--reason", "x"]], ["disable", C], ": no change (blocked)", "blocked",
             "x", None),
            ("expire at a day", [], ["expire", C, "--at", "2001-02-03"], ": expires 2001-02-03T00:00:00Z", "expired",
             "", "2001-02-03T00:00:00Z"),
            ("expire at a time", [], ["expire", C, "--at", "2099-12-31T23:59:59Z"], ": expires 2099-12-31T23:59:59Z",
             "active", "", "2099-12-31T23:59:59Z"),
            ("expire at the same time", [["expire", C, "--at", "2099-01-01"]], ["expire", C, "--at", "2099-01-01"],
             ": no change (active, expires 2099-01-01T00:00:00Z)", "active", "", "2099-01-01T00:00:00Z"),
            ("enable expired", [["expire", C, "--at", "2001-02-03"]], ["enable", C], ": active", "active", "", None),
        ]
        for i, (name, before, command, says, state, reason, expires) in enumerate(cases):
            with self.subTest(name):
                code = self.make("http://change.test/%d" % i, "c.example")
                for earlier in before:
                    self.run_admin(*[code if a == C else a for a in earlier])
                out = self.run_admin(*[code if a == C else a for a in command])
                self.assertEqual(out, code + says + "\n")
                link = self.show(code)
                self.assertEqual((link["state"], link["reason"], link["expires"]), (state, reason, expires))
                self.assertEqual(link["code"], code)
                self.assertEqual(link["target"], "http://change.test/%d" % i)

    def test_expire_now_and_in_days(self):
        for args, delay in ((["expire"], 0), (["expire", "--in", "3"], 3), (["expire", "--in=0"], 0)):
            with self.subTest(args):
                code = self.make("http://expire.test/%d" % len(args), "c.example")
                start = utc_now().replace(microsecond=0)
                self.run_admin(args[0], code, *args[1:])
                link = self.show(code)
                expires = parse_time(link["expires"]) - datetime.timedelta(days=delay)
                self.assertTrue(start <= expires <= utc_now(), link)
                self.assertEqual(link["state"], "expired" if delay == 0 else "active")

    def test_bad_usage_changes_nothing(self):
        code = self.make("http://usage.test/", "u.example")
        audit_before = self.run_admin("audit", "--json")
        # (arguments, exit status, what the error names)
        cases = [
            ([], 2, "no command"),
            (["frob"], 2, "unknown command frob"),
            (["show"], 2, "show needs one CODE"),
            (["show", code, "more"], 2, "show needs one CODE"),
            (["list", code], 2, "list takes no argument"),
            (["block-host"], 2, "block-host needs one HOST"),
            (["show", code, "--frob"], 2, "unknown option --frob"),
            (["show", code, "--reason", "x"], 2, "show takes no --reason"),
            (["disable", code, "--json"], 2, "disable takes no --json"),
            (["show", code, "--json", "--json"], 2, "--json given twice"),
            (["show", code, "--json=yes"], 2, "--json takes no value"),
            (["list", "--limit"], 2, "--limit needs a value"),
            (["disable", code, "--reason", "--json"], 2, "--reason needs a value"),
            (["block", code], 2, "block needs --reason"),
            (["block", code, "--reason", ""], 2, "block needs --reason"),
            (["block-host", "example.com"], 2, "block-host needs --reason"),
            (["block-host", "bad host!", "--reason", "x"], 2, "not a host name"),
            (["block-host", "", "--reason", "x"], 2, "not a host name"),
            (["expire", code, "--at", "2026-02-30"], 2, "--at takes"),
            (["expire", code, "--at", "2026-01-01T24:00:00Z"], 2, "--at takes"),
            (["expire", code, "--at", "2026-1-1"], 2, "--at takes"),
            (["expire", code, "--at", "2026-01-01", "--in", "3"], 2, "not both"),
            (["expire", code, "--in", "-1"], 2, "--in takes"),
            (["expire", code, "--in", "1e3"], 2, "--in takes"),
            (["list", "--state", "gone"], 2, "--state takes"),
            (["list", "--limit", "0"], 2, "--limit takes"),
            (["list", "--limit", "ten"], 2, "--limit takes"),
            (["list", "--host", "a b"], 2, "not a host name"),
            (["visits", code, "--days", "0"], 2, "--days takes"),
            (["audit", "--limit", "-5"], 2, "--limit takes"),
            (["purge"], 2, "purge needs --before"),
            (["purge", "--before", "yesterday"], 2, "--before takes"),
            (["show", "zzzzzzzz"], 1, "no such link: zzzzzzzz"),
            (["show", "0"], 1, "no such link"),
            (["show", "a\x1b[2Jb"], 1, "no such link: a%1B[2Jb"),
            (["disable", "zzzzzzzz"], 1, "no such link"),
            (["block", "zzzzzzzz", "--reason", "x"], 1, "no such link"),
            (["expire", "zzzzzzzz"], 1, "no such link"),
            (["visits", "zzzzzzzz"], 1, "no such link"),
            (["list", "--after", "zzzzzzzz"], 1, "no such link"),
        ]
        for args, status, says in cases:
            with self.subTest(args):
                rc, out, err = admin(self.db, *args)
                self.assertEqual(rc, status, err)
                self.assertIn(says, err)
                self.assertEqual(out, "")
        self.assertEqual(self.show(code)["state"], "active")
        self.assertEqual(self.run_admin("audit", "--json"), audit_before)

    def test_where_the_store_is(self):
        missing = os.path.join(self.tmp, "no-such.db")
        cases = [
            ([harness.BINARY, "admin", "--help"], 0, "Usage: zorvane-shortlink admin"),
            ([harness.BINARY, "admin", "list", "--db", missing], 2, "there is no link store at " + missing),
            ([harness.BINARY, "admin", "list", "--db", missing, "--store", "postgresql://x/y"], 2, "not both"),
            ([harness.BINARY, "admin", "list", "--store", missing], 2, "--store needs a postgresql:// URI"),
        ]
        for command, status, says in cases:
            with self.subTest(command[2:]):
                out = subprocess.run(command, capture_output=True, timeout=60)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(says, (out.stdout if status == 0 else out.stderr).decode())
        self.assertFalse(os.path.exists(missing))

    def list_codes(self, *args):
        return [link["code"] for link in json.loads(self.run_admin("list", "--json", *args))]

    def test_list_pages_and_filters(self):
        codes = [self.make("http://list%d.test/%d" % (i % 2, i), "l.example") for i in range(6)]
        newest = codes[::-1]
        self.run_admin("disable", codes[1])
        self.run_admin("block", codes[4], "--reason", "spam")
        self.run_admin("expire", codes[2], "--at", "2001-01-01")
        on = ("--domain", "l.example")
        # Pages follow each other to the end, newest first.
        pages, after = [], ()
        while True:
            page = self.list_codes(*on, "--limit", "4", *after)
            pages.append(page)
            if len(page) < 4:
                break
            after = ("--after", page[-1])
        self.assertEqual(pages, [newest[:4], newest[4:]])
        cases = [
            ((), newest),
            (("--state", "active"), [codes[5], codes[3], codes[0]]),
            (("--state", "disabled"), [codes[1]]),
            (("--state", "blocked"), [codes[4]]),
            (("--state", "expired"), [codes[2]]),
            (("--host", "list1.test"), [codes[5], codes[3], codes[1]]),
            (("--host", "LIST0.test."), [codes[4], codes[2], codes[0]]),
            (("--host", "list1.test", "--state", "active"), [codes[5], codes[3]]),
            (("--host", "ist1.test"), []),
            (("--after", codes[3], "--limit", "1"), [codes[2]]),
        ]
        for args, expected in cases:
            with self.subTest(args):
                self.assertEqual(self.list_codes(*on, *args), expected)
        # The table for people: a header, a row a link, and where the next page starts.
        lines = self.run_admin("list", *on, "--limit", "2").splitlines()
        self.assertEqual(lines[0].split(), ["CODE", "STATE", "CREATED", "VISITS", "DOMAIN", "TARGET"])
        self.assertEqual([line.split()[0] for line in lines[1:3]], newest[:2])
        self.assertEqual(lines[1].split()[1], "active")
        self.assertEqual(lines[1].split()[-1], "http://list1.test/5")
        self.assertEqual(lines[3], "more: --after " + codes[4])
        self.assertEqual(self.run_admin("list", "--domain", "none.example"), "no links\n")

    def test_block_host_takes_the_hosts_under_it(self):
        # (target, blocked by block-host example.com)
        links = [
            ("http://example.com/1", True),
            ("https://a.example.com/2", True),
            ("http://A.B.Example.COM:8080/3", True),
            ("http://badexample.com/4", False),
            ("http://example.com.evil.test/5", False),
            ("http://example.org/6", False),
            ("http://xn--bcher-kva.example/7", False),
        ]
        codes = [self.make(target, "h.example") for target, _ in links]
        out = self.run_admin("block-host", "Example.COM.", "--reason", "phishing kit")
        self.assertEqual(out, "example.com: blocked 3 links\n")
        for (target, blocked), code in zip(links, codes):
            with self.subTest(target):
                link = self.show(code)
                self.assertEqual(link["state"], "blocked" if blocked else "active")
                self.assertEqual(link["reason"], "phishing kit" if blocked else "")
        self.assertEqual(self.run_admin("block-host", "example.com", "--reason", "again"),
                         "example.com: no change (no link to it or under it left to block)\n")
        # An international name in either form.
        self.assertEqual(self.run_admin("block-host", "B\u00fccher.example", "--reason", "idn"),
                         "xn--bcher-kva.example: blocked 1 link\n")
        self.assertEqual(self.show(codes[6])["state"], "blocked")
        self.assertEqual(self.list_codes("--domain", "h.example", "--state", "active"), [codes[5], codes[4], codes[3]])

    def test_audit_tells_who_did_what_and_why(self):
        code = self.make("http://audit.test/", "a.example")
        me = pwd.getpwuid(os.geteuid()).pw_name
        where = "--store" if self.db.startswith("postgresql://") else "--db"
        # (arguments, SUDO_USER, actor, links changed, reason)
        cases = [
            (["block", code, "--reason", "phishing report 7"], None, me, 1, "phishing report 7"),
            (["enable", code], "alice-op", me + " (sudo by alice-op)", 1, ""),
            (["enable", code], None, me, 0, ""),
            (["disable", code, "--reason", "see postgresql://op:s3cret@db.test/links"], None, me, 1,
             "see postgresql://op:s3cret@db.test/links"),
        ]
        for args, sudo_user, actor, links, reason in cases:
            with self.subTest(args):
                start = utc_now().replace(microsecond=0)
                self.run_admin(*args, sudo_user=sudo_user)
                entry = json.loads(self.run_admin("audit", "--json", "--limit", "1"))[0]
                self.assertEqual(entry["actor"], actor)
                self.assertEqual(entry["links"], links)
                self.assertEqual(entry["reason"], reason)
                # The command as given, with the password of a URI in it blotted out.
                command = " ".join(args + [where, blotted(self.db)]).replace("s3cret", "xxxxxx")
                self.assertEqual(entry["command"], command)
                self.assertTrue(start <= parse_time(entry["at"]) <= utc_now())
        entries = json.loads(self.run_admin("audit", "--json", "--limit", "3"))
        self.assertEqual([e["links"] for e in entries], [1, 0, 1])
        self.assertEqual(entries[0]["id"] - entries[2]["id"], 2)
        # Reading changes nothing and is not in the audit.
        self.assertEqual(json.loads(self.run_admin("audit", "--json", "--limit", "3")), entries)
        lines = self.run_admin("audit", "--limit", "2").splitlines()
        self.assertEqual(lines[0].split(), ["ID", "AT", "LINKS", "ACTOR", "COMMAND", "REASON"])
        self.assertEqual(len(lines), 3)
        self.assertIn("disable " + code + " --reason see postgresql://op:xxxxxx@db.test/links", lines[1])

    def test_show_tells_everything_of_a_link(self):
        target = "http://show.test/\u00e4?q=1"
        code = self.make(target, "a.example")
        start = utc_now().replace(microsecond=0)
        for _ in range(3):
            self.assertEqual(request(self.port, "/" + code, host="a.example").status, 302)
        # The service writes its counts each second.
        self.assertTrue(wait_for(lambda: self.show(code)["visits"] == 3), self.show(code))
        link = self.show(code)
        self.assertEqual({k: link[k] for k in ("domain", "target", "host", "state", "reason", "expires", "purged")},
                         {"domain": "a.example", "target": target, "host": "show.test", "state": "active",
                          "reason": "", "expires": None, "purged": False})
        self.assertLessEqual(parse_time(link["created"]), start)
        self.assertEqual(link["changed"], link["created"])
        self.assertEqual(link["bots"], 0)
        text = dict((line.split(None, 1) + [""])[:2] for line in self.run_admin("show", code).splitlines())
        self.assertEqual(text["code"], code)
        self.assertEqual(text["target"], target)
        self.assertEqual(text["state"], "active")
        self.assertEqual(text["visits"], "3 (bots 0)")
        self.assertEqual(text["expires"], "never")

    def test_visits_table_has_every_day(self):
        code = self.make("http://visits.test/", "v.example")
        for days in (1, 7, 30):
            with self.subTest(days=days):
                today = utc_now().date()
                table = json.loads(self.run_admin("visits", code, "--json", "--days", str(days)))
                self.assertEqual(table["code"], code)
                shown = [datetime.date.fromisoformat(d["day"]) for d in table["days"]]
                # Oldest first, one row a day up to today, the days without visits as 0.
                self.assertIn(shown[-1], (today, utc_now().date()))
                self.assertEqual(shown, [shown[-1] - datetime.timedelta(days=days - 1 - i) for i in range(days)])
                self.assertTrue(all(d["people"] == 0 and d["bots"] == 0 for d in table["days"]))
        lines = self.run_admin("visits", code).splitlines()
        self.assertEqual(lines[0].split(), ["DAY", "PEOPLE", "BOTS"])
        self.assertEqual(len(lines), 31)
        self.assertEqual(lines[-1].split()[1:], ["0", "0"])
        # Redirects land in today's row once written (each second): a browser as a person, a
        # crawler and a HEAD as bots.
        for method, agent in ((b"GET", b"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
                              (b"GET", b"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)"),
                              (b"HEAD", b"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0")):
            r = request(self.port, "/" + code, method=method, host="v.example", extra=b"User-Agent: " + agent + b"\r\n")
            self.assertEqual(r.status, 302)
        today = lambda: json.loads(self.run_admin("visits", code, "--json", "--days", "1"))["days"][-1]  # noqa: E731
        self.assertTrue(wait_for(lambda: today()["people"] + today()["bots"] == 3), today())
        self.assertEqual((today()["people"], today()["bots"]), (1, 2))


class PurgeTest(AdminCase):
    """Purging touches every link of the store: a store of its own."""

    def test_dry_run_then_purge(self):
        targets = ["http://purge.test/%s" % name for name in ("disabled", "blocked", "expired-long-ago",
                                                                 "active", "expires-later")]
        codes = [self.make(t) for t in targets]
        self.run_admin("disable", codes[0])
        self.run_admin("block", codes[1], "--reason", "spam")
        self.run_admin("expire", codes[2], "--at", "2001-01-01")
        self.run_admin("expire", codes[4], "--in", "10")
        tomorrow = (utc_now() + datetime.timedelta(days=1)).strftime("%Y-%m-%d")
        audit = self.run_admin("audit", "--json")
        # (arguments, what it says): links not active since before the date only.
        for args, says in [(["--before", "2001-01-02", "--dry-run"], "would purge 1 link"),
                           (["--before", "2001-01-01", "--dry-run"], "would purge 0 links"),
                           (["--before", tomorrow, "--dry-run"], "would purge 3 links")]:
            with self.subTest(args):
                self.assertTrue(self.run_admin("purge", *args).startswith(says + " not active since before "))
        # Dry runs change nothing and are not in the audit.
        self.assertEqual(self.run_admin("audit", "--json"), audit)
        self.assertEqual(self.show(codes[0])["target"], targets[0])

        self.assertEqual(self.run_admin("purge", "--before", tomorrow),
                         "purged 3 links not active since before %sT00:00:00Z\n" % tomorrow)
        for i, (code, target) in enumerate(zip(codes, targets)):
            with self.subTest(target):
                link = self.show(code)
                purged = i < 3
                # The row and its code stay; the target goes.
                self.assertEqual(link["code"], code)
                self.assertEqual(link["purged"], purged)
                self.assertEqual(link["target"], "" if purged else target)
                self.assertEqual(link["state"], ["disabled", "blocked", "expired", "active", "active"][i])
        self.assertEqual(self.list_codes(), codes[::-1])
        # A purged link's target is a new link when it is shortened again, and nothing brings the
        # old one back.
        again = self.make(targets[0])
        self.assertNotIn(again, codes)
        self.assertEqual(self.run_admin("enable", codes[0]), codes[0] + ": no change (disabled, purged)\n")
        self.assertEqual(self.show(codes[0])["state"], "disabled")
        self.assertEqual(self.run_admin("purge", "--before", tomorrow),
                         "purged 0 links not active since before %sT00:00:00Z\n" % tomorrow)
        entry = json.loads(self.run_admin("audit", "--json", "--limit", "3"))[2]
        self.assertEqual((entry["links"], entry["command"].split()[:3]), (3, ["purge", "--before", tomorrow]))

    def list_codes(self):
        return [link["code"] for link in json.loads(self.run_admin("list", "--json"))]


class UpgradeTest(unittest.TestCase):
    """A store of an earlier release (its tables of version 0) under today's service: its links
    keep their codes, targets and visits, and the operator's commands work on it."""

    ARGS = ("--default-domain", "go.example", "--domain", "s.example")
    # (code, domain, target, visits, host): as the fixture was made.
    LINKS = [
        ("1", "go.example", "http://old.example.org/one", 2, "old.example.org"),
        ("2", "go.example", "https://Sub.Old.Example.org:8443/two?x=1", 0, "sub.old.example.org"),
        ("aGPq4A1W", "go.example", "http://a.example.com/three", 3, "a.example.com"),
        ("LDNqdfSM", "s.example", "http://badexample.com/four", 0, "badexample.com"),
        ("CZv3ybIc", "go.example", "http://B\u00fccher.Example/b\u00fccher", 1, "xn--bcher-kva.example"),
    ]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-upgrade-")
        self.db = os.path.join(self.tmp, "links.db")
        with open(os.path.join(FIXTURES, "shortlink-v0.sql"), encoding="utf-8") as f:
            script = f.read()
        with sqlite3.connect(self.db) as db:
            db.executescript(script)
        db.close()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def admin(self, *args, status=0):
        rc, out, err = admin(self.db, *args)
        self.assertEqual(rc, status, "admin %s: %s%s" % (" ".join(args), out, err))
        return out

    def user_version(self):
        with sqlite3.connect(self.db) as db:
            version = db.execute("PRAGMA user_version").fetchone()[0]
        db.close()
        return version

    def test_links_keep_codes_and_visits_and_take_the_new_commands(self):
        self.assertEqual(self.user_version(), 0)
        svc = Service(self.db, args=self.ARGS)
        try:
            self.assertEqual(self.user_version(), 3)
            for code, domain, target, visits, host in self.LINKS:
                with self.subTest(code):
                    r = request(svc.port, "/" + code, host=domain)
                    self.assertEqual(r.status, 302)
                    self.assertEqual(r.header("Location"), target.replace("\u00fc", "%C3%BC"))
            # The redirects above are counted on top of what the store had.
            expected = {code: visits + 1 for code, _, _, visits, _ in self.LINKS}
            shown = lambda: {c: json.loads(self.admin("show", c, "--json"))["visits"] for c in expected}  # noqa: E731
            self.assertTrue(wait_for(lambda: shown() == expected), shown())
            for code, domain, target, visits, host in self.LINKS:
                with self.subTest(code):
                    link = json.loads(self.admin("show", code, "--json"))
                    self.assertEqual((link["domain"], link["target"], link["host"], link["state"]),
                                     (domain, target, host, "active"))
                    self.assertEqual(link["changed"], link["created"])
            listed = [link["code"] for link in json.loads(self.admin("list", "--json"))]
            self.assertEqual(listed, [code for code, *_ in self.LINKS][::-1])
            # The operator's commands on the old links, while the service runs on the file.
            self.assertEqual(self.admin("block-host", "example.com", "--reason", "kit"),
                             "example.com: blocked 1 link\n")
            self.assertEqual(self.admin("disable", "1"), "1: disabled\n")
            self.assertEqual([json.loads(self.admin("show", c, "--json"))["state"] for c, *_ in self.LINKS],
                             ["disabled", "active", "blocked", "active", "active"])
            self.assertEqual([e["command"].split()[0] for e in json.loads(self.admin("audit", "--json"))],
                             ["disable", "block-host"])
            # New links still get keyed codes.
            r = request(svc.port, shorten_target("http://new.example/"), host="go.example")
            new = ANSWER.match(r.body).group(2).decode()
            self.assertEqual(len(new), 8)
            self.assertEqual(request(svc.port, "/" + new, host="go.example").header("Location"),
                             "http://new.example/")
            self.assertEqual(json.loads(self.admin("show", new, "--json"))["host"], "new.example")
        finally:
            self.assertEqual(svc.stop(), 0)
        self.assertIn("tables upgraded from version 0 to 3", svc.log())
        # Once upgraded, the next start upgrades nothing, and the states made stay.
        svc = Service(self.db, args=self.ARGS)
        try:
            self.assertEqual(request(svc.port, "/aGPq4A1W", host="go.example").status, 410)
            self.assertEqual(request(svc.port, "/2", host="go.example").header("Location"),
                             "https://Sub.Old.Example.org:8443/two?x=1")
        finally:
            self.assertEqual(svc.stop(), 0)
        self.assertNotIn("upgraded", svc.log())

    def test_a_store_that_cannot_be_written_is_served_as_it_is_and_upgraded_once_it_can(self):
        # The fixture's directory mounted read-only for the service alone.
        svc = Service(self.db, args=self.ARGS, prefix=[
            "unshare", "-m", "sh", "-c", 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
            self.tmp])
        try:
            for code, domain, target, _, _ in self.LINKS:
                with self.subTest(code):
                    r = request(svc.port, "/" + code, host=domain)
                    self.assertEqual((r.status, r.header("Location")), (302, target.replace("\u00fc", "%C3%BC")))
            self.assertEqual(self.user_version(), 0)
            subprocess.run(["nsenter", "-t", str(svc.proc.pid), "-m", "mount", "-o", "remount,bind,rw", self.tmp],
                           check=True, timeout=10)
            # Writing again: the tables are upgraded, and what is read from then on knows it.
            made = lambda: request(svc.port, shorten_target("http://new.example/"), host="go.example")  # noqa: E731
            self.assertTrue(wait_for(lambda: made().status == 200), svc.log())
            self.assertEqual(self.user_version(), 3)
            self.assertEqual(self.admin("block", "aGPq4A1W", "--reason", "kit"), "aGPq4A1W: blocked\n")
            self.assertEqual(json.loads(self.admin("show", "aGPq4A1W", "--json"))["host"], "a.example.com")
        finally:
            svc.kill()
        self.assertIn("tables upgraded from version 0 to 3", svc.log())

    def test_a_store_of_a_newer_release_is_refused(self):
        with sqlite3.connect(self.db) as db:
            db.execute("PRAGMA user_version=4")
        db.close()
        with open(self.db, "rb") as f:
            before = f.read()
        expected = "holds the links of a newer zorvane-shortlink (its tables are of version 4"
        service = subprocess.run([harness.BINARY, "--listen", "127.0.0.1", "--port", "0", "--db", self.db],
                                 capture_output=True, timeout=60)
        self.assertEqual(service.returncode, 1)
        self.assertIn(expected, service.stderr.decode())
        rc, out, err = admin(self.db, "list")
        self.assertEqual((rc, out), (2, ""))
        self.assertIn(expected, err)
        with open(self.db, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    harness.main()
