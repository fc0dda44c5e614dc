# SPDX-License-Identifier: MIT
"""zorvane.ini in %APPDATA%\\Zorvane\\ of the tests' Wine prefix, where the Windows programs look
when there is none beside them. The folder is asked of Wine itself: the prefix's user profile has
the name of the Unix user, and its folders' names may differ between Wine versions.

A file put there is for one test alone: every other program of the prefix would read it, so the
test removes it again (settings_file's cleanup, for unittest's addCleanup).
"""

import os
import subprocess

_APPDATA = {}  # launcher -> (the Unix path of %APPDATA%, its Windows path)


def appdata(launcher):
    """(the Unix path of %APPDATA% in the prefix of $WINEPREFIX, its Windows path)."""
    if launcher not in _APPDATA:
        # One Wine start: cmd expands the variable and starts winepath, which prints the Unix path.
        r = subprocess.run([launcher, "cmd", "/c", "echo", "%APPDATA%&", "winepath", "-u", "%APPDATA%"],
                           capture_output=True, timeout=120)
        lines = [line.strip() for line in r.stdout.decode("utf-8", errors="replace").splitlines() if line.strip()]
        # The lines are what counts, not the exit status: under QEMU user mode Wine's server may
        # kill a process that is slow to end after its last thread.
        if len(lines) != 2 or not lines[0].startswith("C:\\") or not os.path.isdir(lines[1]):
            raise AssertionError("%%APPDATA%% of the Wine prefix not found (exit code %d): %r %r"
                                 % (r.returncode, r.stdout, r.stderr[-2000:]))
        _APPDATA[launcher] = (lines[1], lines[0])
    return _APPDATA[launcher]


def settings_file(launcher, text):
    """Writes %APPDATA%\\Zorvane\\zorvane.ini holding text (UTF-8); returns (the file's Windows path,
    as the programs name it, and the cleanup that removes it and the folder when that was made)."""
    unix, windows = appdata(launcher)
    folder = os.path.join(unix, "Zorvane")
    made = not os.path.isdir(folder)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "zorvane.ini")

    def cleanup():
        if os.path.exists(path):
            os.remove(path)
        if made and os.path.isdir(folder) and not os.listdir(folder):
            os.rmdir(folder)

    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except BaseException:
        cleanup()
        raise
    return windows + "\\Zorvane\\zorvane.ini", cleanup
