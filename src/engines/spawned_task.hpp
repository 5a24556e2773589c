#pragma once

// A task spawned beside the caller on the caller's own strand, which the caller can end at its
// current waiting point and wait for. Pulls in Asio: include only in .cpp files.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <exception>
#include <memory>

#include "support/async_signal.hpp"

namespace velmor::engines {

class SpawnedTask {
 public:
  SpawnedTask() = default;

  // Starts `body` on `executor`, which must be the strand of the code that later calls `abort`
  // and `join`: the cancellation signal is not thread-safe.
  SpawnedTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body)
      : state_(std::make_shared<State>()) {
    state_->executor = executor;
    boost::asio::co_spawn(
        executor, std::move(body),
        boost::asio::bind_cancellation_slot(state_->abort.slot(),
                                            [state = state_](std::exception_ptr) {
                                              state->done = true;
                                              state->finished.notify();
                                            }));
  }

  bool started() const { return state_ != nullptr; }
  bool done() const { return !state_ || state_->done; }

  // Ends the task at its current waiting point; nothing once it has finished.
  void abort() {
    if (!state_ || state_->done) return;
    boost::asio::dispatch(state_->executor, [state = state_] {
      if (!state->done) state->abort.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Completes once the task has finished, however it ended. One waiter at a time; cancellable.
  boost::asio::awaitable<void> join() {
    if (!state_) co_return;
    while (!state_->done) co_await state_->finished.wait();
  }

 private:
  struct State {
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal abort;
    bool done = false;
    support::AsyncSignal finished;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmor::engines
