#include "support/send_logged.hpp"

#include <boost/asio/this_coro.hpp>

#include "support/log.hpp"

namespace velmor::support {

std::string_view classify_request_error(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::http_status:
      return "http_error";
    default:
      return "transport_error";
  }
}

boost::asio::awaitable<Result<http::Response>> send_logged(const http::Client& client,
                                                           http::Request request, Uuid host_id,
                                                           std::string_view event,
                                                           std::optional<Uuid> run_id) {
  // Copy before the first suspension: the caller's view need not outlive the wait.
  const std::string event_word(event);
  auto response = co_await client.send(std::move(request));
  if (response && !response->success()) response = fail(http::status_error(response->status));
  // A request abandoned because its caller was cancelled did not fail: nothing to report.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (!response && cancellation.cancelled() == boost::asio::cancellation_type::none) {
    log_event(host_id, event_word, "error", run_id, classify_request_error(response.error()));
  }
  co_return response;
}

}  // namespace velmor::support
