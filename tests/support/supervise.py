#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs one test program of a Windows build under Wine and makes sure that nothing it started
outlives it.

  supervise.py [--deadline SECONDS] [--diagnostics DIR] [--name NAME] -- PROGRAM [ARGS...]

The program runs in a process group of its own, and this process becomes the child subreaper of
everything it starts: a Wine process whose parent ended (the loader killed by a test's own
timeout, say) is handed to us, not to init, so it can be found and ended.

- The program ends in time: its exit status is ours. Processes of ours that it left running (not
  Wine's own servers of the prefix, such as services.exe) are given a few seconds to end, then
  their state is kept as for an overrun, they are ended, and the run fails.
- The program overruns its deadline (ZV_TEST_DEADLINE, default 110 s, below ctest's time-out so
  that this comes first): before anything is killed, what tells the cause is written to a file in
  the diagnostics folder: the process tree, every thread's state, system call and kernel stack,
  gdb's stacks of each stuck process, and the state of the prefix's wineserver. Then the program's
  process group and every process it started are ended, the run fails with status 124, and one
  line is added to DIR/overruns.txt, which the test command's summary reports.

- Under QEMU user mode (ZV_I386_EMULATED set), a GoogleTest program that said all its tests
  passed and then died of a signal as it ended (the emulator's slow or crashing process exit,
  see emulator_ending) is run once more; the second try is added to DIR/second-tries.txt. Nothing
  else is tried again: not an overrun, not a failed test.

Wine's own messages: a program run by the Wine loader gets WINEDEBUG=ZV_WINEDEBUG (by default
"-all,+seh,+process"; add channels such as +wininet when looking for a cause), and the lines Wine
writes to standard error (they start with "pid:class:channel:") are kept aside: printed after a
failed run and written into the diagnostics of an overrun, never mixed with the program's output.
"""

import argparse
import ctypes
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

PR_SET_CHILD_SUBREAPER = 36
# Wine's servers of a prefix: started by whichever Wine process first needs them, they live as
# long as the wineserver and are no leftover of a test.
WINE_SERVERS = {"services.exe", "winedevice.exe", "plugplay.exe", "explorer.exe", "rpcss.exe",
                "svchost.exe", "conhost.exe", "wineserver", "wineserver32", "wineserver64"}
WINE_LINE = re.compile(rb"^[0-9a-f]{4}:([0-9a-f]{4}:)?(trace|warn|err|fixme):[a-z0-9_]+:")
# Wine's channels kept for a GoogleTest program's failed run: processes and exceptions.
DEFAULT_WINEDEBUG = "-all,+seh,+process"
LEFTOVER_GRACE = 5.0
GDB_PROCESSES = 3
GDB_SECONDS = 10


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError as e:
        return "(%s)" % e.strerror


def cmdline(pid):
    raw = read("/proc/%d/cmdline" % pid)
    return raw.replace("\0", " ").strip() or "[%s]" % read("/proc/%d/comm" % pid).strip()


def program_name(pid):
    """The name of the program a process runs: under Wine (and QEMU) the Windows program's."""
    args = [a for a in read("/proc/%d/cmdline" % pid).split("\0") if a]
    for a in args:
        base = re.split(r"[\\/]", a)[-1].lower()
        if base.endswith(".exe") or base.startswith("wineserver"):
            return base
    return re.split(r"[\\/]", args[0])[-1].lower() if args else ""


def parent_of(pid):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith("PPid:"):
            return int(line.split()[1])
    return 0


def descendants(root):
    """Every live process below root, parents before their children."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            children.setdefault(parent_of(int(entry)), []).append(int(entry))
    out, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop(0)
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def alive(pid):
    state = ""
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith("State:"):
            state = line.split()[1]
    return state not in ("", "Z", "X")


def reap():
    """Collects every child that has ended (ours and those handed to us); the program's status."""
    statuses = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
        statuses[pid] = status
    return statuses


def process_report(pid):
    lines = ["process %d (parent %d): %s" % (pid, parent_of(pid), cmdline(pid))]
    status = read("/proc/%d/status" % pid)
    for key in ("State", "Threads", "VmRSS"):
        for line in status.splitlines():
            if line.startswith(key + ":"):
                lines.append("  " + line.replace("\t", " "))
    try:
        tasks = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        tasks = []
    for tid in tasks:
        base = "/proc/%d/task/%d/" % (pid, tid)
        stat = read(base + "stat")
        state = stat.rsplit(")", 1)[-1].split()[0] if ")" in stat else "?"
        lines.append("  thread %d %s state %s wchan %s syscall %s" % (
            tid, read(base + "comm").strip(), state, read(base + "wchan").strip() or "-",
            read(base + "syscall").strip()))
        stack = read(base + "stack").strip()
        if stack:
            lines.extend("    " + s for s in stack.splitlines())
    return lines


def gdb_stacks(pid):
    if not shutil.which("gdb"):
        return ["  (gdb is not installed)"]
    try:
        r = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "info threads",
                            "-ex", "thread apply all bt 30"],
                           capture_output=True, text=True, timeout=GDB_SECONDS, stdin=subprocess.DEVNULL)
        return ["  " + l for l in (r.stdout + r.stderr).splitlines()
                if l and not l.startswith(("warning: ", "[New LWP", "Reading symbols"))]
    except subprocess.TimeoutExpired:
        return ["  (gdb did not finish within %d s)" % GDB_SECONDS]


def wineserver_report():
    lines = []
    prefix = os.environ.get("WINEPREFIX", "")
    found = False
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if program_name(pid).startswith("wineserver"):
            env = read("/proc/%d/environ" % pid)
            if not prefix or ("WINEPREFIX=%s\0" % prefix) in env or prefix in cmdline(pid):
                found = True
                lines.extend(process_report(pid))
    if not found:
        lines.append("no wineserver runs for the prefix %s" % (prefix or "(default)"))
    lines.append("processes of Wine on the machine:")
    ps = subprocess.run(["ps", "-eo", "pid,ppid,pgid,stat,etimes,args"], capture_output=True, text=True)
    lines.extend("  " + l for l in ps.stdout.splitlines()
                 if "wine" in l.lower() or ".exe" in l.lower() or l.lstrip().startswith("PID"))
    return lines


class Supervisor:
    def __init__(self, args, command):
        self.args = args
        self.command = command
        self.wine_lines = []
        self.child = None

    def start(self):
        """Starts the program; its output passes through us, so that its end can be judged."""
        env = dict(os.environ)
        # Only for a program of ours run by the loader: a test script that runs Wine itself reads
        # the standard error of what it runs, where Wine's messages would mix in.
        if any(a.lower().endswith(".exe") for a in self.command[:2]):
            env["WINEDEBUG"] = os.environ.get("ZV_WINEDEBUG") or DEFAULT_WINEDEBUG
        self.output = {"out": [], "err": []}
        self.child = subprocess.Popen(self.command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      start_new_session=True)
        self.copiers = [threading.Thread(target=self.copy, args=(self.child.stdout, sys.stdout.buffer, "out")),
                        threading.Thread(target=self.copy, args=(self.child.stderr, sys.stderr.buffer, "err"))]
        for t in self.copiers:
            t.daemon = True
            t.start()

    def copy(self, source, sink, name):
        """Passes the program's output on as it comes; Wine's own messages are kept aside."""
        for line in source:
            if name == "err" and WINE_LINE.match(line):
                self.wine_lines.append(line.decode("utf-8", "replace").rstrip("\n"))
                continue
            self.output[name].append(line[-200:])
            sink.write(line)
            sink.flush()

    def output_ended(self):
        for t in self.copiers:
            t.join(timeout=5)

    def end_everything(self):
        """Ends the program's group and every process below us; the number of processes ended."""
        ended = set()
        for attempt in range(50):
            pids = [p for p in descendants(os.getpid()) if alive(p)]
            try:
                os.killpg(self.child.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                    ended.add(pid)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
            reap()
        return len(ended)

    def diagnose(self, why, pids):
        folder = self.args.diagnostics or os.environ.get("ZV_TEST_DIAGNOSTICS") or "."
        os.makedirs(folder, exist_ok=True)
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        path = os.path.join(folder, "%s-%s-%d.txt" % (re.sub(r"[^A-Za-z0-9_.-]", "_", self.args.name), stamp,
                                                       os.getpid()))
        lines = ["%s: %s" % (self.args.name, why), "command: %s" % " ".join(self.command),
                 "environment: WINEPREFIX=%s WINELOADER=%s" % (os.environ.get("WINEPREFIX", ""),
                                                                os.environ.get("WINELOADER", "")), ""]
        lines.append("== processes started by the test")
        for pid in pids:
            lines.extend(process_report(pid))
        lines.append("")
        # gdb takes seconds a process (more under load): the first few, within ctest's margin.
        for pid in [p for p in pids if alive(p)][:GDB_PROCESSES]:
            lines.append("== gdb: stacks of process %d (%s)" % (pid, program_name(pid)))
            lines.extend(gdb_stacks(pid))
        lines.append("")
        lines.append("== the wineserver")
        lines.extend(wineserver_report())
        if self.wine_lines:
            lines.append("")
            lines.append("== Wine's messages (WINEDEBUG=%s)" % (os.environ.get("ZV_WINEDEBUG") or DEFAULT_WINEDEBUG))
            lines.extend(self.wine_lines)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def record(self, name, line):
        folder = self.args.diagnostics or os.environ.get("ZV_TEST_DIAGNOSTICS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "a") as f:
                f.write(line + "\n")

    def run_once(self):
        """One run of the program: its exit status, or None when it overran."""
        self.start()
        deadline = time.monotonic() + self.args.deadline
        while True:
            statuses = reap()
            if self.child.pid in statuses:
                status = statuses[self.child.pid]
                break
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)
        self.output_ended()
        code = os.waitstatus_to_exitcode(status)
        return 128 - code if code < 0 else code

    def emulator_ending(self, code):
        """Why a failed run is the emulator's and not the program's, or None.

        Under QEMU user mode a Wine process is slow to end: Wine's server ends one with SIGKILL
        when it has not gone a second after its last thread, and now and then the emulator
        crashes as the process ends ("qemu: uncaught target signal 11"). Both come after the
        program has done everything: only a GoogleTest program that said that all its tests
        passed, and then died of a signal, is taken for that."""
        if not os.environ.get("ZV_I386_EMULATED") or code <= 128:
            return None
        out = b"".join(self.output["out"][-20:])
        if not re.search(rb"\[  PASSED  \] \d+ tests?\.", out) or b"[  FAILED  ]" in out:
            return None
        err = b"".join(self.output["err"][-20:])
        if code == 128 + signal.SIGKILL:
            return "killed (SIGKILL, not ours) after all its tests passed: Wine's server ends a process that has not gone a second after its last thread, and under the emulator ending takes longer"
        if b"qemu: uncaught target signal" in err:
            return "the emulator crashed as the process ended, after all its tests passed (%s)" % re.search(
                rb"qemu: uncaught target signal[^\n]*", err).group(0).decode("latin-1").strip()
        return None

    def run(self):
        code = self.run_once()
        if code is None:
            return self.overrun()
        why = self.emulator_ending(code)
        if why:
            # Once more, and said: the summary of the test command lists every second try.
            self.leftovers(0, quiet=True)
            print("supervise: %s: %s; run once more" % (self.args.name, why), file=sys.stderr, flush=True)
            self.wine_lines = []
            second = self.run_once()
            if second is None:
                return self.overrun()
            self.record("second-tries.txt", "%s: %s; the second run ended with status %d" % (self.args.name, why, second))
            code = second
        self.record_skipped()
        return self.leftovers(code)

    def record_skipped(self):
        """GoogleTest's skipped cases (under Wine a test that cannot run there says so and skips),
        for the summary of the test command."""
        names = {}
        for line in self.output["out"]:
            m = re.match(rb"\[  SKIPPED \] ([A-Za-z_][\w/]*\.[\w/]+)", line)
            if m:
                names[m.group(1).decode()] = True  # listed as it ends and again at the end
        for name in names:
            self.record("skipped.txt", "%s: %s" % (self.args.name, name))

    def overrun(self):
        pids = descendants(os.getpid())
        path = self.diagnose("overran its deadline of %d s" % self.args.deadline, pids)
        count = self.end_everything()
        line = ("%s: overran its %d s: ended with the %d process%s it started; what they were doing is in %s"
                % (self.args.name, self.args.deadline, count, "" if count == 1 else "es", path))
        print("supervise: " + line, file=sys.stderr, flush=True)
        self.record("overruns.txt", line)
        return 124

    def leftovers(self, code, quiet=False):
        """Processes of ours still running after the program ended: a fault of the program (or of
        what runs it) that would hold the prefix's files and the test's output."""
        deadline = time.monotonic() + LEFTOVER_GRACE
        while True:
            reap()
            left = [p for p in descendants(os.getpid()) if alive(p) and program_name(p) not in WINE_SERVERS]
            if not left or time.monotonic() >= deadline:
                break
            time.sleep(0.1)
        if not left:
            if code != 0 and self.wine_lines and not quiet:
                sys.stderr.write("supervise: Wine's messages of the failed run:\n" + "\n".join(self.wine_lines) + "\n")
            return code
        names = ", ".join("%d %s" % (p, program_name(p) or "?") for p in left)
        path = self.diagnose("ended (status %d) but left running: %s" % (code, names), left)
        count = self.end_everything()
        line = ("%s: ended with status %d but left %d process%s running (%s): ended; what they were doing is in %s"
                % (self.args.name, code, count, "" if count == 1 else "es", names, path))
        print("supervise: " + line, file=sys.stderr, flush=True)
        self.record("leftovers.txt", line)
        return code if code != 0 else 125


def main():
    p = argparse.ArgumentParser(usage=__doc__)
    p.add_argument("--deadline", type=float, default=float(os.environ.get("ZV_TEST_DEADLINE", "110")))
    p.add_argument("--diagnostics", default="")
    p.add_argument("--name", default="")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no program to run")
    if not args.name:
        # The program's name (after its loader or interpreter) and, for a GoogleTest program, the
        # test it runs.
        names = [os.path.basename(a) for a in command if a.lower().endswith((".exe", ".py"))]
        tests = [a.split("=", 1)[1] for a in command if a.startswith("--gtest_filter=")]
        args.name = " ".join((names[:1] or [os.path.basename(command[0])]) + tests[:1])
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("supervise: cannot become the subreaper of the test's processes", file=sys.stderr)
        return 2
    sup = Supervisor(args, command)

    def stop(signum, frame):
        # ctest (or a person) stops the test: everything it started goes with it.
        if sup.child:
            sup.end_everything()
        os._exit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)
    return sup.run()


if __name__ == "__main__":
    sys.exit(main())
