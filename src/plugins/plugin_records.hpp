/*
 * Defines the plugin data as plain structs, each with a wire_description that the wire layer uses
 * as its list of keys. An inspection carries a source and its components; a release repeats most
 * of those fields under an id of its own, and the installed views narrow them further and add
 * state such as enabled and update_policy. Equality is defaulted and so follows the fields by
 * itself, but the descriptions are written by hand: a field added without its entry there would be
 * compared yet not written.
 */
#pragma once

// The records of the plugin library: where a plugin comes from, what inspecting a staged copy
// found, the immutable release an install produces, its components, and the views of an
// installed plugin. Writers emit every key in declaration order (absent values as null); readers
// are strict (unknown, repeated and missing keys, wrong types).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/release_store.hpp"
#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::plugins {

namespace wire = protocol::wire;

enum class PluginSourceKind { local_directory, local_archive, git, https, npm };
// The parameter has no name because its type alone picks the overload. The words stand in the
// order of the enumerators, so a new kind has to go in the same place in both lists.
constexpr auto wire_enum(PluginSourceKind) {
  return wire::enumeration<PluginSourceKind>("PluginSourceKind", "local_directory",
                                             "local_archive", "git", "https", "npm");
}
// "LocalDirectory", "LocalArchive", "Git", "Https", "Npm": the kind text of direct identities.
std::string_view display_name(PluginSourceKind kind);

enum class PluginUpdatePolicy { automatic, manual, pinned };
// The first word differs from its enumerator: automatic is "auto" on the wire. Changing a word
// here also changes what policy_word returns and what parse_policy_word accepts.
constexpr auto wire_enum(PluginUpdatePolicy) {
  return wire::enumeration<PluginUpdatePolicy>("PluginUpdatePolicy", "auto", "manual", "pinned");
}
// Returns the wire word rather than the enumerator's spelling, so automatic gives "auto".
// parse_policy_word is its inverse, as it compares its input with these results.
std::string_view policy_word(PluginUpdatePolicy policy);
// Exactly "auto", "manual" or "pinned".
std::optional<PluginUpdatePolicy> parse_policy_word(std::string_view word);

// Skill is the default kind in both component structs, so code that builds a connector or a
// display asset has to set the kind itself.
enum class PluginComponentKind { skill, mcp_connector, display_asset };
constexpr auto wire_enum(PluginComponentKind) {
  return wire::enumeration<PluginComponentKind>("PluginComponentKind", "skill", "mcp_connector",
                                                "display_asset");
}

// Text-to-text maps (environment values, headers): written in ascending key order; a key read
// twice keeps its last value.
using TextMap = std::map<std::string, std::string>;

// Carried whole by inspections and releases. An installed plugin's view has just a source_name and
// the kind, so location and reference do not appear there.
struct PluginSource {
  PluginSourceKind kind = PluginSourceKind::local_directory;
  std::string location;
  std::optional<std::string> reference;
  std::optional<std::string> installation_identity;
  // None means that the source states no policy, which differs from a stated "manual" or "pinned";
  // it is written as null.
  std::optional<PluginUpdatePolicy> default_update_policy;

  friend bool operator==(const PluginSource&, const PluginSource&) = default;
  static constexpr auto wire_description() {
    using S = PluginSource;
    // With this mode an empty optional still produces its key: a source without a reference is
    // written with "reference" set to null, not with the key left out.
    constexpr auto null = wire::Write::null_when_none;
    return wire::record<S>("PluginSource", wire::required("kind", &S::kind),
                           wire::required("location", &S::location),
                           wire::optional("reference", &S::reference, null),
                           wire::optional("installation_identity", &S::installation_identity, null),
                           wire::optional("default_update_policy", &S::default_update_policy, null));
  }
};

// One variable a connector takes from the host; its value is never stored.
struct PluginEnvironmentReference {
  // Two names, so the variable can be called one thing by the connector and another on the host.
  // Both are required, even when they are equal.
  std::string connector_name;
  std::string host_name;

  friend bool operator==(const PluginEnvironmentReference&,
                         const PluginEnvironmentReference&) = default;
  static constexpr auto wire_description() {
    using E = PluginEnvironmentReference;
    return wire::record<E>("PluginEnvironmentReference",
                           wire::required("connector_name", &E::connector_name),
                           wire::required("host_name", &E::host_name));
  }
};

// A tool of a connector component: the same five strict keys as a connector release's tools.
using PluginMcpTool = capabilities::StoredMcpTool;

struct PluginComponent {
  support::Uuid id;
  PluginComponentKind kind = PluginComponentKind::skill;
  // Text identity, separate from the Uuid in id. The DataDirectory callback in plugin_mcp.hpp
  // takes a component identity to find the data directory, so changing it can point a connector at
  // another directory.
  std::string identity;
  std::string name;
  std::string description;
  std::string relative_path;
  std::string content_digest;
  // None and an empty string are different values here: the first is written as null, the second
  // as "". For a connector that runs through uv the declared command is "./bin/tavu-mcp", the
  // constant in plugin_mcp.hpp.
  std::optional<std::string> command;
  std::vector<std::string> args;
  bool network = false;
  std::optional<std::string> url;
  // Pairs of names without values. A value that is part of the plugin itself belongs in
  // literal_env.
  std::vector<PluginEnvironmentReference> environment;
  // Unlike environment, this map holds the values themselves, and they are written out with the
  // record. InstalledComponent has no such field, so the values do not reach that view.
  TextMap literal_env;
  std::optional<std::string> cwd;
  TextMap headers;
  std::vector<PluginMcpTool> tools;

  friend bool operator==(const PluginComponent&, const PluginComponent&) = default;
  static constexpr auto wire_description() {
    using C = PluginComponent;
    constexpr auto null = wire::Write::null_when_none;
    // The connector fields from args onward are declared defaulted or optional, while the
    // identifying fields before command are required. A component that is no connector therefore
    // needs no made-up command or url.
    return wire::record<C>(
        "PluginComponent", wire::required("id", &C::id), wire::required("kind", &C::kind),
        wire::required("identity", &C::identity), wire::required("name", &C::name),
        wire::required("description", &C::description),
        wire::required("relative_path", &C::relative_path),
        wire::required("content_digest", &C::content_digest),
        wire::optional("command", &C::command, null), wire::defaulted("args", &C::args),
        wire::defaulted("network", &C::network), wire::optional("url", &C::url, null),
        wire::defaulted("environment", &C::environment),
        wire::defaulted("literal_env", &C::literal_env), wire::optional("cwd", &C::cwd, null),
        wire::defaulted("headers", &C::headers), wire::defaulted("tools", &C::tools));
  }
};

// What inspect_archive in plugin_staging.cpp returns for an unpacked archive. The inspection_id
// takes part in equality, so two inspections of the same content with different ids compare
// unequal.
struct PluginInspection {
  support::Uuid inspection_id;
  std::string ecosystem;
  std::string publisher;
  std::string package_name;
  std::string identity;
  std::string name;
  std::string description;
  std::string version;
  PluginSource source;
  std::string source_display;
  // Written as null when there is no commit to name, so a consumer must not rely on a text being
  // there.
  std::optional<std::string> resolved_commit;
  std::string manifest_digest;
  std::vector<std::string> manifest_formats;
  std::vector<std::string> native_components;
  std::string content_digest;
  // Starts out true, so the code that fills in an inspection has to clear it when the plugin turns
  // out not to fit.
  bool compatible = true;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<PluginComponent> components;
  std::vector<std::string> warnings;

  friend bool operator==(const PluginInspection&, const PluginInspection&) = default;
  static constexpr auto wire_description() {
    using I = PluginInspection;
    constexpr auto null = wire::Write::null_when_none;
    // Of the lists, native_components alone is declared defaulted; manifest_formats, components
    // and warnings are required, so an inspection without warnings carries an empty list.
    return wire::record<I>(
        "PluginInspection", wire::required("inspection_id", &I::inspection_id),
        wire::required("ecosystem", &I::ecosystem), wire::required("publisher", &I::publisher),
        wire::required("package_name", &I::package_name), wire::required("identity", &I::identity),
        wire::required("name", &I::name), wire::required("description", &I::description),
        wire::required("version", &I::version), wire::required("source", &I::source),
        wire::required("source_display", &I::source_display),
        wire::optional("resolved_commit", &I::resolved_commit, null),
        wire::required("manifest_digest", &I::manifest_digest),
        wire::required("manifest_formats", &I::manifest_formats),
        wire::defaulted("native_components", &I::native_components),
        wire::required("content_digest", &I::content_digest),
        wire::required("compatible", &I::compatible), wire::required("file_count", &I::file_count),
        wire::required("total_bytes", &I::total_bytes),
        wire::required("components", &I::components), wire::required("warnings", &I::warnings));
  }
};

// Keeps the identity, source, digests and components of an inspection, but not its ecosystem,
// publisher, package name, compatible flag, counts or warnings. Whoever needs those has to take
// them from the inspection.
struct PluginRelease {
  support::Uuid release_id;
  std::string identity;
  std::string name;
  std::string description;
  std::string version;
  PluginSource source;
  std::string source_display;
  std::optional<std::string> resolved_commit;
  std::string manifest_digest;
  std::vector<std::string> manifest_formats;
  std::vector<std::string> native_components;
  std::string content_digest;
  // Full component records, with relative_path, literal_env, cwd and headers, which the installed
  // view leaves out.
  std::vector<PluginComponent> components;

  friend bool operator==(const PluginRelease&, const PluginRelease&) = default;
  static constexpr auto wire_description() {
    using R = PluginRelease;
    constexpr auto null = wire::Write::null_when_none;
    return wire::record<R>(
        "PluginRelease", wire::required("release_id", &R::release_id),
        wire::required("identity", &R::identity), wire::required("name", &R::name),
        wire::required("description", &R::description), wire::required("version", &R::version),
        wire::required("source", &R::source), wire::required("source_display", &R::source_display),
        wire::optional("resolved_commit", &R::resolved_commit, null),
        wire::required("manifest_digest", &R::manifest_digest),
        wire::required("manifest_formats", &R::manifest_formats),
        wire::defaulted("native_components", &R::native_components),
        wire::required("content_digest", &R::content_digest),
        wire::required("components", &R::components));
  }
};

// Views of an installed plugin; written only.
struct InstalledComponent {
  // A narrower form of PluginComponent plus the enabled flag. It drops relative_path, url,
  // literal_env, cwd and headers, so literal environment and header values stay out of the view; a
  // field added to PluginComponent does not show up here by itself.
  support::Uuid id;
  PluginComponentKind kind = PluginComponentKind::skill;
  std::string identity;
  std::string name;
  std::string description;
  std::string content_digest;
  bool enabled = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  bool network = false;
  std::vector<PluginEnvironmentReference> environment;
  std::vector<PluginMcpTool> tools;

  friend bool operator==(const InstalledComponent&, const InstalledComponent&) = default;
  static constexpr auto wire_description() {
    using C = InstalledComponent;
    constexpr auto null = wire::Write::null_when_none;
    // Here args, network, environment and tools are required where PluginComponent has them
    // defaulted. Nothing is lost by that, as the view is not read back.
    return wire::record<C>(
        "InstalledComponent", wire::required("id", &C::id), wire::required("kind", &C::kind),
        wire::required("identity", &C::identity), wire::required("name", &C::name),
        wire::required("description", &C::description),
        wire::required("content_digest", &C::content_digest),
        wire::required("enabled", &C::enabled), wire::optional("command", &C::command, null),
        wire::required("args", &C::args), wire::required("network", &C::network),
        wire::required("environment", &C::environment), wire::required("tools", &C::tools));
  }
};

// Joins two ids: id for the installed plugin and release_id for the release it refers to. Names,
// version and digests are repeated here, so the view can be shown without loading that release.
struct InstalledPlugin {
  support::Uuid id;
  support::Uuid release_id;
  std::string identity;
  std::string name;
  std::string description;
  std::string version;
  std::string source_name;
  PluginSourceKind source_kind = PluginSourceKind::local_directory;
  std::optional<std::string> resolved_commit;
  std::string manifest_digest;
  std::vector<std::string> manifest_formats;
  std::vector<std::string> native_components;
  std::string content_digest;
  // This flag is separate from the enabled flag on each component, so a plugin and its components
  // can differ.
  bool enabled = false;
  bool required = false;
  bool security_blocked = false;
  // A view whose policy was not filled in reads as "pinned", unlike default_update_policy in
  // PluginSource, which can be absent.
  PluginUpdatePolicy update_policy = PluginUpdatePolicy::pinned;
  std::vector<InstalledComponent> components;

  friend bool operator==(const InstalledPlugin&, const InstalledPlugin&) = default;
  static constexpr auto wire_description() {
    using P = InstalledPlugin;
    constexpr auto null = wire::Write::null_when_none;
    return wire::record<P>(
        "InstalledPlugin", wire::required("id", &P::id), wire::required("release_id", &P::release_id),
        wire::required("identity", &P::identity), wire::required("name", &P::name),
        wire::required("description", &P::description), wire::required("version", &P::version),
        wire::required("source_name", &P::source_name),
        wire::required("source_kind", &P::source_kind),
        wire::optional("resolved_commit", &P::resolved_commit, null),
        wire::required("manifest_digest", &P::manifest_digest),
        wire::required("manifest_formats", &P::manifest_formats),
        wire::required("native_components", &P::native_components),
        wire::required("content_digest", &P::content_digest),
        wire::required("enabled", &P::enabled), wire::required("required", &P::required),
        wire::required("security_blocked", &P::security_blocked),
        wire::required("update_policy", &P::update_policy),
        wire::required("components", &P::components));
  }
};

}  // namespace velmor::plugins

namespace velmor::protocol::wire {

// TextMap is an alias, so this specialization serves every std::map from string to string, not
// just those of plugins. It has to be declared before the first use that would instantiate the
// codec for that type, which is why it sits beside the records.
template <>
struct Codec<plugins::TextMap> {
  // A null is refused like any other node that is not an object; an empty map has to be given as
  // {}.
  static constexpr bool accepts_null = false;
  // The same words that read passes to invalid_type, so both places should change together.
  static std::string expected() { return "a map"; }
  static bool read(Reader& r, std::uint32_t at, plugins::TextMap& out);
  static void write_text(std::string& out, const plugins::TextMap& v);
  static nlohmann::json write_value(const plugins::TextMap& v);
};

}  // namespace velmor::protocol::wire
