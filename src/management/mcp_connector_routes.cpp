// The standalone MCP connector routes: inspection (one discovery, stored as an inspection file),
// installation of a confirmed inspection, configuration updates after a verification launch,
// and the requirement preflight.

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "capabilities/mcp_connectors.hpp"
#include "capabilities/store_files.hpp"
#include "engines/stdio_mcp_discovery.hpp"
#include "engines/child_process.hpp"
#include "management/plugin_routes.hpp"
#include "management/request_body.hpp"
#include "management/route_handler.hpp"
#include "plugins/mcp_discovery.hpp"
#include "plugins/plugin_mcp.hpp"
#include "protocol/wire.hpp"
#include "support/daemon_stop.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"
#include "support/runtime.hpp"

namespace velmor::management {

namespace asio = boost::asio;
namespace http = support::http;
namespace wire = protocol::wire;
namespace caps = capabilities;
using nlohmann::json;

namespace {

// A configuration file comes from outside; a sane one is a few kilobytes.
constexpr std::size_t kConfigFileBound = caps::kRecordBound;

// Callers give status and code first; the reason comes last so that it can be left out. Without
// one the error holds only its code, as for "mcp_discovery_failed".
ManagementError refusal(std::uint16_t status, std::string code,
                        std::optional<std::string> reason = std::nullopt) {
  return {std::move(reason), std::move(code), status};
}

// The replace handler matters: with the default strict one, `dump` throws on a string that is not
// valid UTF-8, and names or tool descriptions may come from a foreign server. Indent -1 keeps the
// text on one line.
http::ServerResponse json_answer(const json& value) {
  return http::ServerResponse::json(200, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// `fn` is taken by value and moved into the job, so the work owns what it captured while the
// coroutine is suspended. File and library access in the handlers below goes through here, off the
// coroutine's own thread.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
  auto job = support::await_blocking(std::move(fn));
  co_return co_await std::move(job);
}

// The input of an inspection after its source is resolved (package and config_path are gone),
// written with its keys in this order.
struct McpInput {
  std::string name;
  std::string description;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::vector<std::string> args;
  std::vector<caps::ConnectorEnvironmentReference> environment;
  // The inspection never fills `package` or `config_path`: a package has become a `command` with
  // `args`, a config file a `command` or `url`. Both are still written, as null, so the stored
  // record has all its keys when the installation reads it.
  std::optional<std::string> package;
  std::optional<std::string> config_path;

  friend bool operator==(const McpInput&, const McpInput&) = default;
  static constexpr auto wire_description() {
    using I = McpInput;
    return wire::record<I>(
        "McpInput", wire::required("name", &I::name),
        wire::required("description", &I::description),
        wire::optional("command", &I::command, wire::Write::null_when_none),
        wire::optional("url", &I::url, wire::Write::null_when_none),
        wire::required("args", &I::args), wire::required("environment", &I::environment),
        wire::optional("package", &I::package, wire::Write::null_when_none),
        wire::optional("config_path", &I::config_path, wire::Write::null_when_none));
  }
};

// Null and every other non-string value count as absent, so callers need no separate null check.
// An empty string is still a value.
std::optional<std::string> optional_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Stops at the first element that cannot be read and returns its error, so a caller never gets a
// partial list. The order of the list is kept.
support::Result<std::vector<caps::ConnectorEnvironmentReference>> read_references(const json& list) {
  std::vector<caps::ConnectorEnvironmentReference> out;
  for (const auto& element : list) {
    auto reference = wire::read_value<caps::ConnectorEnvironmentReference>(element);
    if (!reference) return std::unexpected(std::move(reference.error()));
    out.push_back(std::move(*reference));
  }
  return out;
}

// The file at `path`, read through descriptors without following links (relative paths from
// the daemon's working directory).
support::Result<std::string> read_config_file(const std::string& path) {
  const bool absolute = path.starts_with('/');
  // Opening beneath needs a starting directory and a relative path, so an absolute path starts at
  // "/" and loses its leading slashes: "//etc/mcp.json" is opened as "etc/mcp.json" beneath "/".
  auto dir = support::fs::open_directory(absolute ? "/" : ".");
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string_view relative = path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
  auto file = support::fs::open_beneath(dir->get(), relative, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(std::move(file.error()));
  return support::fs::read_bounded(file->get(), kConfigFileBound);
}

// Replaces the source of `input` by the one server entry of an MCP configuration file.
support::Status import_config_file(const std::string& path, McpInput& input) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = wire::Document::parse(*text);
  if (!document) return std::unexpected(std::move(document.error()));
  const json config = document->to_value(0);
  // A document that is not an object and one without the key both end up as `config.end()`, so the
  // next test refuses them with the same message.
  const auto servers = config.is_object() ? config.find("mcpServers") : config.end();
  if (servers == config.end() || !servers->is_object()) {
    return support::fail("MCP config must contain mcpServers");
  }
  // An empty `mcpServers` is refused here too, which is what makes the `begin()` calls below
  // valid.
  if (servers->size() != 1) return support::fail("MCP config import must contain exactly one Connector");
  const std::string key = servers->begin().key();
  const json& entry = servers->begin().value();
  if (!entry.is_object()) return support::fail("MCP Connector config must be an object");
  // A name or description given in the request wins; the file's key only fills an empty one. With
  // key "files" and no description the result is "Imported files MCP Connector".
  if (input.name.empty()) input.name = key;
  if (input.description.empty()) input.description = "Imported " + key + " MCP Connector";
  // A `command` or `url` that is not a string is read as absent, not refused on the spot. The
  // transport check at the end then decides by what is left.
  input.command = entry.contains("command") ? optional_text(entry["command"]) : std::nullopt;
  input.url = entry.contains("url") ? optional_text(entry["url"]) : std::nullopt;
  // Arguments and environment come from the file alone: what the request carried is dropped even
  // when the entry has no `args` or `env`.
  input.args.clear();
  if (entry.contains("args")) {
    if (!entry["args"].is_array()) return support::fail("MCP config args must be an array");
    for (const auto& arg : entry["args"]) {
      if (!arg.is_string()) return support::fail("MCP config argument must be a string");
      input.args.push_back(arg.get<std::string>());
    }
  }
  input.environment.clear();
  if (entry.contains("env")) {
    if (!entry["env"].is_object()) return support::fail("MCP config env must be an object");
    for (const auto& [name, value] : entry["env"].items()) {  // keys in byte order
      if (!value.is_string()) return support::fail("MCP config environment value must be a string");
      const auto& text = value.get_ref<const std::string&>();
      // Only references are taken, so a literal value in the file never reaches the stored input.
      // "${TOKEN}" has 8 characters, and `substr(2, 5)` gives TOKEN. The minimum of 3 keeps the
      // length `size() - 3` from wrapping around.
      if (text.size() < 3 || !text.starts_with("${") || !text.ends_with('}')) {
        return support::fail("MCP config environment values must use ${HOST_NAME} references");
      }
      input.environment.push_back({name, text.substr(2, text.size() - 3)});
    }
  }
  // Equal means both or neither: an entry with `command` and `url` fails just as one with no
  // usable transport does. By now `input` has been changed, so a caller must discard it on
  // failure.
  if (input.command.has_value() == input.url.has_value()) {
    return support::fail("imported MCP Connector must define exactly one supported transport");
  }
  return {};
}

std::vector<http::Header> as_headers(const std::vector<support::process::EnvVar>& pairs) {
  std::vector<http::Header> headers;
  for (const auto& pair : pairs) headers.push_back({pair.name, pair.value});
  return headers;
}

// Discovers the tools of a declared connector: remote with the pairs as headers, local with the
// pairs as environment variables and the library as working directory.
asio::awaitable<support::Result<std::vector<plugins::DiscoveredMcpTool>>> discover(
    const caps::ConnectorLaunch& launch, std::vector<support::process::EnvVar> pairs,
    std::filesystem::path working_directory) {
  // The presence of `url` alone picks the transport; for a remote launch the command, arguments
  // and working directory go unused. `launch` is held by reference, so the caller's object must
  // live until this coroutine has been awaited.
  if (launch.url) {
    auto discovering = plugins::discover_http_tools(*launch.url, as_headers(pairs));
    co_return co_await std::move(discovering);
  }
  auto discovering = engines::discover_stdio_tools(
      {launch.command, launch.args, std::move(pairs), std::move(working_directory)});
  co_return co_await std::move(discovering);
}

// How one configuration update reaches the connector it verifies.
struct VerificationLaunch {
  caps::ConnectorLaunch launch;
  // The library for a standalone connector, the resolved directory for a plugin's local process. A
  // plugin's remote connector gets its snapshot path here, which `discover` does not use.
  std::filesystem::path working_directory;
  // Variables of a local process or headers of a remote connection, by ascending name.
  std::vector<support::process::EnvVar> own;
  // Set when the component declares the internal uv command; `merge_environment` then also keeps
  // the two uv directories out of the references' reach.
  bool uses_internal_uv = false;

  // The resolved references, with the launch's own pairs added where no reference names them.
  // A local launch's plugin paths (and, through the internal uv program, its uv directories)
  // are the launch's own whatever a reference says. Header names compare without case.
  std::vector<support::process::EnvVar> merge_environment(
      std::vector<support::process::EnvVar> resolved) const {
    const bool remote = launch.url.has_value();
    // For a remote launch a reference named "authorization" replaces the launch's own
    // "Authorization" header, since both name one header. For a local process "Path" and "PATH"
    // stay two variables. Only ASCII letters are folded.
    auto same = [remote](std::string_view a, std::string_view b) {
      if (!remote) return a == b;
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return std::ranges::equal(support::utf8::lossy(a), support::utf8::lossy(b),
                                [&](char x, char y) { return lower(x) == lower(y); });
    };
    for (const auto& pair : own) {
      const bool launch_owned =
          !remote && (pair.name == "PLUGIN_ROOT" || pair.name == "PLUGIN_DATA" ||
                      (uses_internal_uv &&
                       (pair.name == "UV_PROJECT_ENVIRONMENT" || pair.name == "UV_CACHE_DIR")));
      // Removing the reference's pair first makes the test below find no match, so the launch's
      // own value is added. A reference to PLUGIN_ROOT therefore has no effect on a local launch.
      if (launch_owned) {
        std::erase_if(resolved, [&](const auto& r) { return r.name == pair.name; });
      }
      // `resolved` grows during the loop, so own pairs are also compared with those added before
      // them. Of two own headers that differ only in case, the first in name order stays.
      if (std::ranges::none_of(resolved, [&](const auto& r) { return same(r.name, pair.name); })) {
        resolved.push_back(pair);
      }
    }
    return resolved;
  }
};

// A template because it serves both the component's headers and the resolved process environment.
// The pairs come out in the map's own order.
template <typename Map>
std::vector<support::process::EnvVar> pairs_of(const Map& map) {
  std::vector<support::process::EnvVar> pairs;
  for (const auto& [name, value] : map) pairs.push_back({name, value});
  return pairs;
}

// The launch of the MCP connector component `id` of an installed plugin, from its current
// release and snapshot.
std::expected<VerificationLaunch, ManagementError> plugin_connector_launch(
    const ManagementState& state, const support::Uuid& id) {
  auto library = plugin_library(state);
  if (!library) return std::unexpected(std::move(library.error()));
  auto installed = library->inventory();
  if (!installed) {
    return std::unexpected(refusal(500, "plugin_inventory_failed", installed.error().message()));
  }
  const plugins::InstalledPlugin* owner = nullptr;
  // The search goes by id alone, whatever the component's kind. The kind is tested below on the
  // release's component, so the id of a plugin's other component also ends in 404.
  for (const auto& plugin : *installed) {
    if (std::ranges::any_of(plugin.components, [&](const auto& c) { return c.id == id; })) {
      owner = &plugin;
      break;
    }
  }
  if (owner == nullptr) return std::unexpected(refusal(404, "mcp_connector_not_found"));
  auto release = library->read_release(owner->release_id);
  if (!release) {
    return std::unexpected(refusal(500, "plugin_release_read_failed", release.error().message()));
  }
  const auto component = std::ranges::find_if(release->components, [&](const auto& c) {
    return c.id == id && c.kind == plugins::PluginComponentKind::mcp_connector;
  });
  if (component == release->components.end()) {
    return std::unexpected(refusal(404, "mcp_connector_not_found"));
  }
  auto snapshot = library->snapshot_path(release->content_digest);
  if (!snapshot) {
    return std::unexpected(refusal(500, "plugin_release_read_failed", snapshot.error().message()));
  }
  // A remote component needs no process resolved: its command and arguments stay empty and its
  // declared headers become the launch's own pairs.
  if (component->url) {
    return VerificationLaunch{{"", {}, *component->url}, *snapshot, pairs_of(component->headers),
                              false};
  }
  // A local component is resolved against this release's snapshot and the data directory of its
  // identity. Failure here is a 422, whereas the library reads above fail with 500.
  auto resolved = plugins::plugin_mcp::resolve_stdio(
      *component, *snapshot, state.capabilities->plugin_data_directory(component->identity),
      engines::internal_uv_command());
  if (!resolved) return std::unexpected(refusal(422, "mcp_environment_unavailable"));
  // The uv test looks at the command the component declares, not at the resolved one, which is
  // what will actually be started.
  return VerificationLaunch{{std::move(resolved->command), std::move(resolved->args), std::nullopt},
                            std::move(resolved->cwd),
                            pairs_of(resolved->env),
                            component->command == plugins::plugin_mcp::kUvConnectorCommand};
}

// The stored inspection file: <library>/inspections/mcp-<id>.json. Written with the resolved
// `McpInput`; read back with the input as a free value, which the installation reads by the
// request body's rules, whatever order its keys were written in.
template <typename Input>
struct StoredMcpInspectionOf {
  // Repeats the id in the file's name; the installation compares the two before it uses the rest.
  support::Uuid inspection_id;
  std::string identity;
  std::string content_digest;
  Input input;
  std::vector<caps::StoredMcpTool> tools;

  // Both instantiations share this record name and these keys, so a file written with `McpInput`
  // reads back with a plain JSON input. A key changed here changes the file for writer and reader
  // alike.
  static constexpr auto wire_description() {
    using S = StoredMcpInspectionOf;
    return wire::record<S>("StoredMcpInspection", wire::required("inspection_id", &S::inspection_id),
                           wire::required("identity", &S::identity),
                           wire::required("content_digest", &S::content_digest),
                           wire::required("input", &S::input), wire::required("tools", &S::tools));
  }
};
using StoredMcpInspection = StoredMcpInspectionOf<json>;

// Inspection and installation both build the path here, so the id in the inspection's answer is
// enough to find its file again.
std::filesystem::path inspection_path(const ManagementState& state, const support::Uuid& id) {
  return state.capabilities->library() / "inspections" / ("mcp-" + id.to_string() + ".json");
}

}  // namespace

// Reduces the request to one command or url, discovers its tools with the resolved environment,
// and stores input, tools and digest before it answers, so a returned id can be installed at once.
// Resolved values serve the discovery only; the file and the answer hold the references.
asio::awaitable<Answer> inspect_standalone_mcp_connector(ManagementState state, Inputs in) {
  const auto& body = in.body;
  int sources = 0;
  // Each string counts as 1, even an empty one: `url` with `package` gives 2, four nulls give 0,
  // and both are refused. `body` is const, so `operator[]` needs the key to exist; an omitted
  // source must already be present as null.
  for (const char* key : {"command", "url", "package", "config_path"}) sources += body[key].is_string();
  const auto source_invalid = [](std::string reason) {
    return std::unexpected(refusal(422, "mcp_source_invalid", std::move(reason)));
  };
  if (sources != 1) co_return source_invalid("MCP source must declare exactly one explicit source type");

  McpInput input{body["name"].get<std::string>(), body["description"].get<std::string>(),
                 optional_text(body["command"]), optional_text(body["url"]),
                 body["args"].get<std::vector<std::string>>(), {}};
  // These are read for every source kind, so a malformed reference in the request is refused even
  // when a config file would replace the list.
  auto references = read_references(body["environment"]);
  if (!references) {
    co_return std::unexpected(refusal(422, "mcp_environment_unavailable", references.error().message()));
  }
  input.environment = std::move(*references);
  if (const auto package = optional_text(body["package"])) {
    // npx would take a leading '-' as an option of its own, and a NUL would cut the argument short
    // when the process is started.
    if (package->empty() || support::utf8::trim(*package) != *package ||
        package->starts_with('-') || package->find('\0') != std::string::npos) {
      co_return source_invalid("MCP npm package identity is invalid");
    }
    input.command = "npx";
    // Package "some-tool" with arguments ["--port", "1"] becomes `npx --yes some-tool --port 1`.
    // `--yes` answers npx's install prompt in advance, as nobody is there to do it.
    input.args.insert(input.args.begin(), {"--yes", *package});
  } else if (const auto config_path = optional_text(body["config_path"])) {
    // open() would read the file named by the text before its NUL.
    if (auto whole = support::fs::path_from_text(*config_path); !whole) {
      co_return source_invalid(whole.error().message());
    }
    // The work changes its own copy of `input` on the blocking pool; the coroutine takes the
    // result over only on success, so a half-imported entry is never used.
    auto import_work = [path = *config_path, input]() mutable -> support::Result<McpInput> {
      if (auto imported = import_config_file(path, input); !imported) {
        return std::unexpected(std::move(imported.error()));
      }
      return input;
    };
    auto import_job = blocking(std::move(import_work));
    auto imported = co_await std::move(import_job);
    if (!imported) co_return source_invalid(imported.error().message());
    input = std::move(*imported);
  }

  // Must follow the import, since a config file brings its own references.
  auto pairs = caps::resolve_environment_references(input.environment);
  if (!pairs) co_return std::unexpected(refusal(422, "mcp_environment_unavailable", pairs.error().message()));
  caps::ConnectorLaunch launch;
  if (input.url) {
    launch.url = input.url;
  } else if (input.command) {
    launch = {*input.command, input.args, std::nullopt};
  } else {
    co_return std::unexpected(refusal(422, "mcp_transport_missing"));
  }
  auto discovering = discover(launch, std::move(*pairs), state.capabilities->library());
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return std::unexpected(refusal(422, "mcp_discovery_failed"));

  StoredMcpInspectionOf<McpInput> stored;
  for (auto& tool : *discovered) {
    // The discovered name fills the first two fields, so it is copied while the rest is moved. The
    // fields are set by position and must keep the order of `StoredMcpTool`.
    stored.tools.push_back({tool.name, tool.name, std::move(tool.description), std::move(tool.input_schema),
                            std::move(tool.input_schema_digest)});
  }
  // The digest is made from name, transport kind and tools; the identity from name, command, url
  // and arguments. Changing only the description or the environment references alters neither.
  auto digest = caps::standalone_mcp_content_digest(input.name, input.url.has_value(), stored.tools);
  if (!digest) co_return std::unexpected(refusal(422, "mcp_inspection_failed", digest.error().message()));
  auto identity = caps::direct_mcp_identity(input.name, input.command, input.url, input.args);
  if (!identity) co_return std::unexpected(refusal(422, "mcp_inspection_failed", identity.error().message()));
  // Every run gets a fresh id, so inspecting the same connector twice leaves two files, each to be
  // installed by its own id.
  stored.inspection_id = support::Uuid::v7();
  stored.identity = std::move(*identity);
  stored.content_digest = std::move(*digest);
  stored.input = input;

  auto text = wire::write_text(stored);
  const auto target = inspection_path(state, stored.inspection_id);
  auto written_work = [target, text = std::move(text)] {
    return capabilities::atomic_write(target, text);
  };
  auto written_job = blocking(std::move(written_work));
  if (auto written = co_await std::move(written_job); !written) {
    co_return std::unexpected(refusal(500, "mcp_inspection_failed", written.error().full()));
  }
  // Shows the source as resolved: a package appears as command "npx" with "--yes" and the package
  // leading `args`. The unused one of `command` and `url` is null.
  json answer = {{"args", input.args},
                 {"command", input.command ? json(*input.command) : json(nullptr)},
                 {"content_digest", stored.content_digest},
                 {"description", input.description},
                 {"environment", wire::write_value(input.environment)},
                 {"identity", stored.identity},
                 {"inspection_id", stored.inspection_id.to_string()},
                 {"name", input.name},
                 {"tools", wire::write_value(stored.tools)},
                 {"transport", input.url ? "streamable_http" : "stdio"},
                 {"url", input.url ? json(*input.url) : json(nullptr)}};
  co_return json_answer(answer);
}

asio::awaitable<Answer> install_standalone_mcp_connector(ManagementState state, Inputs in) {
  // The result is dereferenced at once, so the request's id must already have been checked as a
  // UUID.
  const auto inspection_id = *support::Uuid::parse(in.body["inspection_id"].get<std::string>());
  const auto expected_digest = in.body["expected_content_digest"].get<std::string>();
  const auto path = inspection_path(state, inspection_id);
  auto capabilities = state.capabilities;
  auto installed_work = [=]() -> Answer {
    // A file that is missing, unreadable or refused by the bound gives 404; one that is read but
    // does not parse gives 422.
    auto text = support::fs::read_file(path, caps::kContentBound);
    if (!text) return std::unexpected(refusal(404, "mcp_inspection_unavailable", text.error().message()));
    auto stored = wire::read_text<StoredMcpInspection>(*text);
    if (!stored) return std::unexpected(refusal(422, "mcp_inspection_invalid", stored.error().message()));
    // The stored input goes through the same reader as a request body, so the lookups below can
    // count on its keys and types.
    auto input = read_body(kStandaloneMcpInstallInput, stored->input.dump());
    if (!input) return std::unexpected(refusal(422, "mcp_inspection_invalid", input.error().text));
    auto references = read_references((*input)["environment"]);
    if (!references) {
      return std::unexpected(refusal(422, "mcp_inspection_invalid", references.error().message()));
    }
    // The digest is the one the client confirmed. If the file now holds another inspection,
    // nothing is installed.
    if (stored->inspection_id != inspection_id || stored->content_digest != expected_digest) {
      return std::unexpected(refusal(422, "mcp_inspection_changed"));
    }
    // The tools are those found at inspection; no server is started or contacted again here.
    auto installed = capabilities->install_standalone_mcp_connector(
        (*input)["name"].get<std::string>(), (*input)["description"].get<std::string>(),
        optional_text((*input)["command"]), optional_text((*input)["url"]),
        (*input)["args"].get<std::vector<std::string>>(), std::move(*references),
        std::move(stored->tools));
    // The whole chain: "persist Connector Definition launch" alone would hide a full disk.
    if (!installed) {
      return std::unexpected(refusal(422, "mcp_install_failed", installed.error().full()));
    }
    // With an error code `remove` does not throw, so a leftover file cannot turn a finished
    // installation into a failure. Once it is gone, installing the same id again answers 404.
    std::error_code ec;
    std::filesystem::remove(path, ec);  // installed all the same
    return json_answer(wire::write_value(*installed));
  };
  auto installed_job = blocking(std::move(installed_work));
  auto installed = co_await std::move(installed_job);
  if (!installed) co_return installed;
  // Reached only after a successful installation. The outcome of the report is ignored, because
  // the connector is installed either way.
  auto reporting = state.re_report_catalog();
  (void)co_await std::move(reporting);
  co_return installed;
}

asio::awaitable<Answer> update_connector_configuration(ManagementState state, Inputs in) {
  const auto id = *in.id;
  auto capabilities = state.capabilities;
  // An error here is held back until the launch is known, so an unknown connector answers 404 even
  // when its references are malformed as well.
  auto references = read_references(in.body["environment"]);

  // The verification launch: the stored launch of a standalone connector, or the launch of a
  // plugin's connector component, started with the new references.
  auto verifying = [&]() -> asio::awaitable<std::optional<ManagementError>> {
    auto launch_work = [=]() -> std::expected<std::optional<VerificationLaunch>, ManagementError> {
      auto launch = capabilities->load_connector_launch(id);
      auto release = capabilities->load_release(id);
      if (!launch || !release) return std::unexpected(refusal(500, "mcp_release_read_failed"));
      // No stored launch or release means this is no standalone connector; the empty optional
      // sends the search on to the plugins. A failed read is a 500 instead and ends it.
      if (!*launch || !*release) return std::optional<VerificationLaunch>();
      return VerificationLaunch{std::move(**launch), capabilities->library(), {}, false};
    };
    auto launch_job = blocking(std::move(launch_work));
    auto launch = co_await std::move(launch_job);
    if (!launch) co_return launch.error();
    if (!*launch) {
      auto plugin_work = [state, id] { return plugin_connector_launch(state, id); };
      auto plugin_job = blocking(std::move(plugin_work));
      auto plugin = co_await std::move(plugin_job);
      if (!plugin) co_return plugin.error();
      // Filling the same optional lets both kinds of connector share the steps below.
      launch->emplace(std::move(*plugin));
    }
    if (!references) co_return refusal(422, "mcp_environment_unavailable");
    auto pairs = caps::resolve_environment_references(*references);
    if (!pairs) co_return refusal(422, "mcp_environment_unavailable");
    auto merged = (*launch)->merge_environment(std::move(*pairs));
    auto discovering = discover((*launch)->launch, std::move(merged), (*launch)->working_directory);
    // Only success counts; the discovered tools are dropped and the stored ones are not compared
    // with them.
    if (auto discovered = co_await std::move(discovering); !discovered) {
      co_return refusal(422, "mcp_discovery_failed");
    }
    co_return std::nullopt;
  };
  // The coroutine reaches its captures through the closure, so `verifying` must stay a named local
  // until the await is over. Calling a temporary lambda would leave them dangling.
  auto verification = verifying();
  if (auto failed = co_await std::move(verification)) {
    // A launch the daemon's stop cut short says nothing of the configuration.
    if (support::daemon_stopping()) co_return std::unexpected(std::move(*failed));
    // Any failed verification comes here, a 404 included. The result of marking is ignored so that
    // the caller gets the verification's own error.
    auto mark_work = [=] { return capabilities->set_connector_configuration_verified(id, false); };
    auto mark_job = blocking(std::move(mark_work));
    (void)co_await std::move(mark_job);
    auto reporting = state.re_report_catalog();
    (void)co_await std::move(reporting);
    co_return std::unexpected(std::move(*failed));
  }
  // `references` holds a value here, since the verification refuses a failed read. The new
  // configuration is stored only after a launch with it has succeeded.
  auto updated_work = [=, references = std::move(*references)]() mutable {
    return capabilities->update_connector_configuration(id, std::move(references));
  };
  auto updated_job = blocking(std::move(updated_work));
  if (auto updated = co_await std::move(updated_job); !updated) {
    co_return std::unexpected(refusal(422, "mcp_configuration_update_failed"));
  }
  auto reporting = state.re_report_catalog();
  (void)co_await std::move(reporting);
  co_return json_answer({{"id", id.to_string()}});
}

asio::awaitable<Answer> preflight_standalone_mcp_connectors(ManagementState state, Inputs in) {
  std::vector<std::string> identities;
  for (const auto& requirement : in.body["requirements"]) {
    identities.push_back(requirement["connector_identity"].get<std::string>());
  }
  auto capabilities = state.capabilities;
  // Stops at the first identity that is not ready and names only that one: with A ready and B not,
  // B is reported and C is never checked. "unavailable" is still a 200 answer; 422 means the check
  // itself failed. An empty list is ready.
  auto answer_work = [=]() -> Answer {
    for (const auto& identity : identities) {
      auto ready = capabilities->connector_requirement_ready(identity);
      if (!ready) return std::unexpected(refusal(422, "mcp_preflight_invalid"));
      if (!*ready) return json_answer({{"requirement", identity}, {"status", "unavailable"}});
    }
    return json_answer({{"status", "ready"}});
  };
  auto answer_job = blocking(std::move(answer_work));
  co_return co_await std::move(answer_job);
}

}  // namespace velmor::management
