/*
 * Reports the host's capabilities and engine catalogue to the server, once per call or in an
 * endless timed loop. A report takes the shared lock, gathers both parts, sends them as one JSON
 * body and turns any non-success status into an error. The loop drops that result, so a failed
 * round is simply followed by the next.
 */
#include "management/management_state.hpp"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include <nlohmann/json.hpp>

#include "support/http.hpp"

namespace velmor::management {

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string status_text(int status) {
  const auto phrase =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // A code Boost has no phrase for is given as its number alone: 404 yields "404 Not Found", 599
  // just "599".
  if (phrase == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(phrase.data(), phrase.size()));
}

}  // namespace

boost::asio::awaitable<support::Status> ManagementState::re_report_catalog() const {
  // Taken before the state is read, so a report that waited sends what holds at its turn, not what
  // held when it was called.
  auto held = co_await report_lock.lock();
  auto report = capabilities->capability_report();
  if (!report) co_return std::unexpected(report.error());
  support::http::Client client;
  nlohmann::json body;
  body["capabilities"] = std::move(*report);
  auto catalog = co_await engine_registry.catalog();
  body["catalog"] = std::move(catalog);
  body["host_id"] = host_id.to_string();
  support::http::Request request;
  request.method = support::http::Method::put;
  request.url = fmt::format("{}/runtime/v1/catalog", without_trailing_slashes(server_url));
  request.timeout = std::chrono::seconds(10);
  request.bearer(bearer);
  // Invalid UTF-8 is replaced in the output; the default handler would throw here.
  request.json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) {
    co_return support::fail(
        fmt::format("catalog re-report failed with status {}", status_text(response->status)));
  }
  co_return support::Status{};
}

boost::asio::awaitable<void> re_report_loop(ManagementState state,
                                            std::shared_ptr<const support::Clock> clock,
                                            std::chrono::milliseconds interval) {
  auto next = clock->now();
  while (true) {
    co_await clock->sleep_until(next);
    (void)co_await state.re_report_catalog();
    // Counted from the planned time, not from now: with 30 s, a first report lasting 70 s leaves
    // 30 and 60 already due.
    next += interval;
  }
}

}  // namespace velmor::management
