/*
 * Keeps a list of run ids, each with an optional error, behind one mutex that every method takes
 * for its whole body. An id enters through `hold` or `failed` and leaves through `saved`; the
 * search before each insertion keeps it from appearing twice.
 */
#include "runs/unsaved_results.hpp"

#include <algorithm>

namespace velmor::runs {

namespace {

// Call with the mutex held; the iterator must not outlive that lock.
std::vector<UnsavedResults::Held>::iterator find(std::vector<UnsavedResults::Held>& held,
                                                 const support::Uuid& run_id) {
  return std::ranges::find(held, run_id, &UnsavedResults::Held::run_id);
}

}  // namespace

void UnsavedResults::hold(const support::Uuid& run_id) {
  std::lock_guard lock(mutex_);
  if (find(held_, run_id) == held_.end()) held_.push_back({run_id, std::nullopt});
}

void UnsavedResults::failed(const support::Uuid& run_id, support::Error cause) {
  std::lock_guard lock(mutex_);
  auto it = find(held_, run_id);
  if (it == held_.end()) {
    held_.push_back({run_id, std::move(cause)});
  } else {
    it->cause = std::move(cause);
  }
}

void UnsavedResults::saved(const support::Uuid& run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = find(held_, run_id); it != held_.end()) held_.erase(it);
}

std::vector<UnsavedResults::Held> UnsavedResults::held() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller's list stays unchanged by later saves.
  return held_;
}

bool UnsavedResults::empty() const {
  std::lock_guard lock(mutex_);
  return held_.empty();
}

}  // namespace velmor::runs
