# SPDX-License-Identifier: MIT
# Cross-compiles the win64 build: the same Windows sources as 64-bit Windows, which keeps them
# 64-bit clean; their tests run under 64-bit Wine (cmake/mingw-common.cmake).
set(ZV_MINGW x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# Tests run under the 64-bit Wine loader, called by its path: /usr/bin/wine picks the 32-bit one.
# tests/support/test-env.sh gives them the 64-bit prefix of their own, the locale and the server.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
