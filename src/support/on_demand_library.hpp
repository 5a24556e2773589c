#pragma once

#include <string>

#include "support/error.hpp"

// The text of a macro's expansion: library sonames and exported names that carry a version
// (libicuuc.so.72, u_tolower_72) come from the headers' own version and renaming macros.
#define VELMOR_EXPANDED_TEXT_(x) #x
#define VELMOR_EXPANDED_TEXT(x) VELMOR_EXPANDED_TEXT_(x)

namespace velmor::support {

// A system library opened the first time the daemon needs it rather than at exec. The daemon
// spends most of its life waiting for Runs, and libraries that only some requests use (archive
// extraction, Unicode tables) would otherwise be mapped and relocated, with their own
// dependencies, from the first instant to the last. The handle is never closed.
//
// Not synchronised: build a function table inside a function-local static initialiser, which
// the language already runs once.
class OnDemandLibrary {
 public:
  explicit OnDemandLibrary(std::string soname) : soname_(std::move(soname)) {}

  // Points `slot` at the library's function `name`. Does nothing once `status` holds an error,
  // and records the first failure (the library or the function missing, of kind `library`,
  // naming the library) there, so a table is bound in one sequence of calls and checked once.
  template <class Function>
  void bind(Function*& slot, const char* name, Status& status) {
    if (!status) return;
    auto address = symbol(name);
    if (!address) {
      status = fail(std::move(address.error()));
      return;
    }
    slot = reinterpret_cast<Function*>(*address);
  }

 private:
  Result<void*> symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace velmor::support
