#pragma once

// A supervision loop's race over a fixed set of waits in which none is favoured: every round
// starts the waits in a fresh random order. Pulls in Asio's awaitable operators.

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <random>
#include <utility>
#include <variant>

#include "support/random.hpp"

namespace velmor::engines {

class RandomRace {
 public:
  // Seeded from the system's randomness.
  RandomRace() {
    std::array<std::uint8_t, sizeof(std::uint32_t)> seed{};
    support::random_bytes(seed);
    std::uint32_t value = 0;
    for (auto byte : seed) value = (value << 8) | byte;
    rng_.seed(value);
  }

  // The first of `events` whose wait (`wait_for(event)`, an awaitable of that event) completes;
  // the other waits are cancelled and awaited. `wait_for` must outlive the await.
  template <typename Event, std::size_t N, typename WaitFor>
  boost::asio::awaitable<Event> first(std::array<Event, N> events, WaitFor& wait_for) {
    std::shuffle(events.begin(), events.end(), rng_);
    auto race = all_of(events, wait_for, std::make_index_sequence<N>{});
    const auto won = co_await std::move(race);
    co_return std::visit([](Event event) { return event; }, won);
  }

 private:
  template <typename Event, std::size_t N, typename WaitFor, std::size_t... I>
  static auto all_of(const std::array<Event, N>& events, WaitFor& wait_for,
                     std::index_sequence<I...>) {
    using namespace boost::asio::experimental::awaitable_operators;
    return (... || wait_for(events[I]));
  }

  std::minstd_rand rng_;
};

}  // namespace velmor::engines
