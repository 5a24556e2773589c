#pragma once

// Small fixtures for the capability store tests: skill directories on disk, a capability
// directory, installed skills and workspace bindings.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "capabilities/directory_bindings.hpp"
#include "capabilities/host_capabilities.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

namespace velmor::capabilities::test_fixtures {

namespace stdfs = std::filesystem;

inline std::string skill_md(const std::string& name, const std::string& body = "# Use it\n") {
  return "---\nname: " + name + "\ndescription: A skill called " + name + "\n---\n" + body;
}

inline void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path.string(), content);
}

// A skill directory <parent>/<name> with its SKILL.md and the given extra files.
inline stdfs::path make_skill(const stdfs::path& parent, const std::string& name,
                              const std::string& body = "# Use it\n",
                              const std::map<std::string, std::string>& files = {}) {
  const auto dir = parent / name;
  stdfs::remove_all(dir);
  put(dir / "SKILL.md", skill_md(name, body));
  for (const auto& [path, content] : files) put(dir / path, content);
  return dir;
}

inline mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every entry below `dir` (relative paths), so a test can show nothing appeared or vanished.
inline std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto relative = stdfs::relative(it->path(), dir).string();
    entries[relative] = it->is_regular_file() && !it->is_symlink() ? test::read_file(it->path())
                        : it->is_symlink()                         ? "<link>"
                                                                   : "<dir>";
  }
  return entries;
}

class CapabilityStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = HostCapabilities::open(root());
    ASSERT_TRUE(opened) << opened.error().full();
    caps = std::move(*opened);
  }
  // Read-only trees (Run skill views) need their modes lifted before they can go.
  void TearDown() override { (void)support::fs::remove_tree(base()); }
  stdfs::path base() const { return stdfs::path(temp.path()); }
  stdfs::path root() const { return base() / "cap"; }

  // Inspects and installs the skill in `dir` (a local directory source); returns it installed.
  InstalledSkill install(const stdfs::path& dir) {
    const SkillSource source{SkillSourceKind::local_directory, dir.string(), std::nullopt};
    auto preview = caps->inspect_skill_source(source, dir, std::nullopt);
    EXPECT_TRUE(preview) << preview.error().full();
    if (!preview) return {};
    auto installed =
        caps->install_skill_inspection(preview->inspection_id, preview->content_digest);
    EXPECT_TRUE(installed) << installed.error().full();
    return installed ? *installed : InstalledSkill{};
  }

  // A binding of a new workspace to `path`, written the way the binding store writes it.
  void bind(const stdfs::path& path) {
    const StoredDirectoryBinding binding{support::Uuid::v7(), support::Uuid::v7(), path.string()};
    put(root() / "directories" / (binding.directory_binding_id.to_string() + ".json"),
        write_directory_binding(binding));
  }

  test::TempDir temp;
  std::shared_ptr<HostCapabilities> caps;
};

// Runs `scenario` as an unprivileged user when this process is root (permission bits do not
// stop root), else in place. `scenario` returns "" on success or what went wrong. Directories
// the scenario must own are handed over with `owned`.
inline std::string run_unprivileged(const std::vector<stdfs::path>& owned,
                                    const std::function<std::string()>& scenario) {
  if (::geteuid() != 0) return scenario();
  constexpr uid_t kNobody = 65534;
  for (const auto& path : owned) {
    if (::chown(path.c_str(), kNobody, kNobody) != 0) return "chown failed: " + path.string();
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string result;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      result = "cannot drop privileges";
    } else {
      result = scenario();
    }
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "scenario process failed";
  return result;
}

}  // namespace velmor::capabilities::test_fixtures
