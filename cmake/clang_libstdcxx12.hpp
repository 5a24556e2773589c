// Read first in clang builds (see the top-level CMakeLists.txt). libstdc++ 12's std::stable_sort
// takes its scratch space through the library's own std::get_temporary_buffer, which C++17
// deprecated, and clang reports that use inside the library's header wherever a stable_sort is
// instantiated with our types; with warnings as errors it stops the build. That one header is
// read here with that one warning off (what it includes is read before, with the warning on),
// so that no other use of a deprecated declaration, ours or the library's, goes unreported.
// libstdc++ 13 turns the warning off there itself.
#pragma once
#include <bits/c++config.h>
#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#include <bits/stl_algobase.h>
#include <bits/stl_construct.h>
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
