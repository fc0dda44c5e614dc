#!/usr/bin/env python3
"""zorvane-convert as a command-line tool, run for real: one line per address on standard output,
the exit status (0 every address gave a short link, 1 any gave none, 2 a usage error), one line on
standard error for each address that gave none, saying why; --help and --version.

The converter under test is built with the test endpoint; the test serves the short-link service
there itself (tests/app/shortlink_standin.py), or serves nothing.

  convert_cli_test.py --program PATH --endpoint http://127.0.0.1:PORT --domain DOMAIN
                      --gateway http://mp3.zorvane.net --version X.Y.Z [--launcher WINELOADER]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import unittest

import shortlink_standin

ARGS = None

VDISK = "http://www.vdisk.cn/down/index/12345678"
NINEKU = "http://www.9ku.com/play/123456.htm"
UNKNOWN = "http://example.org/not/a/share/address"


SERVER = None  # the stand-in service while one runs


def converter(*args, stdin=b"", env=None):
    cmd = ([ARGS.launcher] if ARGS.launcher else []) + [ARGS.program] + list(args)
    first = len(SERVER.requests) if SERVER else 0
    r = subprocess.run(cmd, input=stdin, capture_output=True, timeout=60, env=env)
    if r.returncode == -signal.SIGKILL and ARGS.launcher and os.environ.get("ZV_I386_EMULATED"):
        # Nobody here sent it: Wine's server kills a process that has not gone a second after its
        # last thread ended, and under the emulator ending can take that long. Once more, said in
        # the summary; the requests of the killed run are forgotten.
        record_second_try("zorvane-convert %s: killed (SIGKILL, not ours) as it ended; run once more" % " ".join(args))
        if SERVER:
            del SERVER.requests[first:]
        r = subprocess.run(cmd, input=stdin, capture_output=True, timeout=60, env=env)
    return r.returncode, r.stdout.decode("latin-1").splitlines(), r.stderr.decode("latin-1").splitlines()


def record_second_try(line):
    print(line, file=sys.stderr)
    folder = os.environ.get("ZV_TEST_DIAGNOSTICS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "second-tries.txt"), "a") as f:
            f.write("app.convert_cli: " + line + "\n")


def start_server():
    global SERVER
    try:
        SERVER = shortlink_standin.start_server(ARGS.endpoint)
        return SERVER
    except shortlink_standin.PortBusy as e:
        raise AssertionError("%s; the test cannot serve the converter's short-link service" % e) from None


def stop_server(server):
    global SERVER
    shortlink_standin.stop_server(server)
    SERVER = None


def reason(address, why):
    return "zorvane-convert: %s: %s" % (address, why)


NOT_RECOGNISED = "not recognised as a share address of a known service"


def no_answer():
    return "no answer from the short-link service at " + ARGS.endpoint


def no_link():
    return "the short-link service at %s answered without a short link" % ARGS.endpoint


class WithService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = start_server()

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.server)

    def setUp(self):
        self.server.mode = "ok"

    def links_of(self, count):
        """The links that the last count requests were answered with."""
        last = self.server.next_code - 1
        return ["http://sl.test/c%d?.mp3" % n for n in range(last - count + 1, last + 1)]

    def test_every_address_converted_gives_0_and_one_line_each(self):
        cases = [
            ("arguments", [VDISK, NINEKU], b""),
            ("standard input, CR LF and LF", [], (VDISK + "\r\n" + NINEKU + "\n").encode()),
            ("an address after --", ["--", VDISK, NINEKU], b""),
        ]
        for name, args, stdin in cases:
            with self.subTest(name):
                before = len(self.server.requests)
                code, out, err = converter(*args, stdin=stdin)
                self.assertEqual((code, err), (0, []))
                self.assertEqual(out, self.links_of(2))
                gw = ARGS.gateway
                self.assertEqual(
                    self.server.requests[before:],
                    ["/app/urlzip/box/json.php?url=%s&type=%s" % (g, ARGS.domain)
                     for g in (gw + "/v/12345678/", gw + "/9ku/123456/")])

    def test_an_address_without_a_short_link_gives_1_and_says_why(self):
        # (mode of the service, addresses, the lines of standard error)
        cases = [
            ("ok", [VDISK, UNKNOWN, NINEKU], [reason(UNKNOWN, NOT_RECOGNISED)]),
            ("ok", ["", VDISK], [reason("", NOT_RECOGNISED)]),
            ("ok", ["--", "-x"], [reason("-x", NOT_RECOGNISED)]),
            # A control byte of an address shows as "?": the reason stays one line.
            ("ok", ["http://example.org/a\nb"], [reason("http://example.org/a?b", NOT_RECOGNISED)]),
            ("no-right-marker", [NINEKU], [reason(NINEKU, no_link())]),
            ("close", [VDISK, NINEKU], [reason(VDISK, no_answer()), reason(NINEKU, no_answer())]),
        ]
        for mode, args, errors in cases:
            with self.subTest(mode=mode, args=args):
                self.server.mode = mode
                code, out, err = converter(*args)
                self.assertEqual(code, 1)
                self.assertEqual(err, errors)
                # One line per address, what the window shows: the service of mode "ok" answers
                # every request with a link (also that for the empty gateway address of an
                # address not recognised); where no link came, the bare suffix.
                addresses = [a for a in args if a != "--"]
                self.assertEqual(len(out), len(addresses), out)
                for line in out:
                    if mode == "ok":
                        self.assertRegex(line, r"^http://sl\.test/c[0-9]+\?\.mp3$")
                    else:
                        self.assertEqual(line, "?.mp3")

    def test_standard_input_lines_are_counted_alike(self):
        self.server.mode = "ok"
        code, out, err = converter(stdin=(UNKNOWN + "\n\n" + VDISK + "\n").encode())
        self.assertEqual(code, 1)
        self.assertEqual(len(out), 3)
        self.assertEqual(out[2], self.links_of(1)[0])
        self.assertEqual(err, [reason(UNKNOWN, NOT_RECOGNISED), reason("", NOT_RECOGNISED)])

    def test_usage_errors_give_2_and_convert_nothing(self):
        for args in (["-x"], [VDISK, "--nope"], ["--version=2"]):
            with self.subTest(args=args):
                before = len(self.server.requests)
                code, out, err = converter(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, [])
                bad = [a for a in args if a.startswith("-")][0]
                self.assertEqual(err, ["zorvane-convert: unknown option '%s'" % bad,
                                       "Try 'zorvane-convert --help'."])
                self.assertEqual(len(self.server.requests), before, "a usage error still converted")

    def test_help_and_version_give_0_and_name_the_endpoint(self):
        code, out, err = converter("--help")
        self.assertEqual((code, err), (0, []))
        self.assertEqual(out[0], "usage: zorvane-convert [ADDRESS...]")
        self.assertTrue(any(ARGS.endpoint in line for line in out), out)
        code, out, err = converter("--version")
        self.assertEqual((code, err), (0, []))
        self.assertEqual(out, ["zorvane-convert " + ARGS.version,
                               "short-link service: %s (domain %s)" % (ARGS.endpoint, ARGS.domain)])

    @unittest.skipIf(not os.path.exists("/dev/full"), "needs /dev/full")
    def test_output_that_cannot_be_written_gives_1(self):
        cmd = ([ARGS.launcher] if ARGS.launcher else []) + [ARGS.program]
        for args in ([VDISK], ["--version"], ["--help"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    r = subprocess.run(cmd + args, stdout=full, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"could not be written", r.stderr)


class WithoutService(unittest.TestCase):
    """Nothing listens at the endpoint."""

    def test_no_answer_gives_1_naming_address_and_endpoint(self):
        code, out, err = converter(VDISK, UNKNOWN)
        self.assertEqual(code, 1)
        self.assertEqual(out, ["?.mp3", "?.mp3"])
        self.assertEqual(err, [reason(VDISK, no_answer()), reason(UNKNOWN, NOT_RECOGNISED)])


class WithoutX(unittest.TestCase):
    """The converter needs no display and no X or GTK library."""

    def test_runs_without_a_display_and_links_no_gui_library(self):
        if ARGS.launcher:
            self.skipTest("linux build only")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        server = start_server()
        try:
            code, out, err = converter(VDISK, env=env)
        finally:
            stop_server(server)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(len(out), 1)
        needed = subprocess.run(["readelf", "-d", ARGS.program], capture_output=True, text=True, check=True).stdout
        for lib in ("libX11", "libgtk", "libgdk", "libwebkit"):
            self.assertNotIn(lib, needed)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--endpoint", required=True)
    p.add_argument("--domain", required=True)
    p.add_argument("--gateway", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--launcher", default="")
    ARGS, rest = p.parse_known_args()
    if not ARGS.launcher and not shutil.which("readelf"):
        sys.exit("convert_cli_test: readelf is missing")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
