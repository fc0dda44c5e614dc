#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End to end, as a person uses Zorvane: the real program in a real window, driven from outside.

A share address goes into 编辑框1 (typed), 按钮1 (转换) is clicked, 按钮2 (复制) is clicked, and the
clipboard is read with xclip: it must hold the short link that our loopback short-link server
answered, followed by "?.mp3". The server records every request line, so the test also sees the
gateway address standing unescaped in the query. The program under test is built with the test
endpoint (a loopback port of the build's own), never the endpoint of the installed program.

  e2e_test.py --program PATH --endpoint http://127.0.0.1:PORT --domain DOMAIN
              [--launcher /usr/lib/wine/wine64] [--gateway http://mp3.zorvane.net]
              [--service build/linux/src/shortlink/zorvane-shortlink]

The endpoint and domain are those the program under test is built with; the server listens on
the endpoint's port. Under Wine
the window's X window includes Wine's own frame (--wine-frame, the client area's offset in it).
Needs DISPLAY, xdotool, xclip and xwininfo.
"""

import argparse
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import shortlink_standin
import wine_appdata
from shortlink_standin import stop_server

ARGS = None
TITLE = "Zorvane by"

# Client-area places of the controls, from the window definition (centres).
EDIT1 = (64 + 88, 40 + 12)
EDIT2 = (64 + 88, 76 + 12)
BUTTON1 = (250 + 34, 40 + 12)
BUTTON2 = (250 + 34, 76 + 12)


def start_server():
    """Our short-link server on the port of the endpoint that the program under test asks."""
    try:
        return shortlink_standin.start_server(ARGS.endpoint)
    except shortlink_standin.PortBusy as e:
        raise AssertionError("%s; the test cannot serve the program's short-link service" % e) from None


def endpoint_port():
    return shortlink_standin.endpoint_port(ARGS.endpoint)


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Program:
    """The running program, its window and the client-area origin on the screen."""

    def __init__(self, program=None, env=None):
        cmd = ([ARGS.launcher] if ARGS.launcher else []) + [program or ARGS.program]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.window = wait_for(self.find_window, 30, "the main window")
        self.origin = self.client_origin()

    def find_window(self):
        if self.proc.poll() is not None:
            raise AssertionError("the program ended at start: %s" % self.proc.stderr.read())
        r = run("xdotool", "search", "--onlyvisible", "--name", TITLE, check=False)
        ids = r.stdout.split()
        return ids[-1] if ids else None

    def client_origin(self):
        r = run("xdotool", "getwindowgeometry", "--shell", self.window)
        geo = dict(line.split("=", 1) for line in r.stdout.split())
        x, y = int(geo["X"]), int(geo["Y"])
        if ARGS.launcher:
            # Wine draws its own frame inside the X window when no window manager is running.
            x, y = x + ARGS.wine_frame[0], y + ARGS.wine_frame[1]
        return x, y

    def click(self, place):
        # No --sync: xdotool would wait for a motion that never comes when the pointer is there.
        x, y = self.origin[0] + place[0], self.origin[1] + place[1]
        run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.05)
        run("xdotool", "click", "1")
        time.sleep(0.05)

    def set_edit(self, place, text):
        self.click(place)
        if ARGS.launcher:
            run("xdotool", "windowfocus", "--sync", self.window, check=False)
        run("xdotool", "key", "--delay", "20", "End", "shift+Home", "BackSpace")
        if text:
            run("xdotool", "type", "--delay", "5", text)

    def copy_result(self):
        """Clicks 复制 and gives the clipboard's text (None when nobody serves it)."""
        self.click(BUTTON2)
        try:
            r = run("xclip", "-o", "-selection", "clipboard", check=False, timeout=5)
        except subprocess.TimeoutExpired:
            # The owner did not answer in time (emulated Wine on a busy machine): asked again.
            return None
        return r.stdout if r.returncode == 0 else None

    def wait_result(self, expected, timeout=15):
        seen = []

        def ok():
            got = self.copy_result()
            seen.append(got)
            return got == expected

        try:
            wait_for(ok, timeout, "the clipboard to hold %r" % expected)
        except AssertionError:
            raise AssertionError("clipboard held %r, expected %r" % (seen[-3:], expected))

    def close_with_escape(self):
        self.click(EDIT1)
        if ARGS.launcher:
            run("xdotool", "windowfocus", "--sync", self.window, check=False)
        run("xdotool", "key", "Escape")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


def set_clipboard(text):
    p = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE)
    p.communicate(text.encode())


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = start_server()
        cls.program = Program()

    @classmethod
    def tearDownClass(cls):
        cls.program.kill()
        stop_server(cls.server)

    def setUp(self):
        self.server.mode = "ok"
        set_clipboard("-- before --")

    def convert(self, address):
        before = len(self.server.requests)
        self.program.set_edit(EDIT1, address)
        self.program.click(BUTTON1)
        wait_for(lambda: len(self.server.requests) > before, 15, "the short-link request")
        return self.server.requests[before], "http://sl.test/c%d" % (self.server.next_code - 1)

    def expected_target(self, gateway):
        return "/app/urlzip/box/json.php?url=%s&type=%s" % (gateway, ARGS.domain)

    def test_each_service_gives_its_short_link_on_the_clipboard(self):
        gw = ARGS.gateway
        cases = [
            ("http://pan.baidu.com/share/link?shareid=123456&uk=7890", gw + "/bd/123456/7890/"),
            ("http://www.vdisk.cn/down/index/12345678", gw + "/v/12345678/"),
            ("http://www.songtaste.com/song/3170487/", gw + "/st/3170487/"),
            ("http://www.400gb.com/file/998877", gw + "/ct/998877/"),
            ("http://vdisk.weibo.com/s/aBc_9?from=x&y=z", gw + "/wp/aBc_9?from=x&y=z/"),
            ("http://www.kuaipan.cn/file/id_12345678901234567.htm", gw + "/kp/12345678901234567/"),
            ("http://www.9ku.com/play/123456.htm", gw + "/9ku/123456/"),
        ]
        for address, gateway in cases:
            with self.subTest(address=address):
                target, link = self.convert(address)
                self.assertEqual(target, self.expected_target(gateway))
                self.program.wait_result(link + "?.mp3")

    def test_empty_address_still_asks_the_service(self):
        target, link = self.convert("")
        self.assertEqual(target, self.expected_target(""))
        self.program.wait_result(link + "?.mp3")

    def test_answers_without_a_short_link_give_the_bare_suffix(self):
        for mode in ("no-right-marker", "close"):
            with self.subTest(mode=mode):
                self.server.mode = mode
                set_clipboard("-- before --")
                self.convert("http://www.vdisk.cn/down/index/1")
                self.program.wait_result("?.mp3")

    def test_a_second_click_during_a_slow_answer_finishes_first(self):
        self.server.mode = "drip"
        _, outer = self.convert("http://www.vdisk.cn/down/index/111")
        self.server.mode = "ok"
        _, inner = self.convert("http://www.vdisk.cn/down/index/222")
        # The inner conversion writes 编辑框2 while the outer answer is still arriving...
        self.program.wait_result(inner + "?.mp3", timeout=8)
        # ...and the outer one writes last.
        self.program.wait_result(outer + "?.mp3", timeout=30)


class AgainstOurService(unittest.TestCase):
    """The same road with zorvane-shortlink answering: the link it gives leads to the gateway."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.service:
            raise unittest.SkipTest("no --service given")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.service = subprocess.Popen(
            [ARGS.service, "--listen", "127.0.0.1", "--port", str(endpoint_port()),
             "--db", os.path.join(cls.tmp.name, "links.db"), "--default-domain", ARGS.domain],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = cls.service.stdout.readline()
        if not line.startswith("listening"):
            cls.service.kill()
            raise AssertionError("zorvane-shortlink did not start: " + line)
        cls.program = Program()

    @classmethod
    def tearDownClass(cls):
        cls.program.kill()
        cls.service.terminate()
        cls.service.wait(timeout=20)
        cls.tmp.cleanup()

    def test_the_short_link_leads_to_the_gateway_address(self):
        gw = ARGS.gateway
        cases = [
            ("http://vdisk.weibo.com/s/aBc_9?from=x&y=z", gw + "/wp/aBc_9?from=x&y=z/"),
            ("http://www.9ku.com/play/123456.htm", gw + "/9ku/123456/"),
        ]
        links = []
        for address, gateway in cases:
            with self.subTest(address=address):
                self.start_conversion(address)
                result = wait_for(self.result_link, 15, "a short link from the service")
                self.assertTrue(result.startswith("http://%s/" % ARGS.domain), result)
                self.assertTrue(result.endswith("?.mp3"), result)
                link = result[: -len("?.mp3")]
                conn = http.client.HTTPConnection(urllib.parse.urlsplit(link).netloc, timeout=10)
                conn.request("GET", urllib.parse.urlsplit(link).path)
                answer = conn.getresponse()
                self.assertEqual(answer.status, 302)
                self.assertEqual(answer.getheader("Location"), gateway)
                conn.close()
                links.append(link)
        # The same address again gives the same link.
        self.start_conversion(cases[0][0])
        self.assertEqual(wait_for(self.result_link, 15, "the link again"), links[0] + "?.mp3")

    def start_conversion(self, address):
        # The result box is emptied first: a slow answer (a sanitizer build) would otherwise leave
        # the last conversion's link there for the first Copy to take as this one's.
        set_clipboard("-- before --")
        self.program.set_edit(EDIT2, "")
        self.program.set_edit(EDIT1, address)
        self.program.click(BUTTON1)

    def result_link(self):
        got = self.program.copy_result()
        return got if got and got not in ("-- before --", "?.mp3") else None


class Settings(unittest.TestCase):
    """zorvane.ini points the window at another short-link service (linux: in
    $XDG_CONFIG_HOME/zorvane/; Windows: beside zorvane.exe, else in %APPDATA%\\Zorvane\\); a value
    that is not valid is said in a notice box and the built-in service is asked."""

    @classmethod
    def setUpClass(cls):
        cls.built_in = start_server()
        cls.other = shortlink_standin.start_other_server()
        cls.other_endpoint = "http://127.0.0.1:%d" % cls.other.server_address[1]

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.built_in)
        stop_server(cls.other)

    def start_with_file(self, text):
        """The program started with zorvane.ini holding text where it looks first (text None: none
        there)."""
        tmp = tempfile.TemporaryDirectory(prefix="zv-settings-")
        self.addCleanup(tmp.cleanup)
        if ARGS.launcher:
            # A portable copy: the program with its page and zorvane.ini in a folder of their own.
            program = os.path.join(tmp.name, os.path.basename(ARGS.program))
            shutil.copy2(ARGS.program, program)
            page = os.path.join(os.path.dirname(ARGS.program), "index.html")
            if os.path.exists(page):
                shutil.copy2(page, tmp.name)
            folder, env = tmp.name, None
        else:
            program = None
            folder = os.path.join(tmp.name, "home", "zorvane")
            os.makedirs(folder)
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp.name, "home"),
                       XDG_CONFIG_DIRS=os.path.join(tmp.name, "none"))
        if text is not None:
            with open(os.path.join(folder, "zorvane.ini"), "w", encoding="utf-8") as f:
                f.write(text)
        # The window of a program ended before (killed: under Wine its window may outlive it for a
        # moment) must not be taken for this one's.
        wait_for(lambda: not run("xdotool", "search", "--onlyvisible", "--name", TITLE, check=False).stdout.split(),
                 30, "the windows of earlier programs to go")
        program = Program(program, env)
        self.addCleanup(program.kill)
        return program

    def convert(self, program, server, address):
        set_clipboard("-- before --")
        before = len(server.requests)
        program.set_edit(EDIT1, address)
        program.click(BUTTON1)
        wait_for(lambda: len(server.requests) > before, 15, "the short-link request")
        program.wait_result(server.last_link() + "?.mp3")
        return server.requests[before]

    def test_the_file_points_the_window_at_another_service(self):
        program = self.start_with_file("[shortlink]\nendpoint=%s\ndomain=links.example.org\n" % self.other_endpoint)
        before = len(self.built_in.requests)
        target = self.convert(program, self.other, "http://www.vdisk.cn/down/index/12345678")
        self.assertEqual(target, "/app/urlzip/box/json.php?url=%s/v/12345678/&type=links.example.org" % ARGS.gateway)
        self.assertEqual(len(self.built_in.requests), before)

    def test_windows_without_a_file_beside_the_program_the_one_in_appdata_counts(self):
        if not ARGS.launcher:
            self.skipTest("Windows build only")
        _, cleanup = wine_appdata.settings_file(
            ARGS.launcher, "[shortlink]\nendpoint=%s\ndomain=links.example.org\n" % self.other_endpoint)
        self.addCleanup(cleanup)
        program = self.start_with_file(None)
        before = len(self.built_in.requests)
        target = self.convert(program, self.other, "http://www.9ku.com/play/123456.htm")
        self.assertEqual(target, "/app/urlzip/box/json.php?url=%s/9ku/123456/&type=links.example.org" % ARGS.gateway)
        self.assertEqual(len(self.built_in.requests), before)

    def test_an_invalid_value_is_said_and_the_built_in_service_asked(self):
        program = self.start_with_file("[shortlink]\nendpoint=%s/api\n" % self.other_endpoint)
        notice = wait_for(self.find_notice, 30, "the notice box of the settings")
        self.assertEqual(len(notice), 1, "one notice for the file")
        run("xdotool", "windowfocus", "--sync", notice[0], check=False)
        run("xdotool", "key", "--window", notice[0], "Return")
        wait_for(lambda: not self.find_notice(), 15, "the notice box to close")
        before = len(self.other.requests)
        target = self.convert(program, self.built_in, "http://www.9ku.com/play/123456.htm")
        self.assertEqual(target, self.expected_built_in(ARGS.gateway + "/9ku/123456/"))
        self.assertEqual(len(self.other.requests), before)

    @staticmethod
    def find_notice():
        """The notice boxes on the screen, by their title (xdotool's search misses titles in CJK)."""
        tree = run("xwininfo", "-root", "-children", check=False).stdout
        return [line.split()[0] for line in tree.splitlines() if '"友情提醒"' in line]

    def expected_built_in(self, gateway):
        return "/app/urlzip/box/json.php?url=%s&type=%s" % (gateway, ARGS.domain)


class Ending(unittest.TestCase):
    def test_closing_during_a_request_ends_with_code_0(self):
        server = start_server()
        server.mode = "drip"
        program = Program()
        try:
            program.set_edit(EDIT1, "http://www.vdisk.cn/down/index/5")
            program.click(BUTTON1)
            wait_for(lambda: server.requests, 15, "the short-link request")
            program.close_with_escape()
            self.assertEqual(program.wait_exit(), 0)
        finally:
            program.kill()
            stop_server(server)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--endpoint", required=True)
    p.add_argument("--domain", required=True)
    p.add_argument("--gateway", default="http://mp3.zorvane.net")
    p.add_argument("--launcher", default="")
    p.add_argument("--service", default="", help="zorvane-shortlink, to run the road against it too")
    p.add_argument("--wine-frame", default="3,22", type=lambda s: tuple(int(v) for v in s.split(",")))
    ARGS, rest = p.parse_known_args()
    for tool in ("xdotool", "xclip", "xwininfo"):
        if not shutil.which(tool):
            sys.exit("e2e: %s is missing" % tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
