/*
 * Keeps telling the server that this host is alive and turns the outcome of the attempts into a
 * health state for watchers. The supervising loop makes one attempt at a time, races it against a
 * timer and reads model requests out of the reply. A success renews the acknowledgement time and
 * starts a detached report for each request. A failure changes the state only once the last
 * acknowledged attempt is old enough, and the state is sent on changes, not on every beat.
 */
#include "runs/heartbeat.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/wire.hpp"
#include "support/log.hpp"
#include "support/send_logged.hpp"

namespace velmor::runs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using support::Error;
using support::fail;
using support::Result;

namespace {

// Words a JSON value for the error texts below. Scalars show their content, so the number 5
// becomes "integer `5`", while arrays and objects give only their kind and do not copy their
// contents into the error.
std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    default:
      return fmt::format("integer `{}`", value.dump());
  }
}

// Checks the fields in a fixed order and stops at the first problem. A request_id that is not a
// string is an "invalid type"; a string that is not a UUID is an "invalid value".
Result<RuntimeHostModelClaim> parse_claim(const nlohmann::json& value) {
  if (!value.is_object()) {
    return fail(fmt::format("invalid type: {}, expected struct RuntimeHostModelClaim",
                            json_type_name(value)));
  }
  const auto request_id = value.find("request_id");
  if (request_id == value.end()) return fail("missing field `request_id`");
  if (!request_id->is_string()) {
    return fail(fmt::format("invalid type: {}, expected UUID", json_type_name(*request_id)));
  }
  auto id = support::Uuid::parse(request_id->get_ref<const std::string&>());
  if (!id) {
    return fail(fmt::format("invalid value: {}, expected UUID", json_type_name(*request_id)));
  }
  const auto engine = value.find("engine_protocol");
  if (engine == value.end()) return fail("missing field `engine_protocol`");
  if (!engine->is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string", json_type_name(*engine)));
  }
  return RuntimeHostModelClaim{*id, engine->get<std::string>()};
}

std::string trimmed_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Takes its arguments by value because it runs detached: the coroutine must own them after the
// loop that spawned it has moved on. Nobody awaits a result, so a failure ends here as a warning.
asio::awaitable<void> report_task(HeartbeatConfig config, support::http::Client client,
                                  NativeEngineLookup engines, RuntimeHostModelClaim claim,
                                  std::chrono::milliseconds bound) {
  auto reported = co_await report_model_request(std::move(config), std::move(client),
                                                std::move(engines), std::move(claim), bound);
  if (!reported) {
    nlohmann::ordered_json fields;
    fields["message"] = "runtime host model request failed";
    fields["error"] = reported.error().message();
    support::log_fields(support::LogLevel::warn, fields);
  }
}

}  // namespace

Result<std::vector<RuntimeHostModelClaim>> parse_heartbeat_response(std::string_view body) {
  auto read = protocol::wire::parse_value(body);
  if (!read) return fail("heartbeat reply is not JSON");
  const auto& parsed = *read;
  if (!parsed.is_object()) {
    return fail(
        fmt::format("invalid type: {}, expected struct HeartbeatResponse", json_type_name(parsed)));
  }
  std::vector<RuntimeHostModelClaim> claims;
  const auto list = parsed.find("model_requests");
  if (list == parsed.end()) return claims;
  if (!list->is_array()) {
    return fail(fmt::format("invalid type: {}, expected a sequence", json_type_name(*list)));
  }
  for (const auto& item : *list) {
    auto claim = parse_claim(item);
    // One malformed entry refuses the whole reply, including the entries already read. The
    // supervisor then counts the attempt as failed although the server answered.
    if (!claim) return fail(std::move(claim.error()));
    claims.push_back(std::move(*claim));
  }
  return claims;
}

std::string heartbeat_body(const HeartbeatConfig& config) {
  nlohmann::json body;
  body["host_id"] = config.host_id.to_string();
  if (config.display_name) body["name"] = *config.display_name;
  // The replace handler substitutes U+FFFD for invalid UTF-8, so a badly encoded display name
  // cannot make dump() throw and end the heartbeat loop.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<std::vector<RuntimeHostModelClaim>>> heartbeat(
    const HeartbeatConfig& config, const support::http::Client& client,
    std::chrono::milliseconds bound) {
  support::http::Request request;
  request.method = support::http::Method::post;
  request.url = trimmed_base(config.server_url) + "/runtime/v1/heartbeat";
  request.max_response_bytes = 1024 * 1024;
  request.bearer(config.bearer);
  request.json(heartbeat_body(config));
  // The bound covers sending, the answer and its whole body. An attempt that runs into it is
  // abandoned, not failed by the client, so it is not logged as a failed request.
  asio::steady_timer limit(co_await asio::this_coro::executor, bound);
  auto sending =
      support::send_logged(client, std::move(request), config.host_id, "heartbeat_failed");
  auto waiting = limit.async_wait(asio::use_awaitable);
  // The first side to complete wins and the other is cancelled: index 0 is the request, index 1
  // the timer. A failed request also wins, since its failure arrives as a value and is looked at
  // below.
  auto racing = std::move(sending) || std::move(waiting);
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return fail(support::Error("request timed out", support::ErrorKind::timeout));
  auto response = std::get<0>(std::move(raced));
  if (!response) co_return fail(std::move(response.error()));
  // An empty body is not JSON, so without this branch a 204 would count as a failed attempt.
  if (response->status == 204) co_return std::vector<RuntimeHostModelClaim>{};
  auto claims = parse_heartbeat_response(response->body);
  if (!claims) co_return fail(std::move(claims.error()).context("read heartbeat reply"));
  co_return std::move(*claims);
}

asio::awaitable<void> supervise_heartbeat(HeartbeatConfig config, support::http::Client client,
                                          HeartbeatSender sender, NativeEngineLookup engines,
                                          std::shared_ptr<const support::Clock> clock,
                                          HeartbeatTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  // Starting as if just acknowledged gives a server that is unreachable from the beginning the
  // full grace period.
  auto last_acknowledged = clock->now();
  std::uint64_t generation = 0;
  bool unacknowledged = false;
  while (true) {
    const auto started = clock->now();
    auto claims = co_await heartbeat(config, client, timing.bound);
    if (claims) {
      // The start is the earliest moment at which the server could have seen this attempt, so
      // storing it never makes the acknowledgement look fresher than it is.
      last_acknowledged = started;
      // Recovery keeps the generation of the outage: the watch goes from healthy 0 to
      // unacknowledged 1 to healthy 1. An engine that noted 0 can still tell that an outage
      // happened, even if it looks only afterwards.
      if (unacknowledged) {
        unacknowledged = false;
        sender.send(HeartbeatState::healthy(generation));
      }
      // Reports run beside the loop, each bounded, so a slow discovery or server never delays
      // the next heartbeat and reports cannot pile up without end.
      for (auto& claim : *claims) {
        asio::co_spawn(executor,
                       report_task(config, client, engines, std::move(claim), timing.report_bound),
                       asio::detached);
      }
    } else if (!unacknowledged && clock->now() - last_acknowledged >= timing.unacknowledged_after) {
      // With the default timing and the last acknowledged attempt started at 0 s, a failure of the
      // 45 s attempt comes at 55 s at the latest, which is too early. The failure of the 60 s
      // attempt, between about 60 and 70 s, turns the state. The flag then keeps further failures
      // of the same outage from raising the generation again.
      ++generation;
      unacknowledged = true;
      sender.send(HeartbeatState::unacknowledged(generation));
    }
    // Measured from the start of the attempt, so one that took 10 s is followed by a pause of 5 s,
    // not 15 s.
    co_await clock->sleep_until(started + timing.period);
  }
}

}  // namespace velmor::runs
