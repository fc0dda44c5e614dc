# SPDX-License-Identifier: MIT
"""The colour key seen on the screen: over a coloured root window, the pixels of the window that
are exactly white show the root and let clicks through to it; a pixel one unit off white (0xFEFFFF)
and the grey controls stay opaque and take the clicks. usage: colour_key_test.py <zorvane>"""
import queue
import subprocess
import sys
import threading
import time

import zvwindow as zw

ROOT = 0x123456
MARKER = 0x2A7AE2
WHITE_BOX = (20, 40, 100, 60)    # page x, y, width, height
NEAR_WHITE_BOX = (140, 40, 100, 60)
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#2a7ae2">
<div style="position:absolute;left:%dpx;top:%dpx;width:%dpx;height:%dpx;background:#ffffff"></div>
<div style="position:absolute;left:%dpx;top:%dpx;width:%dpx;height:%dpx;background:#feffff"></div>
</body></html>""" % (WHITE_BOX + NEAR_WHITE_BOX)


def box_points(box):
    """Client points of a page box, kept two pixels inside its edges."""
    x, y, w, h = box
    return [zw.page_xy(px, py) for px in range(x + 2, x + w - 2, 8) for py in range(y + 2, y + h - 2, 8)]


def centre(box):
    x, y, w, h = box
    return zw.page_xy(x + w // 2, y + h // 2)


class RootButtonListener:
    """xev on the root window: the button presses that reach it."""

    def __init__(self):
        self.process = subprocess.Popen(["xev", "-root", "-event", "button"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.5)  # xev selects its events after it starts

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def presses(self, wait):
        deadline = time.monotonic() + wait
        count = 0
        while time.monotonic() < deadline:
            try:
                if self.lines.get(timeout=0.1).startswith("ButtonPress"):
                    count += 1
            except queue.Empty:
                pass
        return count

    def stop(self):
        self.process.kill()
        self.process.wait()


def main():
    zw.need_display()
    zw.run("xsetroot", "-solid", "#%06x" % ROOT)
    program = zw.Program(sys.argv[1], PAGE)
    listener = None
    try:
        program.start()
        program.wait_for_pixel(zw.page_xy(400, 150), MARKER)
        # The shape follows the page's paint at idle.
        program.wait_for_pixel(centre(WHITE_BOX), ROOT, timeout=20)
        pixels = program.client_pixels()
        at = lambda p: pixels[p[1]][p[0]]
        for p in box_points(WHITE_BOX):
            zw.check(at(p) == ROOT, "white page pixel at client %s shows %06X, not the root" % (p, at(p)))
        for p in box_points(NEAR_WHITE_BOX):
            zw.check(at(p) == 0xFEFFFF, "0xFEFFFF page pixel at client %s shows %06X" % (p, at(p)))
        for name, p in (("edit box 1", zw.EDIT1), ("edit box 2", zw.EDIT2)):
            zw.check(at(p) == 0xF0F0F0, "%s at %s is %06X, not the button face" % (name, p, at(p)))
        for name, p in (("Convert", (256, 44)), ("Copy", (256, 80))):
            zw.check(at(p) != ROOT, "the %s button is see-through at %s" % (name, p))
        banner = [at((x, y)) for x in range(0, 523, 13) for y in range(0, 104, 13)]
        zw.check(sum(1 for c in banner if c == ROOT) < len(banner) // 2, "the banner is mostly see-through")
        title = [c for row in pixels[6:29] for c in row[173:381]]
        zw.check(0xFF0000 in title, "no red of the title label")
        zw.check(ROOT in title, "the white of the title label's raised effect is not see-through")

        listener = RootButtonListener()
        program.click(centre(WHITE_BOX))
        zw.check(listener.presses(3) == 1, "a click on a white pixel did not reach the root window")
        program.click(centre(NEAR_WHITE_BOX))
        zw.check(listener.presses(1.5) == 0, "a click on a 0xFEFFFF pixel went through the window")
        program.click(zw.EDIT2)
        zw.check(listener.presses(1.5) == 0, "a click on an edit box went through the window")
        print("colour key: white see-through and click-through, 0xFEFFFF and the controls opaque")
    finally:
        if listener:
            listener.stop()
        program.stop()
        zw.run("xsetroot", "-solid", "#000000", check_rc=False)


if __name__ == "__main__":
    main()
