/*
 * Reports a Run's pending Artifacts to the server and then settles them in the local store.
 * Host-local Artifacts take one request that describes them all. Channel Artifacts each take a
 * grant and an upload, and one registration for the whole batch follows. The store is told to
 * acknowledge or discard only after the last request succeeded, so a failure on the way returns
 * early with the records still pending. One optional deadline spans all requests, and each gets no
 * more than what is left of it.
 */
#include "runs/artifact_delivery.hpp"

#include <nlohmann/json.hpp>

#include "support/send_logged.hpp"

namespace velmor::runs {

using nlohmann::json;
using support::Status;
using support::http::Method;
using support::http::Request;

// The report, the grant and the registration share this form, so the server gets the same
// description of an Artifact at each step.
json artifact_record_json(const RunArtifactRecord& record) {
  return json{{"content_digest", record.content_digest},
              {"id", record.id.to_string()},
              {"name", record.name},
              {"size_bytes", record.size_bytes}};
}

// Gives the shorter of a request's own timeout and the time left until the deadline: with 30000 ms
// of its own and 1200.3 ms left, the result is 1201 ms. Without a deadline the request keeps its
// own timeout.
support::Result<std::chrono::milliseconds> bounded_timeout(
    std::chrono::milliseconds own, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return own;
  // Rounding up keeps a remainder below one millisecond usable: 0.4 ms gives 1 ms instead of 0.
  // Only a deadline that has been reached gives 0 or less, and then no request is sent.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return support::fail(
        support::Error("delivery time limit reached", support::ErrorKind::timeout));
  }
  return std::min(own, left);
}

namespace {

// The timeout is left at the Request's own value; callers cut it to the deadline just before they
// send.
Request post_json(const ServerConfig& config, std::string path, const json& body) {
  Request request;
  request.method = Method::post;
  request.url = server_endpoint(config, path);
  request.bearer(config.bearer);
  request.json(body.dump());
  return request;
}

}  // namespace

boost::asio::awaitable<Status> register_run_artifacts(
    const support::http::Client& client, const ServerConfig& config, ArtifactStore& store,
    support::Uuid run_id, PendingRunArtifacts pending,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Nothing pending counts as delivered, without a request and even when the deadline has passed.
  if (pending.artifacts.empty()) co_return Status{};
  const std::string run_path = "/runtime/v1/runs/" + run_id.to_string();

  if (pending.delivery == ArtifactDelivery::host_local) {
    json artifacts = json::array();
    for (const auto& record : pending.artifacts) artifacts.push_back(artifact_record_json(record));
    json body = json::object();
    body["artifacts"] = std::move(artifacts);
    body["host_id"] = config.host_id.to_string();
    auto request = post_json(config, run_path + "/artifacts", body);
    auto timeout = bounded_timeout(request.timeout, deadline);
    if (!timeout) co_return support::fail(std::move(timeout.error()));
    request.timeout = *timeout;
    auto reported = co_await support::send_logged(client, std::move(request), config.host_id,
                                                  "artifact_report_failed", run_id);
    if (!reported) co_return support::fail(std::move(reported.error()));
    co_return store.acknowledge_host_local(pending.artifacts);
  }

  // Registrations are only collected in the loop and sent once all uploads are through. If the
  // third of three uploads fails, the first two have reached the server but are not registered,
  // and all three records stay pending.
  json registrations = json::array();
  for (const auto& record : pending.artifacts) {
    auto upload = store.prepare_channel_upload(record);
    if (!upload) co_return support::fail(std::move(upload.error()));
    const auto upload_id = upload->id.to_string();
    json grant = json::object();
    grant["artifact"] = artifact_record_json(record);
    grant["host_id"] = config.host_id.to_string();
    grant["upload_bearer"] = upload->bearer;
    grant["upload_id"] = upload_id;
    // The grant is sent under the host's bearer and carries the id and bearer that the upload
    // below uses, so it has to be accepted before the bytes go out.
    auto grant_request = post_json(config, run_path + "/channel-artifact-upload-grants", grant);
    auto grant_timeout = bounded_timeout(grant_request.timeout, deadline);
    if (!grant_timeout) co_return support::fail(std::move(grant_timeout.error()));
    grant_request.timeout = *grant_timeout;
    auto granted = co_await support::send_logged(client, std::move(grant_request), config.host_id,
                                                 "channel_artifact_upload_grant_failed", run_id);
    if (!granted) co_return support::fail(std::move(granted.error()));

    // Read only after the grant was accepted and then moved into the request, so the loop holds
    // the content of one Artifact at a time.
    auto bytes = store.read_pending_for_delivery(record);
    if (!bytes) co_return support::fail(std::move(bytes.error()));
    Request put;
    put.method = Method::put;
    put.url = server_endpoint(config, "/runtime/v1/channel-artifact-uploads/" + upload_id);
    // The upload is authorised by its own bearer; the host credential never goes with the bytes.
    put.bearer(upload->bearer);
    put.header("Content-Type", "application/octet-stream");
    put.body = std::move(*bytes);
    // Worked out anew for each request, because the deadline is a fixed point in time: what the
    // grant and the read took is already gone from the time left.
    auto put_timeout = bounded_timeout(put.timeout, deadline);
    if (!put_timeout) co_return support::fail(std::move(put_timeout.error()));
    put.timeout = *put_timeout;
    auto uploaded = co_await support::send_logged(client, std::move(put), config.host_id,
                                                  "channel_artifact_upload_failed", run_id);
    if (!uploaded) co_return support::fail(std::move(uploaded.error()));
    json registration = json::object();
    registration["artifact"] = artifact_record_json(record);
    registration["upload_id"] = upload_id;
    registrations.push_back(std::move(registration));
  }
  json body = json::object();
  body["artifacts"] = std::move(registrations);
  body["host_id"] = config.host_id.to_string();
  auto request = post_json(config, run_path + "/channel-artifacts", body);
  auto timeout = bounded_timeout(request.timeout, deadline);
  if (!timeout) co_return support::fail(std::move(timeout.error()));
  request.timeout = *timeout;
  auto registered = co_await support::send_logged(client, std::move(request), config.host_id,
                                                  "channel_artifact_registration_failed", run_id);
  if (!registered) co_return support::fail(std::move(registered.error()));
  // The whole batch is discarded at once, after the single registration that covers it. A failure
  // here is returned although the server already has the Artifacts.
  co_return store.discard_pending_records(pending.artifacts);
}

}  // namespace velmor::runs
