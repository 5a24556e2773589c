/*
 * Fills a table of ICU function pointers from the shared library on first use and keeps the
 * outcome for the life of the process.
 */
#include "support/unicode.hpp"

#include <unicode/uvernum.h>

#include "support/on_demand_library.hpp"

namespace velmor::support {

const Result<UnicodeFunctions>& unicode_functions() {
  // Initialisation of a function-local static runs once even when threads race here. A failure is
  // stored like a success, so later calls do not retry.
  static const Result<UnicodeFunctions> loaded = []() -> Result<UnicodeFunctions> {
    OnDemandLibrary library("libicuuc.so." VELMOR_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM));
    UnicodeFunctions functions;
    Status status;
    // ICU's headers normally rename functions with a version suffix through macros, so the symbol
    // name has to be the expanded one.
    library.bind(functions.to_lower, VELMOR_EXPANDED_TEXT(u_tolower), status);
    library.bind(functions.is_white_space, VELMOR_EXPANDED_TEXT(u_isUWhiteSpace), status);
    library.bind(functions.char_type, VELMOR_EXPANDED_TEXT(u_charType), status);
    library.bind(functions.has_binary_property, VELMOR_EXPANDED_TEXT(u_hasBinaryProperty), status);
    library.bind(functions.open_uts46, VELMOR_EXPANDED_TEXT(uidna_openUTS46), status);
    library.bind(functions.name_to_ascii, VELMOR_EXPANDED_TEXT(uidna_nameToASCII_UTF8), status);
    if (!status) return fail(std::move(status.error()).context("load the Unicode library"));
    return functions;
  }();
  return loaded;
}

}  // namespace velmor::support
