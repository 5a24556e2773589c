/*
 * Turns the bytes of a marketplace manifest, in a Claude or a Codex layout, into plugin records
 * with checked names, bounded metadata and a typed source. The format is settled first, from the
 * files under a root or from a path and its contents, and then selects the field tables used for
 * decoding. Decoding fills plain intermediate records, and a failure there is kept in the wire
 * reader while the callbacks just return false. A second pass checks each intermediate entry and
 * converts it, handing its raw source value to the source parser, which applies the relative path
 * check where a path must stay inside a tree. One bad entry rejects the whole manifest, so callers
 * never get a partial list.
 */
#include "marketplaces/marketplace_manifest.hpp"

#include <sys/stat.h>

#include <functional>
#include <span>
#include <unordered_set>

#include "support/utf8.hpp"

namespace velmor::marketplaces {

namespace stdfs = std::filesystem;
namespace wire = protocol::wire;
using support::Result;

namespace {

// The name, description and category limits count bytes, not characters; the keyword limit counts
// list items and leaves their lengths alone.
constexpr std::size_t kNameLimit = 128;
constexpr std::size_t kDescriptionLimit = 2048;
constexpr std::size_t kCategoryLimit = 128;
constexpr std::size_t kKeywordLimit = 32;

// One key of a manifest record: how to read its value, and whether the record needs it.
struct FieldSpec {
  std::string_view key;
  // Applies to both forms of a record: a required field must appear as a key of an object, or lie
  // within the length of an array.
  bool required;
  // Returns false once the reader holds an error. The callbacks made by `into` capture the reader
  // and the output by reference, so a table must not outlive either.
  std::function<bool(std::uint32_t value)> read;
};

// Reads object `at` (or, when `sequence` allows it, an array of the values in field order) by
// `fields`. Keys not listed go to `other` when given and are ignored otherwise.
bool read_record(wire::Reader& r, std::uint32_t at, std::string_view record,
                 std::span<const FieldSpec> fields, bool sequence,
                 const std::function<void(std::string_view, std::uint32_t)>& other = {}) {
  const std::string expected = "struct " + std::string(record);
  const auto& node = r.doc.node(at);
  // The array form is positional, so the order of `fields` is part of the accepted format. A Codex
  // entry ["a", "./p"] fills name and source and leaves category empty, while ["a"] fails with
  // "invalid length 1, expected struct CodexMarketplacePlugin with 3 elements".
  if (node.type == wire::NodeType::array && sequence) {
    std::vector<std::uint32_t> elements;
    r.doc.for_each_element(at, [&](std::uint32_t element) {
      elements.push_back(element);
      return true;
    });
    // Checked before any element is read, so an array that is too long leaves the outputs
    // untouched.
    if (elements.size() > fields.size()) {
      return r.fail("invalid length " + std::to_string(elements.size()) +
                        ", expected fewer elements in array",
                    at);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < elements.size()) {
        if (!fields[i].read(elements[i])) return false;
      } else if (fields[i].required) {
        return r.fail("invalid length " + std::to_string(elements.size()) + ", expected " +
                          expected + " with " + std::to_string(fields.size()) + " elements",
                      at);
      }
    }
    return true;
  }
  if (node.type != wire::NodeType::object) return r.invalid_type(at, expected);
  // Parallel to `fields`: it catches a listed key that appears twice, and afterwards shows which
  // required keys never came.
  std::vector<bool> seen(fields.size(), false);
  const bool ok = r.doc.for_each_member(at, [&](std::uint32_t key, std::uint32_t value) {
    const std::string_view name = r.doc.text(r.doc.node(key));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      if (seen[i]) return r.fail(wire::duplicate_field(name), key);
      seen[i] = true;
      return fields[i].read(value);
    }
    if (other) other(name, value);
    return true;
  });
  // The reader already holds the error of the member that failed, so a bad value is reported ahead
  // of a missing field.
  if (!ok) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return r.fail("missing field `" + std::string(fields[i].key) + "`", at);
    }
  }
  return true;
}

std::function<bool(std::uint32_t)> into(wire::Reader& r, std::string& out) {
  return [&r, &out](std::uint32_t at) { return wire::Codec<std::string>::read(r, at, out); };
}
std::function<bool(std::uint32_t)> into(wire::Reader& r, std::vector<std::string>& out) {
  return [&r, &out](std::uint32_t at) {
    return wire::Codec<std::vector<std::string>>::read(r, at, out);
  };
}
// Accepts any JSON value, null included, so a required field read this way only has to be present.
// The shape of an entry's source is therefore judged later, by parse_plugin_source.
std::function<bool(std::uint32_t)> into(wire::Reader& r, nlohmann::json& out) {
  return [&r, &out](std::uint32_t at) {
    out = r.doc.to_value(at);
    return true;
  };
}

struct ManifestEntry {
  std::string name;
  // Kept as raw JSON because a source may be a plain string or an object with a kind.
  nlohmann::json source;
  std::string description;
  std::string category;
  std::vector<std::string> keywords;
  std::optional<nlohmann::json> others;  // Claude entries only
};

struct ManifestRecord {
  std::string name;
  std::vector<ManifestEntry> entries;
};

// Reads an array of entries, each with `read_entry`.
std::function<bool(std::uint32_t)> entries_into(
    wire::Reader& r, std::vector<ManifestEntry>& out,
    bool (*read_entry)(wire::Reader&, std::uint32_t, ManifestEntry&)) {
  // The element is appended before it is read, so a failing entry stays behind half filled;
  // read_manifest then drops the whole record. The reference from emplace_back stays valid because
  // nothing else is appended until read_entry returns.
  return [&r, &out, read_entry](std::uint32_t at) {
    if (r.doc.node(at).type != wire::NodeType::array) return r.invalid_type(at, "a sequence");
    return r.doc.for_each_element(at, [&](std::uint32_t element) {
      return read_entry(r, element, out.emplace_back());
    });
  };
}

bool read_claude_entry(wire::Reader& r, std::uint32_t at, ManifestEntry& entry) {
  // Must be set before reading: the callback below and parse_marketplace_manifest both dereference
  // it, even when the entry has no unlisted keys.
  entry.others = nlohmann::json::object();
  const FieldSpec fields[] = {{"name", true, into(r, entry.name)},
                              {"source", true, into(r, entry.source)},
                              {"description", false, into(r, entry.description)},
                              {"category", false, into(r, entry.category)},
                              {"keywords", false, into(r, entry.keywords)}};
  // Only the object form is allowed here, since unlisted values need their key names to be carried
  // along. Source, category and keywords are listed fields and so never reach `others`.
  return read_record(r, at, "ClaudeMarketplacePlugin", fields, false,
                     [&](std::string_view key, std::uint32_t value) {
                       (*entry.others)[std::string(key)] = r.doc.to_value(value);
                     });
}

// Keys outside this table, a description for instance, are ignored rather than refused, and the
// array form is accepted too.
bool read_codex_entry(wire::Reader& r, std::uint32_t at, ManifestEntry& entry) {
  const FieldSpec fields[] = {{"name", true, into(r, entry.name)},
                              {"source", true, into(r, entry.source)},
                              {"category", false, into(r, entry.category)}};
  return read_record(r, at, "CodexMarketplacePlugin", fields, true);
}

Result<ManifestRecord> read_manifest(MarketplaceManifestFormat format, std::string_view bytes) {
  const bool claude = format == MarketplaceManifestFormat::claude;
  const char* invalid =
      claude ? "Claude Marketplace manifest is invalid" : "Codex Marketplace manifest is invalid";
  auto doc = wire::Document::parse(bytes);
  if (!doc) return support::fail(std::move(doc.error()).context(invalid));
  wire::Reader r(*doc);
  ManifestRecord record;
  bool ok = false;
  if (claude) {
    // Description and owner are decoded only so that a wrongly typed description or an absent
    // owner fails the manifest; their values are then dropped.
    std::string description;
    nlohmann::json owner;
    // In the array form this order is name, description, plugins, owner. As the required owner
    // comes last, such an array needs exactly four elements.
    const FieldSpec fields[] = {{"name", true, into(r, record.name)},
                                {"description", false, into(r, description)},
                                {"plugins", true, entries_into(r, record.entries, read_claude_entry)},
                                {"owner", true, into(r, owner)}};
    ok = read_record(r, 0, "ClaudeMarketplaceManifest", fields, true);
  } else {
    const FieldSpec fields[] = {{"name", true, into(r, record.name)},
                                {"plugins", true, entries_into(r, record.entries, read_codex_entry)}};
    ok = read_record(r, 0, "CodexMarketplaceManifest", fields, true);
  }
  if (!ok) return support::fail(r.error().context(invalid));
  return record;
}

// Trimming serves only the blank test: " a " is valid and keeps its spaces, while "   " is
// refused. A name of 128 bytes passes and one of 129 does not.
bool valid_name(std::string_view name) {
  return name.size() <= kNameLimit && name.find('\0') == std::string_view::npos &&
         !support::utf8::trim(name).empty();
}

bool exists_as_file(const stdfs::path& path) {
  // stat follows symbolic links, so a link to a regular file counts. Any stat failure, such as a
  // denied directory, reads as "no such file".
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole path components from the end, so the suffix "a/m.json" matches "/r/a/m.json" but
// not "/r/xa/m.json".
bool ends_with_components(const stdfs::path& path, std::string_view suffix) {
  std::vector<std::string> have;
  for (const auto& part : path) have.push_back(part.string());
  std::vector<std::string> want;
  for (const auto& part : stdfs::path(suffix)) want.push_back(part.string());
  // Needed before std::equal, which is given no end for `have` and would run past its first
  // component.
  if (have.size() < want.size()) return false;
  return std::equal(want.rbegin(), want.rend(), have.rbegin());
}

// The value of member `key` when it is a string.
std::optional<std::string> member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  // A member of another type counts as absent, so callers go on to their next key or report it as
  // missing.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Result<ConventionalManifest> conventional_marketplace_manifest(const stdfs::path& root) {
  // The order matters: a root holding both files is treated as a Claude marketplace.
  if (auto path = root / kClaudeManifestPath; exists_as_file(path)) {
    return ConventionalManifest{MarketplaceManifestFormat::claude, path};
  }
  if (auto path = root / kCodexManifestPath; exists_as_file(path)) {
    return ConventionalManifest{MarketplaceManifestFormat::codex, path};
  }
  return support::fail("Marketplace manifest is missing; expected " +
                       std::string(kClaudeManifestPath) + " or " + std::string(kCodexManifestPath));
}

Result<MarketplaceManifestFormat> marketplace_manifest_format(const stdfs::path& path,
                                                              std::string_view bytes) {
  // A conventional path decides alone, without parsing the bytes; malformed content then surfaces
  // in parse_marketplace_manifest.
  if (ends_with_components(path, kClaudeManifestPath)) return MarketplaceManifestFormat::claude;
  if (ends_with_components(path, kCodexManifestPath)) return MarketplaceManifestFormat::codex;
  auto value = wire::parse_value(bytes);
  if (!value) return support::fail(std::move(value.error()).context("Marketplace manifest is invalid"));
  // Owner is required in Claude manifests and absent from the Codex table, so it tells the two
  // apart. Anything else that parses, even an array or a number, is called Codex and left for the
  // full read to accept or refuse.
  if (value->is_object() && value->contains("owner")) return MarketplaceManifestFormat::claude;
  return MarketplaceManifestFormat::codex;
}

Result<ParsedMarketplaceManifest> parse_marketplace_manifest(MarketplaceManifestFormat format,
                                                             const support::Uuid& source_id,
                                                             std::string_view revision,
                                                             std::string_view bytes) {
  // Comes before decoding, so an oversized input costs no parsing.
  if (bytes.size() > kMarketplaceManifestLimit) {
    return support::fail("Marketplace manifest exceeds its size limit");
  }
  auto record = read_manifest(format, bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!valid_name(record->name)) return support::fail("Marketplace manifest name is invalid");
  const bool claude = format == MarketplaceManifestFormat::claude;
  ParsedMarketplaceManifest parsed{std::move(record->name), {}};
  parsed.plugins.reserve(record->entries.size());
  std::unordered_set<std::string> seen;
  for (auto& entry : record->entries) {
    if (!valid_name(entry.name)) return support::fail("Marketplace Plugin name is invalid");
    // Names are compared byte for byte and untrimmed, so "a" and "a " are two different plugins.
    if (!seen.insert(entry.name).second) {
      return support::fail("Marketplace contains a duplicate Plugin name");
    }
    // Description and keywords are tested for Claude only, because the Codex reader never fills
    // them.
    const bool over = entry.category.size() > kCategoryLimit ||
                      (claude && (entry.description.size() > kDescriptionLimit ||
                                  entry.keywords.size() > kKeywordLimit));
    if (over) return support::fail("Marketplace Plugin metadata exceeds its bound");
    MarketplacePlugin plugin;
    if (claude) {
      // Rebuilds the entry's own manifest from the unlisted keys plus name and description. For
      // example {"name":"a","source":"./p","version":"1"} gives
      // {"version":"1","name":"a","description":""}. Name and description are copied here since
      // both are moved into the plugin further down.
      auto manifest = std::move(*entry.others);
      manifest["name"] = entry.name;
      manifest["description"] = entry.description;
      plugin.entry_manifest = std::move(manifest);
    }
    auto source = parse_plugin_source(entry.source);
    if (!source) return std::unexpected(std::move(source.error()));
    plugin.source_id = source_id;
    plugin.name = std::move(entry.name);
    if (claude) {
      plugin.description = std::move(entry.description);
      plugin.keywords = std::move(entry.keywords);
    }
    plugin.category = std::move(entry.category);
    plugin.source = std::move(*source);
    plugin.marketplace_revision = std::string(revision);
    parsed.plugins.push_back(std::move(plugin));
  }
  return parsed;
}

Result<MarketplacePluginSource> parse_plugin_source(const nlohmann::json& value) {
  namespace ps = plugin_source;
  // The short form: a bare string is a path relative to the marketplace itself.
  if (value.is_string()) {
    auto path = safe_relative(value.get_ref<const std::string&>());
    if (!path) return std::unexpected(std::move(path.error()));
    return ps::Relative{std::move(*path)};
  }
  if (!value.is_object()) return support::fail("Marketplace Plugin source is unsupported");
  // "kind" wins whenever it is present, so a "kind" that is not a string fails here even if
  // "source" holds a usable one.
  const auto kind_member = value.contains("kind") ? value.find("kind") : value.find("source");
  if (kind_member == value.end() || !kind_member->is_string()) {
    return support::fail("Marketplace Plugin source kind is missing");
  }
  const auto& kind = kind_member->get_ref<const std::string&>();
  // Each of these becomes a git argument, a URL or a path, which a NUL would cut short.
  for (const char* key :
       {"url", "path", "repository", "repo", "package", "version", "sha", "reference", "ref"}) {
    if (auto text = member(value, key)) {
      if (auto whole = support::refuse_nul("Marketplace Plugin source", *text); !whole) {
        return std::unexpected(std::move(whole.error()));
      }
    }
  }
  // The first string among sha, reference and ref is taken: {"sha":"abc","ref":"main"} yields
  // "abc". With none of them the reference stays empty.
  std::optional<std::string> reference = member(value, "sha");
  if (!reference) reference = member(value, "reference");
  if (!reference) reference = member(value, "ref");
  auto checked_path = [&](std::string text) -> Result<std::string> { return safe_relative(text); };

  if (kind == "git" || kind == "url" || kind == "git-subdir") {
    auto url = member(value, "url");
    if (!url) return support::fail("Git URL is missing");
    auto path = member(value, "path");
    // Only git-subdir demands a path; for git and url a path is optional, and giving one turns the
    // source into a subdirectory source. So kind "url" with path "./tools" becomes GitSubdirectory
    // with "tools".
    if (!path && kind == "git-subdir") return support::fail("Git Plugin subdirectory is missing");
    if (!path) return ps::Git{std::move(*url), std::move(reference)};
    auto checked = checked_path(std::move(*path));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return ps::GitSubdirectory{std::move(*url), std::move(reference), std::move(*checked)};
  }
  if (kind == "github") {
    auto repository = member(value, "repository");
    if (!repository) repository = member(value, "repo");
    if (!repository) return support::fail("GitHub repository is missing");
    return ps::Github{std::move(*repository), std::move(reference)};
  }
  if (kind == "npm") {
    auto package = member(value, "package");
    if (!package) return support::fail("npm package is missing");
    return ps::Npm{std::move(*package), member(value, "version")};
  }
  if (kind == "https_archive") {
    auto url = member(value, "url");
    if (!url) return support::fail("HTTPS Plugin archive URL is missing");
    if (!url->starts_with("https://")) return support::fail("Plugin archive source must use HTTPS");
    return ps::HttpsArchive{std::move(*url)};
  }
  if (kind == "local" || kind == "directory" || kind == "local_directory") {
    auto path = member(value, "path");
    if (!path) return support::fail("local Plugin path is missing");
    // The two directory kinds keep their path exactly as written, absolute or not; only "local"
    // goes through the relative check and becomes the same type as a bare string source.
    if (kind != "local") return ps::LocalDirectory{std::move(*path)};
    auto checked = checked_path(std::move(*path));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return ps::Relative{std::move(*checked)};
  }
  return support::fail("Marketplace Plugin source is unsupported");
}

// Returns the path without one leading "./", otherwise unchanged: "./a//b/" gives "a//b/".
// Repeated and trailing slashes are accepted but not normalised.
Result<std::string> safe_relative(std::string_view text) {
  if (text == "." || text == "./") return std::string(".");
  if (text.starts_with("./")) text.remove_prefix(2);
  auto unsafe = [] { return support::fail("Marketplace relative path is unsafe"); };
  // Must follow the prefix removal, or ".//etc" would slip through and come out as the absolute
  // path "/etc".
  if (text.empty() || text.starts_with('/') || text.find('\0') != std::string_view::npos) {
    return unsafe();
  }
  bool first = true;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty()) continue;
    // Any ".." component is refused, even in "a/../b", which would stay inside; "..a" is an
    // ordinary name and passes. A "." is refused only as the first component, so "././a" fails
    // while "a/./b" is accepted.
    if (component == ".." || (first && component == ".")) return unsafe();
    first = false;
  }
  return std::string(text);
}

}  // namespace velmor::marketplaces
