/*
 * Reads a skill's directory tree into memory and turns it into a JSON content object, a digest and
 * a preview. Both public readers end in read_tree, one after resolving a path to a descriptor, the
 * other with a descriptor the caller holds. TreeReader collects the regular files within the count
 * and byte limits, then read_tree sorts them, requires a root SKILL.md and fills in the result.
 * Digest and content are built from the same bytes in memory, so a change on disk meanwhile cannot
 * set them apart.
 */
#include "capabilities/skill_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capabilities/skill_manifest.hpp"
#include "protocol/capability_digest.hpp"
#include "support/daemon_stop.hpp"
#include "support/digest.hpp"
#include "support/excerpt.hpp"
#include "support/fs.hpp"
#include "support/fs_tree.hpp"
#include "support/utf8.hpp"

namespace velmor::capabilities {
namespace {

using support::Error;
using support::fail;
using support::Result;
using support::Status;
namespace fs = support::fs;

// Shared by three refusals, too deep a tree, too many files and too many bytes, so the text alone
// does not tell which limit was hit.
constexpr std::string_view kLimits = "Skill source exceeds bounded file limits";
constexpr std::string_view kLink = "Skill source contains a symbolic link";
constexpr std::string_view kUnsupported = "Skill source contains an unsupported file";

struct CollectedFile {
  std::string path;
  std::string bytes;
};

class TreeReader {
 public:
  explicit TreeReader(int root_fd) : root_fd_(root_fd) {}

  // Good for one call per reader: the collected files are moved out and the byte count is not
  // reset.
  Result<std::vector<CollectedFile>> read() {
    const fs::TreeWalk walk{.too_deep = std::string(kLimits), .sorted = true};
    auto walked =
        fs::walk_tree(root_fd_, walk, [this](const fs::TreeEntry& entry) { return visit(entry); });
    if (!walked) return fail(std::move(walked.error()));
    return std::move(files_);
  }

 private:
  Result<fs::TreeStep> visit(const fs::TreeEntry& entry) {
    if (auto going = support::check_daemon_stop(); !going) return fail(std::move(going.error()));
    switch (entry.kind) {
      case fs::TreeEntryKind::directory:
        return fs::TreeStep::descend;
      case fs::TreeEntryKind::link:
        return fail(std::string(kLink));
      case fs::TreeEntryKind::other:
        return fail(std::string(kUnsupported));
      case fs::TreeEntryKind::regular:
        break;
    }
    if (auto read = read_file(entry); !read) return fail(std::move(read.error()));
    return fs::TreeStep::next;
  }

  // The size is judged from the open descriptor before a byte is read, and the read itself is
  // bounded by what is left of the budget, so a file that grows meanwhile cannot get past it.
  Status read_file(const fs::TreeEntry& entry) {
    const std::string display = support::utf8::lossy(entry.path);
    // Files 1 to 128 pass and the next one fails before it is opened; directories do not count.
    if (files_.size() >= kMaxSkillFiles) return fail(std::string(kLimits));
    auto file = fs::open_tree_file(entry.directory, std::string(entry.name));
    if (!file) return fail(std::move(file.error()));
    // The entry was swapped for a link after it was looked at.
    if (file->is_link()) return fail(std::string(kLink));
    if (!file->is_regular()) return fail(std::string(kUnsupported));
    // With 2,097,152 bytes allowed and 1,500,000 already read, the next file may bring 597,152.
    // The outer result carries a read error; an empty inner value means the file did not fit.
    auto bytes = fs::read_within(*file, kMaxSkillBytes - total_bytes_);
    if (!bytes) return fail(std::move(bytes.error()).context("read " + display));
    if (!*bytes) return fail(std::string(kLimits));
    total_bytes_ += (*bytes)->size();
    files_.push_back({display, std::move(**bytes)});
    return {};
  }

  int root_fd_;
  std::vector<CollectedFile> files_;
  std::size_t total_bytes_ = 0;
};

// Valid UTF-8 is stored as it is and other bytes as Base64, because JSON strings have to be UTF-8.
// Each element gets exactly one of the two content keys.
nlohmann::json content_object(const std::vector<CollectedFile>& files) {
  auto list = nlohmann::json::array();
  for (const auto& file : files) {
    nlohmann::json element = nlohmann::json::object();
    if (support::utf8::is_valid(file.bytes)) {
      element["content"] = file.bytes;
    } else {
      element["content_base64"] = support::base64_encode(file.bytes);
    }
    element["path"] = file.path;
    list.push_back(std::move(element));
  }
  return nlohmann::json{{"files", std::move(list)}};
}

}  // namespace

// Goes through text because parsing into ordered_json keeps the key order of the wire description,
// which a plain nlohmann::json would sort.
nlohmann::ordered_json to_json(const SkillInspection& preview) {
  return nlohmann::ordered_json::parse(protocol::wire::write_text(preview));
}

Result<SkillInspection> skill_inspection_from_json(const nlohmann::json& value) {
  // Records written by other versions may carry keys this one does not know: they are dropped
  // before the strict reader sees the object.
  if (!value.is_object()) return protocol::wire::read_value<SkillInspection>(value);
  static constexpr auto description = SkillInspection::wire_description();
  const auto known_key = [](std::string_view key) {
    return std::apply([&](const auto&... field) { return ((field.key == key) || ...); },
                      description.fields);
  };
  // Only keys of the wire description are copied. A missing required key is not filled in here, so
  // the strict reader still sees that it is absent.
  nlohmann::json known = nlohmann::json::object();
  for (const auto& [key, member] : value.items()) {
    if (known_key(key)) known[key] = member;
  }
  return protocol::wire::read_value<SkillInspection>(known);
}

namespace {

Result<SkillSourceRead> read_tree(int root_fd, std::string location) {
  auto files = TreeReader(root_fd).read();
  if (!files) return fail(std::move(files.error()));
  // Full path order differs from an order by entry name within each directory: `a` comes before
  // `a-b`, yet `a-b` comes before `a/x` because '-' sorts below '/'. The digest and the `files`
  // array both take this order, so the sort has to precede them.
  std::stable_sort(files->begin(), files->end(),
                   [](const CollectedFile& a, const CollectedFile& b) { return a.path < b.path; });

  const auto skill_md = std::find_if(files->begin(), files->end(),
                                     [](const CollectedFile& f) { return f.path == "SKILL.md"; });
  if (skill_md == files->end()) return fail("Skill source has no root SKILL.md");
  if (const auto bad = support::utf8::first_invalid(skill_md->bytes)) {
    return fail(Error(fmt::format("invalid UTF-8 sequence at byte {}", *bad))
                    .context("SKILL.md must be UTF-8"));
  }
  auto manifest = skill_manifest::parse(skill_md->bytes);
  if (!manifest) return fail(std::move(manifest.error()));

  // These are views into `files`, which must stay unchanged until the digest is computed.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(files->size());
  for (const auto& file : *files) pairs.emplace_back(file.path, file.bytes);

  SkillSourceRead read;
  auto& preview = read.preview;
  // Provisional for an inspection: inspect_skill_source replaces the identity, the inspection id
  // and the source.
  preview.identity = "velmor/local/" + manifest->name;
  preview.name = manifest->name;
  preview.description = manifest->description;
  // A version that the manifest holds as a number rather than a string also falls back to "local".
  const auto version = manifest->metadata.find("version");
  preview.version = version != manifest->metadata.end() && version->second.is_string()
                        ? version->second.get<std::string>()
                        : "local";
  preview.content_digest = protocol::capability_digest::release_content_digest(pairs);
  preview.file_count = files->size();
  preview.source = SkillSource{SkillSourceKind::local_directory, std::move(location), std::nullopt};
  read.content = content_object(*files);
  return read;
}

}  // namespace

Result<SkillSourceRead> read_skill_source(const std::filesystem::path& directory) {
  // The location is read as written or not at all: a NUL would cut it short.
  if (auto checked = support::refuse_nul("path", directory.native()); !checked) {
    return fail(std::move(checked.error()).context("Skill source is not a directory"));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) return fail("Skill source is not a directory");
  // The resolved path is both opened and reported, so the location names the real directory even
  // when `directory` is a link.
  const auto root = std::filesystem::canonical(directory, ec);
  if (ec) {
    return fail(
        Error(fmt::format("resolve {}: {}", support::excerpt(directory.string()), ec.message())));
  }
  auto root_fd = fs::open_directory(root);
  if (!root_fd) return fail(std::move(root_fd.error()));
  return read_tree(root_fd->get(), support::utf8::lossy(root.native()));
}

Result<SkillSourceRead> read_skill_source_at(int directory_fd) {
  return read_tree(directory_fd, std::string());
}

}  // namespace velmor::capabilities
