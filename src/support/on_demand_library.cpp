#include "support/on_demand_library.hpp"

#include <dlfcn.h>

namespace velmor::support {

Result<void*> OnDemandLibrary::symbol(const char* name) {
  if (handle_ == nullptr) {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* reason = ::dlerror();
      return fail("cannot load " + soname_ + ": " + (reason != nullptr ? reason : "unknown error"));
    }
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return fail(soname_ + " has no function " + name);
  }
  return address;
}

}  // namespace velmor::support
