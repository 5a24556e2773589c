#include "support/unicode.hpp"

#include <unicode/uvernum.h>

#include "support/on_demand_library.hpp"

// The library's exported names carry its major version (u_tolower_72); the headers' renaming
// macros give them, and the library's soname carries the same number.
#define VELMOR_UNICODE_TEXT_(x) #x
#define VELMOR_UNICODE_TEXT(x) VELMOR_UNICODE_TEXT_(x)

namespace velmor::support {

const Result<UnicodeFunctions>& unicode_functions() {
  static const Result<UnicodeFunctions> loaded = []() -> Result<UnicodeFunctions> {
    OnDemandLibrary library("libicuuc.so." VELMOR_UNICODE_TEXT(U_ICU_VERSION_MAJOR_NUM));
    UnicodeFunctions functions;
    Status status;
    library.bind(functions.to_lower, VELMOR_UNICODE_TEXT(u_tolower), status);
    library.bind(functions.is_white_space, VELMOR_UNICODE_TEXT(u_isUWhiteSpace), status);
    library.bind(functions.char_type, VELMOR_UNICODE_TEXT(u_charType), status);
    library.bind(functions.has_binary_property, VELMOR_UNICODE_TEXT(u_hasBinaryProperty), status);
    library.bind(functions.open_uts46, VELMOR_UNICODE_TEXT(uidna_openUTS46), status);
    library.bind(functions.name_to_ascii, VELMOR_UNICODE_TEXT(uidna_nameToASCII_UTF8), status);
    if (!status) return fail(std::move(status.error()).context("load the Unicode library"));
    return functions;
  }();
  return loaded;
}

}  // namespace velmor::support
