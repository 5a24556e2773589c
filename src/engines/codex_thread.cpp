/*
 * Translates between a Run and Codex on both sides of a turn. Beforehand, configure_capabilities
 * turns the Run's plugins and MCP servers into one flat object of dotted keys, the shape
 * thread_params takes as its config, and puts environment and header values on the process
 * builder, so it must run before that process is spawned. The output schema and the instructions
 * describe the same five-member envelope. Afterwards terminal_result_with_artifacts reads the
 * answer through read_final_answer, captures the files it declares and picks the outcome.
 */
#include "engines/codex_thread.hpp"

#include <algorithm>

#include "engines/child_process.hpp"
#include "engines/codex_cli.hpp"
#include "engines/codex_native_plugins.hpp"
#include "engines/structured_result.hpp"
#include "engines/terminal_artifacts.hpp"
#include "protocol/managed_model.hpp"
#include "protocol/wire.hpp"
#include "support/utf8.hpp"

namespace velmor::engines::codex {

using json = nlohmann::json;
namespace wo = worker_outcome;
using protocol::RunFailureReason;

namespace {

// The name becomes one segment of keys such as "mcp_servers.docs.url" and part of variable names,
// so a dot, a space or "=" has to be kept out. Spelled-out ranges hold it to ASCII whatever the
// locale.
bool valid_server_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// A name (a server's, a member's, a variable's, a header's) as an error quotes it. Values are
// never quoted: they may be secrets.
std::string named(std::string_view name) { return "\"" + support::utf8::lossy(name) + "\""; }

support::Error refused(std::string_view server, const std::string& what) {
  return support::Error("MCP server " + named(server) + ": " + what);
}

// Copies the server's launch and endpoint members under `prefix`.
support::Status copy_launch_members(const json& server, std::string_view name,
                                    const std::string& prefix, json& config) {
  // Only these four members are copied as they stand; "env" and "headers" carry values and are
  // handled apart. An absent member adds no key, so nothing here insists on a command or a url.
  for (const char* key : {"command", "args", "cwd", "url"}) {
    const auto found = server.find(key);
    if (found == server.end()) continue;
    const bool args = std::string_view(key) == "args";
    // An empty "args" array passes, since all_of holds for no elements.
    const bool ok =
        args ? found->is_array() && std::all_of(found->begin(), found->end(),
                                                [](const json& a) { return a.is_string(); })
             : found->is_string();
    if (!ok) {
      return support::fail(refused(
          name, "member " + named(key) + (args ? " is not an array of text" : " is not text")));
    }
    config[prefix + "." + key] = *found;
  }
  return {};
}

// The server's "env" onto the builder, by their own names. Refused: an entry that is not a name
// and text, and a value that differs from one the app-server's environment already has.
support::Status add_server_environment(const json& env, std::string_view server,
                                       support::process::Command& builder,
                                       const std::string& prefix, json& config) {
  // Splits each entry in two: {"TOKEN":"x"} of server "docs" sets TOKEN=x on the builder, and the
  // configuration gets only "mcp_servers.docs.env_vars" = ["TOKEN"].
  if (!env.is_object()) return support::fail(refused(server, "member \"env\" is not an object"));
  json names = json::array();
  for (const auto& [name, value] : env.items()) {
    // A process environment holds "name=value" strings, so a name "A=B" with the value "c" would
    // be read back as A with the value "B=c".
    if (name.empty() || !support::refuse_nul("variable name", name) ||
        name.find('=') != std::string::npos) {
      return support::fail(
          refused(server, "environment variable name " + named(name) + " is not valid"));
    }
    const auto variable = "environment variable " + named(name);
    if (!value.is_string()) return support::fail(refused(server, variable + " is not text"));
    const auto& text = value.get_ref<const std::string&>();
    if (!support::refuse_nul("variable value", text)) {
      return support::fail(refused(server, variable + " contains a NUL byte"));
    }
    // Looked up again for each variable because builder.env below adds to this environment. It is
    // shared by all servers: two of them may set the same variable to the same value, but the
    // second fails if its value differs.
    const auto& current = builder.environment();
    const auto existing = std::find_if(current.begin(), current.end(),
                                       [&](const support::process::EnvVar& var) { return var.name == name; });
    if (existing != current.end() && existing->value != text) {
      return support::fail(refused(server, variable + " differs from the app-server's own"));
    }
    builder.env(name, text);
    names.push_back(name);
  }
  config[prefix + ".env_vars"] = std::move(names);
  return {};
}

// The server's header values onto the builder under variables of our own, and the mapping
// from header to variable into the configuration.
support::Status add_server_headers(const json& headers, std::string_view server,
                                   support::process::Command& builder, const std::string& prefix,
                                   json& config) {
  // Unlike "env", whose variables keep their own names, a header name need not suit a variable, so
  // each value gets a generated one and the mapping ties the two together.
  if (!headers.is_object()) {
    return support::fail(refused(server, "member \"headers\" is not an object"));
  }
  json mapping = json::object();
  std::size_t n = 0;
  for (const auto& [name, value] : headers.items()) {
    const auto header = "header " + named(name);
    if (!value.is_string()) return support::fail(refused(server, header + " is not text"));
    if (!support::refuse_nul("header", value.get_ref<const std::string&>())) {
      return support::fail(refused(server, header + " contains a NUL byte"));
    }
    // Two headers of server "docs" become VELMOR_MCP_docs_0 and VELMOR_MCP_docs_1. The counter
    // restarts for each server; as it is the digits after the last underscore and the rest is the
    // server's name, two servers' headers never share a variable.
    auto variable = "VELMOR_MCP_" + std::string(server) + "_" + std::to_string(n++);
    builder.env(variable, value.get<std::string>());
    mapping[name] = std::move(variable);
  }
  config[prefix + ".env_http_headers"] = std::move(mapping);
  return {};
}

}  // namespace

json structured_result_output_schema(const std::vector<EnabledStructuredResult>& results) {
  // The empty name is admitted because a text answer sends "name" as "".
  json names = json::array({""});
  // Starts at 2 so that the "{}" a text answer sends as its payload fits even with no results. The
  // schema has one limit for all names, so the largest wins: results of 1000 and 4000 bytes give
  // 4000. A payload too long for the smaller one can therefore pass the schema.
  std::uint64_t max_length = 2;
  for (const auto& result : results) {
    names.push_back(result.name);
    max_length = std::max<std::uint64_t>(max_length, result.max_payload_bytes);
  }
  // All five members are required, for text answers too: read_final_answer turns down an answer
  // that lacks one.
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"kind", "body", "name", "payload_json", "artifacts"}},
          {"properties",
           {{"kind", {{"type", "string"}, {"enum", {"text", "structured_result"}}}},
            {"body", {{"type", "string"}}},
            {"name", {{"type", "string"}, {"enum", std::move(names)}}},
            {"payload_json", {{"type", "string"}, {"maxLength", max_length}}},
            {"artifacts", artifact_declarations_schema()}}}};
}

std::optional<std::string> terminal_result_instructions(
    std::string_view instructions, const std::vector<EnabledStructuredResult>& results) {
  std::string definitions;
  try {
    definitions = protocol::write_structured_results_text(results);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The writer copies text as it is: a definition that is not UTF-8 is not JSON Codex can read.
  if (!support::utf8::is_valid(definitions)) return std::nullopt;
  // The definitions go last because the fixed text ends with the colon that introduces them.
  std::string text(instructions);
  text += TERMINAL_RESULT_INSTRUCTIONS;
  text += definitions;
  return text;
}

json thread_params(const std::string& cwd, const std::string& developer_instructions,
                   const std::optional<std::string>& model, json config) {
  json params = {{"cwd", cwd},
                 {"developerInstructions", developer_instructions},
                 {"config", std::move(config)},
                 {"approvalPolicy", "on-request"},
                 {"approvalsReviewer", "auto_review"},
                 {"sandbox", "workspace-write"}};
  // Without a model the key is left out, not sent as null.
  if (model) params["model"] = *model;
  return params;
}

support::Result<json> configure_capabilities(support::process::Command& builder,
                                             const runs::CapabilityProjection& projection) {
  json config = json::object();
  if (!projection.plugin_directories.empty()) {
    // Codex loads a plugin only as it installed it into its own home; the receipt names the
    // reference it installed under, and must be of the release the Run resolved.
    const auto home = codex_home(builder.environment());
    // Needed only for plugins, so a Run without them does not fail for want of a Codex home. The
    // plugins come before the servers, so the home is found in the environment the caller
    // supplied, before any server's variables join it.
    if (!home) return support::fail("Codex home unavailable");
    // Directories and digests are parallel lists read with one index below; unequal lengths would
    // pair a plugin with the wrong digest or read past the end.
    if (projection.plugin_content_digests.size() != projection.plugin_directories.size()) {
      return support::fail("plugin releases not resolved");
    }
    const auto uv = internal_uv_command();
    for (std::size_t i = 0; i < projection.plugin_directories.size(); ++i) {
      const auto& directory = projection.plugin_directories[i];
      auto key = native_plugin_key(directory, projection.plugin_content_digests[i], *home, uv);
      if (!key) return support::fail(std::move(key.error()).context("plugin " + directory));
      config["plugins." + *key + ".enabled"] = true;
    }
  }
  // Null is not an object either, so a projection without servers has to carry {}.
  if (!projection.mcp_servers.is_object()) return support::fail("MCP servers are not an object");
  const auto& optional = projection.optional_mcp_servers;
  for (const auto& [name, server] : projection.mcp_servers.items()) {
    // Checked before the name is built into the key prefix or a header variable.
    if (!valid_server_name(name)) {
      return support::fail("MCP server name " + named(name) + " is not one Codex accepts");
    }
    if (!server.is_object()) return support::fail(refused(name, "not an object"));
    const auto prefix = "mcp_servers." + name;
    // A server is required unless it is listed as optional; for an optional one the key is absent,
    // not false.
    if (std::find(optional.begin(), optional.end(), name) == optional.end()) {
      config[prefix + ".required"] = true;
    }
    if (auto copied = copy_launch_members(server, name, prefix, config); !copied) {
      return support::fail(std::move(copied.error()));
    }
    if (const auto env = server.find("env"); env != server.end()) {
      if (auto added = add_server_environment(*env, name, builder, prefix, config); !added) {
        return support::fail(std::move(added.error()));
      }
    }
    if (const auto headers = server.find("headers"); headers != server.end()) {
      if (auto added = add_server_headers(*headers, name, builder, prefix, config); !added) {
        return support::fail(std::move(added.error()));
      }
    }
  }
  return config;
}

std::optional<StructuredResultEnvelope> read_final_answer(
    std::string_view final_text, const std::vector<EnabledStructuredResult>& results) {
  // Both texts are read under the strict reader's depth bound, so nothing below recurses past
  // it; the payload's own bound is checked with the envelope.
  auto answer = protocol::wire::parse_value(final_text);
  if (!answer || !answer->is_object()) return std::nullopt;
  // Checks presence only; apart from "payload_json", the members' types are left to
  // parse_structured_result_envelope.
  for (const char* key : {"kind", "body", "name", "payload_json", "artifacts"}) {
    if (!answer->contains(key)) return std::nullopt;
  }
  const auto& payload_text = (*answer)["payload_json"];
  if (!payload_text.is_string()) return std::nullopt;
  // Turns the text "{\"n\":1}" into the object {"n":1}; text that is not JSON makes the whole
  // answer none. This must precede the move of the answer below, because payload_text refers into
  // it.
  auto payload = protocol::wire::parse_value(payload_text.get_ref<const std::string&>());
  if (!payload) return std::nullopt;
  json envelope = std::move(*answer);
  envelope.erase("payload_json");
  envelope["payload"] = std::move(*payload);
  return parse_structured_result_envelope(envelope, results);
}

WorkerOutcome terminal_result_with_artifacts(std::string_view final_text,
                                             const std::vector<EnabledStructuredResult>& results,
                                             const protocol::ClaimedRun& run,
                                             const std::filesystem::path& working_directory,
                                             const std::filesystem::path& output_directory,
                                             runs::ArtifactStore& store) {
  // An answer that cannot be read ends here, before any artifact is captured.
  auto parsed = read_final_answer(final_text, results);
  if (!parsed) {
    return wo::Failed{RunFailureReason::engine_failed, "codex.structured_result_invalid"};
  }

  auto capture = [&](const std::vector<ArtifactDeclaration>& declarations) {
    // With nothing declared, the store and the directories are not touched.
    if (declarations.empty()) return CapturedArtifacts{};
    return capture_terminal_artifacts(store, run, working_directory, output_directory,
                                      declarations);
  };
  if (auto* text = std::get_if<StructuredResultEnvelope::Text>(&parsed->value)) {
    auto captured = capture(text->artifacts);
    // An error from the capture travels inside the completed outcome; it does not turn the Run
    // into a failed one.
    return wo::Completed{std::move(text->body), std::move(captured.records),
                         std::move(captured.snapshot_error)};
  }
  // Relies on the envelope having just two alternatives: std::get would throw for a third.
  auto& result = std::get<StructuredResultEnvelope::StructuredResult>(parsed->value);
  auto captured = capture(result.artifacts);
  return wo::StructuredResult{std::move(result.name), std::move(result.payload),
                              std::move(result.body), std::move(captured.records),
                              std::move(captured.snapshot_error)};
}

}  // namespace velmor::engines::codex
