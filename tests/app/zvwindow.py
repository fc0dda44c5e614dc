# SPDX-License-Identifier: MIT
"""Drives the real Zorvane program on an X display from outside, with xdotool, xclip and
ImageMagick's import: a copy of the program in a program directory of its own with a page of the
test's, its window found by name and process, clicks and keys at client coordinates, pixels of the
screen, the clipboard, and the ways to close the window.

Without a window manager (Xvfb) the window has no frame: its client area's origin on the screen
is the position of its X window.
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
TITLE = "Zorvane by"
OUTER_SIZE = (529, 344)
CLIENT_SIZE = (523, 315)

# Client coordinates of the controls (the window definition): a point well inside each.
EDIT1 = (150, 52)
EDIT2 = (150, 88)
CONVERT = (284, 52)
COPY = (284, 88)
# The browser pane's client area starts at (-2, 104): page (x, y) is client (x - 2, y + 104).
PANE_ORIGIN = (-2, 104)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def need_display():
    if not os.environ.get("DISPLAY"):
        print("SKIP: no X display (DISPLAY is not set)", file=sys.stderr)
        sys.exit(SKIP)


def run(*args, timeout=20, check_rc=True, input=None):
    result = subprocess.run(args, capture_output=True, timeout=timeout, input=input)
    if check_rc and result.returncode != 0:
        fail("%s gave %d: %s" % (" ".join(args), result.returncode, result.stderr.decode(errors="replace")))
    return result


def wait_for(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(interval)


def page_xy(x, y):
    """The client point of a point of the page."""
    return (x + PANE_ORIGIN[0], y + PANE_ORIGIN[1])


def screen_size():
    out = run("xdotool", "getdisplaygeometry").stdout.split()
    return int(out[0]), int(out[1])


def screen_pixels(x, y, width, height):
    """The screen's pixels of a rectangle as rows of 0xRRGGBB values."""
    raw = run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
              "-depth", "8", "rgb:-").stdout
    check(len(raw) == width * height * 3, "screenshot of %d bytes for %dx%d" % (len(raw), width, height))
    rows = []
    for row in range(height):
        base = row * width * 3
        rows.append([(raw[base + 3 * i] << 16) | (raw[base + 3 * i + 1] << 8) | raw[base + 3 * i + 2]
                     for i in range(width)])
    return rows


def clipboard_text():
    """The text on the CLIPBOARD selection as UTF-8, or None when it holds no text."""
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return result.stdout.decode("utf-8") if result.returncode == 0 else None


def set_clipboard(text):
    # xclip stays in the background serving the selection until another program takes it.
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text.encode("utf-8"), timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wait_for(lambda: clipboard_text() == text, 10, "xclip to own the clipboard")


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def send_wm_delete(window_id):
    """What a window manager's close button sends: WM_PROTOCOLS / WM_DELETE_WINDOW."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    check(display, "cannot open the display")
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window_id
    event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    xlib.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)


class Program:
    """A copy of the program in a fresh program directory with the given page, started from
    another directory."""

    def __init__(self, binary, page_html, extra_files=None):
        self.dir = tempfile.mkdtemp(prefix="zv-app-")
        self.program_dir = os.path.join(self.dir, "prog")
        self.start_dir = os.path.join(self.dir, "elsewhere")
        os.makedirs(self.program_dir)
        os.makedirs(self.start_dir)
        self.binary = os.path.join(self.program_dir, "zorvane")
        shutil.copy2(binary, self.binary)
        with open(os.path.join(self.program_dir, "index.html"), "w", encoding="utf-8") as f:
            f.write(page_html)
        for name, content in (extra_files or {}).items():
            with open(os.path.join(self.program_dir, name), "w", encoding="utf-8") as f:
                f.write(content)
        self.process = None
        self.window = None
        self.origin = None

    def start(self):
        self.log = open(os.path.join(self.dir, "output.log"), "w+b")
        self.process = subprocess.Popen([self.binary], cwd=self.start_dir, stdout=self.log, stderr=self.log)
        self.window = wait_for(self._find_window, 60, "the window of the program")
        self.origin = self.geometry()[:2]
        return self

    def _find_window(self):
        check(self.process.poll() is None, "the program ended early with %s" % self.process.poll())
        out = run("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), "--name", TITLE,
                  check_rc=False).stdout.split()
        return int(out[0]) if out else None

    def visible_windows(self):
        """The program's mapped toplevel windows (children of the root)."""
        out = run("xdotool", "search", "--maxdepth", "1", "--onlyvisible", "--pid", str(self.process.pid),
                  "--name", "", check_rc=False).stdout.split()
        root = int(run("xdotool", "search", "--maxdepth", "0", "--name", "").stdout.split()[0])
        return [int(w) for w in out if int(w) != root]

    def geometry(self):
        values = {}
        for line in run("xdotool", "getwindowgeometry", "--shell", str(self.window)).stdout.decode().split():
            key, _, value = line.partition("=")
            values[key] = int(value)
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def screen_point(self, client_xy):
        return self.origin[0] + client_xy[0], self.origin[1] + client_xy[1]

    def pixel(self, client_xy):
        x, y = self.screen_point(client_xy)
        return screen_pixels(x, y, 1, 1)[0][0]

    def client_pixels(self):
        return screen_pixels(self.origin[0], self.origin[1], CLIENT_SIZE[0], CLIENT_SIZE[1])

    def wait_for_pixel(self, client_xy, colour, timeout=60):
        wait_for(lambda: self.pixel(client_xy) == colour, timeout,
                 "colour %06X at client %s (last %06X)" % (colour, client_xy, self.pixel(client_xy)), 0.2)

    def move_to(self, client_xy):
        x, y = self.screen_point(client_xy)
        run("xdotool", "mousemove", "--sync", str(x), str(y))

    def click(self, client_xy):
        self.move_to(client_xy)
        run("xdotool", "click", "1")

    def key(self, *keys):
        run("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        run("xdotool", "type", "--delay", "20", text)

    def wait_exit(self, timeout=30):
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            fail("the program did not end within %ss" % timeout)
        return code

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        if self.process:
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
