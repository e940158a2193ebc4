# Toolchain file for a 32-bit x86 Linux build with the host's GCC or Clang and
# -m32 (Debian: g++-multilib, and the i386 forms of the libraries the tool and
# the tests link: libpng-dev:i386, libgtest-dev:i386, libgif-dev:i386).
#
#   cmake -S . -B build-m32 -DCMAKE_TOOLCHAIN_FILE=cmake/m32.cmake
#
# CMAKE_SYSTEM_NAME stays unset: the programs run on this machine, so the
# build is not treated as a cross build and the tests run directly.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# Packages, libraries and config files are searched in Debian's i386
# multiarch directories rather than the x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
