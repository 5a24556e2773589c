#include "support/daemon_stop.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace velmor::support {

namespace {

struct Wakers {
  // Held while wakers run, so that a StopWaker's destructor waits for its own.
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> registered;
  std::uint64_t next_id = 1;
};

Wakers& wakers() {
  // Never destroyed: jobs on threads that outlive main's objects may still drop their wakers.
  static auto* instance = new Wakers;
  return *instance;
}

std::atomic<bool> stopping{false};

}  // namespace

void request_daemon_stop() {
  auto& all = wakers();
  std::lock_guard lock(all.mutex);
  if (stopping.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, wake] : all.registered) wake();
}

bool daemon_stopping() { return stopping.load(std::memory_order_acquire); }

Error daemon_stopping_error() { return Error("the daemon is stopping", ErrorKind::stopped); }

Status check_daemon_stop() {
  if (daemon_stopping()) return fail(daemon_stopping_error());
  return {};
}

StopWaker::StopWaker(std::function<void()> wake) {
  auto& all = wakers();
  std::lock_guard lock(all.mutex);
  if (stopping.load(std::memory_order_acquire)) {
    wake();
    return;
  }
  id_ = all.next_id++;
  all.registered.emplace(id_, std::move(wake));
}

StopWaker::~StopWaker() {
  if (id_ == 0) return;
  auto& all = wakers();
  std::lock_guard lock(all.mutex);
  all.registered.erase(id_);
}

void reset_daemon_stop_for_testing() {
  auto& all = wakers();
  std::lock_guard lock(all.mutex);
  stopping.store(false, std::memory_order_release);
}

}  // namespace velmor::support
