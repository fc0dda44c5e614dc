#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The house style, checked by tools:
#   scripts/lint.sh format        checks that the C++ sources are as clang-format (.clang-format)
#                                 writes them; exits 1 and names the files that are not
#   scripts/lint.sh format --fix  rewrites them so
#   scripts/lint.sh licence       checks that every source file names its licence in an SPDX line
#                                 near its top; --fix adds the line where it is missing
#   scripts/lint.sh tidy [FILES]  clang-tidy (.clang-tidy) over the linux build's sources (needs
#                                 build/linux, made by `cmake --preset linux`); exits 1 on a finding
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
FORMAT="$(command -v clang-format-14 || command -v clang-format)"
TIDY="$(command -v clang-tidy-14 || command -v clang-tidy)"

sources() {  # the tracked C++ files (generated corpora and the like are not C++)
  git ls-files '*.cpp' '*.h'
}

# Every file of source code, build script and test script (not data, pictures or documents).
licensed_files() {
  git ls-files '*.cpp' '*.h' '*.cpp.in' '*.h.in' '*.rc.in' '*.py' '*.sh' '*.cmake' 'CMakeLists.txt' \
    '*/CMakeLists.txt' .ci/run 'packaging/deb/*'
}

case "${1:-}" in
  licence)
    mapfile -t files < <(licensed_files)
    python3 scripts/licence_lines.py "${2:-check}" "${files[@]}"
    ;;
  format)
    if [ "${2:-}" = --fix ]; then
      sources | xargs "$FORMAT" -i
      exit 0
    fi
    bad=()
    while IFS= read -r f; do
      "$FORMAT" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done < <(sources)
    if [ ${#bad[@]} -gt 0 ]; then
      printf 'format: not as clang-format writes it: %s\n' "${bad[@]}"
      echo "format: scripts/lint.sh format --fix rewrites them"
      exit 1
    fi
    echo "format: all $(sources | wc -l) files as clang-format writes them"
    ;;
  tidy)
    shift
    [ -f build/linux/compile_commands.json ] || { echo "tidy: run cmake --preset linux first"; exit 2; }
    if [ $# -eq 0 ]; then
      # The files that the linux build compiles (the Windows files are not among them).
      mapfile -t files < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
for e in json.load(open("build/linux/compile_commands.json")):
    f = e["file"]
    if f.startswith(root) and "/build/" not in f and "/googletest/" not in f:
        print(f[len(root):])' | sort -u)
    else
      files=("$@")
    fi
    out="$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 "$TIDY" -p build/linux --quiet 2>/dev/null)"
    if grep -q 'warning:\|error:' <<<"$out"; then
      grep -A3 'warning:\|error:' <<<"$out"
      exit 1
    fi
    echo "tidy: no findings in ${#files[@]} files"
    ;;
  *) echo "usage: $0 format [--fix] | licence [--fix] | tidy [FILES...]" >&2; exit 2 ;;
esac
