#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows ZIP, made by CPack from the build as a user gets it: zorvane.exe (the program with
the build's own endpoint, never the one the tests drive), its page and README.txt, which says
which short-link service the program asks, how to point it at another one (zorvane.ini, or a
build of its own) and the licences, and LICENSE.txt.

  zip_test.py --build BUILD_DIR --endpoint URL --domain DOMAIN --test-endpoint URL
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zv-zip-test-")
        r = subprocess.run(["cpack", "-G", "ZIP", "-B", cls.tmp.name, "--config",
                            os.path.join(ARGS.build, "CPackConfig.cmake")], capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        zips = [f for f in os.listdir(cls.tmp.name) if f.endswith(".zip")]
        if len(zips) != 1:
            raise AssertionError("cpack made %s" % zips)
        cls.zip = zipfile.ZipFile(os.path.join(cls.tmp.name, zips[0]))

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        cls.tmp.cleanup()

    def test_the_zip_holds_the_program_its_page_and_the_readme(self):
        self.assertEqual(sorted(self.zip.namelist()), ["LICENSE.txt", "README.txt", "index.html", "zorvane.exe"])

    def test_the_program_asks_the_builds_endpoint_not_the_tests(self):
        program = self.zip.read("zorvane.exe")
        self.assertIn(ARGS.endpoint.encode(), program)
        self.assertNotIn(ARGS.test_endpoint.encode(), program)

    def test_the_readme_names_the_service_how_to_change_it_and_the_licences(self):
        raw = self.zip.read("README.txt")
        self.assertTrue(raw.startswith(b"\xef\xbb\xbf"), "no byte order mark: Notepad may misread it")
        self.assertNotIn(b"\n", raw.replace(b"\r\n", b""), "a line ends without CR LF")
        text = raw.decode("utf-8-sig")
        for needed in (ARGS.endpoint, "domain of the links: " + ARGS.domain, "-DZORVANE_SHORTLINK_ENDPOINT=",
                       "-DZORVANE_SHORTLINK_DOMAIN=", "GCC Runtime Library Exception", "Zope Public License 2.1",
                       "winpthreads", "Lucent Technologies", "MIT licence", "[shortlink]", "endpoint=",
                       "%APPDATA%\\Zorvane\\zorvane.ini"):
            with self.subTest(needed=needed):
                self.assertIn(needed, text)
        self.assertNotIn("@", text, "a variable was left unfilled")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--endpoint", required=True)
    p.add_argument("--domain", required=True)
    p.add_argument("--test-endpoint", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
