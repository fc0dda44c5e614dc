#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The preview page of a link as a browser draws it: headless Chromium takes a screenshot of the
page of a known series of visits, and the test reads the bars off the picture.

    shortlink_preview_test.py --page-tool build/linux/tests/shortlink/shortlink_preview_page
        --out DIR [TestClass ...]

The page comes from shortlink_preview_page (the service's own PreviewPage); the page and its
screenshot are kept in DIR. Chromium needs no display in headless mode.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

PAGE_TOOL = None
OUT = None
CHROMIUM = "/usr/bin/chromium"

TODAY = 19723  # 2024-01-01
DAYS = 30
# Day index in the chart (0: 29 days before today) -> (people, bots).
SERIES = {
    0: (4, 0),
    3: (10, 5),
    12: (40, 0),  # the most
    13: (1, 0),
    20: (25, 0),
    21: (0, 8),
    29: (5, 10),
}
MOST = 12
EMPTY = [1, 2, 7, 14, 28]
PLOT_HEIGHT = 160  # the tallest bar, in pixels


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, not interlaced."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos = 8
    idat = []
    width = height = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError("PNG of depth %d, colour type %d, interlace %d" % (depth, colour, interlace))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def dark(pixel):
    r, g, b = pixel
    return 0.299 * r + 0.587 * g + 0.114 * b < 100


def inked(pixel):
    return min(pixel) < 240


class PreviewInBrowserTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        cls.page_path = os.path.join(OUT, "preview.html")
        cls.png_path = os.path.join(OUT, "preview.png")
        args = [PAGE_TOOL, str(TODAY)]
        for index, (people, bots) in sorted(SERIES.items()):
            args.append("%d:%d:%d" % (TODAY - (DAYS - 1) + index, people, bots))
        page = subprocess.run(args, check=True, stdout=subprocess.PIPE, timeout=30).stdout
        with open(cls.page_path, "wb") as f:
            f.write(page)
        cls.page = page.decode()
        if os.path.exists(cls.png_path):
            os.remove(cls.png_path)
        profile = tempfile.mkdtemp(prefix="preview-chromium-")
        try:
            shot = subprocess.run(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                 "--force-device-scale-factor=1", "--no-first-run", "--user-data-dir=" + profile,
                 "--screenshot=" + cls.png_path, "--window-size=800,600", "file://" + cls.page_path],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=90)
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        if not os.path.exists(cls.png_path):
            raise AssertionError("chromium wrote no screenshot (exit %d):\n%s" %
                                 (shot.returncode, shot.stdout.decode(errors="replace")[-4000:]))
        cls.width, cls.height, cls.rows = read_png(cls.png_path)

    def axis(self):
        """(y, first x, last x) of the chart's axis: the longest dark line across the picture."""
        best = (0, 0, -1)
        for y, row in enumerate(self.rows):
            x = 0
            while x < self.width:
                if not dark(row[x]):
                    x += 1
                    continue
                start = x
                while x < self.width and dark(row[x]):
                    x += 1
                if x - start > best[2] - best[1] + 1:
                    best = (y, start, x - 1)
        return best

    def columns(self):
        """Day index -> (height of the bar, height of its dark foot) in the middle of its slot."""
        y0, left, right = self.axis()
        self.assertGreater(right - left, 400, "no axis found")
        pitch = (right - left + 1) / DAYS
        out = {}
        for index in range(DAYS):
            x = int(left + pitch * (index + 0.5))
            whole = 0
            while y0 - 1 - whole >= 0 and inked(self.rows[y0 - 1 - whole][x]):
                whole += 1
            foot = 0
            while foot < whole and dark(self.rows[y0 - 1 - foot][x]):
                foot += 1
            out[index] = (whole, foot)
        return out

    def test_the_page_runs_nothing_and_fetches_nothing(self):
        for never in ("<script", "javascript:", " src=", "<link", "<iframe", "url(http", "@import"):
            self.assertNotIn(never, self.page)

    def test_the_busiest_day_is_the_tallest_bar_and_empty_days_have_none(self):
        bars = self.columns()
        tallest = bars[MOST][1]
        self.assertAlmostEqual(tallest, PLOT_HEIGHT, delta=2, msg=bars)
        for index, (whole, foot) in bars.items():
            if index != MOST:
                self.assertLess(foot, tallest, "day %d: %s" % (index, bars))
                self.assertLess(whole, tallest, "day %d: %s" % (index, bars))
        for index in EMPTY:
            self.assertEqual(bars[index], (0, 0), "day %d should have no bar: %s" % (index, bars))

    def test_bars_are_in_proportion_people_dark_and_bots_above_them(self):
        bars = self.columns()
        scale = PLOT_HEIGHT / sum(SERIES[MOST])
        for index in range(DAYS):
            people, bots = SERIES.get(index, (0, 0))
            whole, foot = bars[index]
            with self.subTest(day=index):
                self.assertAlmostEqual(whole, max((people + bots) * scale, 1 if people + bots else 0), delta=2)
                self.assertAlmostEqual(foot, max(people * scale, 1 if people else 0), delta=2)
                # The bots' part is drawn, and lighter than the people's.
                self.assertEqual(whole > foot + 2, bots * scale > 2)


def main():
    global PAGE_TOOL, OUT
    args = sys.argv[1:]
    named = {}
    while len(args) >= 2 and args[0] in ("--page-tool", "--out"):
        named[args[0]] = args[1]
        args = args[2:]
    if set(named) != {"--page-tool", "--out"}:
        sys.exit(__doc__)
    PAGE_TOOL = os.path.abspath(named["--page-tool"])
    OUT = os.path.abspath(named["--out"])
    unittest.main(argv=[sys.argv[0], "-v", *args])


if __name__ == "__main__":
    main()
