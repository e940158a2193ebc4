# 32-bit Windows (i686) with mingw-w64; the tests run under wine (wine32).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QKGIF_MINGW_TRIPLE i686-w64-mingw32)
set(QKGIF_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
