/*
 * Answers an agent's tool calls for finding, inspecting and installing capabilities by turning
 * them into HTTP requests. Capability search and the confirmation of an install go to the platform
 * server; marketplace search, inspection and the installation itself go to the management API.
 * Handlers check their arguments before sending, then reduce the reply to an answer with a status
 * and a JSON body. Installing takes no arguments: it works from a grant kept in the shared tools
 * state, which is confirmed first and then cleared before the install request is sent, so one
 * grant leads to at most one such request.
 */
#include "platform_mcp/capability_tools.hpp"

#include <array>
#include <map>
#include <set>
#include <utility>


#include "protocol/capability_install.hpp"
#include "protocol/wire.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace velmor::platform_mcp {

namespace asio = boost::asio;
namespace mcp = protocol::mcp;
namespace wire = protocol::wire;
using nlohmann::json;

namespace {

// Sent with 503 when management access is absent or gives no reply, and with 502 when a reply came
// but cannot be used.
constexpr std::string_view kManagementUnavailable = "capability_management_unavailable";
constexpr std::string_view kAuthorizationUnavailable = "capability_install_authorization_unavailable";

constexpr std::string_view kEveryMarketplaceDisabled =
    "Every Marketplace Source registered on this device is disabled, so there is nothing to search "
    "here. Record that as a limitation and continue with public sources; the User can enable it in "
    "Settings.";
constexpr std::string_view kNoMarketplace =
    "No Marketplace Source is registered on this device, so there is nothing to search here. Record "
    "that as a limitation and continue with public sources; the User can register a Marketplace in "
    "Settings.";
// Also sent when no entry matches the query, as long as at least one source is usable.
constexpr std::string_view kMarketplaceEntries =
    "Entries are installable Plugins from this device's registered Marketplace Sources, not "
    "installed Capabilities. Propose installation with a marketplace source; an installed entry is "
    "found through search_capabilities.";
constexpr std::string_view kMcpInspectionNote =
    "MCP inspection connected to the source to discover Tools; installation still requires the "
    "Member's typed choice.";
constexpr std::string_view kInstallationNote =
    "Installed on this Execution Device. It is not bound to an Agent. If building an Agent, include "
    "the binding in recommended_capabilities for Member review.";

// Without a query the search lists the plugins of every usable source, up to the page limit.
struct MarketplaceSearchInput {
  std::optional<std::string> query;

  static constexpr auto wire_description() {
    return wire::record<MarketplaceSearchInput>(
        "MarketplaceSearchInput", wire::optional("query", &MarketplaceSearchInput::query));
  }
};

// The name is optional here because only an "mcp_http" source needs it; inspect_capability_source
// checks that once the source kind is known.
struct InspectInput {
  std::string kind;
  protocol::CapabilityInstallSource source;
  std::optional<std::string> name;

  static constexpr auto wire_description() {
    return wire::record<InspectInput>("InspectInput", wire::required("kind", &InspectInput::kind),
                                      wire::required("source", &InspectInput::source),
                                      wire::optional("name", &InspectInput::name));
  }
};

// For arguments that do not fit the expected shape. Arguments that fit but hold an unacceptable
// value get an ordinary answer with a status instead.
mcp::RpcError invalid_arguments() { return {mcp::kInvalidParams, "invalid Tool arguments"}; }

// Redirects count as failure, as do all other codes outside 200 to 299.
bool success(int status) { return status >= 200 && status <= 299; }

// The member `key` of `value` when `value` is an object that has it.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Returns null both for a missing member and for one that is not a string. The pointer reaches
// into `value`, which must stay alive and keep that member unchanged.
const std::string* text_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Turns a missing member into JSON null, so answers built with it keep the same set of keys.
json member_or_null(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found != nullptr ? *found : json();
}

// Maps one code point to one code point, so "Ä" becomes "ä". Bytes that are not valid UTF-8 are
// copied unchanged; the loop relies on the decoder moving `pos` past them.
std::string lower_case(const support::UnicodeFunctions& unicode, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (const auto code = support::utf8::next(text, pos)) {
      support::utf8::append(out, static_cast<char32_t>(unicode.to_lower(static_cast<UChar32>(*code))));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// The name, description, publisher, category and keywords of an indexed plugin, one space apart.
std::string search_text(const support::UnicodeFunctions& unicode, const json& plugin) {
  std::string text;
  for (const auto key : {"name", "description", "publisher", "category"}) {
    // The space is added even when the field is missing, so neighbouring fields never run
    // together: description "git" and publisher "hub" do not match "github". Name "Foo" and
    // publisher "Acme" alone give "foo  acme " after lowering.
    if (key != std::string_view("name")) text += ' ';
    if (const std::string* value = text_member(plugin, key)) text += *value;
  }
  if (const json* keywords = member(plugin, "keywords"); keywords != nullptr && keywords->is_array()) {
    for (const auto& keyword : *keywords) {
      if (!keyword.is_string()) continue;
      text += ' ';
      text += keyword.get_ref<const std::string&>();
    }
  }
  return lower_case(unicode, text);
}

// `path` is joined directly to the address, so it must start with "/" and need no further
// escaping.
support::http::Request management_request(const ManagementAccess& management,
                                          support::http::Method method, std::string_view path) {
  support::http::Request request;
  request.method = method;
  request.url = "http://" + management.address + std::string(path);
  request.timeout = PlatformTools::kRequestTimeout;
  request.bearer(management.bearer);
  return request;
}

support::http::Request management_post(const ManagementAccess& management, std::string_view path,
                                       const json& body) {
  auto request = management_request(management, support::http::Method::post, path);
  request.json(body.dump());
  return request;
}

// A timeout can show up in two places: no response came at all, or the status arrived and reading
// the body then ran out of time.
bool timed_out(const UpstreamOutcome& outcome) {
  if (!outcome) return outcome.error().kind() == support::ErrorKind::timeout;
  return !outcome->body && outcome->body.error().kind() == support::ErrorKind::timeout;
}

// What the platform server confirmed, or the answer that ends the install call.
asio::awaitable<std::expected<protocol::CapabilityInstallAuthorization, ToolAnswer>> authorize(
    const PlatformTools& tools) {
  auto request = platform_post(tools, run_path(tools, "/capability-install/authorize"),
                               {{"host_id", tools.host_id.to_string()}});
  // Replaces the timeout of the prepared request for this one call.
  request.timeout = kInstallAuthorizationTimeout;
  auto sending = send_bounded(tools.client, std::move(request));
  const auto outcome = co_await std::move(sending);
  // Timeouts are tested before the status, so a 200 whose body timed out gives 503, not the 502
  // used below for an unreadable body. Other failure statuses are relayed.
  if (!outcome || timed_out(outcome)) co_return std::unexpected(error_answer(503, kAuthorizationUnavailable));
  if (!success(outcome->status)) co_return std::unexpected(relay_response(outcome, kAuthorizationUnavailable));
  if (!outcome->body) co_return std::unexpected(error_answer(502, kAuthorizationUnavailable));
  auto confirmed = wire::read_value<protocol::CapabilityInstallAuthorization>(*outcome->body);
  if (!confirmed) co_return std::unexpected(error_answer(502, kAuthorizationUnavailable));
  co_return std::move(*confirmed);
}

// The key that carries the identity depends on the kind. A missing identity becomes an empty
// string, and the last return serves "skill", since the caller has already refused kinds without a
// management path.
json binding(std::string_view kind, const json& installed) {
  const std::string* identity = text_member(installed, "identity");
  const std::string value = identity != nullptr ? *identity : std::string();
  if (kind == "plugin") return {{"kind", "plugin"}, {"installation_identity", value}};
  if (kind == "mcp_connector") return {{"kind", "mcp_connector"}, {"connector_identity", value}};
  return {{"kind", "skill"}, {"identity", value}};
}

}  // namespace

// Doubles as the test for supported kinds. The views point to string literals, so they stay valid
// after `kind` is gone.
std::optional<std::string_view> management_path(std::string_view kind) {
  if (kind == "skill") return "skills";
  if (kind == "plugin") return "plugins";
  if (kind == "mcp_connector") return "mcp-connectors";
  return std::nullopt;
}

json marketplace_page(const json& inventory, const std::optional<std::string>& query) {
  // value() requires the Unicode library to be loaded; search_marketplace checks this before
  // calling.
  const support::UnicodeFunctions& unicode = support::unicode_functions().value();
  // Maps source id to source name for sources that may be searched. If an id occurs twice, the
  // later name wins.
  std::map<std::string, std::string> usable;
  const json* marketplaces = member(inventory, "marketplaces");
  // Stays true when sources are listed but none is usable, which decides between the two notes for
  // an empty search.
  const bool registered = marketplaces != nullptr && marketplaces->is_array() && !marketplaces->empty();
  if (registered) {
    for (const auto& source : *marketplaces) {
      // Only a literal false disables a source; a missing member counts as enabled.
      if (const json* enabled = member(source, "enabled"); enabled != nullptr && *enabled == false) {
        continue;
      }
      const std::string* id = text_member(source, "id");
      const std::string* name = text_member(source, "name");
      if (id != nullptr && name != nullptr) usable[*id] = *name;
    }
  }

  std::set<std::string> installed;
  if (const json* plugins = member(inventory, "plugins"); plugins != nullptr && plugins->is_array()) {
    for (const auto& plugin : *plugins) {
      if (const std::string* identity = text_member(plugin, "identity")) installed.insert(*identity);
    }
  }

  // A query of spaces alone trims to nothing and then filters nothing, just like an absent one.
  std::optional<std::string> wanted;
  if (query) {
    auto lowered = lower_case(unicode, support::utf8::trim(*query));
    if (!lowered.empty()) wanted = std::move(lowered);
  }

  json entries = json::array();
  std::size_t total = 0;
  const json* indexed = member(inventory, "marketplace_plugins");
  if (indexed != nullptr && indexed->is_array()) {
    for (const auto& plugin : *indexed) {
      const std::string* source_id = text_member(plugin, "source_id");
      if (source_id == nullptr) continue;
      const auto marketplace = usable.find(*source_id);
      const std::string* name = text_member(plugin, "name");
      // Entries of disabled or unknown sources are dropped before counting, so they do not show in
      // total_matches.
      if (marketplace == usable.end() || name == nullptr) continue;
      if (wanted && search_text(unicode, plugin).find(*wanted) == std::string::npos) continue;
      ++total;
      // Counting goes on after the page is full. With three matches more than the limit, `entries`
      // stops at the limit, total_matches includes the three, and `truncated` is true.
      if (entries.size() >= kMarketplacePageEntries) continue;
      // Has to be built in the same form as the identities of installed plugins, because
      // `installed` is a plain string comparison. Source "Tools" and plugin "lint" give
      // "Tools/lint".
      const std::string identity = marketplace->second + "/" + *name;
      entries.push_back({{"marketplace_source_id", *source_id},
                         {"marketplace_name", marketplace->second},
                         {"name", *name},
                         {"description", member_or_null(plugin, "description")},
                         {"version", member_or_null(plugin, "version")},
                         {"publisher", member_or_null(plugin, "publisher")},
                         {"identity", identity},
                         {"installed", installed.contains(identity)}});
    }
  }

  std::string_view note = kMarketplaceEntries;
  if (usable.empty()) note = registered ? kEveryMarketplaceDisabled : kNoMarketplace;
  // registered_sources counts the usable sources, so disabled ones are left out.
  return {{"registered_sources", usable.size()},
          {"total_matches", total},
          {"truncated", total > kMarketplacePageEntries},
          {"entries", std::move(entries)},
          {"note", note}};
}

asio::awaitable<ToolOutcome> search_capabilities(const PlatformTools& tools, json arguments) {
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    // Only these keys may come from the agent. A host_id among the arguments is refused here
    // rather than silently replaced below.
    if (it.key() != "kind" && it.key() != "cursor" && it.key() != "query") {
      co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "invalid search arguments"});
    }
  }
  // Ties the search to this host, with the id taken from the tools' own state.
  arguments["host_id"] = tools.host_id.to_string();
  auto request = platform_post(tools, run_path(tools, "/capability-discovery"), std::move(arguments));
  auto sending = send_bounded(tools.client, std::move(request));
  const auto outcome = co_await std::move(sending);
  co_return relay_response(outcome, "capability_discovery_unavailable");
}

asio::awaitable<ToolOutcome> search_marketplace(const PlatformTools& tools, json arguments) {
  auto input = wire::read_value<MarketplaceSearchInput>(arguments);
  if (!input) co_return std::unexpected(invalid_arguments());
  // Counts code points, not bytes, so "é" counts once although it takes two bytes. The query is
  // measured before trimming, so surrounding spaces count too.
  if (input->query && support::utf8::count_code_points(*input->query) > kMarketplaceQueryLimit) {
    co_return error_answer(400, "invalid_marketplace_query");
  }
  if (!tools.management) co_return error_answer(503, kManagementUnavailable);
  // Matching folds case with the system's Unicode library, loaded on the first search.
  if (!support::unicode_functions()) co_return error_answer(503, "marketplace_search_unavailable");
  auto request =
      management_request(*tools.management, support::http::Method::get, "/capability-manager");
  auto sending = send_bounded(tools.client, std::move(request));
  const auto outcome = co_await std::move(sending);
  if (!outcome) co_return error_answer(503, kManagementUnavailable);
  // The management API's own refusal is not the agent's business: it is only unavailable.
  if (!success(outcome->status) || !outcome->body) co_return error_answer(502, kManagementUnavailable);
  // The answer is always 200, whichever success status the management API used.
  co_return ToolAnswer{200, marketplace_page(*outcome->body, input->query)};
}

asio::awaitable<ToolOutcome> inspect_capability_source(const PlatformTools& tools, json arguments) {
  auto input = wire::read_value<InspectInput>(arguments);
  if (!input) co_return std::unexpected(invalid_arguments());
  if (!tools.management) co_return error_answer(503, kManagementUnavailable);
  const auto& source = input->source;

  const bool connector = input->kind == "mcp_connector";
  std::string path;
  json body;
  if (connector) {
    if (source.kind == "mcp_http") {
      // A blank name is refused, but an accepted one is sent as given, without trimming.
      if (!input->name || support::utf8::trim(*input->name).empty()) {
        co_return error_answer(400, "mcp_name_required");
      }
      body = {{"name", *input->name}, {"url", source.location}};
    } else if (source.kind == "mcp_config") {
      // Here the name may be missing, in which case an empty string is sent.
      body = {{"name", input->name.value_or("")}, {"config_path", source.location}};
    } else {
      co_return error_answer(400, "mcp_source_invalid");
    }
    path = "/capability-manager/mcp-connectors/inspect";
  } else if (input->kind == "skill" || input->kind == "plugin") {
    if (source.kind == "marketplace") {
      const auto marketplace = support::Uuid::parse(source.location);
      // The id and plugin name are checked before the kind, so a "skill" with a malformed id
      // reports the invalid source, not the unsupported kind.
      if (!marketplace || !source.plugin_name) co_return error_answer(400, "marketplace_source_invalid");
      if (input->kind != "plugin") co_return error_answer(400, "capability_kind_unsupported");
      // The id is written back in its one canonical form, so nothing else reaches the path.
      path = "/capability-manager/marketplaces/" + marketplace->to_string() + "/plugins/inspect";
      body = {{"name", *source.plugin_name}};
    } else {
      // The lookup cannot be empty here, since both kinds that reach this branch have a segment.
      // For "skill" the path is "/capability-manager/skills/inspect".
      path = "/capability-manager/" + std::string(*management_path(input->kind)) + "/inspect";
      body = {{"source",
               {{"kind", source.kind},
                {"location", source.location},
                {"reference", source.reference ? json(*source.reference) : json()}}}};
    }
  } else {
    co_return error_answer(400, "capability_kind_unsupported");
  }

  auto sending = send_bounded(tools.client, management_post(*tools.management, path, body));
  const auto outcome = co_await std::move(sending);
  if (!outcome || !outcome->body || !success(outcome->status)) {
    co_return relay_response(outcome, kManagementUnavailable);
  }
  // Copied because the plugin and skill answer is made by changing this record in place.
  json inspection = *outcome->body;
  const std::string* inspection_id = text_member(inspection, "inspection_id");

  if (connector) {
    if (inspection_id == nullptr) co_return error_answer(502, kManagementUnavailable);
    // A connector answer is built from chosen members instead of passing the whole record on. Its
    // source names the staged inspection by id, replacing the URL or config path the agent gave.
    json answer = {{"kind", "mcp_connector"},
                   {"source", {{"kind", "mcp_inspection"}, {"location", *inspection_id}}},
                   {"inspection_id", *inspection_id},
                   {"note", kMcpInspectionNote}};
    for (const auto key : {"identity", "name", "description", "transport", "content_digest", "tools"}) {
      answer[key] = member_or_null(inspection, key);
    }
    co_return ToolAnswer{200, std::move(answer)};
  }

  // The assignments by key below would throw on an array, a string or a number.
  if (!inspection.is_object()) co_return error_answer(502, kManagementUnavailable);
  json rewritten;
  // A local path is the host's business: the agent names the staged inspection instead.
  if (source.kind == "local_archive" || source.kind == "local_directory") {
    if (inspection_id == nullptr) co_return error_answer(502, kManagementUnavailable);
    rewritten = {{"kind", "local_inspection"}, {"location", *inspection_id}};
  } else {
    rewritten = protocol::write_capability_install_source_value(source);
  }
  // Overwrites whatever kind and source the reply carried, so the agent gets back the kind it
  // asked for and a source in the form it may use.
  inspection["kind"] = input->kind;
  inspection["source"] = std::move(rewritten);
  // Unlike the connector answer, this one keeps the exact success status of the reply.
  co_return ToolAnswer{outcome->status, std::move(inspection)};
}

asio::awaitable<ToolOutcome> install_capability(const PlatformTools& tools, json arguments) {
  if (!arguments.empty()) {
    co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "installation accepts no arguments"});
  }
  // Held until the call ends: a second install of the Run waits and then finds the grant used.
  auto locking = tools.install_grant.lock();
  auto slot = co_await std::move(locking);
  // The slot is empty when no grant was given or an earlier call has used it.
  if (!slot->has_value()) co_return error_answer(409, "capability_install_not_authorized");
  // Refers into the slot, so it must not be used after the reset below.
  const auto& grant = **slot;
  const auto segment = management_path(grant.kind);
  if (!segment) co_return error_answer(409, "capability_kind_unsupported");

  auto authorizing = authorize(tools);
  auto confirmed = co_await std::move(authorizing);
  if (!confirmed) co_return std::move(confirmed.error());
  // The server's confirmation must equal the held grant in full. Up to and including this check, a
  // refusal leaves the grant in place, so a later call can try again.
  if (*confirmed != grant) co_return error_answer(403, "capability_install_not_allowed");
  // Checked after the wait for the server, during which the run may have been cancelled. Nothing
  // suspends between this test and the clearing of the grant.
  if (tools.cancellation.is_cancelled()) co_return error_answer(410, "run_closed");

  // Used from here on, whatever the installation's outcome: it may have happened.
  const auto used = std::move(**slot);
  slot->reset();
  // Built from the confirmed grant alone, so the agent cannot choose here what gets installed.
  const json body = {{"inspection_id", used.inspection_id.to_string()},
                     {"expected_content_digest", used.content_digest}};
  const auto path = "/capability-manager/" + std::string(*segment) + "/install";
  auto sending = send_bounded(tools.client, management_post(*tools.management, path, body));
  const auto outcome = co_await std::move(sending);
  // The grant stays used after a failure as well, so another attempt needs a new one.
  if (!outcome || !outcome->body || !success(outcome->status)) {
    co_return relay_response(outcome, kManagementUnavailable);
  }
  co_return ToolAnswer{200,
                       {{"binding", binding(used.kind, *outcome->body)},
                        {"installed", *outcome->body},
                        {"name", used.name},
                        {"note", kInstallationNote}}};
}

}  // namespace velmor::platform_mcp
