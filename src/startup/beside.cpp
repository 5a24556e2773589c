#include "startup/beside.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "support/log.hpp"

namespace velmor::startup {

namespace asio = boost::asio;

namespace {

// Which of `beside`'s two ends the pair: `main` (completing with a Status) does, `side` does not.
struct MainDecides {
  asio::cancellation_type_t operator()(const std::exception_ptr&, const support::Status&) const {
    return asio::cancellation_type::terminal;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&) const {
    return asio::cancellation_type::none;
  }
};

// An exception that ended work on its own, as an error under `what`.
support::Error thrown_error(const std::exception_ptr& thrown, std::string what) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return support::Error(e.what()).context(std::move(what));
  } catch (...) {
    return support::Error("unknown exception").context(std::move(what));
  }
}

// `side`, with an exception that ends it on its own (not by being dropped) kept in `failure` as
// an error under `what`, and logged at once: the pair may run on for a long time after it.
asio::awaitable<void> keeping_failure(asio::awaitable<void> side, std::string what,
                                      std::shared_ptr<std::optional<support::Error>> failure) {
  std::exception_ptr thrown;
  try {
    co_await std::move(side);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown) co_return;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  *failure = thrown_error(thrown, std::move(what));
  support::log_fields(support::LogLevel::error,
                      {{"message", "ended by an exception"}, {"error", (*failure)->full()}});
}

}  // namespace

asio::awaitable<support::Status> beside(asio::awaitable<support::Status> main,
                                        asio::awaitable<void> side, std::string side_work) {
  const auto executor = co_await asio::this_coro::executor;
  auto failure = std::make_shared<std::optional<support::Error>>();
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(main), asio::deferred),
      asio::co_spawn(executor, keeping_failure(std::move(side), std::move(side_work), failure),
                     asio::deferred));
  auto waiting = group.async_wait(MainDecides{}, asio::use_awaitable);
  auto [order, thrown, status, side_thrown] = co_await std::move(waiting);
  if (thrown) std::rethrow_exception(thrown);
  // keeping_failure lets nothing escape.
  (void)side_thrown;
  if (status && *failure) co_return support::fail(std::move(**failure));
  co_return std::move(status);
}

}  // namespace velmor::startup
