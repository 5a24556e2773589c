/*
 * Builds a JSON body from the host id, a catalogue and the capability report, and sends it with
 * one PUT request. `report_current_catalog` picks the route: it hands over to the reporter when
 * there is one, else it fetches the catalogue itself and passes it to `report_catalog`.
 */
#include "startup/catalog_report.hpp"

#include "startup/host_profile.hpp"
#include "support/send_logged.hpp"

namespace velmor::startup {

boost::asio::awaitable<support::Status> report_catalog(
    const support::http::Client& client, const Args& args, nlohmann::json catalog,
    const capabilities::HostCapabilities& store) {
  auto report = store.capability_report();
  if (!report) co_return std::unexpected(report.error());
  nlohmann::json body;
  body["host_id"] = args.host_id.to_string();
  body["catalog"] = std::move(catalog);
  body["capabilities"] = std::move(*report);
  support::http::Request request;
  request.method = support::http::Method::put;
  request.url = std::string(trim_trailing_slashes(args.server_url)) + "/runtime/v1/catalog";
  request.bearer(args.bearer);
  // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw out
  // of the coroutine instead.
  request.json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Named operations, never temporaries inside a co_await: g++ 12 destroys those twice.
  auto sending =
      support::send_logged(client, std::move(request), args.host_id, "catalog_report_failed");
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return support::Status{};
}

boost::asio::awaitable<support::Status> report_current_catalog(
    const std::optional<management::CatalogReporter>& reporter, const ReportLock& lock,
    const support::http::Client& client, const Args& args, const engines::EngineRegistry& registry,
    const std::shared_ptr<capabilities::HostCapabilities>& store) {
  if (reporter) co_return co_await reporter->re_report_catalog();
  // Held until this coroutine ends, so reading the catalogue and sending it form one step, and an
  // older catalogue cannot be sent after a newer one by another holder of this lock.
  auto held = co_await lock.lock();
  auto catalog = co_await registry.catalog();
  auto reporting = report_catalog(client, args, std::move(catalog), *store);
  co_return co_await std::move(reporting);
}

}  // namespace velmor::startup
