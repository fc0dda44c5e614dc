#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the converter of a Windows build many times, each run under tests/support/supervise.py,
with the short-link stand-in serving the test endpoint: the way to find a run that hangs now and
then (a fault of ours, of Wine or of the emulator). Not part of the tests; run it by hand, for
example beside `ctest --preset win32`, with a Wine prefix of its own:

  ZV_WINEPREFIX32=$HOME/.wine-zv-stress tests/app/convert_stress.py --build build/win32 --runs 200

Each run converts two or three addresses, as the converter's test does, in turn against a service
that answers and one that shuts the connection. A run that overruns its deadline leaves its
diagnostics in BUILD/test-diagnostics; the summary gives the count and the times.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import shortlink_standin  # noqa: E402

CALLS = [
    ("ok", ["http://www.vdisk.cn/down/index/12345678", "http://www.9ku.com/play/123456.htm"]),
    ("ok", ["http://www.vdisk.cn/down/index/12345678", "http://example.org/x", "http://www.9ku.com/play/123456.htm"]),
    ("close", ["http://www.vdisk.cn/down/index/12345678", "http://www.9ku.com/play/123456.htm"]),
]


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    sys.exit("convert_stress: %s is not in %s/CMakeCache.txt" % (name, build))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "win32"))
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--deadline", type=int, default=60)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    env_name = "win64" if "64" in os.path.basename(build) else "win32"
    program = os.path.join(build, "test-programs", "zorvane-convert.exe")
    port = int(cache_value(build, "ZORVANE_TEST_SHORTLINK_PORT"))
    server = shortlink_standin.start_server("http://127.0.0.1:%d" % port)
    diagnostics = os.path.join(build, "test-diagnostics")
    runner = ["bash", os.path.join(ROOT, "tests", "support", "test-env.sh"), os.path.join(build, "stress-fixtures"),
              env_name, "--loader", program]
    env = dict(os.environ, ZV_TEST_DEADLINE=str(args.deadline), ZV_TEST_DIAGNOSTICS=diagnostics)
    times, failed, overran = [], 0, 0
    try:
        for n in range(args.runs):
            mode, addresses = CALLS[n % len(CALLS)]
            server.mode = mode
            start = time.monotonic()
            r = subprocess.run(runner + addresses, capture_output=True, env=env, stdin=subprocess.DEVNULL)
            times.append(time.monotonic() - start)
            lines = r.stdout.decode("latin-1").splitlines()
            good = len(lines) == len(addresses) and r.returncode in (0, 1)
            if r.returncode == 124:
                overran += 1
            if not good:
                failed += 1
                print("run %d (%s): status %d, %d lines; %s" % (n + 1, mode, r.returncode, len(lines),
                                                            r.stderr.decode("latin-1").strip()[-400:]), flush=True)
    finally:
        shortlink_standin.stop_server(server)
    print("convert_stress: %d runs, %d failed, %d overran; time per run median %.2f s, longest %.2f s"
          % (len(times), failed, overran, statistics.median(times), max(times)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
