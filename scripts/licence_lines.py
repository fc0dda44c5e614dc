#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that each file given names its licence in an SPDX line among its first three lines, or
(with --fix) adds the line where it is missing: after a "#!" line, in the file's comment syntax.

  licence_lines.py check|--fix FILE...
"""
import sys

LINE = "SPDX-License-Identifier: MIT"


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("check", "--fix"):
        sys.exit(__doc__)
    fix = sys.argv[1] == "--fix"
    missing = []
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines = text.splitlines(True)
        if LINE in "".join(lines[:3]):
            continue
        missing.append(path)
        if fix:
            comment = "// " if path.endswith((".cpp", ".h", ".in")) else "# "
            lines.insert(1 if lines and lines[0].startswith("#!") else 0, comment + LINE + "\n")
            with open(path, "w", encoding="utf-8") as f:
                f.write("".join(lines))
    if missing and not fix:
        print("licence: no SPDX line near the top of: " + " ".join(missing))
        print("licence: scripts/lint.sh licence --fix adds it")
        return 1
    print("licence: " + ("added to %d files" % len(missing) if fix else "every source file names its licence"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
