#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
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
import tempfile
import unittest

import shortlink_standin
import wine_appdata

ARGS = None

VDISK = "http://www.vdisk.cn/down/index/12345678"
NINEKU = "http://www.9ku.com/play/123456.htm"
UNKNOWN = "http://example.org/not/a/share/address"


SERVER = None  # the stand-in service while one runs


def converter(*args, stdin=b"", env=None, program=None):
    cmd = ([ARGS.launcher] if ARGS.launcher else []) + [program or ARGS.program] + list(args)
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
        self.assertEqual(out[0], "usage: zorvane-convert [--endpoint URL] [--domain NAME] [ADDRESS...]")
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


class Settings(unittest.TestCase):
    """zorvane.ini names another short-link service: on linux in $XDG_CONFIG_HOME/zorvane/, else in
    zorvane/ of each of $XDG_CONFIG_DIRS; on Windows beside the program, else in
    %APPDATA%\\Zorvane\\. --endpoint and --domain name one for a single run."""

    @classmethod
    def setUpClass(cls):
        cls.built_in = start_server()
        cls.other = shortlink_standin.start_other_server()
        cls.other_endpoint = "http://127.0.0.1:%d" % cls.other.server_address[1]

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.built_in)
        shortlink_standin.stop_server(cls.other)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zv-settings-")
        self.addCleanup(self.tmp.cleanup)

    def write(self, folder, text):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "zorvane.ini")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def with_file(self, text):
        """(program, env, the file as the converter names it) with zorvane.ini holding text where
        the converter looks first."""
        if ARGS.launcher:
            folder = os.path.join(self.tmp.name, "portable")
            os.makedirs(folder)
            program = os.path.join(folder, os.path.basename(ARGS.program))
            shutil.copy2(ARGS.program, program)
            path = self.write(folder, text)
            return program, None, "Z:" + path.replace("/", "\\")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.tmp.name, "home"),
                   XDG_CONFIG_DIRS=os.path.join(self.tmp.name, "none"))
        return None, env, self.write(os.path.join(self.tmp.name, "home", "zorvane"), text)

    def requests(self, server, since):
        return server.requests[since:]

    def portable_copy(self, name):
        """A copy of the converter in a folder of its own, with nothing beside it."""
        folder = os.path.join(self.tmp.name, name)
        os.makedirs(folder)
        return shutil.copy2(ARGS.program, os.path.join(folder, os.path.basename(ARGS.program)))

    def appdata_file(self, text):
        """%APPDATA%\\Zorvane\\zorvane.ini of the Wine prefix holding text, removed after the test;
        the file as the converter names it."""
        path, cleanup = wine_appdata.settings_file(ARGS.launcher, text)
        self.addCleanup(cleanup)
        return path

    def test_windows_without_a_file_beside_the_program_the_one_in_appdata_counts(self):
        if not ARGS.launcher:
            self.skipTest("Windows build only")
        program = self.portable_copy("alone")
        self.appdata_file("[shortlink]\nendpoint=%s\ndomain=links.example.org\n" % self.other_endpoint)
        before_other, before_built_in = len(self.other.requests), len(self.built_in.requests)
        code, out, err = converter(VDISK, program=program)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(out, [self.other.last_link() + "?.mp3"])
        self.assertEqual(self.requests(self.other, before_other),
                         ["/app/urlzip/box/json.php?url=%s/v/12345678/&type=links.example.org" % ARGS.gateway])
        self.assertEqual(self.requests(self.built_in, before_built_in), [])
        # A value there that is not valid: said, naming that file, and the built-in one used.
        path = self.appdata_file("[shortlink]\nendpoint=%s/api\n" % self.other_endpoint)
        before_other, before_built_in = len(self.other.requests), len(self.built_in.requests)
        code, out, err = converter(VDISK, program=program)
        self.assertEqual(code, 0)
        self.assertEqual(err, [
            "zorvane-convert: %s: [shortlink] endpoint \"%s/api\" is not an http:// or https:// origin without a "
            "path: the built-in %s is used" % (path, self.other_endpoint, ARGS.endpoint)])
        self.assertEqual(len(self.requests(self.built_in, before_built_in)), 1)
        self.assertEqual(self.requests(self.other, before_other), [])

    def test_windows_the_file_beside_the_program_wins_over_the_one_in_appdata(self):
        if not ARGS.launcher:
            self.skipTest("Windows build only")
        self.appdata_file("[shortlink]\nendpoint=%s\ndomain=links.example.org\n" % self.other_endpoint)
        # The portable copy's file names only the domain: the first file found counts as a whole,
        # so the endpoint is the built-in one, not that of the file in %APPDATA%.
        program, _, _ = self.with_file("[shortlink]\ndomain=portable.example\n")
        before_other, before_built_in = len(self.other.requests), len(self.built_in.requests)
        code, out, err = converter(VDISK, program=program)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(self.requests(self.built_in, before_built_in),
                         ["/app/urlzip/box/json.php?url=%s/v/12345678/&type=portable.example" % ARGS.gateway])
        self.assertEqual(self.requests(self.other, before_other), [])

    def test_the_file_points_the_converter_at_another_service(self):
        program, env, _ = self.with_file(
            "# the team's service\n[shortlink]\nendpoint = %s\ndomain = links.example.org\n" % self.other_endpoint)
        before_other, before_built_in = len(self.other.requests), len(self.built_in.requests)
        code, out, err = converter(VDISK, program=program, env=env)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(out, [self.other.last_link() + "?.mp3"])
        self.assertEqual(self.requests(self.other, before_other),
                         ["/app/urlzip/box/json.php?url=%s/v/12345678/&type=links.example.org" % ARGS.gateway])
        self.assertEqual(self.requests(self.built_in, before_built_in), [])
        code, out, err = converter("--version", program=program, env=env)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(out[1], "short-link service: %s (domain links.example.org)" % self.other_endpoint)
        # Without the answer there, the reason names the service asked.
        self.other.mode = "close"
        try:
            code, out, err = converter(VDISK, program=program, env=env)
        finally:
            self.other.mode = "ok"
        self.assertEqual(err, ["zorvane-convert: %s: no answer from the short-link service at %s"
                               % (VDISK, self.other_endpoint)])

    def test_options_name_the_service_for_one_run(self):
        program, env, _ = self.with_file("[shortlink]\nendpoint=%s\ndomain=links.example.org\n" % self.other_endpoint)
        for args in (["--endpoint", ARGS.endpoint, "--domain", "go.example"],
                     ["--endpoint=" + ARGS.endpoint, "--domain=go.example"]):
            with self.subTest(args=args):
                before_other, before_built_in = len(self.other.requests), len(self.built_in.requests)
                code, out, err = converter(*args, NINEKU, program=program, env=env)
                self.assertEqual((code, err), (0, []))
                self.assertEqual(out, [self.built_in.last_link() + "?.mp3"])
                self.assertEqual(self.requests(self.built_in, before_built_in),
                                 ["/app/urlzip/box/json.php?url=%s/9ku/123456/&type=go.example" % ARGS.gateway])
                self.assertEqual(self.requests(self.other, before_other), [])
        # The domain alone: the endpoint stays the file's.
        before_other = len(self.other.requests)
        code, out, err = converter("--domain", "go.example", VDISK, program=program, env=env)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(self.requests(self.other, before_other),
                         ["/app/urlzip/box/json.php?url=%s/v/12345678/&type=go.example" % ARGS.gateway])

    def test_invalid_options_are_usage_errors(self):
        cases = [
            (["--endpoint", "http://links.example.org/api", VDISK],
             "--endpoint 'http://links.example.org/api' is not an http:// or https:// origin without a path"),
            (["--endpoint=ftp://links.example.org", VDISK],
             "--endpoint 'ftp://links.example.org' is not an http:// or https:// origin without a path"),
            (["--domain", "links example.org", VDISK],
             "--domain 'links example.org' is not a host name (with an optional :port)"),
            ([VDISK, "--domain"], "option '--domain' needs a value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = len(self.built_in.requests)
                code, out, err = converter(*args)
                self.assertEqual((code, out), (2, []))
                self.assertEqual(err, ["zorvane-convert: " + message, "Try 'zorvane-convert --help'."])
                self.assertEqual(len(self.built_in.requests), before)

    def test_invalid_values_are_said_once_and_the_built_in_service_asked(self):
        program, env, path = self.with_file(
            "[shortlink]\nendpoint=%s/api\ndomain=links example.org\n" % self.other_endpoint)
        before_other, before_built_in = len(self.other.requests), len(self.built_in.requests)
        code, out, err = converter(VDISK, NINEKU, program=program, env=env)
        self.assertEqual(code, 0)
        self.assertEqual(len(out), 2)
        self.assertEqual(err, [
            "zorvane-convert: %s: [shortlink] endpoint \"%s/api\" is not an http:// or https:// origin without a "
            "path: the built-in %s is used" % (path, self.other_endpoint, ARGS.endpoint),
            "zorvane-convert: %s: [shortlink] domain \"links example.org\" is not a host name (with an optional "
            ":port): the built-in %s is used" % (path, ARGS.domain),
        ])
        self.assertEqual(len(self.requests(self.built_in, before_built_in)), 2)
        self.assertTrue(all(r.endswith("&type=" + ARGS.domain) for r in self.built_in.requests[before_built_in:]))
        self.assertEqual(self.requests(self.other, before_other), [])

    def test_a_file_without_the_section_changes_nothing(self):
        program, env, _ = self.with_file("[other]\nendpoint=%s\n" % self.other_endpoint)
        before_built_in = len(self.built_in.requests)
        code, out, err = converter(VDISK, program=program, env=env)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(len(self.requests(self.built_in, before_built_in)), 1)

    def test_linux_the_first_file_found_counts(self):
        if ARGS.launcher:
            self.skipTest("linux build only")
        home = os.path.join(self.tmp.name, "home")
        dirs = [os.path.join(self.tmp.name, d) for d in ("etc-a", "etc-b")]
        self.write(os.path.join(dirs[1], "zorvane"), "[shortlink]\nendpoint=%s\n" % self.other_endpoint)
        env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_CONFIG_DIRS=":".join(dirs))
        # Only the machine's file (the second folder of $XDG_CONFIG_DIRS): it counts.
        before_other = len(self.other.requests)
        code, out, err = converter(VDISK, env=env)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(len(self.requests(self.other, before_other)), 1)
        # The user's file comes first, also when it names only the domain.
        self.write(os.path.join(home, "zorvane"), "[shortlink]\ndomain=mine.example\n")
        before_built_in = len(self.built_in.requests)
        code, out, err = converter(VDISK, env=env)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(self.requests(self.built_in, before_built_in),
                         ["/app/urlzip/box/json.php?url=%s/v/12345678/&type=mine.example" % ARGS.gateway])
        # A file GLib cannot read as a key file: said, and nothing of it used.
        path = self.write(os.path.join(home, "zorvane"), "[shortlink]\nendpoint %s\n" % self.other_endpoint)
        before_built_in = len(self.built_in.requests)
        code, out, err = converter(VDISK, env=env)
        self.assertEqual(code, 0)
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("zorvane-convert: %s cannot be read (" % path), err)
        self.assertTrue(err[0].endswith("): the built-in short-link service %s (domain %s) is asked"
                                        % (ARGS.endpoint, ARGS.domain)), err)
        self.assertEqual(len(self.requests(self.built_in, before_built_in)), 1)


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
