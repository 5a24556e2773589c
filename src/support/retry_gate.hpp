#pragma once

// A step that may fail for a reason of the moment (out of descriptors, say) is run again once
// that reason may have passed. The step does not judge its own failures: a gate given by the
// caller does, and waits before letting it run again.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <type_traits>
#include <utility>

#include "support/error.hpp"

namespace velmor::support {

// Asked with each failure of a step: resumes with true, after whatever wait it imposes, when the
// step is to run again; with false when the step ends with that failure. An empty gate lets no
// step run again.
using RetryGate = std::function<boost::asio::awaitable<bool>(const Error&)>;

namespace detail {

template <typename T>
struct awaited {
  using type = T;
};
template <typename T, typename Executor>
struct awaited<boost::asio::awaitable<T, Executor>> {
  using type = T;
};

template <typename Attempt>
using attempt_result_t = typename awaited<std::invoke_result_t<Attempt&>>::type;

template <typename Attempt>
boost::asio::awaitable<attempt_result_t<Attempt>> run_attempt(Attempt& attempt) {
  if constexpr (std::is_same_v<attempt_result_t<Attempt>, std::invoke_result_t<Attempt&>>) {
    co_return attempt();
  } else {
    auto attempting = attempt();
    co_return co_await std::move(attempting);
  }
}

}  // namespace detail

// Runs `attempt` (a function returning a Result, or an awaitable of one) until it succeeds or
// `gate` keeps its failure, and returns its last result. Each run must start afresh: `attempt`
// leaves nothing behind on failure that would keep its next run from succeeding.
template <typename Attempt>
boost::asio::awaitable<detail::attempt_result_t<Attempt>> retry_through(RetryGate gate,
                                                                        Attempt attempt) {
  while (true) {
    auto running = detail::run_attempt(attempt);
    auto result = co_await std::move(running);
    if (result || !gate) co_return result;
    auto asking = gate(result.error());
    if (!co_await std::move(asking)) co_return result;
  }
}

}  // namespace velmor::support
