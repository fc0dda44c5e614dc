#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test with what the CTest fixtures started (tests/support/fixture.sh):
#
#   test-env.sh DIR ENV [--loader] PROGRAM [ARGS...]
#
# DIR holds the fixtures' state: the display and the loopback services' ports are exported from
# it when they are there. ENV is "none", or the Windows build (win32, win64) whose Wine
# environment the test gets; --loader runs PROGRAM through that build's Wine loader. A test of a
# Windows build runs under tests/support/supervise.py, which ends whatever it leaves behind.
set -u

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$1" env="$2"
shift 2
for f in "$dir/display.env" "$dir/services.env"; do
  # shellcheck disable=SC1090
  [ -f "$f" ] && . "$f"
done
# The programs read zorvane.ini from the XDG configuration folders (linux): a test gets empty ones,
# so that a user's own settings never point the programs under test at another service. A test
# of the settings sets its own.
mkdir -p "$dir/no-config"
export XDG_CONFIG_HOME="$dir/no-config" XDG_CONFIG_DIRS="$dir/no-config"
loader=()
if [ "$env" != none ]; then
  # shellcheck source=../../scripts/wine-env.sh
  . "$ROOT/scripts/wine-env.sh"
  zv_wine_env "$env" || exit 2
  # Never let Wine make a default prefix: the build's own is made here when it is missing.
  [ -f "$WINEPREFIX/system.reg" ] || zv_wine_prefix >/dev/null 2>&1
  [ "${1:-}" = --loader ] && loader=("$WINELOADER")
fi
[ "${1:-}" = --loader ] && shift
[ "$env" = none ] && exec "$@"
# A Windows-side test runs under a supervisor: should it overrun, what its processes were doing is
# kept before it is ended with everything it started (tests/support/supervise.py).
[ "$env" = win32 ] && zv_i386_emulated && export ZV_I386_EMULATED=1
export ZV_TEST_DIAGNOSTICS="${ZV_TEST_DIAGNOSTICS:-$(dirname "$dir")/test-diagnostics}"
exec python3 "$ROOT/tests/support/supervise.py" -- "${loader[@]}" "$@"
