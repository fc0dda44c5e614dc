# Cross-compiles the win64 build: the same Windows sources as 64-bit Windows, so that their tests
# can run under 64-bit Wine on machines that cannot execute 32-bit code. mingw-w64 with the posix
# thread model (GoogleTest needs std::mutex), everything linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests run under the 64-bit Wine loader, called by its path: /usr/bin/wine picks the 32-bit one.
# WINEPREFIX (a 64-bit prefix of its own), WINESERVER and the locale come from the environment
# (scripts/wine-env.sh); without them test discovery would make a default prefix in $HOME.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
