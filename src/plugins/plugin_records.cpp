/*
 * Gives the plugin enums their text and moves text-to-text maps in and out of JSON. The update
 * policy words come from the wire codec in both directions, so text parsed here is what the
 * records hold. The map codec does its own reading and offers two writers, one appending JSON text
 * and one building a json value.
 */
#include "plugins/plugin_records.hpp"

namespace velmor::plugins {

std::string_view display_name(PluginSourceKind kind) {
  switch (kind) {
    case PluginSourceKind::local_directory:
      return "LocalDirectory";
    case PluginSourceKind::local_archive:
      return "LocalArchive";
    case PluginSourceKind::git:
      return "Git";
    case PluginSourceKind::https:
      return "Https";
    case PluginSourceKind::npm:
      return "Npm";
  }
  // Reached just for a value outside the enumerators; with no default label, compilers can warn
  // when a new kind lacks a case.
  return "LocalDirectory";
}

std::string_view policy_word(PluginUpdatePolicy policy) {
  return wire::Codec<PluginUpdatePolicy>::name(policy);
}

// Compares whole words, case included: "auto" gives automatic, while "Auto" or "automatic" gives
// nullopt.
std::optional<PluginUpdatePolicy> parse_policy_word(std::string_view word) {
  for (auto policy :
       {PluginUpdatePolicy::automatic, PluginUpdatePolicy::manual, PluginUpdatePolicy::pinned}) {
    if (policy_word(policy) == word) return policy;
  }
  return std::nullopt;
}

}  // namespace velmor::plugins

namespace velmor::protocol::wire {

bool Codec<plugins::TextMap>::read(Reader& r, std::uint32_t at, plugins::TextMap& out) {
  const Node& n = r.doc.node(at);
  if (n.type != NodeType::object) return r.invalid_type(at, "a map");
  // Cleared after the type check, so a non-object leaves the caller's map as it was.
  out.clear();
  return r.doc.for_each_member(at, [&](std::uint32_t key, std::uint32_t value) {
    std::string text;
    if (!Codec<std::string>::read(r, value, text)) return false;
    out.insert_or_assign(std::string(r.doc.text(r.doc.node(key))), std::move(text));
    return true;
  });
}

void Codec<plugins::TextMap>::write_text(std::string& out, const plugins::TextMap& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ',';
    first = false;
    append_escaped(out, key);
    out += ':';
    append_escaped(out, value);
  }
  out += '}';
}

nlohmann::json Codec<plugins::TextMap>::write_value(const plugins::TextMap& v) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : v) object[key] = value;
  return object;
}

}  // namespace velmor::protocol::wire
