/*
 * Turns a plugin directory into an inspection: its files, the manifest or manifests it carries,
 * its components, digests and warnings. inspect_snapshot drives the work: it reads the tree,
 * chooses manifest formats by the paths found in it, parses each one, requires several manifests
 * to agree, and only then computes digests and fills the result. The tree holds sizes, modes and a
 * shared root descriptor rather than contents, so every size is judged before the bytes behind it
 * are read. Parsing starts in read_plugin_manifest, which does the checks common to all formats
 * and hands over to the reader for one format family. Separate readers take a single manifest or
 * MCP file directly from disk, under the same size limits.
 */
#include "plugins/plugin_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "capabilities/installation_store.hpp"
#include "capabilities/source_staging.hpp"
#include "protocol/capability_digest.hpp"
#include "support/daemon_stop.hpp"
#include "support/fs.hpp"
#include "support/fs_tree.hpp"
#include "support/utf8.hpp"
#include "support/whatwg_url.hpp"

namespace velmor::plugins {

namespace stdfs = std::filesystem;

namespace {

// inspect_snapshot fails with exactly this text and is_missing_plugin_manifest recognises the
// failure by comparing it, so no other failure may use the same words.
constexpr std::string_view kMissingManifest = "Plugin has no supported Plugin manifest";

// Every reader of a manifest judges it here, by the size its descriptor showed.
support::Status check_manifest_size(std::uint64_t size) {
  // A manifest of exactly kManifestByteLimit bytes still passes.
  if (size > kManifestByteLimit) return support::fail("Plugin manifest exceeds its size limit");
  return {};
}

}  // namespace

// read_copy_mcp_file calls this twice, on the size the descriptor reports and on the number of
// bytes read, so both refusals carry the same words.
support::Status check_mcp_file_size(std::uint64_t size) {
  if (size > kMcpFileByteLimit) return support::fail("Plugin MCP file exceeds its size limit");
  return {};
}

namespace {

// Relies on the tree's key order: if any path starts with the prefix, the first key not less than
// the prefix does too. Callers end the prefix with a slash, so "hooks/" matches "hooks/a.json" but
// not a plain file named "hooks".
bool has_prefix_path(const FileTree& tree, std::string_view prefix) {
  const auto it = tree.lower_bound(std::string(prefix));
  return it != tree.end() && std::string_view(it->first).starts_with(prefix);
}

// Names under which the tree holds <dir>/<name>/SKILL.md, sorted, unique.
std::vector<std::string> skill_names_under(const FileTree& tree, const std::string& dir) {
  // The slash keeps a sibling such as "skills-old/x/SKILL.md" from counting as part of "skills".
  const std::string prefix = dir + "/";
  std::vector<std::string> names;
  // Paths sharing a prefix are neighbours in the ordered tree, so the scan can stop at the first
  // one without it.
  for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) continue;
    // SKILL.md must sit exactly one level down. For "a/docs/SKILL.md" the first slash is at 1 and
    // the remainder is "docs/SKILL.md", so "a" is not taken as a Skill on its account.
    if (rest.substr(slash + 1) != "SKILL.md") continue;
    names.emplace_back(rest.substr(0, slash));
  }
  // Path order is not name order: "a-b/SKILL.md" comes before "a/SKILL.md" because '-' sorts
  // before '/', while the name "a" belongs before "a-b". Component order would otherwise depend on
  // that.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Checks the dot-separated identifiers after '-' or '+' in a version. `numeric_rule` turns on the
// ban on leading zeros, which applies to pre-releases only: "1.0.0-01" is refused and "1.0.0+01"
// is accepted. `what` only names the part in errors.
support::Status parse_identifiers(std::string_view text, bool numeric_rule, std::string_view what) {
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches an empty text as well as "a..b" and a trailing dot. For "a." the second round starts
    // at offset 2, the end of the text, where substr still yields an empty part.
    if (part.empty()) return support::fail(fmt::format("empty identifier segment in {}", what));
    if (!std::ranges::all_of(part, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-';
        })) {
      return support::fail(fmt::format("unexpected character in {}", what));
    }
    const bool numeric = std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    // "0" alone is allowed, and "0a" is not numeric, so neither falls under the rule.
    if (numeric_rule && numeric && part.size() > 1 && part.front() == '0') {
      return support::fail(fmt::format("invalid leading zero in {}", what));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Reads the claude and codex formats. Name, version, description and author must be present, while
// skills, icon, assets and MCP servers are optional. The first bad field ends the read with an
// error; unlike the agent reader, this one adds no warnings.
support::Result<ParsedPluginManifest> read_native_manifest(ParsedPluginManifest parsed,
                                                           const FileTree& tree) {
  // `m` refers into `parsed`, so parsed.manifest must stay in place until the function returns.
  const nlohmann::json& m = parsed.manifest;
  auto name = string_field(m, "name", 128);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!std::ranges::all_of(*name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
      })) {
    return support::fail("Plugin name is invalid");
  }
  parsed.name = std::move(*name);
  auto version = string_field(m, "version", 128);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto valid = parse_semantic_version(*version); !valid) {
    return std::unexpected(std::move(valid.error()).context(
        "Plugin version must be valid semantic versioning"));
  }
  parsed.version = std::move(*version);
  auto description = string_field(m, "description", 2048);
  if (!description) return std::unexpected(std::move(description.error()));
  parsed.description = std::move(*description);

  std::string author;
  const auto found_author = m.find("author");
  // The author is either a plain string or an object with a "name". A missing author matches
  // neither branch and is refused with the same error as a wrong type.
  if (found_author != m.end() && found_author->is_string()) {
    author = found_author->get<std::string>();
  } else if (found_author != m.end() && found_author->is_object()) {
    auto author_name = string_field(*found_author, "name", 128);
    if (!author_name) return std::unexpected(std::move(author_name.error()));
    author = std::move(*author_name);
  } else {
    return support::fail("Plugin manifest author is invalid");
  }
  // The publisher is kept as a slug and inspect_snapshot compares it in that form, so two
  // manifests of one plugin agree when their authors give equal slugs.
  parsed.publisher = slug(author);
  if (parsed.publisher.empty()) return support::fail("Plugin publisher is invalid");

  if (const auto skills = m.find("skills"); skills != m.end()) {
    if (skills->is_string()) {
      auto dir = normalize_manifest_path(skills->get_ref<const std::string&>());
      if (!dir) return std::unexpected(std::move(dir.error()));
      // A directory with its own SKILL.md is a single Skill, and nothing below it is looked at.
      // Otherwise each child with a SKILL.md becomes one: "skills" holding a/SKILL.md and
      // b/SKILL.md gives "skills/a" and "skills/b".
      if (tree.contains(*dir + "/SKILL.md")) {
        parsed.skills.push_back(*dir);
      } else {
        for (const auto& skill : skill_names_under(tree, *dir)) {
          parsed.skills.push_back(*dir + "/" + skill);
        }
        if (parsed.skills.empty()) return support::fail("Plugin Skill directory contains no Skills");
      }
    } else if (skills->is_array()) {
      // Entries of an array each name one Skill directory. They are not expanded into children,
      // and whether a SKILL.md exists there is not checked at this point. An empty array is
      // accepted and declares no Skills.
      for (const auto& element : *skills) {
        if (!element.is_string()) return support::fail("Plugin Skill path must be a string");
        auto dir = normalize_manifest_path(element.get_ref<const std::string&>());
        if (!dir) return std::unexpected(std::move(dir.error()));
        parsed.skills.push_back(std::move(*dir));
      }
    } else {
      return support::fail("Plugin manifest skills must be a path or an array");
    }
  }
  // The icon becomes the first entry of the assets list, ahead of whatever "assets" declares.
  if (const auto icon = m.find("icon"); icon != m.end()) {
    if (!icon->is_string()) return support::fail("Plugin icon path must be a string");
    parsed.assets.push_back(icon->get<std::string>());
  }
  if (const auto assets = m.find("assets"); assets != m.end()) {
    if (!assets->is_array()) return support::fail("Plugin assets must be an array of paths");
    for (const auto& asset : *assets) {
      if (!asset.is_string()) return support::fail("Plugin asset path must be a string");
      parsed.assets.push_back(asset.get<std::string>());
    }
  }
  // The key's presence decides, whatever its value, so a manifest that declares mcpServers leaves
  // a .mcp.json in the tree unused. The value is stored as it stands; in the fallback it is the
  // file's path as a string.
  if (const auto servers = m.find("mcpServers"); servers != m.end()) {
    parsed.mcp_servers = *servers;
  } else if (tree.contains(".mcp.json")) {
    parsed.mcp_servers = ".mcp.json";
  }
  return parsed;
}

// Accepts 1 to 64 lowercase letters, digits, '-' and '.', with a letter or digit at both ends and
// neither separator doubled. "a-b.c" passes; "-a", "a--b" and "A" do not.
bool valid_agent_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!std::ranges::all_of(name, [&](char c) { return alnum(c) || c == '-' || c == '.'; })) {
    return false;
  }
  // front() and back() need a non-empty name, which the length test above ensures.
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return name.find("--") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Reads the agent-plugins format. Only the schema and name are required; a known field of the
// wrong type is an error, while an unknown field or malformed "extensions" only adds a warning.
// Skills and the MCP file are found by fixed locations in the tree, not by manifest paths.
support::Result<ParsedPluginManifest> read_agent_manifest(ParsedPluginManifest parsed,
                                                          const FileTree& tree) {
  const nlohmann::json& m = parsed.manifest;
  const auto schema = m.find("$schema");
  if (schema == m.end() || !schema->is_string() || *schema != kAgentPluginSchema) {
    return support::fail(fmt::format("Unsupported Agent Plugins schema; expected {}",
                                     kAgentPluginSchema));
  }
  const auto name = m.find("name");
  if (name == m.end() || !name->is_string()) return support::fail("Plugin name must be a string");
  if (!valid_agent_name(name->get_ref<const std::string&>())) {
    return support::fail("Invalid Agent Plugins name");
  }
  parsed.name = name->get<std::string>();
  // This pass only checks types and collects warnings. The values are read after it, when version,
  // description and author are known to have the right type if present.
  for (const auto& [key, value] : m.items()) {
    if (key == "name" || key == "$schema") continue;
    if (key == "author") {
      if (!value.is_object()) return support::fail("Plugin author must be an object");
      for (const auto& [member, text] : value.items()) {
        if ((member != "name" && member != "email" && member != "url") || !text.is_string()) {
          return support::fail("Plugin author permits only name, email, and url strings");
        }
      }
    } else if (key == "version" || key == "license" || key == "homepage" || key == "repository" ||
               key == "description") {
      if (!value.is_string()) return support::fail(fmt::format("Plugin {} must be a string", key));
    } else if (key == "keywords") {
      if (!value.is_array() || !std::ranges::all_of(value, [](const auto& k) { return k.is_string(); })) {
        return std::unexpected(support::Error("invalid type: expected a sequence of strings")
                                   .context("Plugin keywords must be strings"));
      }
    } else if (key == "extensions") {
      // The value stays in the manifest, so native_components has to test again that it is an
      // object.
      if (!value.is_object()) parsed.warnings.emplace_back("Plugin extensions ignored: expected an object");
    } else {
      parsed.warnings.push_back(fmt::format("Plugin field {} ignored: unknown core field", key));
    }
  }
  // A "skills" key in the manifest plays no part here; the loop above has already reported it as
  // an unknown core field.
  for (const auto& skill : skill_names_under(tree, "skills")) parsed.skills.push_back("skills/" + skill);
  // The tree has entries for regular files only, so a key "skills" means a file stands where the
  // directory is expected.
  if (tree.contains("skills")) {
    parsed.warnings.emplace_back("Plugin Skills skipped: skills is not a directory");
  }
  const auto text_or_empty = [](const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  parsed.version = text_or_empty(m, "version");
  parsed.description = text_or_empty(m, "description");
  // An author without a name leaves the publisher empty, which this format allows. Unlike in the
  // native reader, the name is kept as written instead of being turned into a slug.
  if (const auto author = m.find("author"); author != m.end()) {
    parsed.publisher = text_or_empty(*author, "name");
  }
  if (tree.contains("mcp.json")) parsed.mcp_servers = "mcp.json";
  return parsed;
}

// Lists the parts of a plugin that need engine support, in the order of kNames whatever the
// manifests' order. `manifests` must not be empty. For agent-plugins the first manifest is enough,
// because inspect_snapshot pairs that format with no other.
std::vector<std::string> native_components(const std::vector<ParsedPluginManifest>& manifests,
                                           const FileTree& tree) {
  std::vector<std::string> out;
  if (manifests.front().format == "agent-plugins") {
    const auto& m = manifests.front().manifest;
    const auto extensions = m.find("extensions");
    // The tests run in this order because a const JSON object must not be indexed with a key it
    // lacks, and "extensions" may be something other than an object.
    const bool declared = extensions != m.end() && extensions->is_object() &&
                          extensions->contains("com.openai") &&
                          (*extensions)["com.openai"].is_object();
    if (declared || has_prefix_path(tree, "com.openai/")) out.emplace_back("com.openai");
    return out;
  }
  static constexpr std::array kNames = {"hooks",        "commands",   "agents",       "apps",
                                        "services",     "runtime",    "entrypoint",   "outputStyles",
                                        "lspServers",   "experimental", "workflows", "dependencies",
                                        "channels"};
  for (std::string_view name : kNames) {
    // Naming the key in any one manifest is enough, whatever its value. A directory of the same
    // name in the tree counts equally, and a few names have further locations below.
    bool listed = std::ranges::any_of(
        manifests, [&](const auto& parsed) { return parsed.manifest.contains(name); });
    listed = listed || has_prefix_path(tree, std::string(name) + "/");
    if (name == "lspServers") listed = listed || tree.contains(".lsp.json");
    if (name == "outputStyles") listed = listed || has_prefix_path(tree, "output-styles/");
    if (name == "experimental") {
      listed = listed || has_prefix_path(tree, "themes/") || tree.contains("monitors.json");
    }
    if (listed) out.emplace_back(name);
  }
  return out;
}

// The last part of a path for display, or nothing when that would be empty, a dot name or not
// UTF-8. "/a/b/" gives "b"; "/" keeps its only slash, leaves an empty part and gives nothing.
std::optional<std::string> last_component(std::string_view location) {
  while (location.size() > 1 && location.ends_with('/')) location.remove_suffix(1);
  const auto slash = location.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? location : location.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !support::utf8::is_valid(last)) {
    return std::nullopt;
  }
  return std::string(last);
}

}  // namespace

// `path` must be a key of the tree, since at() throws otherwise; inspect_snapshot passes only
// paths it has found there. Any format other than "agent-plugins" goes to the native reader.
support::Result<ParsedPluginManifest> read_plugin_manifest(std::string_view format,
                                                           std::string_view path,
                                                           const FileTree& tree) {
  const PluginFile& file = tree.at(std::string(path));
  // The size recorded by the tree walk is judged first, so an oversized manifest is refused
  // without loading it.
  if (auto within = check_manifest_size(file.size()); !within) {
    return std::unexpected(std::move(within.error()));
  }
  auto bytes = file.bytes();
  if (!bytes) return std::unexpected(read_failure(std::move(bytes.error()), path));
  auto value = protocol::wire::parse_value(*bytes);
  if (!value) {
    return std::unexpected(std::move(value.error()).context("Plugin manifest must be valid UTF-8 JSON"));
  }
  if (!value->is_object()) return support::fail("Plugin manifest must be an object");
  ParsedPluginManifest parsed;
  parsed.format = format;
  parsed.path = path;
  parsed.manifest = std::move(*value);
  if (format == "agent-plugins") return read_agent_manifest(std::move(parsed), tree);
  return read_native_manifest(std::move(parsed), tree);
}

namespace {

// O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open of a named pipe
// from waiting for a writer, so the regular-file check after it gets to run. O_NOCTTY keeps a
// terminal from becoming the process's controlling one.
constexpr int kManifestOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The manifest open on `fd`, named `name` in errors, judged by its size before it is read.
support::Result<std::string> read_open_manifest(const support::fs::Fd& fd,
                                                const std::string& name) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(support::system_error("inspect " + name, errno));
  }
  // The type comes from the open descriptor, not the path, so it describes the very file that is
  // read below.
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(support::Error("not a regular file").context("read " + name));
  }
  if (auto within = check_manifest_size(static_cast<std::uint64_t>(info.st_size)); !within) {
    return std::unexpected(std::move(within.error()));
  }
  // A manifest that grows after its size was judged is cut off at the limit and refused.
  auto bytes = support::fs::read_bounded(fd.get(), kManifestByteLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read " + name));
  return bytes;
}

}  // namespace

// Opens `name` relative to the directory descriptor `dir`, which is borrowed and stays open.
support::Result<std::string> read_manifest_file(int dir, const std::string& name) {
  support::fs::Fd fd(::openat(dir, name.c_str(), kManifestOpenFlags));
  if (!fd) return std::unexpected(support::system_error(name, errno));
  return read_open_manifest(fd, name);
}

support::Result<std::string> read_manifest_file(const stdfs::path& path) {
  support::fs::Fd fd(::open(path.c_str(), kManifestOpenFlags));
  if (!fd) return std::unexpected(support::system_error("open " + path.string(), errno));
  return read_open_manifest(fd, path.string());
}

// Returns nothing when the copy has no usable MCP file at `path`: missing, a link, or not a
// regular file. Other open failures, and a file over the limit, are errors, so a caller can tell
// absence from refusal.
support::Result<std::optional<std::string>> read_copy_mcp_file(const stdfs::path& path) {
  support::fs::Fd fd(::open(path.c_str(), kManifestOpenFlags));
  if (!fd) {
    // ELOOP: a link, which a copy's reader never follows; ENOTDIR: a file where a directory of
    // the path would be.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(support::system_error("open " + path.string(), errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(support::system_error("inspect " + path.string(), errno));
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  if (auto within = check_mcp_file_size(static_cast<std::uint64_t>(info.st_size)); !within) {
    return std::unexpected(std::move(within.error()));
  }
  // The hook, when set, runs between the size check and the read, the window in which the file can
  // still grow.
  if (mcp_file_size_checked_for_testing) mcp_file_size_checked_for_testing(path);
  // A file that grows after its size was judged is cut off one byte past the bound and refused
  // with the same words.
  auto bytes = support::fs::read_at_most(fd.get(), kMcpFileByteLimit + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read " + path.string()));
  // The read asks for one byte more than the limit, so a file that has grown yields limit + 1
  // bytes and fails here, while one of exactly the limit passes.
  if (auto within = check_mcp_file_size(bytes->size()); !within) {
    return std::unexpected(std::move(within.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Only validates; no parsed parts are returned. It takes three numeric components, then an
// optional pre-release after '-' and optional build metadata after '+'.
support::Status parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  std::optional<std::string_view> pre;
  std::optional<std::string_view> build;
  // '+' is split off before '-' because build metadata may contain dashes. "1.0.0+a-b" has build
  // "a-b" and no pre-release; searching for the dash first would make "b" a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const auto dot = core.find('.', start);
    if ((part < 2) == (dot == std::string_view::npos)) {
      return support::fail(part < 2 ? "unexpected end of version number" : "unexpected character after patch version");
    }
    const std::string_view number = core.substr(start, part < 2 ? dot - start : std::string_view::npos);
    if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
      return support::fail("expected a numeric version component");
    }
    if (number.size() > 1 && number.front() == '0') {
      return support::fail("invalid leading zero in version number");
    }
    if (number.size() > 19) return support::fail("version number exceeds u64::MAX");
    // For the third component `dot` is npos and the sum wraps to 0, but the loop ends there and
    // the value is not used.
    start = dot + 1;
  }
  if (pre) {
    if (auto valid = parse_identifiers(*pre, true, "pre-release identifier"); !valid) return valid;
  }
  if (build) {
    if (auto valid = parse_identifiers(*build, false, "build metadata"); !valid) return valid;
  }
  return {};
}

namespace {

// The offset of the first byte of the regular file `fd` (`size` bytes) that is not UTF-8, read
// through a buffer: a sequence cut by a buffer's end is judged with the bytes that follow it.
support::Result<std::optional<std::uint64_t>> first_invalid_utf8(int fd, std::uint64_t size) {
  std::string pending;  // an incomplete sequence from the end of the last piece
  std::uint64_t consumed = 0;
  std::optional<std::uint64_t> found;
  // Gives the length a lead byte announces. It serves only to tell whether a sequence is cut;
  // validity itself is judged by first_invalid.
  auto sequence_length = [](unsigned char lead) -> std::size_t {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;  // not a lead byte: the check finds it where it is
  };
  auto read = capabilities::stream_file(fd, size, [&](std::string_view piece) -> support::Status {
    // Once a bad byte is found, the remaining pieces are passed over with success, so an error
    // from the stream still means a failed read and not bad text.
    if (found) return {};
    std::string text = std::move(pending);
    text.append(piece);
    // The file offset of text[0], which lies before this piece by the length of the carried bytes.
    // With 100 bytes consumed, 2 of them carried, and a piece of 50, `text` has 52 bytes and
    // `base` is 98.
    const std::uint64_t base = consumed - (text.size() - piece.size());
    consumed += piece.size();
    std::size_t complete = text.size();
    // On the last piece nothing is held back, so a sequence cut short by the end of the file is
    // reported as invalid.
    if (consumed < size) {
      // Back over the continuation bytes at the end to the sequence's lead byte.
      std::size_t lead = text.size();
      while (lead > 0 && text.size() - lead < 3 &&
             (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
      }
      // Holds back the final sequence if it needs more bytes than are present. With 10 bytes
      // ending in E2 82, the lead byte is at 8 and announces 3 bytes; 8 + 3 exceeds 10, so 8 bytes
      // are judged now and 2 wait for the next piece.
      if (lead > 0 &&
          lead - 1 + sequence_length(static_cast<unsigned char>(text[lead - 1])) > text.size()) {
        complete = lead - 1;
      }
    }
    if (const auto bad = support::utf8::first_invalid(std::string_view(text).substr(0, complete))) {
      found = base + *bad;
      return {};
    }
    pending = text.substr(complete);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!found && !pending.empty()) {
    if (const auto bad = support::utf8::first_invalid(pending))
      found = size - pending.size() + *bad;
  }
  return found;
}

}  // namespace

// Walks the directory open on `root` (borrowed) and records each accepted regular file under its
// portable path. Type, count and size are judged before any content is read, and the first
// violation ends the walk with an error instead of a partial tree.
support::Result<FileTree> read_tree_at(int root, bool skip_inspection_record) {
  namespace fs = support::fs;
  constexpr std::string_view kLimits = "Plugin exceeds bounded file limits";
  constexpr std::string_view kLink = "Plugin source contains a symbolic link";
  constexpr std::string_view kUnsupported = "Plugin source contains an unsupported file";
  // The tree's files are read through this descriptor of its root when they are asked for.
  auto held = std::make_shared<fs::Fd>(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*held) return std::unexpected(support::system_error("open tree root", errno));
  const std::shared_ptr<const fs::Fd> tree_root = held;
  FileTree tree;
  std::uint64_t total = 0;
  const fs::TreeWalk walk{.too_deep = std::string(kLimits)};
  auto walked =
      fs::walk_tree(root, walk, [&](const fs::TreeEntry& entry) -> support::Result<fs::TreeStep> {
        // Asked at every entry, so a stopping daemon does not have to wait for a large tree to be
        // finished.
        if (auto going = support::check_daemon_stop(); !going) {
          return std::unexpected(std::move(going.error()));
        }
        const bool top = entry.depth == 1;
        // Skipped whatever its kind, but only at the root; a deeper .git is treated like any other
        // entry.
        if (top && entry.name == ".git") return fs::TreeStep::next;
        // The record lies beside the staged files but is not part of the plugin. Counting it would
        // change the file count and content digest between inspections of the same tree.
        if (skip_inspection_record && entry.path == kInspectionRecordName)
          return fs::TreeStep::next;
        switch (entry.kind) {
          case fs::TreeEntryKind::directory:
            return fs::TreeStep::descend;
          case fs::TreeEntryKind::link:
            // Links directly under the root are left out of the tree, while a link further down
            // refuses the whole source.
            if (top) return fs::TreeStep::next;
            return support::fail(std::string(kLink));
          case fs::TreeEntryKind::other:
            return support::fail(std::string(kUnsupported));
          case fs::TreeEntryKind::regular:
            break;
        }
        if (tree.size() >= kTreeFileLimit) return support::fail(std::string(kLimits));
        const std::string name(entry.name);
        auto file = fs::open_tree_file(entry.directory, name);
        if (!file) return std::unexpected(std::move(file.error()));
        // Swapped since it was listed: judged as what it is now.
        if (file->is_link()) {
          if (top) return fs::TreeStep::next;
          return support::fail(std::string(kLink));
        }
        if (!file->is_regular()) return support::fail(std::string(kUnsupported));
        // Judged by its size before a byte of it is read.
        const auto size = static_cast<std::uint64_t>(file->info.st_size);
        // `total` stays at or below the limit, so the subtraction cannot wrap, whereas adding
        // `size` first could overflow.
        if (size > kTreeByteLimit - total) return support::fail(std::string(kLimits));
        total += size;
        auto portable = portable_path(entry.path);
        if (!portable) return std::unexpected(std::move(portable.error()));
        // Only these two extensions must be UTF-8 and have their whole content read during the
        // walk; other files are recorded unread.
        if (portable->ends_with(".json") || portable->ends_with(".md")) {
          auto bad = first_invalid_utf8(file->fd.get(), size);
          if (!bad) return std::unexpected(read_failure(std::move(bad.error()), entry.path));
          if (*bad) {
            return std::unexpected(
                support::Error(fmt::format("invalid utf-8 sequence at byte {}", **bad))
                    .context("Plugin text file must be UTF-8"));
          }
        }
        PluginFile found(tree_root, std::string(entry.path), size, file->info.st_mode);
        // The walk's own paths are distinct, so a collision means that two of them were given the
        // same portable path. The original path is kept in the PluginFile for opening it.
        if (!tree.emplace(std::move(*portable), std::move(found)).second) {
          return support::fail("Plugin contains a duplicate path");
        }
        return fs::TreeStep::next;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return tree;
}

support::Result<FileTree> read_tree(const stdfs::path& root, bool skip_inspection_record) {
  auto fd = support::fs::open_directory(root);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_tree_at(fd->get(), skip_inspection_record);
}

// Inspects the tree at `root` and writes nothing. `source` and `commit` are copied into the
// result, and the source also feeds the identity when it brings none of its own. Every
// incompatibility found on the way is an error, so a returned inspection is always marked
// compatible.
support::Result<PluginInspection> inspect_snapshot(const stdfs::path& root,
                                                   const PluginSource& source,
                                                   const std::optional<std::string>& commit) {
  std::error_code ec;
  const auto root_manifest = stdfs::status(root / "plugin.json", ec);
  // Needed before the tree is read: a directory named plugin.json has no entry there, so it would
  // pass for absent and the other formats would be tried.
  if (stdfs::exists(root_manifest) && !stdfs::is_regular_file(root_manifest)) {
    return support::fail("Plugin root plugin.json must be a regular file");
  }
  auto tree = read_tree(root, true);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<std::pair<std::string_view, std::string_view>> formats;
  // A root plugin.json excludes the other two formats. Without one, the claude and codex manifests
  // may both be present; claude is then first and supplies the description and the components.
  if (tree->contains("plugin.json")) {
    formats.emplace_back("agent-plugins", "plugin.json");
  } else {
    if (tree->contains(".claude-plugin/plugin.json")) {
      formats.emplace_back("claude", ".claude-plugin/plugin.json");
    }
    if (tree->contains(".codex-plugin/plugin.json")) {
      formats.emplace_back("codex", ".codex-plugin/plugin.json");
    }
  }
  std::vector<ParsedPluginManifest> manifests;
  for (const auto& [format, path] : formats) {
    auto parsed = read_plugin_manifest(format, path, *tree);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    manifests.push_back(std::move(*parsed));
  }
  if (manifests.empty()) return support::fail(std::string(kMissingManifest));
  // A reference into the vector, so `manifests` must not grow from here on.
  const ParsedPluginManifest& first = manifests.front();
  for (const auto& other : manifests) {
    if (other.name != first.name || other.version != first.version ||
        other.publisher != first.publisher) {
      return support::fail("Plugin manifests declare conflicting identity");
    }
  }
  // An identity carried by the source takes precedence. Otherwise it is derived from source kind,
  // location and plugin name, so the same plugin from another location gets its own derivation.
  const std::string identity =
      source.installation_identity
          ? *source.installation_identity
          : capabilities::direct_package_identity(display_name(source.kind), source.location,
                                                  first.name);
  // Taking only the first manifest's warnings loses none: just the agent-plugins reader produces
  // them, and its manifest stands alone.
  std::vector<std::string> warnings = first.warnings;
  if (first.format == "agent-plugins") {
    // A directory named mcp.json is absent from the tree, so the reader saw no MCP file. This
    // warning is what tells the user why no servers appear.
    if (stdfs::is_directory(stdfs::symlink_status(root / "mcp.json", ec))) {
      warnings.emplace_back("Plugin MCP disabled: mcp.json is not a file");
    }
  }
  auto components = build_components(first, *tree, identity, warnings);
  if (!components) return std::unexpected(std::move(components.error()));
  // A second manifest must describe the same components as the first; only the first set is kept.
  for (std::size_t i = 1; i < manifests.size(); ++i) {
    auto more = build_components(manifests[i], *tree, identity, warnings);
    if (!more) return std::unexpected(std::move(more.error()));
    if (component_signature(*more) != component_signature(*components)) {
      return support::fail("Plugin manifests declare conflicting components");
    }
  }
  PluginInspection inspection;
  inspection.native_components = native_components(manifests, *tree);
  // Native parts do not make the plugin incompatible; each one only adds a warning.
  for (const auto& name : inspection.native_components) {
    warnings.push_back(fmt::format("{} requires native Engine support", name));
  }
  // A single manifest is digested as parsed JSON, so whitespace in the file does not affect it.
  // With two, the digest covers both files by path and content, and a change to either one alters
  // it.
  if (manifests.size() == 1) {
    inspection.manifest_digest = digest_json(first.manifest);
  } else {
    std::vector<protocol::capability_digest::FileEntry> files;
    for (const auto& parsed : manifests) {
      files.push_back({parsed.path, tree->at(parsed.path).digest_source()});
    }
    auto digest = protocol::capability_digest::normalized_file_digest(std::move(files));
    if (!digest) return std::unexpected(std::move(digest.error()));
    inspection.manifest_digest = std::move(*digest);
  }
  // Covers the tree as read, so a root .git, links at the root and the inspection record have no
  // influence on it.
  auto content_digest = tree_digest(*tree);
  if (!content_digest) return std::unexpected(std::move(content_digest.error()));
  inspection.content_digest = std::move(*content_digest);
  inspection.file_count = tree->size();
  for (const auto& [path, file] : *tree) inspection.total_bytes += file.size();
  // Formats join in manifest order, so a plugin with both native manifests gets the ecosystem
  // "claude+codex".
  for (const auto& parsed : manifests) {
    if (!inspection.ecosystem.empty()) inspection.ecosystem += '+';
    inspection.ecosystem += parsed.format;
    inspection.manifest_formats.push_back(parsed.format);
  }
  inspection.publisher = first.publisher;
  inspection.package_name = first.name;
  inspection.identity = identity;
  inspection.name = first.name;
  inspection.description = first.description;
  inspection.version = first.version;
  inspection.source = source;
  inspection.source_display = source_display(source);
  inspection.resolved_commit = commit;
  inspection.compatible = true;
  inspection.components = std::move(*components);
  inspection.warnings = std::move(warnings);
  return inspection;
}

// Searches the whole error chain, so the failure is still recognised after callers have added
// context to it.
bool is_missing_plugin_manifest(const support::Error& error) {
  return std::ranges::find(error.chain(), kMissingManifest) != error.chain().end();
}

// A short label for showing a source to the user. Local sources give only their last path
// component, so the directories above it do not appear.
std::string source_display(const PluginSource& source) {
  if (source.kind == PluginSourceKind::local_directory ||
      source.kind == PluginSourceKind::local_archive) {
    return last_component(source.location).value_or("Local source");
  }
  // User name, password, query and fragment are removed because each can carry credentials, and
  // the rest of the URL is shown.
  if (auto url = support::whatwg_url::parse(source.location)) {
    url->username.clear();
    url->password.clear();
    url->query.reset();
    url->fragment.reset();
    return support::whatwg_url::serialize(*url);
  }
  // Reached only when the location does not parse as a URL, as with the short form user@host:path,
  // which is shown as host:path.
  if (const auto at = source.location.find('@'); at != std::string::npos) {
    return source.location.substr(at + 1);
  }
  return last_component(source.location).value_or("Git source");
}

}  // namespace velmor::plugins
