/*
 * Sorts incoming JSON-RPC text into typed messages, and builds and checks the messages of the
 * client side. read_incoming_message parses the text and settles the root type, then read_object
 * tells requests, notifications and responses apart by the keys present; a refusal is returned as
 * a value like the others. For the client, request_message builds what is sent and read_response
 * unpacks the answer, using is_response_to to match the id. No state is kept here, so the caller
 * must remember which ids it is waiting for.
 */
#include "protocol/mcp_jsonrpc.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "protocol/wire.hpp"

namespace velmor::protocol::mcp {

using nlohmann::json;

json implementation_info() { return {{"name", "velmor-daemon"}, {"version", VELMOR_VERSION}}; }

bool protocol_version_supported(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) !=
         kProtocolVersions.end();
}

std::string_view negotiate_protocol_version(std::string_view requested) {
  // The result is a view: a supported version points into the caller's own text and lives only as
  // long as that text, while the fallback points at static data.
  return protocol_version_supported(requested) ? requested : kLatestProtocolVersion;
}

namespace {

// MCP ids are strings or integers (never null, never fractions).
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

RefusedMessage invalid(json id = nullptr, std::string message = "Invalid Request") {
  return {std::move(id), {kInvalidRequest, std::move(message)}};
}

IncomingMessage read_object(json message) {
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return invalid();
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (method == message.end()) {
    // A response: an id and exactly one of result and error.
    const bool result = message.contains("result");
    const bool error = message.contains("error");
    // `result == error` is true when both keys are present or both are missing, and either case is
    // refused.
    if (id == message.end() || !valid_id(*id) || result == error) return invalid();
    return IncomingResponse{*id};
  }
  json request_id = id == message.end() ? json(nullptr) : *id;
  // An explicit null id is refused here, so it cannot pass as a notification; only a missing id
  // means that.
  if (id != message.end() && !valid_id(request_id)) return invalid();
  // The id has been checked by now, so refusals from here on carry it and the sender can match the
  // error to its request.
  if (!method->is_string()) return invalid(request_id);
  json params = nullptr;
  if (const auto found = message.find("params"); found != message.end()) {
    // An explicit null `params` is refused too; the null set above stands only for a missing key.
    if (!found->is_object() && !found->is_array()) return invalid(request_id);
    params = std::move(*found);
  }
  std::string name = method->get<std::string>();
  if (id == message.end()) return IncomingNotification{std::move(name), std::move(params)};
  return IncomingRequest{std::move(request_id), std::move(name), std::move(params)};
}

}  // namespace

IncomingMessage read_incoming_message(std::string_view body) {
  auto document = wire::Document::parse(body);
  if (!document) return RefusedMessage{nullptr, {kParseError, "Parse error"}};
  // The root type is settled on the parsed document, so a JSON value is built only for an object.
  const auto& root = document->node(0);
  if (root.type == wire::NodeType::array) {
    return invalid(nullptr, "Invalid Request: batch requests are not supported");
  }
  if (root.type != wire::NodeType::object) return invalid();
  return read_object(document->to_value(0));
}

std::string write_result(const json& id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

std::string write_error(const json& id, const RpcError& error) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", error.code}, {"message", error.message}}}}
      .dump();
}

json request_message(const json& id, std::string_view method, const json& params) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

json notification_message(std::string_view method, const json& params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

bool is_response_to(const json& message, const json& id) {
  // A message with a method is a request or notification from the other side, even if its id
  // equals ours.
  if (!message.is_object() || message.contains("method")) return false;
  const auto found = message.find("id");
  return found != message.end() && *found == id;
}

support::Result<json> read_response(const json& message, const json& id) {
  // The order matters: is_response_to rejects non-objects first, and value() throws on those.
  if (!is_response_to(message, id) || message.value("jsonrpc", json()) != "2.0") {
    return support::fail("invalid JSON-RPC response");
  }
  // `error` is looked at before `result`, so a message carrying both counts as a failure.
  if (const auto error = message.find("error"); error != message.end()) {
    const auto code = error->is_object() ? error->find("code") : error->end();
    const auto text = error->is_object() ? error->find("message") : error->end();
    if (!error->is_object() || code == error->end() || !code->is_number_integer() ||
        text == error->end() || !text->is_string()) {
      return support::fail("invalid JSON-RPC response");
    }
    // The code as sent: one past the signed range must not read as a negative code.
    return support::fail(
        fmt::format("MCP error {}: {}", code->dump(), text->get_ref<const std::string&>()));
  }
  const auto result = message.find("result");
  // A `result` key holding null is a success that yields null; only a missing key fails.
  if (result == message.end()) return support::fail("invalid JSON-RPC response");
  return *result;
}

}  // namespace velmor::protocol::mcp
