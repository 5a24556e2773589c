/*
 * Turns a parsed plugin manifest and the plugin's file tree into components: skills, MCP
 * connectors and display assets, each with a derived id, an identity and a content digest.
 * build_components drives this and picks between two MCP dialects: in the agent-plugins format a
 * faulty server entry is skipped with a warning, in the others the first fault fails the whole
 * build. Path, file and digest helpers serve both, with PluginFile hiding whether content is in
 * memory or beneath an open root. Two later steps work on finished components: component_signature
 * makes them comparable, and filter_standard_native_components prunes a copy on disk to what
 * inspection kept.
 */
#include "plugins/plugin_components.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "capabilities/canonical_json.hpp"
#include "capabilities/skill_manifest.hpp"
#include "capabilities/source_staging.hpp"
#include "plugins/mcp_discovery.hpp"
#include "plugins/plugin_manifest.hpp"
#include "protocol/capability_digest.hpp"
#include "support/daemon_stop.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace velmor::plugins {

namespace stdfs = std::filesystem;

namespace {

// Opens a `${NAME}` reference. An agent-plugins command that contains it anywhere is refused, so a
// command is literal text.
constexpr std::string_view kUvCommandMarker = "${";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII only and independent of the locale. Empty text passes, so callers that need at least one
// character test for that themselves.
bool all_chars(std::string_view text, std::string_view extra) {
  return std::ranges::all_of(
      text, [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// 1 to 128 bytes of letters, digits and `extra`.
bool bounded_name(std::string_view text, std::string_view extra) {
  return !text.empty() && text.size() <= 128 && all_chars(text, extra);
}

// --- The agent-plugins MCP file -----------------------------------------------------------------

constexpr wire::UnionInfo kAgentMcpServer{"AgentMcpServer", "type"};

// A server that runs as a local process. Only `command` must be present; `cwd` stays unset when
// absent, which check_stdio treats as nothing to check.
struct AgentStdio {
  std::string command;
  std::vector<std::string> args;
  TextMap env;
  std::optional<std::string> cwd;
  static constexpr auto wire_description() {
    return wire::variant<AgentStdio>(
        kAgentMcpServer, "Stdio", "stdio", wire::required("command", &AgentStdio::command),
        wire::defaulted("args", &AgentStdio::args), wire::defaulted("env", &AgentStdio::env),
        wire::optional("cwd", &AgentStdio::cwd));
  }
};
struct AgentHttp {
  std::string url;
  TextMap headers;
  static constexpr auto wire_description() {
    return wire::variant<AgentHttp>(kAgentMcpServer, "Http", "streamable-http",
                                    wire::required("url", &AgentHttp::url),
                                    wire::defaulted("headers", &AgentHttp::headers));
  }
};
// Has the shape of AgentHttp and is parsed in full although agent_connector refuses it in the end:
// the warning can then name the transport instead of an unknown type.
struct AgentSse {
  std::string url;
  TextMap headers;
  static constexpr auto wire_description() {
    return wire::variant<AgentSse>(kAgentMcpServer, "Sse", "sse",
                                   wire::required("url", &AgentSse::url),
                                   wire::defaulted("headers", &AgentSse::headers));
  }
};
using AgentMcpServer = std::variant<AgentStdio, AgentHttp, AgentSse>;

// The server table stays raw JSON so that each entry is read on its own. Were it typed here, one
// bad entry would fail the read of the whole file instead of being skipped.
struct AgentMcpFile {
  std::string schema;
  nlohmann::json mcp_servers;
  static constexpr auto wire_description() {
    return wire::record<AgentMcpFile>("AgentMcpFile",
                                      wire::required("$schema", &AgentMcpFile::schema),
                                      wire::required("mcpServers", &AgentMcpFile::mcp_servers));
  }
};

// Refuses the C0 controls, DEL and the C1 controls, Unicode white space and some shell operators.
// "node server.js" fails on its space: arguments belong in `args`.
bool forbidden_in_command(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (support::utf8::is_white_space(c)) return true;
  return c == '&' || c == ';' || c == '<' || c == '>' || c == '`' || c == '|';
}

// Checks command, environment, arguments and working directory in that order and reports the first
// fault. It changes nothing: the caller stores the values as they were written, not in normalised
// form.
support::Status check_stdio(const AgentStdio& server, const FileTree& tree) {
  const auto decoded = support::utf8::decode(server.command);
  // The order matters: `decoded` may be read only once it is known to hold a value. Decoding first
  // lets the character test see code points, so white space outside ASCII is found too.
  if (server.command.empty() || !decoded || std::ranges::any_of(*decoded, forbidden_in_command) ||
      server.command.find(kUvCommandMarker) != std::string::npos) {
    return support::fail("MCP command must be one executable token");
  }
  // "./bin/run" is looked up in the tree as "bin/run", so the executable has to be one of the
  // plugin's own files. Every other command must be a bare name such as "npx"; the colon and
  // backslash rule out forms like "C:tool".
  if (server.command.starts_with("./")) {
    auto relative = normalize_manifest_path(std::string_view(server.command).substr(2));
    if (!relative) return std::unexpected(std::move(relative.error()));
    if (!tree.contains(*relative)) return support::fail("Plugin MCP executable is missing");
  } else if (server.command.find_first_of("/:\\") != std::string::npos ||
             server.command == "." || server.command == "..") {
    return support::fail("MCP command must be a bare executable or plugin-relative ./ path");
  }
  // PLUGIN_ROOT and PLUGIN_DATA are matched exactly as written, the VELMOR_ prefix in either ASCII
  // case: "velmor_home" is refused as well.
  for (const auto& [name, value] : server.env) {
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (name == "PLUGIN_ROOT" || name == "PLUGIN_DATA" || upper.starts_with("VELMOR_")) {
      return support::fail("MCP env cannot override reserved Runtime Host variables");
    }
  }
  // Arguments and environment entries reach a process as NUL-terminated strings, so a NUL inside
  // one would cut it short.
  const auto has_nul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  if (std::ranges::any_of(server.args, has_nul) ||
      std::ranges::any_of(server.env, [&](const auto& entry) { return has_nul(entry.second); })) {
    return support::fail("MCP process values cannot contain NUL");
  }
  // `rest` becomes the part below the chosen base: "./srv" and "${PLUGIN_ROOT}/srv" both give
  // "srv", and "${PLUGIN_DATA}" alone gives an empty rest. "${PLUGIN_ROOT}x" matches neither form,
  // leaves `rest` unset and is refused.
  if (server.cwd) {
    const std::string_view cwd = *server.cwd;
    std::optional<std::string_view> rest;
    if (cwd.starts_with("./")) {
      rest = cwd.substr(2);
    } else {
      for (std::string_view prefix : {"${PLUGIN_ROOT}", "${PLUGIN_DATA}"}) {
        if (cwd == prefix) rest = std::string_view();
        if (cwd.starts_with(prefix) && cwd.substr(prefix.size()).starts_with("/")) {
          rest = cwd.substr(prefix.size() + 1);
        }
      }
    }
    if (!rest) return support::fail("MCP cwd must stay within the Plugin root or data directory");
    // An empty rest means the base directory itself; it skips the path check, which refuses empty
    // paths. The normalised path serves only to find faults and is then dropped.
    if (!rest->empty()) {
      auto normalised = normalize_manifest_path(*rest);
      if (!normalised) return std::unexpected(std::move(normalised.error()));
    }
  }
  return {};
}

// Letters, digits and these marks are the characters HTTP allows in a field name.
bool header_token(std::string_view name) {
  return !name.empty() && all_chars(name, "!#$%&'*+-.^_`|~");
}

support::Status check_headers(const TextMap& headers) {
  std::set<std::string> seen;
  for (const auto& [name, value] : headers) {
    if (!header_token(name)) return support::fail("invalid HTTP header name");
    // Tab is the one control character let through. The cast matters where `char` is signed:
    // without it a byte such as 0xC3 would be negative, compare as below 0x1F and be refused.
    if (std::ranges::any_of(value, [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return (b <= 0x1F && b != '\t') || b == 0x7F;
        })) {
      return support::fail("failed to parse header value");
    }
    // HTTP header names ignore case, so "X-Key" and "x-key" would be one header with two values.
    // The lower-case form is used only for this comparison.
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!seen.insert(lower).second) return support::fail("Duplicate case-insensitive MCP header name");
  }
  return {};
}

// Fills in what both MCP dialects share. Id and identity depend only on the plugin identity and
// the server name, so they survive a change of the definition; the digest is what changes then.
// The transport fields are left to the caller.
PluginComponent connector_component(std::string_view plugin_identity, const std::string& name,
                                    std::string relative_path, std::string digest) {
  PluginComponent component;
  component.id = component_id(plugin_identity, "mcp", name);
  component.kind = PluginComponentKind::mcp_connector;
  component.identity = fmt::format("{}/mcp/{}", plugin_identity, name);
  component.name = name;
  component.description = "Plugin MCP Connector";
  component.relative_path = std::move(relative_path);
  component.content_digest = std::move(digest);
  return component;
}

// One agent-plugins server entry, or the reason it is left out.
support::Result<PluginComponent> agent_connector(const std::string& name,
                                                 const nlohmann::json& entry, const FileTree& tree,
                                                 std::string_view plugin_identity) {
  // Tested on the raw entry, before the typed read, so that an explicit null is refused and never
  // taken for an absent cwd. `contains` must precede the lookup, since reading a missing key of a
  // const object is undefined.
  if (entry.is_object() && entry.contains("cwd") && entry["cwd"].is_null()) {
    return support::fail("MCP cwd must be a string");
  }
  auto server = wire::read_value<AgentMcpServer>(entry);
  if (!server) return std::unexpected(std::move(server.error()));
  // The digest is taken over the raw entry, not over the parsed server with its defaults filled
  // in.
  PluginComponent component =
      connector_component(plugin_identity, name, "mcp.json", digest_json(entry));
  if (const auto* stdio = std::get_if<AgentStdio>(&*server)) {
    if (auto checked = check_stdio(*stdio, tree); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    component.command = stdio->command;
    component.args = stdio->args;
    component.literal_env = stdio->env;
    component.cwd = stdio->cwd;
    return component;
  }
  const bool sse = std::holds_alternative<AgentSse>(*server);
  const std::string& url = sse ? std::get<AgentSse>(*server).url : std::get<AgentHttp>(*server).url;
  const TextMap& headers =
      sse ? std::get<AgentSse>(*server).headers : std::get<AgentHttp>(*server).headers;
  if (auto valid = validate_http_endpoint(url); !valid) return std::unexpected(std::move(valid.error()));
  if (auto checked = check_headers(headers); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Comes after the URL and header checks, so an SSE entry with a bad URL is reported for its URL
  // first.
  if (sse) return support::fail("Native Codex does not support legacy SSE MCP transport");
  component.network = true;
  component.url = url;
  component.headers = headers;
  return component;
}

// Fails only when the MCP file cannot be read; every fault of its content is a warning.
support::Status agent_connectors(const FileTree& tree, std::string_view plugin_identity,
                                 std::vector<PluginComponent>& out,
                                 std::vector<std::string>& warnings) {
  const auto file = tree.find("mcp.json");
  if (file == tree.end()) return {};
  // Adds the one warning for a file that is unusable as a whole. Each use is followed by a
  // successful return, so the plugin keeps its other components.
  const auto disabled = [&](const support::Error& error) {
    warnings.push_back(fmt::format("Plugin MCP disabled: {}", error.full()));
  };
  // The size is known without reading, so an oversized file is turned away before its content is
  // loaded.
  if (auto within = check_mcp_file_size(file->second.size()); !within) {
    disabled(within.error());
    return {};
  }
  auto text = file->second.bytes();
  if (!text) return std::unexpected(read_failure(std::move(text.error()), "mcp.json"));
  // Three faults share one status and so one warning: unreadable JSON or missing fields, a
  // different schema, and a server table that is not an object. `read` may be dereferenced only in
  // the branches after the first.
  auto read = wire::read_text<AgentMcpFile>(*text);
  support::Status usable = {};
  if (!read) {
    usable = std::unexpected(std::move(read.error()));
  } else if (read->schema != kAgentMcpSchema) {
    usable = support::fail("Unsupported or mismatched Agent Plugins MCP schema");
  } else if (!read->mcp_servers.is_object()) {
    usable = support::fail("invalid type: " + std::string(read->mcp_servers.type_name()) +
                           ", expected a map");
  }
  if (!usable) {
    disabled(usable.error());
    return {};
  }
  // The keys of a JSON object are unique and the identity ends in the name, so these connectors
  // cannot clash with one another. That is why they go into `out` without the duplicate check used
  // for other components.
  for (const auto& [name, entry] : read->mcp_servers.items()) {
    auto component = agent_connector(name, entry, tree, plugin_identity);
    if (!component) {
      warnings.push_back(fmt::format("MCP {} skipped: {}", name, component.error().full()));
      continue;
    }
    out.push_back(std::move(*component));
  }
  return {};
}

// --- Claude and Codex MCP declarations ----------------------------------------------------------

support::Result<std::vector<PluginEnvironmentReference>> declared_environment(
    const nlohmann::json& definition) {
  // Unlike the literal values of an agent-plugins server, each value here only names a host
  // variable to take the value from. No "env" gives an empty list; more than 32 entries are
  // refused before one is looked at.
  std::vector<PluginEnvironmentReference> references;
  const auto env = definition.find("env");
  if (env == definition.end()) return references;
  if (!env->is_object()) {
    return support::fail("MCP Connector environment declaration must be an object");
  }
  if (env->size() > 32) return support::fail("MCP Connector environment declaration is invalid");
  for (const auto& [name, value] : env->items()) {
    if (!bounded_name(name, "_")) return support::fail("MCP Connector environment name is invalid");
    if (!value.is_string()) return support::fail("MCP Connector environment value must be a reference");
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with("${") || !text.ends_with("}") || text.size() <= 2) {
      return support::fail("MCP Connector environment values must use ${HOST_NAME} references");
    }
    // Drops the leading "${" and the closing "}": "${TOKEN}" has 8 bytes, so 5 are taken from
    // offset 2, giving "TOKEN". "${}" gets this far with an empty name, which bounded_name refuses
    // next.
    const std::string host = text.substr(2, text.size() - 3);
    if (!bounded_name(host, "_")) return support::fail("MCP Connector environment name is invalid");
    references.push_back({name, host});
  }
  return references;
}

support::Result<PluginComponent> declared_connector(const std::string& name,
                                                    const nlohmann::json& definition,
                                                    const ParsedPluginManifest& manifest,
                                                    std::string_view plugin_identity) {
  if (!bounded_name(name, "._-")) return support::fail("MCP Connector name is invalid");
  if (!definition.is_object()) return support::fail("MCP Connector definition must be an object");
  // Unknown keys are an error, not ignored: a definition with "headers" or "cwd", which the
  // agent-plugins form accepts, fails here instead of running without them.
  for (const auto& [key, value] : definition.items()) {
    if (key != "command" && key != "args" && key != "env" && key != "url") {
      return support::fail("MCP Connector definition contains unsupported fields");
    }
  }
  // The path recorded is the manifest's, even when the definition came from a separate file that
  // the manifest names.
  PluginComponent component =
      connector_component(plugin_identity, name, manifest.path, digest_json(definition));
  // The presence of "url" decides the kind. With it the connector is a network one and command and
  // args are not copied; without it a command of at most 4096 bytes is required.
  if (const auto url = definition.find("url"); url != definition.end()) {
    if (!url->is_string()) return support::fail("MCP Connector URL must be a string");
    if (auto valid = validate_http_endpoint(url->get_ref<const std::string&>()); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    component.network = true;
    component.url = url->get<std::string>();
  } else {
    auto command = string_field(definition, "command", 4096);
    if (!command) return std::unexpected(std::move(command.error()));
    component.command = std::move(*command);
    if (const auto args = definition.find("args"); args != definition.end()) {
      if (!args->is_array()) return support::fail("MCP Connector args must be an array");
      for (const auto& arg : *args) {
        if (!arg.is_string()) return support::fail("MCP Connector arg must be a string");
        const auto& text = arg.get_ref<const std::string&>();
        if (text.size() > 4096 || text.find('\0') != std::string::npos) {
          return support::fail("MCP Connector arg is invalid");
        }
        component.args.push_back(text);
      }
      if (component.args.size() > 64) return support::fail("MCP Connector args exceed their bound");
    }
  }
  // Read for both kinds, so a network connector can carry environment references too.
  auto environment = declared_environment(definition);
  if (!environment) return std::unexpected(std::move(environment.error()));
  component.environment = std::move(*environment);
  return component;
}

support::Status declared_connectors(const ParsedPluginManifest& manifest, const FileTree& tree,
                                    std::string_view plugin_identity,
                                    std::vector<PluginComponent>& out,
                                    std::set<std::string>& identities) {
  // Requires `manifest.mcp_servers` to be set, which build_components tests first. This is a copy
  // because a string declaration is a path, and the parsed content of that file then takes its
  // place.
  nlohmann::json declaration = *manifest.mcp_servers;
  if (declaration.is_string()) {
    auto path = normalize_manifest_path(declaration.get_ref<const std::string&>());
    if (!path) return std::unexpected(std::move(path.error()));
    const auto file = tree.find(*path);
    if (file == tree.end()) return support::fail("Plugin MCP file is missing");
    if (auto within = check_mcp_file_size(file->second.size()); !within) return within;
    auto text = file->second.bytes();
    if (!text) return std::unexpected(read_failure(std::move(text.error()), *path));
    auto parsed = wire::parse_value(*text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    declaration = std::move(*parsed);
  }
  // Accepts a bare table, {"search": {...}}, and a wrapped one, {"mcpServers": {"search": {...}}}.
  // The key "mcpServers" is therefore always read as the wrapper, never as a server's name.
  // `table` points into `declaration`, which must not be assigned again from here on.
  const nlohmann::json* table = &declaration;
  if (declaration.is_object()) {
    if (const auto inner = declaration.find("mcpServers"); inner != declaration.end()) {
      table = &*inner;
    }
  }
  if (!table->is_object()) return support::fail("Plugin MCP definition must be an object");
  for (const auto& [name, definition] : table->items()) {
    auto component = declared_connector(name, definition, manifest, plugin_identity);
    if (!component) return std::unexpected(std::move(component.error()));
    // `identities` is shared with the skills and assets of the same build, so it has to be updated
    // here as well as checked.
    if (!identities.insert(component->identity).second) {
      return support::fail("Plugin contains a duplicate component identity");
    }
    out.push_back(std::move(*component));
  }
  return {};
}

// --- Skills and assets ----------------------------------------------------------------------------

support::Result<PluginComponent> skill_component(const std::string& dir, const FileTree& tree,
                                                 std::string_view plugin_identity) {
  // The slash at the end keeps "skills/a" from also matching files of "skills/ab" when the digest
  // is taken below.
  const std::string prefix = dir + "/";
  const auto skill_file = tree.find(prefix + "SKILL.md");
  if (skill_file == tree.end()) return support::fail("Plugin Skill has no root SKILL.md");
  auto skill_md = skill_file->second.bytes();
  if (!skill_md) return std::unexpected(read_failure(std::move(skill_md.error()), "SKILL.md"));
  if (const auto bad = support::utf8::first_invalid(*skill_md)) {
    return support::fail(fmt::format("invalid utf-8 sequence at byte {}", *bad));
  }
  auto front = capabilities::skill_manifest::parse(*skill_md);
  if (!front) return std::unexpected(std::move(front.error()));
  if (auto same = capabilities::skill_manifest::validate_directory(front->name, dir); !same) {
    return std::unexpected(std::move(same.error()));
  }
  PluginComponent component;
  // Id and identity come from the name in the front matter, whereas the path stays the directory
  // as the manifest gave it.
  component.id = component_id(plugin_identity, "skill", front->name);
  component.kind = PluginComponentKind::skill;
  component.identity = fmt::format("{}/skill/{}", plugin_identity, front->name);
  component.name = front->name;
  component.description = front->description;
  component.relative_path = dir;
  // Covers every file beneath the directory, so a changed script alters the digest even when
  // SKILL.md stays the same.
  auto digest = tree_digest(tree, prefix);
  if (!digest) return std::unexpected(std::move(digest.error()));
  component.content_digest = std::move(*digest);
  return component;
}

support::Result<PluginComponent> asset_component(const std::string& written, const FileTree& tree,
                                                 std::string_view plugin_identity) {
  auto path = normalize_manifest_path(written);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto file = tree.find(*path);
  if (file == tree.end()) return support::fail("Plugin display asset is missing or is not a file");
  PluginComponent component;
  component.id = component_id(plugin_identity, "asset", *path);
  component.kind = PluginComponentKind::display_asset;
  // The id is made from the path but the identity from its slug. "img/a.png" and "img/a_png" have
  // different ids and the same identity ending, "img-a-png", so build_components refuses the pair
  // as duplicates.
  component.identity = fmt::format("{}/asset/{}", plugin_identity, slug(*path));
  const auto slash = path->rfind('/');
  component.name = slash == std::string::npos ? *path : path->substr(slash + 1);
  component.description = "Plugin display asset";
  component.relative_path = *path;
  // Hashed piece by piece, so that a large image need not be held in memory as a whole.
  support::Sha256 hasher;
  auto hashed = file->second.stream([&](std::string_view piece) -> support::Status {
    hasher.update(piece);
    return {};
  });
  if (!hashed) return std::unexpected(read_failure(std::move(hashed.error()), *path));
  component.content_digest = hasher.finish_hex();
  return component;
}

support::Status remove_entry(const stdfs::path& path) {
  if (auto removed = support::fs::remove_tree(path); !removed) return removed;
  return {};
}

}  // namespace

std::string digest_json(const nlohmann::json& value) {
  return capabilities::connector_content_digest(value);
}

// An absent key, a value that is not a string and a non-object all count as "missing"; text that
// is blank, holds a NUL or exceeds `max` bytes is "invalid". Trimming serves only the blank test:
// the text is returned with its outer spaces.
support::Result<std::string> string_field(const nlohmann::json& object, std::string_view key,
                                          std::size_t max) {
  const auto found = object.is_object() ? object.find(key) : object.end();
  if (!object.is_object() || found == object.end() || !found->is_string()) {
    return support::fail(fmt::format("Plugin manifest {} is missing", key));
  }
  const auto& text = found->get_ref<const std::string&>();
  if (text.size() > max || support::utf8::trim(text).empty() ||
      text.find('\0') != std::string::npos) {
    return support::fail(fmt::format("Plugin manifest {} is invalid", key));
  }
  return text;
}

std::string slug(std::string_view text) {
  std::string out;
  // A run of other characters becomes one "-", written only once a further letter or digit
  // follows. " Foo  Bar! " thus gives "foo-bar", with no dash at either end. Bytes outside ASCII
  // count as separators, so text without ASCII letters or digits gives an empty slug.
  bool pending_separator = false;
  for (char c : text) {
    char mapped = 0;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped = c;
    if (c >= 'A' && c <= 'Z') mapped = static_cast<char>(c - 'A' + 'a');
    if (mapped == 0) {
      pending_separator = true;
      continue;
    }
    if (pending_separator && !out.empty()) out += '-';
    pending_separator = false;
    out += mapped;
  }
  return out;
}

// The in-memory form; `root_` stays null, and the other methods tell the two forms apart by that.
// `size_` is read from `bytes_`, so `bytes_` has to be declared before `size_` in the class.
PluginFile::PluginFile(std::string bytes, mode_t mode)
    : bytes_(std::move(bytes)), size_(bytes_.size()), mode_(mode) {}

// The on-disk form reads nothing yet. It shares ownership of the root descriptor, so the file can
// still be opened later.
PluginFile::PluginFile(std::shared_ptr<const support::fs::Fd> root, std::string relative,
                       std::uint64_t size, mode_t mode)
    : root_(std::move(root)), relative_(std::move(relative)), size_(size), mode_(mode) {}

// Needs the on-disk form: `root_` is dereferenced without a test, so callers check it first.
// O_NONBLOCK keeps the open from waiting on a FIFO, which is then refused as not regular.
support::Result<support::fs::Fd> PluginFile::open() const {
  auto fd = support::fs::open_beneath(root_->get(), relative_, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat info {};
  // Inspects the open descriptor, not the path, so type and size belong to the very file that is
  // read next. A size other than the one recorded means the source has changed.
  if (::fstat(fd->get(), &info) != 0) {
    return std::unexpected(support::system_error("inspect " + relative_, errno));
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size_) {
    return support::fail("Plugin source changed while it was read");
  }
  return fd;
}

support::Result<std::string> PluginFile::bytes() const {
  if (!root_) return bytes_;
  auto fd = open();
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  auto read = capabilities::stream_file(fd->get(), size_, [&](std::string_view piece) {
    out.append(piece);
    return support::Status{};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

support::Status PluginFile::stream(
    const std::function<support::Status(std::string_view)>& sink) const {
  // In-memory content reaches the sink in a single call, even when empty, and only if the daemon
  // is not stopping. A sink for the on-disk form must be ready for several pieces.
  if (!root_) {
    if (auto going = support::check_daemon_stop(); !going) return going;
    return sink(bytes_);
  }
  auto fd = open();
  if (!fd) return std::unexpected(std::move(fd.error()));
  return capabilities::stream_file(fd->get(), size_, sink);
}

protocol::capability_digest::FileSource PluginFile::digest_source() const {
  using protocol::capability_digest::FileSource;
  if (!root_) return FileSource::bytes(bytes_);
  // Passes the bare descriptor number without a share in its ownership; in tree_digest the tree
  // keeps the root open while the digest is computed.
  return FileSource::at(root_->get(), relative_);
}

support::Error read_failure(support::Error error, std::string_view path) {
  // A stop of the daemon is returned without added context, so that callers can still tell it from
  // a real read fault.
  if (support::is_daemon_stop(error)) return error;
  return std::move(error).context("read " + std::string(path));
}

support::Result<std::string> tree_digest(const FileTree& tree, std::string_view prefix) {
  std::vector<protocol::capability_digest::FileEntry> entries;
  // The tree is ordered by path, so all keys with the prefix lie side by side and the walk can end
  // at the first that lacks it. Entries lose the prefix: under "skills/a/" the file
  // "skills/a/SKILL.md" counts as "SKILL.md", and the directory's own location does not enter the
  // digest.
  for (auto it = tree.lower_bound(std::string(prefix));
       it != tree.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    entries.push_back({it->first.substr(prefix.size()), it->second.digest_source()});
  }
  return protocol::capability_digest::normalized_file_digest(std::move(entries));
}

// Rebuilds the path from its segments: "a//b/./c/" becomes "a/b/c". A "." is dropped except as the
// first segment, where it is refused, and ".." is refused anywhere. An empty path gives an empty
// result, so callers that need a name must test for it.
support::Result<std::string> portable_path(std::string_view path) {
  if (path.starts_with('/')) return support::fail("Plugin path is unsafe");
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Moved on before the tests below, since their `continue` would otherwise repeat the same
    // segment forever. One past the end marks the last segment as done.
    start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (segment.empty()) continue;
    if (segment == ".") {
      if (first) return support::fail("Plugin path is unsafe");
      continue;
    }
    first = false;
    if (segment == "..") return support::fail("Plugin path is unsafe");
    if (!support::utf8::is_valid(segment)) return support::fail("Plugin path must be UTF-8");
    if (!out.empty()) out += '/';
    out.append(segment);
  }
  return out;
}

support::Result<std::string> normalize_manifest_path(std::string_view path) {
  if (path.empty()) return support::fail("Plugin manifest path is invalid");
  // Removes one "./", because portable_path refuses a leading "." segment: "./a/b" gives "a/b",
  // while "././a" still fails. The second test for emptiness catches "./" on its own.
  if (path.starts_with("./")) {
    path.remove_prefix(2);
    if (path.empty()) return support::fail("Plugin manifest path is invalid");
  }
  if (path.find('\\') != std::string_view::npos) {
    return support::fail("Plugin manifest path is invalid");
  }
  return portable_path(path);
}

// The same plugin, kind and name give the same id on every run and machine, so ids need not be
// stored to stay stable. The kind word keeps a skill and a connector of the same name apart.
support::Uuid component_id(std::string_view plugin_identity, std::string_view kind_word,
                           std::string_view name) {
  support::Sha256 hasher;
  hasher.update(fmt::format("{}:{}:{}", plugin_identity, kind_word, name));
  const auto digest = hasher.finish();
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  // Sets the version and variant bits of the UUID layout on the first 16 digest bytes: 0xA7 in
  // byte 6 becomes 0x57 (version 5), and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return support::Uuid(bytes);
}

support::Result<std::vector<PluginComponent>> build_components(
    const ParsedPluginManifest& manifest, const FileTree& tree, std::string_view plugin_identity,
    std::vector<std::string>& warnings) {
  // The format decides how strict the build is. An agent-plugins skill or server entry with a
  // fault is left out with a warning; in the other formats it ends the build.
  const bool agent = manifest.format == "agent-plugins";
  std::vector<PluginComponent> components;
  std::set<std::string> identities;
  // Keeps identities unique across skills and assets; declared_connectors uses the same set
  // directly.
  const auto add = [&](PluginComponent component) -> support::Status {
    if (!identities.insert(component.identity).second) {
      return support::fail("Plugin contains a duplicate component identity");
    }
    components.push_back(std::move(component));
    return {};
  };
  for (const auto& dir : manifest.skills) {
    auto component = skill_component(dir, tree, plugin_identity);
    if (!component) {
      if (!agent) return std::unexpected(std::move(component.error()));
      warnings.push_back(fmt::format("Skill {} skipped: {}", dir, component.error().full()));
      continue;
    }
    if (auto added = add(std::move(*component)); !added) return std::unexpected(added.error());
  }
  if (manifest.mcp_servers) {
    if (agent) {
      // For this format `manifest.mcp_servers` only says that servers are to be read; they come
      // from "mcp.json" in the tree.
      if (auto read = agent_connectors(tree, plugin_identity, components, warnings); !read) {
        return std::unexpected(std::move(read.error()));
      }
    } else if (auto declared =
                   declared_connectors(manifest, tree, plugin_identity, components, identities);
               !declared) {
      return std::unexpected(std::move(declared.error()));
    }
  }
  // Assets are strict in both formats: a missing one fails the build, with no warning in its
  // place.
  for (const auto& written : manifest.assets) {
    auto component = asset_component(written, tree, plugin_identity);
    if (!component) return std::unexpected(std::move(component.error()));
    if (auto added = add(std::move(*component)); !added) return std::unexpected(added.error());
  }
  return components;
}

// Gives equal results for equal sets of components, whatever their order. Id and relative path are
// left out because the path of a connector names the manifest that declared it, which would make
// two manifests with the same connector differ. Repeated texts are kept.
nlohmann::json component_signature(const std::vector<PluginComponent>& components) {
  std::vector<std::string> texts;
  texts.reserve(components.size());
  for (const auto& component : components) {
    nlohmann::json value = wire::write_value(component);
    value.erase("id");
    value.erase("relative_path");
    std::string text;
    capabilities::canonical_json_bytes(value, text);
    texts.push_back(std::move(text));
  }
  std::ranges::sort(texts);
  return texts;
}

// Changes the plugin copy at `root` in place so that it offers just the skills and MCP servers
// that inspection accepted. It does nothing unless agent-plugins is among the formats, as that is
// where entries may have been skipped.
support::Status filter_standard_native_components(const stdfs::path& root,
                                                  const PluginInspection& inspection) {
  if (std::ranges::find(inspection.manifest_formats, "agent-plugins") ==
      inspection.manifest_formats.end()) {
    return {};
  }
  std::set<std::string> kept;
  std::set<stdfs::path> kept_skills;
  for (const auto& component : inspection.components) {
    if (component.kind == PluginComponentKind::mcp_connector) kept.insert(component.name);
    if (component.kind == PluginComponentKind::skill) {
      kept_skills.insert(root / component.relative_path / "SKILL.md");
    }
  }
  const stdfs::path mcp = root / "mcp.json";
  std::error_code ec;
  if (stdfs::exists(mcp, ec)) {
    // With no accepted connector the file goes as a whole, without being read or parsed first.
    if (kept.empty()) {
      if (auto removed = remove_entry(mcp); !removed) return removed;
    } else {
      auto text = read_copy_mcp_file(mcp);
      if (!text) return std::unexpected(std::move(text.error()));
      // The outer result holds read errors; an empty optional inside it means that the path is not
      // a regular file.
      if (!*text) {
        return std::unexpected(
            support::Error("not a regular file").context("read " + mcp.string()));
      }
      auto document = wire::parse_value(**text);
      if (!document) return std::unexpected(std::move(document.error()));
      auto servers = document->find("mcpServers");
      if (servers == document->end() || !servers->is_object()) {
        return support::fail("Native Plugin copy lost its inspected MCP configuration");
      }
      // Names are collected first, because erasing from the object during the walk would
      // invalidate its iterator.
      std::vector<std::string> dropped;
      for (const auto& [name, entry] : servers->items()) {
        if (!kept.contains(name)) dropped.push_back(name);
      }
      for (const auto& name : dropped) servers->erase(name);
      // With nothing to drop the file keeps its exact bytes; `dump()` would lose its layout.
      if (!dropped.empty()) {
        if (auto written = support::fs::atomic_write(mcp, document->dump()); !written) {
          return written;
        }
      }
    }
  }
  const stdfs::path skills = root / "skills";
  // `symlink_status` does not follow links, so a "skills" that is itself a link is not walked and
  // nothing behind it is removed.
  if (!stdfs::is_directory(stdfs::symlink_status(skills, ec))) return {};
  std::vector<stdfs::path> stack{skills};
  while (!stack.empty()) {
    const stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    // The listing is completed before anything is removed, since whether a running iterator sees
    // such changes is unspecified. An error also ends the loop, so `ec` is tested afterwards to
    // tell it from the normal end.
    std::vector<stdfs::directory_entry> entries;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) return std::unexpected(support::system_error("list " + dir.string(), ec.value()));
    for (const auto& entry : entries) {
      const stdfs::path path = entry.path();
      const bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
      if (path.filename() == "SKILL.md") {
        // Only SKILL.md is removed, which is enough to stop the directory from being a skill; its
        // other files stay.
        if (!kept_skills.contains(path)) {
          if (auto removed = remove_entry(path); !removed) return removed;
        }
      } else if (is_dir && !kept_skills.contains(path / "SKILL.md")) {
        stack.push_back(path);
      }
    }
  }
  return {};
}

}  // namespace velmor::plugins
