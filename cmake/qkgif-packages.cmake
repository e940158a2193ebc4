# Debian packages, one for each install component:
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
#   cmake --build build
#   cd build && cpack -G DEB
#
# gives libqkgif1 (the shared library), libqkgif-dev (headers, the encoder
# library, the CMake package and the pkg-config files) and qkgif (the tool,
# its manual page and its bash completion), each named
# NAME_VERSION_ARCH.deb.  The tool's and the library's dependencies on
# other packages come from dpkg-shlibdeps (Debian's dpkg-dev), and
# libqkgif1 declares its SONAME in a shlibs file, with the ldconfig trigger
# dpkg then runs.  The packages are made from a shared library (the
# default), which libqkgif1 holds.
set(qkgif_deb_runtime libqkgif${PROJECT_VERSION_MAJOR})
set(qkgif_deb_development libqkgif-dev)
set(qkgif_deb_tool qkgif)
# The Maintainer of the packages is whoever builds and publishes them.
set(QKGIF_PACKAGE_MAINTAINER "the qkgif authors" CACHE STRING
  "The Maintainer field of the Debian packages: NAME <ADDRESS> of whoever publishes them")

# Each package carries the licence, as the licence asks of every copy, in
# the place Debian gives it: share/doc/PACKAGE/copyright.
set(qkgif_deb_components runtime development)
if(QKGIF_BUILD_TOOLS)
  list(APPEND qkgif_deb_components tool)
endif()
foreach(component IN LISTS qkgif_deb_components)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${qkgif_deb_${component}}
    RENAME copyright COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME qkgif)
set(CPACK_PACKAGE_VENDOR "the qkgif authors")
set(CPACK_PACKAGE_CONTACT "${QKGIF_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Binaries are stripped in the packages, as Debian ships them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qkgif_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the tool's libqkgif.so.1 in the build folder (no
# installed package holds it); the tool's dependency on libqkgif1 is that of
# its component.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# The first line of each description is the package's summary.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qkgif_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg's ldconfig trigger brings the loader's cache up to date once, after
# every package of a run is unpacked, as Debian's library packages do.
file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb-runtime/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "small library for reading and writing GIF files
qkgif reads a GIF file block by block, handing every block and every row of
palette indices to a callback, and writes one block per call, asking for the
rows of each image. Its GIF LZW coder is offered on its own as well.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${qkgif_deb_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "small library for reading and writing GIF files (development files)
The C header qkgif.h, the header-only C++20 layer qkgif.hpp with the frame
compositor qkgif/animation.hpp, the encoder of GIFs from RGBA frames
(qkgif/encoder.hpp, libqkgif-encoder.a), the CMake package (qkgif::qkgif,
qkgif::encoder) and the pkg-config files qkgif and qkgif-encoder.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${qkgif_deb_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool to inspect, copy, make and optimize GIF files
qkgif info, extract, copy, render and optimize read GIF files; qkgif encode
and make turn PNG and JPEG pictures, GIF frames and yuv4mpeg2 streams (as
from ffmpeg) into GIFs and animations with palettes of their own.")

include(CPack)
