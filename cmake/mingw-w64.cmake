# Cross build for Windows with Debian's mingw-w64 (the posix thread flavour,
# which the tests' std::thread needs).  Included by i686-w64-mingw32.cmake and
# x86_64-w64-mingw32.cmake after they set QKGIF_MINGW_TRIPLE.
#
# Everything links the GCC runtime statically, so qkgif.dll and the test
# programs need only the system DLLs (KERNEL32, msvcrt) at run time.  When
# wine is found, it is the emulator through which CTest runs the programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${QKGIF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QKGIF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QKGIF_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QKGIF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
find_program(QKGIF_WINE NAMES ${QKGIF_WINE_NAMES} PATHS /usr/lib/wine)
if(QKGIF_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QKGIF_WINE})
endif()
