/*
 * Opens a shared library at the first symbol lookup and keeps the handle for later ones; a failed
 * open leaves the handle null, so the next lookup tries again.
 */
#include "support/on_demand_library.hpp"

#include <dlfcn.h>

namespace velmor::support {

Result<void*> OnDemandLibrary::symbol(const char* name) {
  if (handle_ == nullptr) {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* reason = ::dlerror();
      return fail(
          Error("cannot load " + soname_ + ": " + (reason != nullptr ? reason : "unknown error"),
                ErrorKind::library));
    }
  }
  ::dlerror();
  // A null address counts as a missing function.
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return fail(Error(soname_ + " has no function " + name, ErrorKind::library));
  }
  return address;
}

}  // namespace velmor::support
