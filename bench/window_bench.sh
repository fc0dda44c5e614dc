#!/usr/bin/env bash
# Start-up and memory of Zorvane's window against a bare GTK + WebKitGTK window (the anchor,
# bench/bare_webkit_window.cpp) of the same client size and place showing the same page, in one run
# on the X display of DISPLAY:
#   time from the start of the process to the page's colour on the screen at a point of the pane
#   (the last part of the window to be painted), median of RUNS alternating starts of each;
#   resident memory of the window's process, and of it with its WebKit processes, 1 s after that.
# usage: bench/window_bench.sh [build dir, default build/linux] [runs, default 5]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/linux}" && pwd)"
RUNS="${2:-5}"
[ -n "${DISPLAY:-}" ] || { echo "window_bench: no X display (DISPLAY)"; exit 1; }
exec python3 - "$BUILD/src/app/zorvane" "$BUILD/bench/bare_webkit_window" "$RUNS" <<'PY'
import ctypes, ctypes.util, os, shutil, statistics, subprocess, sys, tempfile, time

zorvane, bare, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
MARKER = 0x2A7AE2
PAGE = ('<!DOCTYPE html><html><head><meta charset="utf-8"></head><body style="margin:0;background:#2a7ae2">'
        '<h1 style="color:#fff">Zorvane</h1><p style="color:#fff">中文 page text</p></body></html>')

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte))]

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
# A point of the pane: client (300, 250) of a window whose client area is at the centred place.
px, py = (sw - 529) // 2 + 300, (sh - 344) // 2 + 250

def pixel():
    image = x.XGetImage(display, root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        return None
    b, g, r = image.contents.data[0], image.contents.data[1], image.contents.data[2]
    x.XFree(image.contents.data)
    x.XFree(image)
    return (r << 16) | (g << 8) | b

def tree_rss(pid):
    def rss(p):
        try:
            with open("/proc/%d/status" % p) as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            return 0
    def children(p):
        out = []
        for task in os.listdir("/proc/%d/task" % p):
            try:
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    out += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return out
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        total += rss(p)
        todo += children(p)
    return rss(pid), total

def start(program, directory, page):
    subprocess.run(["xsetroot", "-solid", "#000000"], check=True)
    t0 = time.monotonic()
    args = [program] if program.endswith("zorvane") else [program, page]
    proc = subprocess.Popen(args, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while pixel() != MARKER:
        if time.monotonic() - t0 > 60 or proc.poll() is not None:
            proc.kill()
            sys.exit("window_bench: %s showed no page" % program)
        time.sleep(0.002)
    shown = time.monotonic() - t0
    time.sleep(1.0)
    own, total = tree_rss(proc.pid)
    proc.terminate()
    proc.wait(timeout=20)
    time.sleep(0.5)
    return shown, own, total

work = tempfile.mkdtemp(prefix="zv-window-bench-")
try:
    shutil.copy2(zorvane, work)
    page = os.path.join(work, "index.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(PAGE)
    results = {"zorvane": [], "bare": []}
    for _ in range(runs):
        results["zorvane"].append(start(os.path.join(work, "zorvane"), work, page))
        results["bare"].append(start(bare, work, page))
    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in results.items()}
    for k in ("zorvane", "bare"):
        print("%-8s page shown %6.0f ms (runs: %s)  RSS %6.1f MiB, with WebKit processes %6.1f MiB" % (
            k, med[k][0] * 1000, " ".join("%.0f" % (r[0] * 1000) for r in results[k]), med[k][1] / 1024,
            med[k][2] / 1024))
    print("ratio zorvane/bare: start to page shown %.2f, RSS %.2f, RSS with WebKit processes %.2f" % (
        med["zorvane"][0] / med["bare"][0], med["zorvane"][1] / med["bare"][1], med["zorvane"][2] / med["bare"][2]))
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
