#include "capabilities/platform_skills.hpp"
#include "support/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/skill_manifest.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"

namespace velmor::capabilities::platform_skills {
namespace {

using support::fail;
using support::Result;
using support::Status;
namespace fs = support::fs;

constexpr std::string_view kHeader =
    "\n\nPlatform methods for this Run: when instructed to use a method, read its full contents "
    "from the exact file below. These locations supersede previous Run paths and same-named "
    "ambient Skills.\n";

// JSON string literal: quote and backslash escaped, control characters as \b \t \n \f \r or
// \u00xx, everything else (solidus and non-ASCII included) as is.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The skill's directory is entered without following a link, so a link planted at
// <directory>/<name> cannot send the file elsewhere; SKILL.md itself is created exclusively.
Status write_skill(int dirfd, const protocol::PlatformSkill& skill,
                   const std::filesystem::path& file) {
  const auto error = [&](std::string what, int code) {
    return fail(support::system_error(std::move(what) + " " + file.string(), code));
  };
  if (::mkdirat(dirfd, skill.name.c_str(), 0777) != 0 && errno != EEXIST) {
    return error("create directory for", errno);
  }
  fs::Fd skill_dir(
      ::openat(dirfd, skill.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!skill_dir) return error("open directory for", errno);
  fs::Fd out(::openat(skill_dir.get(), "SKILL.md",
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return error("create", errno);
  if (const int code = support::fs::write_all(out.get(), skill.content); code != 0) {
    return error("write", code);
  }
  if (::close(out.release()) != 0) return error("close", errno);
  return {};
}

}  // namespace

Result<std::string> prepare(std::span<const protocol::PlatformSkill> skills,
                            const std::filesystem::path& directory) {
  if (skills.empty()) return std::string();

  std::set<std::string_view> seen;
  for (const auto& skill : skills) {
    auto manifest = skill_manifest::parse(skill.content);
    if (!manifest) return fail(std::move(manifest.error()));
    if (manifest->name != skill.name || !skill.name.starts_with("velmor-") ||
        !seen.insert(skill.name).second) {
      return fail("Invalid or duplicate Platform Skill name");
    }
  }
  // Names are valid skill names, so a path is UTF-8 exactly when the directory is; checked once,
  // before anything is written.
  if (!support::utf8::is_valid(directory.native())) {
    return fail("path contains invalid UTF-8 characters");
  }

  if (auto created = fs::create_directories(directory, 0777); !created) {
    return fail(std::move(created.error()));
  }
  auto dir = fs::open_directory(directory);
  if (!dir) return fail(std::move(dir.error()));

  std::string appendix(kHeader);
  for (const auto& skill : skills) {
    const auto file = directory / skill.name / "SKILL.md";
    if (auto written = write_skill(dir->get(), skill, file); !written) {
      return fail(std::move(written.error()));
    }
    appendix += "- " + skill.name + ": " + json_quoted(file.native()) + "\n";
  }
  return appendix;
}

std::string digest(std::span<const protocol::PlatformSkill> skills) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(skills.size());
  for (const auto& skill : skills) pairs.emplace_back(skill.name, skill.content);
  // string_view ordering compares bytes as unsigned, a proper prefix first.
  std::sort(pairs.begin(), pairs.end());
  std::string text = "[";
  for (const auto& [name, content] : pairs) {
    if (text.size() > 1) text += ",";
    text += "[" + json_quoted(name) + "," + json_quoted(content) + "]";
  }
  text += "]";
  return support::sha256_hex(text);
}

}  // namespace velmor::capabilities::platform_skills
