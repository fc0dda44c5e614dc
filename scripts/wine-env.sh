# Sourced by the scripts that run Windows builds under Wine.
#
#   zv_wine_env win32|win64   exports the Wine environment of that build's tests: its own prefix,
#                             loader and server, the zh_CN.UTF-8 locale (ANSI code page 936)
#   zv_wine_prefix            makes the current prefix once (no Mono/Gecko prompts, Managed=N)
#   zv_runs_32bit             true when this machine executes 32-bit code (a real attempt)
#
# The 64-bit loader is called by its path: /usr/bin/wine picks the 32-bit one, which fails on
# kernels whose 32-bit emulation is off. The two prefixes are never the same directory.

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
  [ -f "$WINEPREFIX/system.reg" ]
}
