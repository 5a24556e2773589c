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
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"
#include "support/utf8.hpp"

namespace velmor::capabilities {
namespace {

using support::Error;
using support::fail;
using support::Result;
using support::Status;
namespace fs = support::fs;

constexpr std::string_view kLimits = "Skill source exceeds bounded file limits";
constexpr std::string_view kLink = "Skill source contains a symbolic link";
constexpr std::string_view kUnsupported = "Skill source contains an unsupported file";

struct CollectedFile {
  std::string path;
  std::string bytes;
};

struct PendingDirectory {
  std::string relative;  // "" for the root; "/"-joined raw names otherwise
  std::string display;   // the same path with invalid UTF-8 replaced
  std::size_t depth = 0;
};

Result<std::vector<std::string>> list_names(int dirfd) {
  auto names = fs::list_directory_at(dirfd);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

std::string join(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

class TreeReader {
 public:
  explicit TreeReader(int root_fd) : root_fd_(root_fd) {}

  Result<std::vector<CollectedFile>> read() {
    std::vector<PendingDirectory> stack{{"", "", 0}};
    while (!stack.empty()) {
      PendingDirectory current = std::move(stack.back());
      stack.pop_back();
      fs::Fd dir;
      if (current.relative.empty()) {
        dir = fs::Fd(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
        if (!dir) return fail(support::system_error("duplicate directory descriptor", errno));
      } else {
        auto opened = fs::open_beneath(root_fd_, current.relative, O_RDONLY | O_DIRECTORY);
        if (!opened) return fail(std::move(opened.error()));
        dir = std::move(*opened);
      }
      auto names = list_names(dir.get());
      if (!names) return fail(std::move(names.error()).context("list " + current.display));
      for (const auto& name : *names) {
        auto status = visit(dir.get(), current, name, stack);
        if (!status) return fail(std::move(status.error()));
      }
    }
    return std::move(files_);
  }

 private:
  Status visit(int dirfd, const PendingDirectory& parent, const std::string& name,
               std::vector<PendingDirectory>& stack) {
    const std::string display = join(parent.display, support::utf8::lossy(name));
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(support::system_error("inspect " + display, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (parent.depth + 1 > kMaxSkillDepth) return fail(std::string(kLimits));
      stack.push_back({join(parent.relative, name), display, parent.depth + 1});
      return {};
    }
    if (S_ISLNK(st.st_mode)) return fail(std::string(kLink));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kUnsupported));
    return read_file(dirfd, name, display);
  }

  // The size is judged from the open descriptor before a byte is read, and the read itself is
  // bounded by what is left of the budget, so a file that grows meanwhile cannot get past it.
  Status read_file(int dirfd, const std::string& name, const std::string& display) {
    if (files_.size() >= kMaxSkillFiles) return fail(std::string(kLimits));
    fs::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      // The entry was swapped for a link after it was looked at.
      if (errno == ELOOP) return fail(std::string(kLink));
      return fail(support::system_error("open " + display, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(support::system_error("inspect " + display, errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kUnsupported));
    const std::size_t remaining = kMaxSkillBytes - total_bytes_;
    if (static_cast<std::uintmax_t>(st.st_size) > remaining) return fail(std::string(kLimits));
    auto bytes = fs::read_bounded(fd.get(), remaining);
    if (!bytes) {
      if (::fstat(fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > remaining) {
        return fail(std::string(kLimits));
      }
      return fail(std::move(bytes.error()).context("read " + display));
    }
    total_bytes_ += bytes->size();
    files_.push_back({display, std::move(*bytes)});
    return {};
  }

  int root_fd_;
  std::vector<CollectedFile> files_;
  std::size_t total_bytes_ = 0;
};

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

  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(files->size());
  for (const auto& file : *files) pairs.emplace_back(file.path, file.bytes);

  SkillSourceRead read;
  auto& preview = read.preview;
  preview.identity = "velmor/local/" + manifest->name;
  preview.name = manifest->name;
  preview.description = manifest->description;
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
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) return fail("Skill source is not a directory");
  const auto root = std::filesystem::canonical(directory, ec);
  if (ec) {
    return fail(Error(fmt::format("resolve {}: {}", directory.string(), ec.message())));
  }
  auto root_fd = fs::open_directory(root);
  if (!root_fd) return fail(std::move(root_fd.error()));
  return read_tree(root_fd->get(), support::utf8::lossy(root.native()));
}

Result<SkillSourceRead> read_skill_source_at(int directory_fd) {
  return read_tree(directory_fd, std::string());
}

}  // namespace velmor::capabilities
