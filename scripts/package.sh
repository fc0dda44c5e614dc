#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the packages of Zorvane and checks them: the Debian package from the linux release build,
# the Windows ZIP and installer from the win32 build, all three in build/release/packages:
#
#   scripts/package.sh          all three: builds build/release (preset linux-release), makes
#                               zorvane_VERSION_ARCH.deb with CPack's DEB generator and checks it
#                               with lintian (no errors allowed); then builds build/win32 (preset
#                               win32; only what changed, when it is there) and makes
#                               Zorvane-win32.zip and Zorvane-VERSION-win32-setup.exe with CPack's
#                               ZIP and NSIS generators
#   scripts/package.sh --deb    the Debian package alone
#   scripts/package.sh --windows   the Windows ZIP and installer alone (scripts/test.sh: after its
#                               own build of win32, which is then current and not built again)
#   scripts/package.sh --test   all three, then installs the Debian package into a Debian root of
#                               its own and runs it there (tests/package/package_test.py), and runs
#                               scripts/run.sh against what answers at the program's endpoint
#                               (tests/package/run_script_test.py); both need root
#   scripts/package.sh --root   for the package made before: makes the Debian root that the tests
#                               install it into (cached; downloads, so the test command does it
#                               while it builds and tests the other builds)
#   scripts/package.sh --test-built   for the package made before: the tests of --test alone
#
# The packages carry the programs built with the real short-link endpoint: the programs that tests
# drive, built with the test endpoint, are never installed, so they cannot end up in a package
# (the win32 build holds both; its ZIP and installer are tested by `ctest --preset win32 -L
# package`). Run scripts/setup.sh once first. ZV_JOBS sets the builds' parallel jobs (default: all
# cores).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD="$ROOT/build/release"
OUT="$BUILD/packages"
LOGS="$ROOT/build/logs"
mkdir -p "$LOGS"

test_too=0 deb_too=1 windows_too=1
case "${1:-}" in
  "") ;;
  --deb) windows_too=0 ;;
  --windows) deb_too=0 ;;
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
  *) echo "usage: $0 [--deb | --windows | --test | --root | --test-built]" >&2; exit 2 ;;
esac

make_deb() {
  echo "package: building the linux release (log: $LOGS/package-build.log)"
  if ! { cmake --preset linux-release >"$LOGS/package-build.log" 2>&1 &&
         cmake --build --preset linux-release -j "${ZV_JOBS:-$(nproc)}" >>"$LOGS/package-build.log" 2>&1; }; then
    tail -n 40 "$LOGS/package-build.log"
    echo "package: the build failed"
    return 1
  fi

  mkdir -p "$OUT"
  rm -f "$OUT"/*.deb
  if ! (cd "$BUILD" && cpack -G DEB -B "$OUT") >"$LOGS/package-cpack.log" 2>&1; then
    cat "$LOGS/package-cpack.log"
    echo "package: cpack failed"
    return 1
  fi
  deb="$(ls "$OUT"/*.deb 2>/dev/null | head -n 1)"
  [ -n "$deb" ] || { cat "$LOGS/package-cpack.log"; echo "package: cpack made no .deb"; return 1; }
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
    return 1
  fi
  echo "package: lintian: no errors, $warnings warnings"
}

# The Windows packages from the win32 build: its zorvane.exe is the one with the build's own
# endpoint (CPack installs only that one, stripped), the same files as the tests look into.
make_windows() {
  local build="$ROOT/build/win32" log="$LOGS/package-win32-build.log" made zip setup
  echo "package: building win32 (log: $log)"
  if ! { { [ -f "$build/build.ninja" ] || cmake --preset win32 >"$log" 2>&1; } &&
         cmake --build --preset win32 -j "${ZV_JOBS:-$(nproc)}" >>"$log" 2>&1; }; then
    tail -n 40 "$log"
    echo "package: the win32 build failed"
    return 1
  fi
  command -v makensis >/dev/null || { echo "package: makensis is missing (Debian's nsis; scripts/setup.sh)"; return 1; }
  mkdir -p "$OUT"
  rm -f "$OUT"/Zorvane-*
  if ! (cd "$build" && cpack -G "ZIP;NSIS" -B "$OUT") >"$LOGS/package-cpack-win32.log" 2>&1; then
    cat "$LOGS/package-cpack-win32.log"
    echo "package: cpack failed for win32"
    return 1
  fi
  zip="$(ls "$OUT"/Zorvane-*win32.zip 2>/dev/null | head -n 1)"
  setup="$(ls "$OUT"/Zorvane-*-win32-setup.exe 2>/dev/null | head -n 1)"
  if [ -z "$zip" ] || [ -z "$setup" ]; then
    cat "$LOGS/package-cpack-win32.log"
    echo "package: cpack did not make both the ZIP and the installer"
    return 1
  fi
  for made in "$zip" "$setup"; do
    echo "package: $made ($(du -k "$made" | cut -f1) KiB)"
  done
}

if [ "$deb_too" = 1 ]; then
  make_deb || exit 1
fi
if [ "$windows_too" = 1 ]; then
  make_windows || exit 1
fi
if [ "$test_too" = 1 ]; then
  exec bash "$0" --test-built
fi
