/*
 * Turns one HTTP request into the answer of a management handler. The frame matches path, method,
 * path id and content type against a constant route table; the body is then read against the
 * route's record spec, and the handler coroutine runs with the state and the parsed inputs. A
 * request without the accepted token goes through the same frame and a body check, but ends in 401
 * instead of a handler. Handlers move synchronous store work to other threads and return either a
 * response or a ManagementError, which becomes a JSON error body. Several of the handlers that
 * change capabilities also report the catalog again before they answer.
 */
#include "management/management_routes.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/directory_bindings.hpp"
#include "capabilities/skill_source.hpp"
#include "management/management_error.hpp"
#include "management/plugin_routes.hpp"
#include "management/marketplace_routes.hpp"
#include "management/plugin_auto_update.hpp"
#include "management/request_body.hpp"
#include "management/route_handler.hpp"
#include "management/skill_sources.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "plugins/plugin_library.hpp"
#include "protocol/wire.hpp"
#include "runs/artifact_store.hpp"
#include "support/digest.hpp"
#include "support/excerpt.hpp"
#include "support/runtime.hpp"

namespace velmor::management {

namespace asio = boost::asio;
namespace http = support::http;
namespace wire = protocol::wire;

namespace {

using Handler = asio::awaitable<Answer> (*)(ManagementState, Inputs);

// One row of the route table. A handler that dereferences `in.id` needs a path with a `{...}`
// segment, since the id is filled in only for those; a handler that reads `in.body` needs a
// non-null `body` spec.
struct Route {
  std::string_view method;
  std::string_view path;
  // Null means the route takes no record: neither the content type nor the request body is looked
  // at, and the handler gets a default-constructed `inputs.body`.
  const RecordSpec* body;
  Handler handler;
};

// Leaves the reason empty, so the client sees `"reason":null` next to the code. Handlers use this
// form where the cause of a failure is not passed on.
ManagementError error(std::uint16_t status, std::string code) {
  return {std::nullopt, std::move(code), status};
}
// Passes on a reason taken from `failure`; use it only where that text may reach the client.
ManagementError error(std::uint16_t status, std::string code, const support::Error& failure) {
  return ManagementError::from(status, std::move(code), failure);
}

// Bad UTF-8 inside a string is replaced: a plain dump() would throw on it after the work has
// already succeeded. Keys come out sorted, as nlohmann::json stores them.
http::ServerResponse json_answer(const nlohmann::json& value) {
  return http::ServerResponse::json(
      200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
// Same replacement of bad UTF-8, but keys keep the order in which they were inserted. Both
// overloads are needed, because converting an ordered value to nlohmann::json would sort its keys.
http::ServerResponse json_answer(const nlohmann::ordered_json& value) {
  return http::ServerResponse::json(
      200, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Runs synchronous store work off the io threads.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
  auto job = support::await_blocking(std::move(fn));
  co_return co_await std::move(job);
}

// The value must already be known to hold a UUID string: the parse result is dereferenced
// unchecked, so the record spec of the route has to enforce the format.
support::Uuid body_uuid(const nlohmann::json& value) {
  return *support::Uuid::parse(value.get<std::string>());
}

// --- Inventory and capability state -------------------------------------------------------------

asio::awaitable<Answer> list_capabilities(ManagementState state, Inputs) {
  auto capabilities = state.capabilities;
  auto report_work = [capabilities] { return capabilities->capability_report(); };
  auto report_job = blocking(std::move(report_work));
  auto report = co_await std::move(report_job);
  if (!report) co_return std::unexpected(error(500, "capability_report_failed"));
  co_return json_answer(*report);
}

// Goes through the record's text form and parses it back into an ordered value, so the keys stay
// in the order in which the writer emitted them. Building it from a plain nlohmann::json would
// sort them.
template <typename T>
nlohmann::ordered_json declared_order(const T& record) {
  return nlohmann::ordered_json::parse(wire::write_text(record));
}

// Gathers the whole inventory in one blocking job, so the file and registry reads share one thread
// hop. The first part that fails ends the job with its own error code; a partial inventory is not
// answered.
asio::awaitable<Answer> read_capability_inventory(ManagementState state, Inputs) {
  auto capabilities = state.capabilities;
  auto answer_work = [capabilities]() -> Answer {
    auto inventory = capabilities->inventory();
    if (!inventory) return std::unexpected(error(500, "capability_inventory_failed"));
    auto library =
        plugins::PluginLibrary::open(capabilities->library(), capabilities->staging_root());
    // A library that could not be opened is turned into a failed inventory result, so that both
    // failures pass through the one check below and answer with the same code.
    auto installed_plugins =
        library ? library->inventory()
                : support::Result<std::vector<plugins::InstalledPlugin>>(
                      std::unexpected(std::move(library.error())));
    if (!installed_plugins) {
      return std::unexpected(error(500, "plugin_inventory_failed", installed_plugins.error()));
    }
    auto registry = marketplaces::MarketplaceRegistry::open(capabilities->library());
    if (!registry) {
      return std::unexpected(error(500, "marketplace_registry_failed", registry.error()));
    }
    auto sources = registry->sources();
    if (!sources)
      return std::unexpected(error(500, "marketplace_registry_failed", sources.error()));
    auto indexed = registry->browse();
    if (!indexed)
      return std::unexpected(error(500, "marketplace_index_failed", indexed.error()));
    nlohmann::ordered_json out;
    out["library_path"] = inventory->library_path.string();
    // Each list starts as an explicit array: with no entries it is then written as `[]`, where an
    // untouched value would be written as `null`.
    out["skills"] = nlohmann::ordered_json::array();
    for (const auto& skill : inventory->skills) out["skills"].push_back(declared_order(skill));
    out["mcp_connectors"] = nlohmann::ordered_json::array();
    for (const auto& connector : inventory->mcp_connectors) {
      out["mcp_connectors"].push_back(declared_order(connector));
    }
    out["plugins"] = nlohmann::ordered_json::array();
    for (const auto& plugin : *installed_plugins) out["plugins"].push_back(declared_order(plugin));
    out["marketplaces"] = nlohmann::ordered_json::array();
    for (const auto& source : *sources) {
      out["marketplaces"].push_back(
          nlohmann::ordered_json::parse(marketplaces::write_marketplace_source(source)));
    }
    out["marketplace_plugins"] = nlohmann::ordered_json::array();
    for (const auto& plugin : *indexed) out["marketplace_plugins"].push_back(declared_order(plugin));
    // Covers just the connectors that come with installed plugins, found by walking the components
    // of each plugin. A plugin without a connector component adds nothing here.
    out["contributed_mcp_configurations"] = nlohmann::ordered_json::array();
    for (const auto& plugin : *installed_plugins) {
      for (const auto& component : plugin.components) {
        // Other component kinds have no connector configuration to summarize.
        if (component.kind != plugins::PluginComponentKind::mcp_connector) continue;
        auto summary = capabilities->connector_configuration_summary(component.id);
        if (!summary) {
          return std::unexpected(error(500, "mcp_configuration_read_failed", summary.error()));
        }
        nlohmann::ordered_json entry;
        entry["connector_id"] = component.id.to_string();
        // Two levels are unwrapped here: the result was checked above, and the value inside it may
        // still be absent. An absent configuration is written as `null`, so the connector stays
        // listed.
        entry["configuration"] = *summary ? declared_order(**summary) : nlohmann::ordered_json();
        out["contributed_mcp_configurations"].push_back(std::move(entry));
      }
    }
    // Looked up anew for each request, so a tool added to or removed from a PATH directory shows
    // in the next answer without a restart.
    const auto tools = capability_source_tools();
    // Every inner pair starts with a string, so nlohmann builds an object here,
    // `{"git":...,"node":...}`, and not an array of arrays.
    out["source_tools"] = {
        {"git", tools.git}, {"node", tools.node}, {"npm", tools.npm}, {"npx", tools.npx}};
    return json_answer(out);
  };
  auto answer_job = blocking(std::move(answer_work));
  auto answer = co_await std::move(answer_job);
  co_return answer;
}

nlohmann::json id_body(const support::Uuid& id) { return {{"id", id.to_string()}}; }

// Stores the flag first and reports the catalog only once that has worked; a failed change answers
// 422 without a report.
asio::awaitable<Answer> set_capability_enabled(ManagementState state, Inputs in) {
  const auto id = *in.id;
  const bool enabled = in.body["enabled"].get<bool>();
  auto capabilities = state.capabilities;
  auto done_work = [=] { return capabilities->set_enabled(id, enabled); };
  auto done_job = blocking(std::move(done_work));
  auto done = co_await std::move(done_job);
  if (!done) co_return std::unexpected(error(422, "capability_enablement_failed"));
  // The outcome of the report is dropped on purpose: the change is already stored, so a failed
  // report does not turn the answer into an error. Compare ensure_workspace_directory, which does
  // answer 502.
  auto reporting = state.re_report_catalog();
  (void)co_await std::move(reporting);
  co_return json_answer(id_body(id));
}

// Follows the same steps as set_capability_enabled, but a failure carries its reason and the
// answer repeats the new `security_blocked` value.
asio::awaitable<Answer> set_capability_security_blocked(ManagementState state, Inputs in) {
  const auto id = *in.id;
  const bool blocked = in.body["blocked"].get<bool>();
  auto capabilities = state.capabilities;
  auto done_work = [=] { return capabilities->set_security_blocked(id, blocked); };
  auto done_job = blocking(std::move(done_work));
  auto done = co_await std::move(done_job);
  if (!done) {
    co_return std::unexpected(error(422, "capability_security_block_failed", done.error()));
  }
  auto reporting = state.re_report_catalog();
  (void)co_await std::move(reporting);
  auto body = id_body(id);
  body["security_blocked"] = blocked;
  co_return json_answer(body);
}

// Stores the policy string as sent and, unlike the enable, block and remove handlers, does not
// report the catalog again.
asio::awaitable<Answer> set_capability_update_policy(ManagementState state, Inputs in) {
  const auto id = *in.id;
  const std::string policy = in.body["policy"].get<std::string>();
  auto capabilities = state.capabilities;
  auto done_work = [=] { return capabilities->set_release_update_policy(id, policy); };
  auto done_job = blocking(std::move(done_work));
  auto done = co_await std::move(done_job);
  if (!done) co_return std::unexpected(error(422, "capability_update_policy_failed"));
  co_return json_answer(id_body(id));
}

// The report runs after the removal, so what it reads from the store no longer includes a
// capability that was just removed.
asio::awaitable<Answer> remove_capability(ManagementState state, Inputs in) {
  const auto id = *in.id;
  auto capabilities = state.capabilities;
  auto done_work = [=] { return capabilities->remove(id); };
  auto done_job = blocking(std::move(done_work));
  auto done = co_await std::move(done_job);
  if (!done) co_return std::unexpected(error(422, "capability_remove_failed"));
  auto reporting = state.re_report_catalog();
  (void)co_await std::move(reporting);
  co_return json_answer(id_body(id));
}

// --- Skills, requirements, workspaces, artifacts ------------------------------------------------

asio::awaitable<Answer> inspect_skill_directory(ManagementState state, Inputs in) {
  auto source = capabilities::skill_source_from_json(in.body["source"]);
  if (!source) co_return std::unexpected(error(422, "skill_inspection_failed", source.error()));
  // The source holds the location from here on, however long it is.
  in.body = nullptr;
  // Checked before any download or file access, so a source whose texts are refused costs neither.
  if (auto whole = capabilities::whole_source_texts(source->location, source->reference); !whole) {
    co_return std::unexpected(error(422, "skill_inspection_failed", whole.error()));
  }
  using Kind = capabilities::SkillSourceKind;
  // Only the download waits on the network; the archive it leaves is inspected like a local one.
  std::optional<DownloadedArchive> downloaded;
  if (source->kind == Kind::https) {
    auto downloading = download_skill_archive(source->location, state.capabilities->staging_root());
    auto archive = co_await std::move(downloading);
    if (!archive) co_return std::unexpected(error(422, "skill_inspection_failed", archive.error()));
    // Kept in this coroutine, outside the job, until the inspection has finished. The job gets
    // only a copy of the file path, so moving this object into a narrower scope would end its life
    // before the file is read.
    downloaded = std::move(*archive);
  }
  auto capabilities = state.capabilities;
  // Set for https sources only; the job below relies on that when it dereferences it.
  const std::optional<std::filesystem::path> archive_file =
      downloaded ? std::optional(downloaded->file) : std::nullopt;
  // Copied out now because `source` is moved from a few lines down, and the choice of thread pool
  // still needs the kind.
  const Kind kind = source->kind;
  // One copy of the source and of the path it names, shared by the jobs below, however long
  // the location.
  const auto shared = std::make_shared<const capabilities::SkillSource>(std::move(*source));
  const auto location = std::make_shared<const std::filesystem::path>(shared->location);
  // Runs on a worker thread after this coroutine has suspended, so it captures shared pointers and
  // copies and no reference into the coroutine.
  auto inspected_work = [capabilities, shared, location,
                         archive_file]() -> support::Result<capabilities::SkillInspection> {
    switch (shared->kind) {
      case Kind::local_directory:
        return capabilities->inspect_skill_source(*shared, *location, std::nullopt);
      case Kind::local_archive:
        return inspect_skill_archive_file(*capabilities, *shared, *location);
      case Kind::git:
        return inspect_git_skill(*capabilities, *shared);
      // Leaves the switch for the return below it, the one place that reads the downloaded file. A
      // new source kind needs a case of its own, or it would end up there with an empty
      // `archive_file`.
      case Kind::https:
        break;
    }
    return inspect_skill_archive_file(*capabilities, *shared, *archive_file);
  };
  // Local directories and archives run on the local pools: beside remote fetches, and never on
  // the threads that short file work needs; a small one finds a thread beside any number of
  // long ones.
  const bool local = kind == Kind::local_directory || kind == Kind::local_archive;
  // Empty until one of the two branches fills it. That is why the code below dereferences once to
  // test the result and twice to reach the inspection.
  std::optional<support::Result<capabilities::SkillInspection>> inspected;
  if (local) {
    // Passed along with the work so that the local pools can tell small sources from large ones.
    // Each call starts with a fresh budget, so earlier requests do not use it up.
    auto is_small = [location, kind] {
      capabilities::SmallSourceBudget budget;
      return kind == Kind::local_directory ? budget.admit_directory(*location)
                                           : budget.admit_file(*location);
    };
    auto inspected_job =
        support::await_local_source(std::move(is_small), std::move(inspected_work));
    inspected.emplace(co_await std::move(inspected_job));
  } else {
    // Git sources and downloaded https archives go here; for git, the fetch itself is part of the
    // job.
    auto inspected_job = support::await_source_work(std::move(inspected_work));
    inspected.emplace(co_await std::move(inspected_job));
  }
  if (!*inspected) {
    co_return std::unexpected(error(422, "skill_inspection_failed", inspected->error()));
  }
  co_return json_answer(wire::write_value(**inspected));
}

// Second step after an inspection: the client names the inspection by its id and sends the content
// digest it expects. Both go to the store in one call.
asio::awaitable<Answer> install_skill_directory(ManagementState state, Inputs in) {
  const auto inspection = body_uuid(in.body["inspection_id"]);
  const std::string digest = in.body["expected_content_digest"].get<std::string>();
  auto capabilities = state.capabilities;
  auto installed_work = [=] { return capabilities->install_skill_inspection(inspection, digest); };
  // The staged record is read and parsed whole (up to the store's content bound): what that
  // took goes back once work is quiet.
  auto installed_job = support::await_large_blocking(std::move(installed_work));
  auto installed = co_await std::move(installed_job);
  if (!installed) {
    co_return std::unexpected(error(422, "skill_install_failed", installed.error()));
  }
  // Reported only after a successful install; the outcome is ignored, so the client still receives
  // the installed record when the report fails.
  auto reporting = state.re_report_catalog();
  (void)co_await std::move(reporting);
  co_return json_answer(wire::write_value(*installed));
}

asio::awaitable<Answer> preflight_standalone_skills(ManagementState state, Inputs in) {
  const auto identities = in.body["identities"].get<std::vector<std::string>>();
  auto capabilities = state.capabilities;
  auto readiness_work = [=] { return capabilities->standalone_skill_readiness(identities); };
  auto readiness_job = blocking(std::move(readiness_work));
  auto readiness = co_await std::move(readiness_job);
  if (!readiness) co_return std::unexpected(error(422, "capability_preflight_failed"));
  // An explicit array, so that no identities or no entries still answer `[]` and not `null`.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : *readiness) out.push_back(wire::write_value(entry));
  co_return json_answer(out);
}

// Makes sure a workspace has its directory and answers with the binding id and path. Here the
// catalog report is part of success, unlike in the handlers that ignore its outcome.
asio::awaitable<Answer> ensure_workspace_directory(ManagementState state, Inputs in) {
  const auto workspace = body_uuid(in.body["workspace_id"]);
  auto capabilities = state.capabilities;
  auto bound_work = [=] {
    // Held across the whole call to DirectoryBindings, so that other holders of the binding lock
    // cannot interleave with it. It is taken inside the job and released there, and is never held
    // across a co_await.
    const std::lock_guard hold(capabilities->binding_lock());
    return capabilities::DirectoryBindings(capabilities->root())
        .ensure_workspace_directory(workspace);
  };
  auto bound_job = blocking(std::move(bound_work));
  auto bound = co_await std::move(bound_job);
  if (!bound) co_return std::unexpected(error(422, "workspace_directory_ensure_failed"));
  auto reporting = state.re_report_catalog();
  auto reported = co_await std::move(reporting);
  // The binding already exists at this point and is not undone; 502 says that only the report
  // failed.
  if (!reported) co_return std::unexpected(error(502, "catalog_report_failed"));
  co_return json_answer(
      nlohmann::json{{"directory_binding_id", bound->directory_binding_id.to_string()},
                     {"display_path", bound->path.string()}});
}

asio::awaitable<Answer> read_artifact(ManagementState state, Inputs in) {
  const auto id = *in.id;
  auto artifacts = state.artifacts;
  // With no artifact store the answer is the same 404 as for an id that cannot be read, so clients
  // handle a single case.
  if (!artifacts) co_return std::unexpected(error(404, "artifact_not_found"));
  auto bytes_work = [=] { return artifacts->read(id); };
  auto bytes_job = blocking(std::move(bytes_work));
  auto bytes = co_await std::move(bytes_job);
  if (!bytes) co_return std::unexpected(error(404, "artifact_not_found"));
  // The raw bytes, not JSON: they skip json_answer and its UTF-8 replacement, which would alter
  // binary content.
  co_return http::ServerResponse{
      200, {{"content-type", "application/octet-stream"}}, std::move(*bytes)};
}

// The plugin routes take the path id and the body as arguments of their own.
template <asio::awaitable<RouteAnswer> (*Handle)(ManagementState, std::optional<support::Uuid>,
                                                 nlohmann::json)>
asio::awaitable<Answer> plugin_route(ManagementState state, Inputs in) {
  // `Handle` is a template argument, not a captured value, so each `plugin_route<...>` is a plain
  // function whose address fits the Handler pointer in the constexpr table.
  auto handling = Handle(std::move(state), in.id, std::move(in.body));
  co_return co_await std::move(handling);
}

// --- Marketplaces ---------------------------------------------------------------------------------

asio::awaitable<Answer> register_marketplace_route(ManagementState state, Inputs in) {
  // Not a coroutine itself: it adapts the arguments and returns the inner awaitable, which
  // dispatch awaits. The other marketplace adapters below work the same way.
  return register_marketplace(std::move(state), std::move(in.body));
}
asio::awaitable<Answer> remove_marketplace_route(ManagementState state, Inputs in) {
  return remove_marketplace(std::move(state), *in.id);
}
asio::awaitable<Answer> refresh_marketplace_route(ManagementState state, Inputs in) {
  return refresh_marketplace(std::move(state), *in.id);
}
asio::awaitable<Answer> set_marketplace_enabled_route(ManagementState state, Inputs in) {
  return set_marketplace_enabled(std::move(state), *in.id, std::move(in.body));
}
asio::awaitable<Answer> inspect_marketplace_plugin_route(ManagementState state, Inputs in) {
  return inspect_indexed_marketplace_plugin(std::move(state), *in.id, std::move(in.body));
}
// Takes no input from the request: the route has neither a path parameter nor a body spec.
asio::awaitable<Answer> plugin_auto_update_route(ManagementState state, Inputs) {
  return run_plugin_auto_update(std::move(state));
}

// The order of rows with different paths does not matter, since more_specific picks among the
// matches. Rows for the same path must spell it identically, parameter name included: frame
// collects the methods of a path by comparing this text, and a differing spelling would leave its
// methods unreachable.
constexpr std::array kRoutes = {
    Route{"GET", "/capabilities", nullptr, list_capabilities},
    Route{"GET", "/capability-manager", nullptr, read_capability_inventory},
    Route{"POST", "/capability-manager/skills/inspect", &kSkillInspectInput,
          inspect_skill_directory},
    Route{"POST", "/capability-manager/skills/install", &kSkillInstallInput,
          install_skill_directory},
    Route{"POST", "/capability-manager/requirements/preflight", &kStandaloneSkillPreflightInput,
          preflight_standalone_skills},
    Route{"POST", "/capability-manager/requirements/mcp-preflight", &kStandaloneMcpPreflightInput,
          preflight_standalone_mcp_connectors},
    Route{"POST", "/capability-manager/mcp-connectors/inspect", &kStandaloneMcpInstallInput,
          inspect_standalone_mcp_connector},
    Route{"POST", "/capability-manager/mcp-connectors/install", &kStandaloneMcpConfirmInput,
          install_standalone_mcp_connector},
    Route{"PUT", "/capability-manager/mcp-connectors/{capability_id}/configuration",
          &kConnectorConfigurationInput, update_connector_configuration},
    Route{"PUT", "/capability-manager/capabilities/{capability_id}/enabled",
          &kCapabilityEnabledInput, set_capability_enabled},
    Route{"PUT", "/capability-manager/capabilities/{capability_id}/security-blocked",
          &kCapabilitySecurityBlockInput, set_capability_security_blocked},
    Route{"PUT", "/capability-manager/capabilities/{capability_id}/update-policy",
          &kPluginUpdatePolicyInput, set_capability_update_policy},
    Route{"DELETE", "/capability-manager/capabilities/{capability_id}", nullptr, remove_capability},
    Route{"POST", "/capability-manager/plugins/inspect", &kPluginInspectInput,
          plugin_route<inspect_plugin>},
    Route{"POST", "/capability-manager/plugins/install", &kPluginInstallInput,
          plugin_route<install_plugin>},
    Route{"GET", "/capability-manager/plugins/{plugin_id}", nullptr, plugin_route<read_plugin>},
    Route{"DELETE", "/capability-manager/plugins/{plugin_id}", nullptr,
          plugin_route<remove_plugin>},
    Route{"PUT", "/capability-manager/plugins/{plugin_id}/enabled", &kCapabilityEnabledInput,
          plugin_route<set_plugin_enabled>},
    Route{"PUT", "/capability-manager/plugins/{plugin_id}/update-policy",
          &kPluginUpdatePolicyInput, plugin_route<set_plugin_update_policy>},
    Route{"POST", "/capability-manager/plugins/{plugin_id}/update", &kPluginInstallInput,
          plugin_route<update_plugin>},
    Route{"POST", "/capability-manager/plugins/auto-update", nullptr, plugin_auto_update_route},
    Route{"POST", "/capability-manager/marketplaces", &kMarketplaceRegisterInput,
          register_marketplace_route},
    Route{"DELETE", "/capability-manager/marketplaces/{marketplace_id}", nullptr,
          remove_marketplace_route},
    Route{"POST", "/capability-manager/marketplaces/{marketplace_id}/refresh", nullptr,
          refresh_marketplace_route},
    Route{"POST", "/capability-manager/marketplaces/{marketplace_id}/enabled",
          &kCapabilityEnabledInput, set_marketplace_enabled_route},
    Route{"POST", "/capability-manager/marketplaces/{marketplace_id}/plugins/inspect",
          &kMarketplacePluginInspectInput, inspect_marketplace_plugin_route},
    Route{"GET", "/artifacts/{artifact_id}", nullptr, read_artifact},
    Route{"POST", "/workspace-directories/ensure", &kEnsureWorkspaceDirectoryInput,
          ensure_workspace_directory},
};

// --- The frame -----------------------------------------------------------------------------------

std::vector<std::string_view> segments(std::string_view path) {
  // The views point into `path`, so the caller's text must outlive them. Empty segments are kept:
  // "/a/b" gives "a", "b", while "/a/" gives "a", "" and so does not fit the pattern "/a". A path
  // without a leading slash gives no segments and fits nothing.
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Both views point into the texts given to match, so a Match must not outlive the request path.
// With no parameter in the pattern, both stay empty. There is room for one parameter: with two in
// a pattern, the last would overwrite the first.
struct Match {
  std::string_view parameter_name;
  std::string_view parameter;  // raw segment
};

// The parameter (if any) when `path` fits `pattern`.
std::optional<Match> match(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (have.empty() || want.size() != have.size()) return std::nullopt;
  Match found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{')) {
      // An empty id does not fit, so "/artifacts/" ends in 404 and not in an error about a bad
      // UUID.
      if (have[i].empty()) return std::nullopt;
      // Drops the two braces: "{plugin_id}" has 11 characters, and the 9 from index 1 on are
      // "plugin_id".
      found.parameter_name = want[i].substr(1, want[i].size() - 2);
      found.parameter = have[i];
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return found;
}

// Whether `pattern` is the better fit for a path both fit than `other` (empty: none yet): a
// literal segment beats a parameter at the first place where they differ, so
// "/capability-manager/plugins/inspect" is that route's path and never a plugin id.
bool more_specific(std::string_view pattern, std::string_view other) {
  if (other.empty()) return true;
  const auto mine = segments(pattern);
  const auto theirs = segments(other);
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    const bool literal = !mine[i].starts_with('{');
    // Only a literal against a parameter decides. Two literals at the same place are equal
    // already, because both patterns fit the same path.
    if (literal != !theirs[i].starts_with('{')) return literal;
  }
  // No difference: the pattern found first stays.
  return false;
}

// Gives -1 for a character that is not a hex digit; callers must test for it before combining
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one raw path segment. Because the path is split before this runs, an encoded slash stays
// part of the id. "%2d" becomes 2 * 16 + 13 = 45, which is '-'. A broken escape such as "%zz", or
// a '%' too close to the end, is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step then passes the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Strict check of the decoded bytes, needed because percent escapes can produce any byte value. An
// empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end when a sequence is
    // cut off.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Smallest code point allowed for each sequence length, indexed by that length; the first two
    // entries are unused. It refuses overlong forms: c0 80 decodes to 0, below the 0x80 needed for
    // two bytes. The range test beside it refuses surrogates, so ed a0 80, which decodes to
    // 0xd800, fails as well.
    constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMin[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

http::ServerResponse text_answer(int status, std::string text) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// application/json, or any application/<subtype>+json; parameters allowed.
bool json_content_type(const http::ServerRequest& request) {
  const auto value = request.header("content-type");
  if (!value) return false;
  // With no ';' present, find gives npos and substr takes the whole value.
  std::string mime = value->substr(0, value->find(';'));
  std::transform(mime.begin(), mime.end(), mime.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  // A value with nothing but blanks is already empty after the trimming above, and
  // find_first_not_of then gives npos.
  const auto first = mime.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  mime.erase(0, first);
  if (!mime.starts_with("application/")) return false;
  // 12 is the length of "application/", which the check above has established.
  const std::string_view subtype = std::string_view(mime).substr(12);
  // The size test demands something before the suffix: "application/+json" is refused,
  // "application/x+json" is accepted.
  return subtype == "json" || (subtype.ends_with("+json") && subtype.size() > 5);
}

// What a request earns before its body is read as a record and its token is looked at: its
// route and path id, or the answer for its path, method, path id or content type.
struct Framed {
  // Points into the constant table, so it stays valid across suspensions. It is set in each Framed
  // that frame returns.
  const Route* route = nullptr;
  Inputs inputs;
};

// The checks run in a fixed order that decides which answer wins: unknown path 404, wrong method
// 405, bad path id 400, wrong content type 415. Nothing here reads the body or the token, so
// dispatch and refuse share it.
std::variant<http::ServerResponse, Framed> frame(const http::ServerRequest& request) {
  const bool head = request.method == "HEAD";
  // HEAD is routed as GET and runs the same handler; the body is removed at the very end by the
  // callers of this path.
  const std::string_view method = head ? std::string_view("GET") : request.method;
  std::string_view pattern;
  // The first pass picks the pattern by path alone, without regard to method. GET on
  // "/capability-manager/plugins/inspect" therefore gets 405, and is not tried as a plugin id
  // under "{plugin_id}".
  for (const auto& candidate : kRoutes) {
    if (match(candidate.path, request.path) && more_specific(candidate.path, pattern)) {
      pattern = candidate.path;
    }
  }
  if (pattern.empty()) return http::ServerResponse{404, {}, {}};
  // The second pass goes over the rows of the chosen pattern, collecting the methods for the Allow
  // header while it looks for the requested one. For "/capability-manager/plugins/{plugin_id}" the
  // header would read "GET,HEAD,DELETE".
  const Route* route = nullptr;
  std::vector<std::string_view> allowed;
  for (const auto& candidate : kRoutes) {
    if (candidate.path != pattern) continue;
    allowed.push_back(candidate.method);
    if (candidate.method == "GET") allowed.push_back("HEAD");
    if (candidate.method == method && route == nullptr) route = &candidate;
  }
  // Holds a value for certain: the pattern was chosen above because it matched this same path.
  const auto matched = match(pattern, request.path);
  if (route == nullptr) {
    std::string allow;
    for (const auto name : allowed) {
      if (!allow.empty()) allow += ',';
      allow.append(name);
    }
    return http::ServerResponse{405, {{"allow", allow}}, {}};
  }

  Framed framed{route, {}};
  if (!matched->parameter_name.empty()) {
    const std::string decoded = percent_decode(matched->parameter);
    // Checked before parsing, so that the message below quotes only valid text.
    if (!valid_utf8(decoded)) {
      return text_answer(
          400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", matched->parameter_name));
    }
    framed.inputs.id = support::Uuid::parse(decoded);
    // Turning down a bad id here is what lets handlers dereference `in.id` without a check of
    // their own.
    if (!framed.inputs.id) {
      return text_answer(
          400,
          fmt::format("Invalid URL: Cannot parse `{}` with value `{}`: UUID parsing failed: {}",
                      matched->parameter_name, support::excerpt(decoded),
                      uuid_failure(decoded).value_or("")));
    }
  }
  if (route->body != nullptr && !json_content_type(request)) {
    return text_answer(415, "Expected request with `Content-Type: application/json`");
  }
  return framed;
}

// Answers a request whose token was not accepted. Path, method, id, content type and body errors
// come first, just as for an accepted request, and 401 is left for a request that is otherwise
// well formed.
http::ServerResponse refuse(const http::ServerRequest& request) {
  auto framed = frame(request);
  if (auto* answer = std::get_if<http::ServerResponse>(&framed)) return std::move(*answer);
  const Route& route = *std::get<Framed>(framed).route;
  if (route.body != nullptr) {
    // Its record would go unused: the body is only checked, so that what a request without
    // the credential costs does not follow what it sends.
    if (auto refused = check_body(*route.body, request.body)) {
      return text_answer(refused->status, std::move(refused->text));
    }
  }
  return error(401, "unauthorized").response();
}

// Takes state and request by value, because a coroutine may still need them after the caller has
// moved on. The token decides first: without it, no handler can be reached.
asio::awaitable<http::ServerResponse> dispatch(ManagementState state, http::ServerRequest request) {
  if (!token_accepted(request, state.token)) co_return refuse(request);
  auto framed = frame(request);
  if (auto* answer = std::get_if<http::ServerResponse>(&framed)) co_return std::move(*answer);
  // References into `framed`, which must therefore stay alive until the inputs have been moved
  // into the handler.
  auto& [route, inputs] = std::get<Framed>(framed);
  if (route->body != nullptr) {
    auto body = read_body(*route->body, request.body);
    if (!body) co_return text_answer(body.error().status, std::move(body.error().text));
    inputs.body = std::move(*body);
    // The record holds what the handler needs: the text, up to 2 MiB, goes before it runs.
    std::string().swap(request.body);
  }
  auto handling = route->handler(std::move(state), std::move(inputs));
  auto answer = co_await std::move(handling);
  // The one place where a handler's ManagementError becomes an HTTP response with its status and
  // JSON body.
  if (!answer) co_return answer.error().response();
  co_return std::move(*answer);
}

bool executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because directories usually pass the X_OK check too.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Expects exactly "Bearer ", with that case and a single space, followed by the token. A missing
// header is refused.
bool token_accepted(const http::ServerRequest& request, std::string_view token) {
  const auto value = request.header("authorization");
  if (!value) return false;
  for (const unsigned char c : *value) {
    // Refuses control characters other than tab, DEL, and bytes above 126. Reading the value as
    // unsigned char keeps high bytes from turning negative and passing the upper bound.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  std::string expected = "Bearer ";
  expected.append(token);
  // Compares the whole value, prefix included, in constant time, so that the duration does not
  // reveal how much of the token was right.
  return support::constant_time_equal(*value, expected);
}

// Searches PATH for each tool by itself, without starting any of them. When PATH is unset, the
// default-constructed value is returned.
CapabilitySourceTools capability_source_tools() {
  CapabilitySourceTools tools;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return tools;
  auto found = [&](std::string_view name) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const auto directory = rest.substr(0, colon);
      // Empty entries are skipped, although a shell would take them as the current directory:
      // "/usr/bin::/bin" looks in /usr/bin and /bin only.
      if (!directory.empty() && executable_file(std::filesystem::path(directory) / name)) {
        return true;
      }
      if (colon == std::string_view::npos) return false;
      rest.remove_prefix(colon + 1);
    }
  };
  tools.git = found("git");
  tools.node = found("node");
  tools.npm = found("npm");
  tools.npx = found("npx");
  return tools;
}

// Answers straight from refuse, without needing any ManagementState. A HEAD request keeps status
// and headers but loses its body.
http::ServerResponse answer_without_token(const http::ServerRequest& request) {
  auto response = refuse(request);
  if (request.method == "HEAD") response.body.clear();
  return response;
}

asio::awaitable<http::ServerResponse> answer_request(ManagementState state,
                                                     http::ServerRequest request) {
  // Noted before the request is moved into dispatch, since its method can no longer be relied on
  // afterwards.
  const bool head = request.method == "HEAD";
  auto answering = dispatch(std::move(state), std::move(request));
  auto response = co_await std::move(answering);
  if (head) response.body.clear();
  co_return response;
}

}  // namespace velmor::management
