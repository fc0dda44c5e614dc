#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up and memory of Zorvane's window against a bare GTK + WebKitGTK window (the anchor,
# bench/bare_webkit_window.cpp) of the same client size and place showing the same page, in one run
# on the X display of DISPLAY, as a user sees them:
#   shown   time from the start of the process to the window's first pixels on the screen (a row
#           of the client area, over a black root window, is no longer all black: the window is
#           mapped and painted, and for Zorvane its colour-key shape is set);
#   page    time from the start to the page's colour on the screen at a point of the pane (the
#           last part of the window to be painted);
#   memory  resident memory of the window's process, and of it with its WebKit processes, 1 s
#           after the page is shown.
# The two programs start in alternating rounds (their order swapped every round, so that neither
# always runs just after the other); each figure is printed with its median, minimum and maximum
# and every round, and the ratios are those of the medians and, round by round, of the two starts
# of one round.
# usage: bench/window_bench.sh [build dir, default build/linux] [rounds, default 15]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/linux}" && pwd)"
ROUNDS="${2:-15}"
[ -n "${DISPLAY:-}" ] || { echo "window_bench: no X display (DISPLAY)"; exit 1; }
exec python3 - "$BUILD/src/app/zorvane" "$BUILD/bench/bare_webkit_window" "$ROUNDS" <<'PY'
import ctypes, ctypes.util, os, shutil, statistics, subprocess, sys, tempfile, time

zorvane, bare, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
MARKER = 0x2A7AE2
PAGE = ('<!DOCTYPE html><html><head><meta charset="utf-8"></head><body style="margin:0;background:#2a7ae2">'
        '<h1 style="color:#fff">Zorvane</h1><p style="color:#fff">中文 page text</p></body></html>')
CLIENT_W, CLIENT_H = 523, 315

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]

x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x.XFree.argtypes = [ctypes.c_void_p]
x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(display)
sw, sh = x.XDisplayWidth(display, 0), x.XDisplayHeight(display, 0)
# The client area's corner: both windows are centred by their outer size of 529 x 344.
cx, cy = (sw - 529) // 2, (sh - 344) // 2

def row(y, width):
    """The pixels of one row of the screen from the client area's left edge, as 0xRRGGBB."""
    image = x.XGetImage(display, root, cx, cy + y, width, 1, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        return []
    data, step = image.contents.data, image.contents.bits_per_pixel // 8
    out = [(data[i * step + 2] << 16) | (data[i * step + 1] << 8) | data[i * step] for i in range(width)]
    x.XFree(image.contents.data)
    x.XFree(image)
    return out

def window_shown():
    # A row through the banner (Zorvane) or the page (the bare window): anything but the black root.
    return any(p != 0 for p in row(20, CLIENT_W))

def page_shown():
    # Client (300, 250): inside the pane, below the banner.
    return row(250, 301)[300:] == [MARKER]

def children(p):
    out = []
    try:
        tasks = os.listdir("/proc/%d/task" % p)
    except OSError:
        return out
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (p, task)) as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out

def descendants(pid):
    out, todo = [], children(pid)
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children(p)
    return out

def alive(pid):
    # A process that has ended but not been reaped by its parent is gone too.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

def tree_rss(pid):
    def rss(p):
        try:
            with open("/proc/%d/status" % p) as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            return 0
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        total += rss(p)
        todo += children(p)
    return rss(pid), total

def start(program, directory, page):
    subprocess.run(["xsetroot", "-solid", "#000000"], check=True)
    time.sleep(0.2)
    t0 = time.monotonic()
    args = [program] if program.endswith("zorvane") else [program, page]
    proc = subprocess.Popen(args, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = None
    while True:
        now = time.monotonic() - t0
        if shown is None and window_shown():
            shown = now
        if page_shown():
            painted = time.monotonic() - t0
            if shown is None:
                shown = painted
            break
        if now > 60 or proc.poll() is not None:
            proc.kill()
            sys.exit("window_bench: %s showed no page" % program)
        time.sleep(0.002)
    time.sleep(1.0)
    own, total = tree_rss(proc.pid)
    family = descendants(proc.pid)
    proc.terminate()
    proc.wait(timeout=20)
    # WebKit's web and network processes outlive the window by up to a second or more: the next
    # start waits until they are gone, so that neither program starts beside the other's ending.
    deadline = time.monotonic() + 20
    while any(alive(p) for p in family) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.5)
    return {"shown": shown, "page": painted, "rss": own, "rss_all": total}

def spread(values, scale=1.0, fmt="%.0f"):
    values = [v * scale for v in values]
    return ("median " + fmt + " [" + fmt + "–" + fmt + "]") % (statistics.median(values), min(values), max(values))

work = tempfile.mkdtemp(prefix="zv-window-bench-")
try:
    shutil.copy2(zorvane, work)
    page = os.path.join(work, "index.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(PAGE)
    programs = {"zorvane": os.path.join(work, "zorvane"), "bare": bare}
    results = {"zorvane": [], "bare": []}
    for i in range(rounds):
        order = ("zorvane", "bare") if i % 2 == 0 else ("bare", "zorvane")
        for name in order:
            results[name].append(start(programs[name], work, page))
    print("window_bench: %d alternating rounds; times in ms from the start of the process" % rounds)
    for name in ("zorvane", "bare"):
        r = results[name]
        for key in ("shown", "page"):
            print("%-8s %-6s %s  (rounds: %s)" % (name, key, spread([s[key] for s in r], 1000),
                                                  " ".join("%.0f" % (s[key] * 1000) for s in r)))
        print("%-8s RSS    %s MiB, with WebKit processes %s MiB" % (
            name, spread([s["rss"] for s in r], 1 / 1024, "%.1f"), spread([s["rss_all"] for s in r], 1 / 1024, "%.1f")))
    z, b = results["zorvane"], results["bare"]
    for key, label in (("shown", "start to window shown"), ("page", "start to page shown"),
                       ("rss", "RSS"), ("rss_all", "RSS with WebKit processes")):
        medians = statistics.median(s[key] for s in z) / statistics.median(s[key] for s in b)
        paired = [zs[key] / bs[key] for zs, bs in zip(z, b)]
        print("ratio zorvane/bare, %s: %.2f (of the medians); round by round %s" % (
            label, medians, spread(paired, 1, "%.2f")))
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
