// qkgif/detail/cxx20.hpp - the language check of qkgif's C++ headers.
//
// qkgif.hpp, qkgif/animation.hpp and qkgif/encoder.hpp need C++20, and say
// so at once rather than with a page of errors from inside them.  Each
// includes this header and compiles its contents only when
// QKGIF_DETAIL_CXX20 is 1.  MSVC keeps __cplusplus at 199711L unless
// /Zc:__cplusplus is given; _MSVC_LANG holds its real standard.
//
// Not part of the interface: hosts include the headers above, not this one.
#ifndef QKGIF_DETAIL_CXX20_HPP
#define QKGIF_DETAIL_CXX20_HPP

#if defined(_MSVC_LANG)
#define QKGIF_DETAIL_STANDARD _MSVC_LANG
#elif defined(__cplusplus)
#define QKGIF_DETAIL_STANDARD __cplusplus
#else
#define QKGIF_DETAIL_STANDARD 0L
#endif

#if QKGIF_DETAIL_STANDARD >= 202002L
#define QKGIF_DETAIL_CXX20 1
#else
#define QKGIF_DETAIL_CXX20 0
#error "qkgif's C++ headers (qkgif.hpp, qkgif/animation.hpp, qkgif/encoder.hpp) need C++20 or later (-std=c++20, or /std:c++20 with MSVC)"
#endif
#undef QKGIF_DETAIL_STANDARD

#endif // QKGIF_DETAIL_CXX20_HPP
