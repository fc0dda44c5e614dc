#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian package of Zorvane from the linux release build and checks it:
#
#   scripts/package.sh          builds build/release (preset linux-release), makes
#                               build/release/packages/zorvane_VERSION_ARCH.deb with CPack's DEB
#                               generator and checks it with lintian (no errors allowed)
#   scripts/package.sh --test   the same, then installs the package into a Debian root of its own
#                               and runs it there (tests/package/package_test.py), and runs
#                               scripts/run.sh against what answers at the program's endpoint
#                               (tests/package/run_script_test.py); both need root
#   scripts/package.sh --root   for the package made before: makes the Debian root that the tests
#                               install it into (cached; downloads, so the test command does it
#                               while it builds and tests the other builds)
#   scripts/package.sh --test-built   for the package made before: the tests of --test alone
#
# The release build carries the real short-link endpoint: the programs that tests drive, built
# with the test endpoint, are never installed, so they cannot end up in the package.
# Run scripts/setup.sh once first. ZV_JOBS sets the build's parallel jobs (default: all cores).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD="$ROOT/build/release"
OUT="$BUILD/packages"
LOGS="$ROOT/build/logs"
mkdir -p "$LOGS"

test_too=0
case "${1:-}" in
  "") ;;
  --test) test_too=1 ;;
  --root | --test-built)
    deb="$(ls "$OUT"/*.deb 2>/dev/null | head -n 1)"
    [ -n "$deb" ] || { echo "package: no package made yet (scripts/package.sh makes it)"; exit 1; }
    if [ "$1" = --root ]; then
      exec python3 tests/package/package_test.py --deb "$deb" --make-root
    fi
    status=0
    python3 tests/package/package_test.py --deb "$deb" || status=1
    python3 tests/package/run_script_test.py || status=1
    exit "$status"
    ;;
  *) echo "usage: $0 [--test | --root | --test-built]" >&2; exit 2 ;;
esac

echo "package: building the linux release (log: $LOGS/package-build.log)"
if ! { cmake --preset linux-release >"$LOGS/package-build.log" 2>&1 &&
       cmake --build --preset linux-release -j "${ZV_JOBS:-$(nproc)}" >>"$LOGS/package-build.log" 2>&1; }; then
  tail -n 40 "$LOGS/package-build.log"
  echo "package: the build failed"
  exit 1
fi

rm -rf "$OUT"
if ! (cd "$BUILD" && cpack -G DEB -B "$OUT") >"$LOGS/package-cpack.log" 2>&1; then
  cat "$LOGS/package-cpack.log"
  echo "package: cpack failed"
  exit 1
fi
deb="$(ls "$OUT"/*.deb 2>/dev/null | head -n 1)"
[ -n "$deb" ] || { cat "$LOGS/package-cpack.log"; echo "package: cpack made no .deb"; exit 1; }
echo "package: $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends | sed 's/^/  /'

# lintian exits with 2 when it finds an error (--fail-on error), with 1 when it could not run.
lintian --allow-root --display-level ">=info" --fail-on error "$deb" >"$LOGS/package-lintian.log" 2>&1
lint_rc=$?
sed 's/^/  /' "$LOGS/package-lintian.log"
errors="$(grep -c '^E: ' "$LOGS/package-lintian.log")"
warnings="$(grep -c '^W: ' "$LOGS/package-lintian.log")"
if [ "$lint_rc" -ne 0 ]; then
  echo "package: lintian found $errors errors (exit code $lint_rc)"
  exit 1
fi
echo "package: lintian: no errors, $warnings warnings"

if [ "$test_too" = 1 ]; then
  exec bash "$0" --test-built
fi
