#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Debian package, installed for real into a Debian root of its own and run there.

  package_test.py --deb build/release/packages/zorvane_VERSION_ARCH.deb

The root is made once with mmdebstrap from the machine's configured Debian mirror: the essential
packages, systemd and the package's dependencies (Depends and Recommends as dpkg-shlibdeps and
CPack wrote them), nothing else; no X server, no display. It is kept in a cache directory
(ZV_PACKAGE_ROOT_CACHE, default ~/.cache/zorvane/package-root), named by what went into it, and
each run works on an overlay of it, so the cached root stays as made.

The tests run in network and mount namespaces of their own (unshare): the package's programs ask
the real endpoint, 127.0.0.1:47180, and in this namespace that address belongs to the test alone,
never to a service of the machine or to another test. systemd cannot run as PID 1 in the root;
the user socket is served as the user's service manager would serve it: systemd-socket-activate,
as the socket unit's user, on the unit's ListenStream, starting the service unit's ExecStart on
the first connection. Needs root, mmdebstrap, unshare, ip and desktop-file-validate.
"""

import argparse
import hashlib
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

ARGS = None
ROOT = None  # the root of this run (an overlay of the cached one)
INSIDE = "ZV_PACKAGE_TEST_ROOT"  # set once the test runs in its own namespaces

USER_UID = 1000
USER_HOME = "/home/zv"
SOCKET_UNIT = "/usr/lib/systemd/user/zorvane-shortlink.socket"
SERVICE_UNIT = "/usr/lib/systemd/user/zorvane-shortlink.service"
SYSTEM_UNIT = "/usr/lib/systemd/system/zorvane-shortlink.service"
ENABLED_LINK = "/etc/systemd/user/sockets.target.wants/zorvane-shortlink.socket"
GATEWAY = "http://mp3.zorvane.net"


def log(*words):
    print("package test:", *words, flush=True)


# ---- the cached root ---------------------------------------------------------------------------

def package_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True, check=True).stdout.strip()


def package_names(relation):
    """The package of each entry of a relation field, the first of alternatives."""
    names = []
    for entry in relation.split(","):
        name = re.sub(r"\(.*?\)|:any", "", entry.split("|")[0]).strip()
        if name:
            names.append(name)
    return sorted(set(names))


def mirror_sources():
    """The machine's Debian sources, as mmdebstrap takes them (a file), or None for its default."""
    for path in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return path
    return None


def codename():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return "stable"


def cached_root(deb):
    """The root for this package's dependencies, made when it is not cached yet."""
    packages = ["systemd"] + package_names(package_field(deb, "Depends")) + package_names(
        package_field(deb, "Recommends"))
    packages = sorted(set(packages))
    sources = mirror_sources()
    suite = codename()
    key = hashlib.sha256("\n".join(
        [suite, open(sources).read() if sources else "default"] + packages).encode()).hexdigest()[:16]
    cache = os.environ.get("ZV_PACKAGE_ROOT_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zorvane", "package-root")
    root = os.path.join(cache, key)
    if os.path.exists(os.path.join(root, ".complete")):
        log("cached root", root)
        return root
    os.makedirs(cache, exist_ok=True)
    # Roots made for other dependencies are no longer needed.
    for old in os.listdir(cache):
        shutil.rmtree(os.path.join(cache, old), ignore_errors=True)
    log("making the root in", root, "(%d packages and their dependencies)" % len(packages))
    started = time.monotonic()
    cmd = ["mmdebstrap", "--variant=essential", "--mode=root", "--include=" + ",".join(packages), suite, root]
    if sources:
        cmd.append(sources)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        sys.exit("package test: mmdebstrap failed:\n" + r.stdout[-4000:])
    open(os.path.join(root, ".complete"), "w").close()
    log("root made in %.0f s" % (time.monotonic() - started))
    return root


# ---- inside the namespaces ---------------------------------------------------------------------

def sh(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def in_root(*cmd, check=True, user=False, env=None, **kw):
    """A command in the root, as root or as the test's user."""
    base = ["chroot", ROOT]
    if user:
        base += ["setpriv", "--reuid=%d" % USER_UID, "--regid=%d" % USER_UID, "--clear-groups"]
    environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    if user:
        environment.update(HOME=USER_HOME, USER="zv")
    environment.update(env or {})
    return subprocess.run(base + ["env", "-i"] + ["%s=%s" % kv for kv in environment.items()] + list(cmd),
                          check=check, capture_output=True, text=True, **kw)


def set_up_root(cached):
    """An overlay of the cached root with /proc, /dev and /tmp, in this mount namespace."""
    global ROOT
    work = tempfile.mkdtemp(prefix="zv-package-test-")
    for d in ("upper", "work", "root"):
        os.mkdir(os.path.join(work, d))
    ROOT = os.path.join(work, "root")
    sh("mount", "--make-rprivate", "/")
    sh("mount", "-t", "overlay", "overlay", "-o",
       "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (cached, work, work), ROOT)
    sh("mount", "-t", "proc", "proc", os.path.join(ROOT, "proc"))
    sh("mount", "--rbind", "/dev", os.path.join(ROOT, "dev"))
    sh("mount", "-t", "tmpfs", "tmpfs", os.path.join(ROOT, "tmp"))
    shutil.copy(ARGS.deb, os.path.join(ROOT, "tmp", "zorvane.deb"))
    home = ROOT + USER_HOME
    os.makedirs(home)
    os.chown(home, USER_UID, USER_UID)
    sh("ip", "link", "set", "lo", "up")
    return work


def unit_values(path):
    """The unit file at path in the root as {key: [values]}."""
    values = {}
    with open(ROOT + path) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith(("#", ";", "[")):
                key, _, value = line.partition("=")
                values.setdefault(key.strip(), []).append(value.strip())
    return values


def dpkg(*args):
    r = in_root("dpkg", *args, check=False)
    if r.returncode != 0:
        raise AssertionError("dpkg %s failed:\n%s%s" % (" ".join(args), r.stdout, r.stderr))
    return r


def socket_enabled():
    r = in_root("systemctl", "--global", "is-enabled", "zorvane-shortlink.socket", check=False)
    return r.stdout.strip()


def get(link):
    parts = urllib.parse.urlsplit(link)
    conn = http.client.HTTPConnection(parts.netloc, timeout=10)
    try:
        conn.request("GET", parts.path)
        answer = conn.getresponse()
        return answer.status, answer.getheader("Location")
    finally:
        conn.close()


class ActivatedService:
    """The user socket served as the user's service manager serves it."""

    def __init__(self):
        socket_unit = unit_values(SOCKET_UNIT)
        service_unit = unit_values(SERVICE_UNIT)
        self.listen = socket_unit["ListenStream"][0]
        command = service_unit["ExecStart"][0].split()
        if any("%" in word for word in command):
            raise AssertionError("ExecStart uses unit specifiers, which this test does not expand: %s" % command)
        self.command = command
        base = ["chroot", ROOT, "setpriv", "--reuid=%d" % USER_UID, "--regid=%d" % USER_UID, "--clear-groups",
                "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + USER_HOME, "USER=zv"]
        self.proc = subprocess.Popen(base + ["systemd-socket-activate", "-l", self.listen] + command,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        host, port = self.listen.rsplit(":", 1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if re.search(r":%s\b" % port, sh("ss", "-Hltn").stdout):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("systemd-socket-activate does not listen on %s: %s" % (self.listen, self.output()))

    def service_running(self):
        """Whether zorvane-shortlink runs, in this network namespace (its name cut to 15 bytes)."""
        r = sh("pgrep", "--ns", str(os.getpid()), "--nslist", "net", "-u", str(USER_UID), "-x", "zorvane-shortli",
               check=False)
        return r.returncode == 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        if self.proc.poll() is None:
            return "(still running)"
        return self.proc.stdout.read()


class InstalledPackage(unittest.TestCase):
    """In order: install, run, remove, install again, purge."""

    def test_1_install_enables_the_user_socket_for_every_user(self):
        self.assertNotEqual(socket_enabled(), "enabled", "the socket was enabled before the package came")
        dpkg("-i", "/tmp/zorvane.deb")
        self.assertEqual(socket_enabled(), "enabled")
        self.assertEqual(os.readlink(ROOT + ENABLED_LINK), SOCKET_UNIT)

    def test_2_programs_find_their_libraries_in_the_root(self):
        for program in ("/usr/bin/zorvane", "/usr/bin/zorvane-convert", "/usr/bin/zorvane-shortlink"):
            with self.subTest(program=program):
                r = in_root("ldd", program)
                self.assertNotIn("not found", r.stdout)
        # The desktop entry is valid, and its command and icon are installed.
        entry = ROOT + "/usr/share/applications/zorvane.desktop"
        r = sh("desktop-file-validate", entry, check=False)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        self.assertTrue(os.access(ROOT + "/usr/bin/zorvane", os.X_OK))
        self.assertTrue(os.path.exists(ROOT + "/usr/share/icons/hicolor/256x256/apps/zorvane.png"))
        # The system-wide unit runs the installed service.
        command = unit_values(SYSTEM_UNIT)["ExecStart"][0].split()
        self.assertEqual(command[0], "/usr/bin/zorvane-shortlink")

    def test_3_converter_gets_links_from_the_socket_activated_service(self):
        service = ActivatedService()
        try:
            self.assertEqual(service.listen, "127.0.0.1:47180")
            self.assertEqual(service.command[0], "/usr/bin/zorvane-shortlink")
            self.assertFalse(service.service_running(), "the service ran before anyone asked")
            cases = [
                ("http://www.vdisk.cn/down/index/12345678", GATEWAY + "/v/12345678/"),
                ("http://vdisk.weibo.com/s/aBc_9?from=x&y=z", GATEWAY + "/wp/aBc_9?from=x&y=z/"),
            ]
            addresses = [address for address, _ in cases]
            # The user's converter, no display: the first request starts the service.
            r = in_root("zorvane-convert", *addresses, user=True, check=False, timeout=60)
            self.assertEqual((r.returncode, r.stderr), (0, ""), service.output())
            lines = r.stdout.splitlines()
            self.assertEqual(len(lines), 2, r.stdout)
            self.assertTrue(service.service_running())
            for (address, gateway), line in zip(cases, lines):
                with self.subTest(address=address):
                    self.assertRegex(line, r"^http://127\.0\.0\.1:47180/[^/?]+\?\.mp3$")
                    self.assertEqual(get(line[: -len("?.mp3")]), (302, gateway))
            # The same address gives the same link, from the links kept in the user's data.
            again = in_root("zorvane-convert", addresses[0], user=True, check=False, timeout=60)
            self.assertEqual((again.returncode, again.stdout.splitlines()), (0, lines[:1]))
            database = ROOT + USER_HOME + "/.local/share/zorvane/shortlink.db"
            self.assertEqual(os.stat(database).st_uid, USER_UID)
        finally:
            service.stop()

    def test_4_removal_undoes_the_enabling_and_a_new_install_redoes_it(self):
        dpkg("-r", "zorvane")
        self.assertFalse(os.path.lexists(ROOT + ENABLED_LINK))
        self.assertFalse(os.path.exists(ROOT + "/usr/bin/zorvane-convert"))
        dpkg("-i", "/tmp/zorvane.deb")
        self.assertEqual(socket_enabled(), "enabled")
        dpkg("--purge", "zorvane")
        self.assertFalse(os.path.lexists(ROOT + ENABLED_LINK))
        left = [p for p in ("/usr/lib/zorvane", "/usr/lib/systemd/user/zorvane-shortlink.socket",
                            "/var/lib/systemd/deb-systemd-user-helper-enabled/zorvane-shortlink.socket.dsh-also")
                if os.path.lexists(ROOT + p)]
        self.assertEqual(left, [])


def inside(cached):
    work = set_up_root(cached)
    try:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(InstalledPackage)
        result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
        return 0 if result.wasSuccessful() else 1
    finally:
        subprocess.run(["umount", "-R", ROOT], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--deb", required=True)
    p.add_argument("--make-root", action="store_true", help="make the cached root for the package, then stop")
    ARGS = p.parse_args()
    ARGS.deb = os.path.abspath(ARGS.deb)
    if os.environ.get(INSIDE):
        sys.exit(inside(os.environ[INSIDE]))
    if os.geteuid() != 0:
        sys.exit("package test: needs root (a root of its own, namespaces, mounts)")
    for tool in ("mmdebstrap", "unshare", "ip", "ss", "desktop-file-validate"):
        if not shutil.which(tool):
            sys.exit("package test: %s is missing (scripts/setup.sh installs it)" % tool)
    started = time.monotonic()
    cached = cached_root(ARGS.deb)
    if ARGS.make_root:
        return
    env = dict(os.environ, **{INSIDE: cached})
    r = subprocess.run(["unshare", "--net", "--mount", "--fork", "--", sys.executable, os.path.abspath(__file__),
                        "--deb", ARGS.deb], env=env)
    log("done in %.0f s" % (time.monotonic() - started))
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
