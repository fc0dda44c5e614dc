#!/usr/bin/env bash
# Installs everything both builds and their tests need, on a fresh Debian 12 machine.
# Idempotent and non-interactive; safe to run before every test run.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
APT_OPTS=(-o DPkg::Lock::Timeout=600 -y -q --no-install-recommends)

LINUX_PKGS=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libpcre2-dev
  libopencc-dev opencc libicu-dev libx11-dev libxext-dev liburing-dev
  fonts-wqy-microhei xvfb xdotool xclip x11-apps x11-utils x11-xserver-utils imagemagick
  tinyproxy-bin curl locales
  libmicrohttpd-dev libsqlite3-dev sqlite3 wrk nginx-light
  clang libclang-rt-14-dev
)
WIN_PKGS=(mingw-w64 g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64)

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || out+=("$p")
  done
  echo "${out[@]:-}"
}

need=$(missing "${LINUX_PKGS[@]}" "${WIN_PKGS[@]}")
if [ -n "${need// /}" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  # shellcheck disable=SC2086
  $SUDO apt-get "${APT_OPTS[@]}" install $need
fi

# zh_CN.UTF-8 makes Wine's ANSI code page 936, as on the target systems.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  $SUDO sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# The Wine prefixes, created once: 64-bit for the win64 tests, and 32-bit for the win32 tests
# where this machine can execute 32-bit code at all (some kernels have that switched off).
# shellcheck source=wine-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
( zv_wine_env win64 && zv_wine_prefix ) || { echo "setup: the 64-bit Wine prefix could not be made"; exit 1; }
if zv_runs_32bit; then
  ( zv_wine_env win32 && zv_wine_prefix ) || { echo "setup: the 32-bit Wine prefix could not be made"; exit 1; }
else
  echo "setup: this machine cannot execute 32-bit code: no 32-bit Wine prefix (win32 is built, not tested)"
fi
echo "setup: done"
