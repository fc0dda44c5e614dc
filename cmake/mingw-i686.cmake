# SPDX-License-Identifier: MIT
# Cross-compiles the win32 build: 32-bit Windows with mingw-w64 (cmake/mingw-common.cmake).
set(ZV_MINGW i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# Tests run under 32-bit Wine; tests/support/test-env.sh gives them the prefix, the locale and
# the persistent wineserver of the fixtures.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
