#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows installer, made by CPack's NSIS generator from the build, run as a user runs it, under
the Wine of the build's tests: installed silently (/S) over a folder that already holds a
zorvane.ini, its files, Start menu entry and uninstall entry looked at, the installed program
started once through its Start menu entry, then uninstalled silently: everything it put there is
gone, the zorvane.ini stays.

  installer_test.py --build BUILD_DIR --endpoint URL --test-endpoint URL

Runs through tests/support/test-env.sh with the build's Wine environment (WINEPREFIX, WINELOADER,
...) and the display of its fixture. The installed program reads the zorvane.ini left there,
which points it at the test endpoint: started, it never asks the real service.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
TITLE = "Zorvane by"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zorvane"
INSTALLED = ["LICENSE.txt", "README.txt", "Uninstall.exe", "index.html", "zorvane.exe"]


def wine_env():
    # No menu entries of the Linux desktop for the Start menu entry the installer makes.
    return dict(os.environ, WINEDLLOVERRIDES="winemenubuilder.exe=d")


def wine(*args, timeout=300, check=True):
    r = subprocess.run([os.environ["WINELOADER"], *args], capture_output=True, timeout=timeout, env=wine_env())
    if check and r.returncode != 0:
        raise AssertionError("wine %s gave %d: %s" % (" ".join(args), r.returncode,
                                                       r.stderr.decode(errors="replace")[-2000:]))
    return r


def wait_for(predicate, timeout, what, interval=0.5):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(interval)


def registry_values(key):
    """The values of a registry key as {name: data}, or None when there is no such key."""
    r = wine("reg", "query", key, check=False)
    if r.returncode != 0:
        return None
    values = {}
    for line in r.stdout.decode("utf-8", errors="replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def visible_windows(title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True, text=True)
    return r.stdout.split()


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zv-installer-test-")
        r = subprocess.run(["cpack", "-G", "NSIS", "-B", cls.tmp.name, "--config",
                            os.path.join(ARGS.build, "CPackConfig.cmake")], capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        made = [f for f in os.listdir(cls.tmp.name) if f.endswith("-setup.exe")]
        if len(made) != 1:
            raise AssertionError("cpack made %s" % os.listdir(cls.tmp.name))
        cls.installer = os.path.join(cls.tmp.name, made[0])
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        cls.folder = os.path.join(drive_c, "Program Files", "Zorvane")
        cls.menu = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Zorvane")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_install_start_uninstall(self):
        self.assertRegex(os.path.basename(self.installer), r"^Zorvane-[0-9.]+-win(32|64)-setup\.exe$")
        # What an earlier run may have left, then the settings of an earlier installation.
        if registry_values(UNINSTALL_KEY) is not None:
            wine("reg", "delete", UNINSTALL_KEY, "/f")
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.menu, ignore_errors=True)
        os.makedirs(self.folder)
        settings = "# kept\r\n[shortlink]\r\nendpoint=%s\r\n" % ARGS.test_endpoint
        ini = os.path.join(self.folder, "zorvane.ini")
        with open(ini, "w", newline="") as f:
            f.write(settings)

        wine(self.installer, "/S")

        # The files, the settings untouched.
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(INSTALLED + ["zorvane.ini"]))
        with open(ini, newline="") as f:
            self.assertEqual(f.read(), settings)
        with open(os.path.join(self.folder, "zorvane.exe"), "rb") as f:
            program = f.read()
        self.assertIn(ARGS.endpoint.encode(), program, "not the program with the build's own endpoint")
        self.assertNotIn(ARGS.test_endpoint.encode(), program)
        with open(os.path.join(self.folder, "LICENSE.txt"), "rb") as f:
            self.assertIn(b"MIT License\r\n\r\nCopyright (c) 2026 the Zorvane developers", f.read())

        # The Start menu entry, for every user, leads to the installed program.
        shortcut = os.path.join(self.menu, "Zorvane.lnk")
        self.assertTrue(os.path.isfile(shortcut), sorted(os.listdir(os.path.dirname(self.menu))))
        with open(shortcut, "rb") as f:
            link = f.read()
        target = "C:\\Program Files\\Zorvane\\zorvane.exe"
        self.assertTrue(target.encode() in link or target.encode("utf-16-le") in link, "the shortcut leads elsewhere")

        # The uninstall entry.
        values = registry_values(UNINSTALL_KEY)
        self.assertIsNotNone(values, "no uninstall entry")
        self.assertEqual(values.get("DisplayName"), "Zorvane")
        self.assertEqual(values.get("DisplayVersion"), ARGS.version)
        self.assertEqual(values.get("UninstallString"), '"C:\\Program Files\\Zorvane\\Uninstall.exe"')

        # Started once through the Start menu entry: its window comes, Esc ends it.
        before = set(visible_windows(TITLE))
        # start hands its output handles on to the program: not read, or this would wait for its end.
        subprocess.run([os.environ["WINELOADER"], "start", "/unix", shortcut], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, env=wine_env(), check=True)
        window = wait_for(lambda: [w for w in visible_windows(TITLE) if w not in before], 120,
                          "the installed program's window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=20)
        subprocess.run(["xdotool", "key", "--window", window, "Escape"], capture_output=True, timeout=20)
        wait_for(lambda: window not in visible_windows(TITLE), 60, "the installed program to end")

        # Uninstalled silently. The uninstaller runs on from a copy of itself in the temporary folder
        # while the first process ends: what it removes last, the Start menu folder, says it is done.
        wine(os.path.join(self.folder, "Uninstall.exe"), "/S")
        wait_for(lambda: not os.path.exists(self.menu), 120, "the uninstaller to remove the Start menu entry")
        self.assertEqual(os.listdir(self.folder), ["zorvane.ini"])
        with open(ini, newline="") as f:
            self.assertEqual(f.read(), settings)
        self.assertIsNone(registry_values(UNINSTALL_KEY), "the uninstall entry stayed")
        shutil.rmtree(self.folder)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--endpoint", required=True)
    p.add_argument("--test-endpoint", required=True)
    p.add_argument("--version", required=True)
    ARGS, rest = p.parse_known_args()
    for tool in ("cpack", "makensis", "xdotool"):
        if not shutil.which(tool):
            sys.exit("installer_test: %s is missing" % tool)
    if not os.environ.get("WINELOADER") or not os.environ.get("DISPLAY"):
        sys.exit("installer_test: run it through tests/support/test-env.sh with a display")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
