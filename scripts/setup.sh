#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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
  libmicrohttpd-dev libsqlite3-dev sqlite3 wrk nginx-light libsystemd-dev systemd man-db libssl-dev
  libpq-dev postgresql libidn2-dev chromium
  clang libclang-rt-14-dev
  dpkg-dev fakeroot lintian mmdebstrap desktop-file-utils iproute2 procps binutils
)
# fonts-wine: the fonts Wine draws captions, labels and buttons with (only a recommendation of
# wine's, so --no-install-recommends leaves it out and Wine draws boxes and stray letters).
# nsis: makensis, which makes the Windows installer (CPack's NSIS generator).
WIN_PKGS=(mingw-w64 g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 fonts-wine nsis)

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
[ "$(LC_ALL=zh_CN.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ] || { echo "setup: the locale zh_CN.UTF-8 is not usable"; exit 1; }

# shellcheck source=wine-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

# 32-bit code where the kernel cannot run it (its 32-bit emulation switched off): QEMU user mode,
# registered in binfmt_misc for i386 programs. Bookworm's own QEMU (7.2) cannot carry Wine (it
# ignores MAP_FIXED_NOREPLACE); 10.x from the backports suite can. The registration lives in the
# kernel and is gone after a reboot, so it is checked on every run. A machine that runs 32-bit
# code itself is left alone.
QEMU_MIN_VERSION=1:10
I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# "URI [KEYRING]": the first archive address among this machine's own apt sources (one-line or
# deb822) that serves SUITE, with the keyring it is signed with when its entry names one.
apt_source_of() {
  local suite="$1" f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                                    if ($(i + 1) == s) { print $i; found = 1; exit } }
                       END { exit !found }' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" }
      { types = uris = suites = key = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) { types = $i; sub(/^Types:[ \t]*/, "", types) }
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
          if ($i ~ /^Suites:/) { suites = $i; sub(/^Suites:[ \t]*/, "", suites) }
          if ($i ~ /^Signed-By:/) { key = $i; sub(/^Signed-By:[ \t]*/, "", key) }
        }
        if ((" " types " ") ~ / deb / && (" " suites " ") ~ (" " s " ")) {
          split(uris, u, " "); print u[1] (key != "" ? " " key : ""); found = 1; exit
        } }
      END { exit !found }' "$f" && return 0
  done
  return 1
}

qemu_new_enough() {
  local v
  v="$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null)" || return 1
  [ -n "$v" ] && dpkg --compare-versions "$v" ge "$QEMU_MIN_VERSION"
}

install_qemu_user() {
  qemu_new_enough && return 0
  local codename backports source uri key
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || { echo "setup: no release codename in /etc/os-release"; return 1; }
  backports="$codename-backports"
  if ! apt_source_of "$backports" >/dev/null; then
    source="$(apt_source_of "$codename")" || { echo "setup: no apt source serves $codename"; return 1; }
    uri="${source%% *}" key=""
    [ "$source" != "$uri" ] && key="${source#* }"
    echo "setup: adding the $backports suite of $uri (for QEMU user mode)"
    {
      echo "Types: deb"
      echo "URIs: $uri"
      echo "Suites: $backports"
      echo "Components: main"
      [ -n "$key" ] && echo "Signed-By: $key"
    } | $SUDO tee "/etc/apt/sources.list.d/$backports.sources" >/dev/null
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get "${APT_OPTS[@]}" -t "$backports" install qemu-user
  qemu_new_enough || { echo "setup: qemu-user older than $QEMU_MIN_VERSION after the install"; return 1; }
}

register_qemu_i386() {
  local entry="$ZV_BINFMT_DIR/qemu-i386"
  if [ ! -w "$ZV_BINFMT_DIR/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$ZV_BINFMT_DIR" || { echo "setup: binfmt_misc cannot be mounted"; return 1; }
  fi
  # An entry of this name that is not ours (another interpreter, no F flag) is replaced.
  if [ -e "$entry" ]; then
    if grep -qx "interpreter $ZV_QEMU_I386" "$entry" && grep -q '^flags: .*F' "$entry"; then
      zv_i386_emulated || echo 1 | $SUDO tee "$entry" >/dev/null
      return 0
    fi
    echo -1 | $SUDO tee "$entry" >/dev/null
  fi
  # F: the kernel opens the interpreter now, so it is found in any mount namespace later.
  printf ':qemu-i386:M::%s:%s:%s:F' "$I386_MAGIC" "$I386_MASK" "$ZV_QEMU_I386" |
    $SUDO tee "$ZV_BINFMT_DIR/register" >/dev/null
}

if zv_runs_32bit && ! zv_i386_emulated; then
  echo "setup: 32-bit code runs natively"
else
  { install_qemu_user && register_qemu_i386; } || { echo "setup: QEMU user mode could not be set up for 32-bit code"; exit 1; }
  zv_runs_32bit || { echo "setup: 32-bit code does not run even through $ZV_QEMU_I386"; exit 1; }
  echo "setup: 32-bit code runs $(zv_32bit_way)"
fi

# The Wine prefixes, created once: 64-bit for the win64 tests, 32-bit for the win32 tests. Each in a
# new shell: glibc reads the locale archive once per process, so this one, started before the
# locale was generated, could not switch to it ("cannot change locale").
for preset in win64 win32; do
  bash -c '. "$1" && zv_wine_env "$2" && zv_wine_prefix' setup "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh" "$preset" ||
    { echo "setup: the Wine prefix of $preset could not be made"; exit 1; }
done
echo "setup: done"
