/*
 * Stores the reason before raising the flag, so whoever sees that set finds the reason.
 */
#include "support/stop_flag.hpp"

namespace velmor::support {

void StopFlag::set_with_error(Error error) {
  {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  set();
}

std::optional<Error> StopFlag::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace velmor::support
