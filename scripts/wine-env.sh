# SPDX-License-Identifier: MIT
# Sourced by the scripts that run Windows builds under Wine.
#
#   zv_wine_env win32|win64   exports the Wine environment of that build's tests: its own prefix,
#                             loader and server, the zh_CN.UTF-8 locale (ANSI code page 936)
#   zv_wine_prefix            makes the current prefix once (no Mono/Gecko prompts, Managed=N,
#                             Wine's own fonts)
#   zv_runs_32bit             true when this machine executes 32-bit code (a real attempt)
#   zv_i386_emulated          true when i386 programs are handed to QEMU user mode (binfmt_misc)
#   zv_32bit_way              one line for summaries: how 32-bit code runs here, or that it does not
#
# The 64-bit loader is called by its path: /usr/bin/wine picks the 32-bit one, which fails on
# kernels whose 32-bit emulation is off unless QEMU user mode is registered for i386 programs
# (scripts/setup.sh does that there). The two prefixes are never the same directory.

ZV_BINFMT_DIR=/proc/sys/fs/binfmt_misc
ZV_QEMU_I386=/usr/bin/qemu-i386

zv_wine_env() {
  case "$1" in
    win32)
      export WINEPREFIX="${ZV_WINEPREFIX32:-$HOME/.wine-zorvane}" WINEARCH=win32 \
             WINELOADER=/usr/lib/wine/wine WINESERVER=/usr/lib/wine/wineserver32 ;;
    win64)
      export WINEPREFIX="${ZV_WINEPREFIX64:-$HOME/.wine-zorvane64}" WINEARCH=win64 \
             WINELOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64 ;;
    *) echo "zv_wine_env: win32 or win64, not '$1'" >&2; return 2 ;;
  esac
  export WINEDEBUG=-all LC_ALL=zh_CN.UTF-8
}

zv_runs_32bit() {
  /usr/lib/wine/wineserver32 --version >/dev/null 2>&1
}

# binfmt_misc is asked before the kernel's own ELF loader: with this entry enabled, every i386
# program runs under QEMU, whatever the kernel could do itself.
zv_i386_emulated() {
  [ -r "$ZV_BINFMT_DIR/qemu-i386" ] && head -n 1 "$ZV_BINFMT_DIR/qemu-i386" | grep -qx enabled
}

zv_32bit_way() {
  if ! zv_runs_32bit; then
    echo "cannot execute 32-bit code"
  elif zv_i386_emulated; then
    local interp version
    interp="$(sed -n 's/^interpreter //p' "$ZV_BINFMT_DIR/qemu-i386")"
    version="$("${interp:-$ZV_QEMU_I386}" --version 2>/dev/null | sed -n '1s/.*version \([0-9.]*\).*/\1/p')"
    echo "emulated: QEMU ${version:-?} user mode (the kernel cannot execute 32-bit code)"
  else
    echo "native"
  fi
}

zv_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEDLLOVERRIDES="mscoree,mshtml=" "$WINELOADER" wineboot -i >/dev/null 2>&1 || true
    "$WINESERVER" -w || true
  fi
  # Without a window manager Wine waits ~2 s on each window close; unmanaged windows close at once.
  if ! grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    "$WINELOADER" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 || true
    "$WINESERVER" -w || true
  fi
  # Wine draws captions, caption buttons and dialog text with fonts of its own (fonts-wine: Tahoma,
  # Marlett for the caption buttons, ...). Debian's Wine 8 does not read them from its data folder,
  # only from the prefix's Fonts folder: without these links the close button shows an "r".
  local fonts="$WINEPREFIX/drive_c/windows/Fonts" font
  if [ -d "$fonts" ]; then
    for font in /usr/share/wine/fonts/*; do
      [ -e "$font" ] && [ ! -e "$fonts/${font##*/}" ] && ln -s "$font" "$fonts/"
    done
  fi
  [ -f "$WINEPREFIX/system.reg" ]
}
