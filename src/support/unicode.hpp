#pragma once

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "support/error.hpp"

namespace velmor::support {

// The system's Unicode library (character properties, UTS #46), loaded the first time a request
// needs it: an idle daemon never does.
struct UnicodeFunctions {
  decltype(&::u_tolower) to_lower = nullptr;
  decltype(&::u_isUWhiteSpace) is_white_space = nullptr;
  decltype(&::u_charType) char_type = nullptr;
  decltype(&::u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&::uidna_openUTS46) open_uts46 = nullptr;
  decltype(&::uidna_nameToASCII_UTF8) name_to_ascii = nullptr;
};

// The table, or why the library could not be loaded (the same answer every time).
const Result<UnicodeFunctions>& unicode_functions();

}  // namespace velmor::support
