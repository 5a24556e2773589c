/*
 * Copies skills into workspaces and per-run views, and takes published copies back out. A
 * published copy lives in .agents/skills, with a JSON marker in .agents/velmor-skills recording
 * its source identity and content digest. Before a copy is replaced or removed, its digest is
 * computed again and must equal the marker's, so files a user edited or put there are refused.
 * Changes are staged under .agents and renamed into place, and a failed commit is rolled back.
 * HostCapabilities drives these helpers for given entries, for bound workspaces that already hold
 * a copy, and for a run's read-only view.
 */
#include "capabilities/workspace_skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "capabilities/directory_bindings.hpp"
#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/release_store.hpp"
#include "capabilities/skill_directory.hpp"
#include "capabilities/skill_manifest.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

namespace stdfs = std::filesystem;
using support::fs::Create;
using support::fs::Fd;

namespace {

constexpr std::size_t kMarkerBound = 64 * 1024;
constexpr char kAgents[] = ".agents";
constexpr char kSkills[] = "skills";
// Kept beside the skills directory, so a copy's digest covers skill files alone and no marker
// shows up among the skills.
constexpr char kMarkers[] = "velmor-skills";

// open_owned_directory_at reports a missing directory as an empty result, not an error. Here that
// becomes ENOENT, so a caller gets either a descriptor or an error under the display path.
support::Result<Fd> open_owned(int dirfd, const std::string& name, const std::string& display,
                               Create create) {
  auto opened = support::fs::open_owned_directory_at(dirfd, name, create);
  if (!opened) return std::unexpected(std::move(opened.error()).context("open " + display));
  if (!*opened) return support::fail(support::system_error("open " + display, ENOENT));
  return std::move(**opened);
}

// Opens a single name below dirfd. O_NOFOLLOW makes a link fail here, so a walk built step by step
// from these calls is not led out of its tree.
support::Result<Fd> open_subdirectory(int dirfd, const std::string& name) {
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return support::fail(support::system_error("open " + name, errno));
  return fd;
}

// Examines a link itself, so a dangling one counts as present; a stat that fails for whatever
// reason counts as absent.
bool entry_exists(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

support::Status rename_at(int from_dir, const std::string& from, int to_dir,
                          const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
    return support::fail(support::system_error("rename " + from + " to " + to, errno));
  }
  return {};
}

// A non-object, a missing key and a value of another type all give none. A malformed marker
// therefore matches no identity and no digest, and its skill is left alone.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The marker of skill `name` in the marker directory, parsed as any JSON value; none when the
// directory or the file is missing.
support::Result<std::optional<nlohmann::json>> read_marker(const std::optional<Fd>& markers,
                                                           const std::string& file) {
  if (!markers) return std::optional<nlohmann::json>();
  // O_NONBLOCK keeps the open from hanging on a FIFO under the marker's name, and O_NOFOLLOW turns
  // a link into an error instead of a missing marker.
  Fd fd(::openat(markers->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<nlohmann::json>();
    return support::fail(support::system_error("open workspace Skill marker " + file, errno));
  }
  auto text = support::fs::read_bounded(fd.get(), kMarkerBound);
  if (!text)
    return std::unexpected(std::move(text.error()).context("read workspace Skill marker " + file));
  auto doc = protocol::wire::Document::parse(*text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<nlohmann::json>(doc->to_value(0));
}

// The staging directory of one publication, removed with what is left in it however the
// publication ends.
class Staging {
 public:
  // Made inside .agents because the publication moves directories between here and .agents/skills
  // with renameat, which cannot cross file systems.
  static support::Result<Staging> create(int agents_fd) {
    auto made = support::fs::make_unique_directory_at(agents_fd, ".tmp", 6);
    if (!made) return std::unexpected(std::move(made.error()));
    return Staging(agents_fd, std::move(*made));
  }
  Staging(Staging&&) = default;
  ~Staging() {
    // An object without a descriptor, as after a move, removes nothing. Otherwise the contents go
    // first, since AT_REMOVEDIR takes only an empty directory; failures are ignored.
    if (!dir_.fd) return;
    (void)support::fs::remove_tree_contents(dir_.fd.get());
    ::unlinkat(agents_fd_, dir_.name.c_str(), AT_REMOVEDIR);
  }
  int fd() const { return dir_.fd.get(); }

 private:
  Staging(int agents_fd, support::fs::NewDirectory dir)
      : agents_fd_(agents_fd), dir_(std::move(dir)) {}
  // Borrowed: the .agents descriptor must stay open until this object is destroyed.
  // publish_workspace_skill ensures that by declaring the descriptor first.
  int agents_fd_;
  support::fs::NewDirectory dir_;
};

// The components of a skill file path below its directory, or the escape error.
support::Result<std::vector<std::string>> file_components(const std::string& path) {
  // Without the slash test, "/a" would lose its empty first segment in the loop below and be
  // written as "a".
  if (path.find('\\') != std::string::npos || path.starts_with('/')) {
    return support::fail("Skill file escapes its directory");
  }
  // The system calls take C strings and would stop at the NUL, creating another name than the one
  // listed.
  if (path.find('\0') != std::string::npos)
    return support::fail("Skill file path contains a NUL byte");
  std::vector<std::string> components;
  std::size_t start = 0;
  // Splits at slashes and drops empty and inner "." segments. For "docs//a.md" the slash at 4
  // gives "docs", the one at 5 an empty segment, and the rest from 6 is "a.md". An empty path
  // gives no components, which write_skill_file refuses.
  for (bool first = true;; first = false) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string::npos ? slash : slash - start);
    // ".." is refused even where the path would stay inside, as in "a/../b". "." is refused only
    // in front: "./a" fails, while "a/./b" becomes a and b.
    if (segment == ".." || (first && segment == ".")) {
      return support::fail("Skill file escapes its directory");
    }
    if (!segment.empty() && segment != ".") components.push_back(segment);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components;
}

// Creates the parent directories one component at a time and then the file, each relative to its
// parent's descriptor. The components must come from file_components, which has removed "..",
// slashes and NULs.
support::Status write_skill_file(int root_fd, const std::vector<std::string>& components,
                                 std::string_view bytes) {
  // No components names the directory itself, which exists.
  if (components.empty()) return support::fail("duplicate Skill file");
  Fd current;
  int at = root_fd;
  // Stops before the last component, which is the file. Comparing i + 1 with the size avoids an
  // unsigned subtraction.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const auto& name = components[i];
    // Files of one skill share directories, so an existing entry is accepted; if it is a file or a
    // link, the open below fails.
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return support::fail(support::system_error("create directory " + name, errno));
    }
    auto next = open_subdirectory(at, name);
    if (!next) return std::unexpected(std::move(next.error()));
    // Closes the previous level, which is no longer needed once its child is open. root_fd is
    // never owned here and stays open for the next file.
    current = std::move(*next);
    at = current.get();
  }
  const auto& last = components.back();
  // O_EXCL catches two listed paths that reduce to the same file, such as "a/b" and "a//b",
  // instead of letting the later one overwrite the earlier.
  Fd fd(::openat(at, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return support::fail("duplicate Skill file");
    return support::fail(support::system_error("create " + last, errno));
  }
  if (const int code = support::fs::write_all(fd.get(), bytes); code != 0) {
    return support::fail(support::system_error("write " + last, code));
  }
  return {};
}

// ordered_json keeps the insertion order, so the digest comes first in the text. The two keys are
// the ones publish_workspace_skill and update_published_skill look up in a marker.
std::string marker_text(const std::string& digest, std::string_view identity) {
  nlohmann::ordered_json marker;
  marker["digest"] = digest;
  marker["identity"] = identity;
  return marker.dump();
}

}  // namespace

// Accepts a directory that already exists but never overwrites a file in it. Files written before
// a failure stay, so cleaning up is the caller's part; a publication leaves it to its staging
// directory.
support::Status write_skill_files_at(int parent_fd, const std::string& name,
                                     const nlohmann::json& content) {
  if (::mkdirat(parent_fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return support::fail(support::system_error("create directory " + name, errno));
  }
  auto root = open_subdirectory(parent_fd, name);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto* files = skill_content_files(content);
  if (files == nullptr) return support::fail("Skill files");
  for (const auto& element : *files) {
    const auto* path = skill_file_path(element);
    if (path == nullptr) return support::fail("Skill file path");
    auto components = file_components(*path);
    if (!components) return std::unexpected(std::move(components.error()));
    auto bytes = skill_file_bytes(element);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto written = write_skill_file(root->get(), *components, *bytes); !written) {
      return written;
    }
  }
  return {};
}

// Path form of write_skill_files_at: makes the directory with its parents, then opens the parent
// so that the last name is reached without following a link. The path must end in a name, not a
// slash, because filename() would then be empty.
support::Status write_skill_files(const stdfs::path& directory, const nlohmann::json& content) {
  if (auto made = support::fs::create_directories(directory, 0777); !made) return made;
  const auto parent = directory.parent_path();
  auto parent_fd = support::fs::open_directory(parent.empty() ? "." : parent);
  if (!parent_fd) return std::unexpected(std::move(parent_fd.error()));
  return write_skill_files_at(parent_fd->get(), directory.filename().string(), content);
}

// Handles what lies below a directory first and the path itself last, so an error can leave part
// of the tree already read-only.
support::Status make_tree_read_only(const stdfs::path& path) {
  // O_NONBLOCK avoids waiting on a FIFO with no writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // Entries that cannot be opened (a socket) still take their mode by name.
    if (::chmod(path.c_str(), 0400) != 0) {
      return support::fail(support::system_error("chmod " + path.string(), errno));
    }
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return support::fail(support::system_error("inspect " + path.string(), errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto below = support::fs::make_tree_read_only_at(fd.get()); !below) {
      return std::unexpected(
          std::move(below.error()).context("make " + path.string() + " read-only"));
    }
  }
  // Directories keep the search bit, without which their entries could not be reached; files lose
  // their execute bits too.
  if (::fchmod(fd.get(), S_ISDIR(st.st_mode) ? 0500 : 0400) != 0) {
    return support::fail(support::system_error("chmod " + path.string(), errno));
  }
  return {};
}

// Publishes content as the skill's workspace copy, or removes the copy and its marker when content
// is null. It first proves that the present copy is an unchanged earlier publication of the same
// identity, then stages the new one, sets the old one aside, commits, and undoes the moves if the
// commit fails.
support::Status publish_workspace_skill(const stdfs::path& working_directory,
                                        std::string_view identity, std::string_view name_view,
                                        const nlohmann::json* content) {
  // The name becomes both a directory entry and part of the marker's file name, so it is checked
  // before any path is built from it.
  if (auto valid = skill_manifest::validate_name(name_view); !valid) return valid;
  const std::string name(name_view);
  const std::string marker_file = name + ".json";

  if (auto made = support::fs::create_directories(working_directory, 0777); !made) return made;
  auto work = support::fs::open_directory(working_directory);
  if (!work) return std::unexpected(std::move(work.error()));
  auto agents = open_owned(work->get(), kAgents, ".agents", Create::yes);
  if (!agents) return std::unexpected(std::move(agents.error()));
  auto skills = open_owned(agents->get(), kSkills, ".agents/skills", Create::yes);
  if (!skills) return std::unexpected(std::move(skills.error()));

  // Not created yet, so a publication that is refused below leaves no empty marker directory
  // behind.
  auto markers = support::fs::open_owned_directory_at(agents->get(), kMarkers, Create::no);
  if (!markers)
    return std::unexpected(std::move(markers.error()).context("open .agents/velmor-skills"));
  auto marker = read_marker(*markers, marker_file);
  if (!marker) return std::unexpected(std::move(marker.error()));
  const auto marker_digest = *marker ? string_member(**marker, "digest") : std::nullopt;
  // A marker with no readable identity is refused as well, because an empty optional differs from
  // every identity.
  if (*marker && string_member(**marker, "identity") != identity) {
    return support::fail("workspace Skill belongs to another source: " + name);
  }

  struct stat st {};
  bool target_existed = false;
  // The entry itself is examined, so a link to a directory is refused too and its target is never
  // read or moved.
  if (::fstatat(skills->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    target_existed = true;
    if (!S_ISDIR(st.st_mode)) {
      return support::fail("workspace Skill entry is not a managed directory: " + name);
    }
    auto copy = open_subdirectory(skills->get(), name);
    if (!copy) return std::unexpected(std::move(copy.error()));
    auto present = read_skill_source_at(copy->get());
    if (!present) return std::unexpected(std::move(present.error()));
    // Editing, adding or deleting skill files changes the digest read back from disk. A directory
    // without a marker, or whose marker has no digest, is likewise taken as the user's. A marker
    // whose copy is gone passes, so the skill can be published again or its marker removed.
    if (!*marker || marker_digest != present->preview.content_digest) {
      return support::fail("workspace Skill contains user content: " + name);
    }
  } else if (errno != ENOENT) {
    return support::fail(support::system_error("inspect .agents/skills/" + name, errno));
  }

  auto staging = Staging::create(agents->get());
  if (!staging) return std::unexpected(std::move(staging.error()).context("stage workspace Skill"));

  std::string new_marker;
  if (content != nullptr) {
    if (auto written = write_skill_files_at(staging->fd(), "skill", *content); !written) {
      return written;
    }
    auto staged_dir = open_subdirectory(staging->fd(), "skill");
    if (!staged_dir) return std::unexpected(std::move(staged_dir.error()));
    // The digest is taken from the staged files as read back, not from the JSON, so the marker
    // holds the value that the check above will compute for the same copy next time.
    auto staged = read_skill_source_at(staged_dir->get());
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (staged->preview.name != name) {
      return support::fail("workspace Skill name does not match its directory");
    }
    const auto& digest = staged->preview.content_digest;
    // The copy in place was just shown to match its marker, so an equal digest means nothing would
    // change. The return leaves workspace copy and marker untouched, and the staging directory
    // removes itself.
    if (target_existed && *marker && marker_digest == digest) return {};
    new_marker = marker_text(digest, identity);
  }

  // The name has to be free before the new copy moves in, since renameat does not replace a
  // directory that has entries. The old copy waits in staging for a possible rollback.
  if (target_existed) {
    if (auto moved = rename_at(skills->get(), name, staging->fd(), "previous"); !moved)
      return moved;
  }

  // Places the copy before writing its marker, or for a removal drops just the marker, as the copy
  // has already been moved away. An error at either step leads to the rollback below.
  const auto commit = [&]() -> support::Status {
    if (content != nullptr) {
      if (auto placed = rename_at(staging->fd(), "skill", skills->get(), name); !placed)
        return placed;
      auto marker_dir = open_owned(agents->get(), kMarkers, ".agents/velmor-skills", Create::yes);
      if (!marker_dir) return std::unexpected(std::move(marker_dir.error()));
      return support::fs::atomic_write_at(marker_dir->get(), marker_file, new_marker,
                                          name + ".tmp-" + support::Uuid::v4().to_string());
    }
    // A marker was read only if its directory could be opened, so markers holds a descriptor here.
    if (*marker && ::unlinkat((*markers)->get(), marker_file.c_str(), 0) != 0) {
      return support::fail(
          support::system_error("remove workspace Skill marker " + marker_file, errno));
    }
    return {};
  };
  auto committed = commit();
  if (!committed) {
    // Present when the copy was placed but its marker failed. It goes back to its old staging
    // name, which frees the skill's name for the previous copy.
    if (entry_exists(skills->get(), name)) {
      if (auto back = rename_at(skills->get(), name, staging->fd(), "skill"); !back) return back;
    }
    if (target_existed) {
      // Puts back the copy that the old marker describes, so the two agree again and a later
      // publication is not refused as user content.
      if (auto restored = rename_at(staging->fd(), "previous", skills->get(), name); !restored) {
        return restored;
      }
    }
    return committed;
  }
  return {};
}

// Publishes each entry's skill from its installation's current release. The first failure ends the
// loop, and the skills published before it stay in the workspace.
support::Status HostCapabilities::publish_workspace_skills(
    const stdfs::path& working_directory, std::span<const nlohmann::json> entries) {
  // The same lock is held by project_run_skills, so these two do not overlap on one object.
  std::lock_guard guard(publication_lock_);
  auto store = PackageInstallationStore::open(library());
  if (!store) return std::unexpected(std::move(store.error()));
  for (const auto& entry : entries) {
    const auto identity = string_member(entry, "identity");
    if (!identity) return support::fail("Skill identity");
    auto installation = store->by_identity(*identity);
    if (!installation) return std::unexpected(std::move(installation.error()));
    if (!*installation) return support::fail("Skill is not installed");
    const auto& record = **installation;
    if (record.kind != kSkillReleaseKind || !record.enabled || record.security_blocked) {
      return support::fail("Skill is unavailable");
    }
    auto release = load_release(record.current_release_id);
    if (!release) return std::unexpected(std::move(release.error()));
    if (!*release) return support::fail("Skill release missing");
    if (auto published = publish_workspace_skill(working_directory, *identity, (*release)->name,
                                                 &(*release)->content);
        !published) {
      return published;
    }
  }
  return {};
}

// Brings the copies of one skill in all bound workspaces up to the given content, or removes them
// when it is null. Only workspaces that already hold a marker of this identity are changed. An
// error ends the loop, leaving the earlier workspaces updated.
support::Status HostCapabilities::update_published_skill(std::string_view identity,
                                                         std::string_view name,
                                                         const nlohmann::json* content) const {
  if (auto valid = skill_manifest::validate_name(name); !valid) return valid;
  const std::string marker_file = std::string(name) + ".json";
  auto bindings = DirectoryBindings(root_).list_directory_bindings();
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  for (const auto& binding : *bindings) {
    // A workspace whose marker cannot be reached (no marker, or a link on the way) holds no copy
    // of ours.
    auto work = support::fs::open_directory(binding.path);
    if (!work) continue;
    auto agents = support::fs::open_owned_directory_at(work->get(), kAgents, Create::no);
    if (!agents || !*agents) continue;
    auto markers = support::fs::open_owned_directory_at((*agents)->get(), kMarkers, Create::no);
    if (!markers || !*markers) continue;
    struct stat st {};
    // A marker that cannot be found skips the workspace, whereas one that is there but cannot be
    // read or parsed ends the whole update with an error.
    if (::fstatat((**markers).get(), marker_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto marker = read_marker(*markers, marker_file);
    if (!marker) return std::unexpected(std::move(marker.error()));
    // Skipped here because publish_workspace_skill would report another source's marker as an
    // error and stop the remaining workspaces.
    if (!*marker || string_member(**marker, "identity") != identity) continue;
    if (auto published = publish_workspace_skill(binding.path, identity, name, content);
        !published) {
      return published;
    }
  }
  return {};
}

namespace {

// One skill of the Run skill view, under a name no earlier entry took.
support::Status project_skill(int view_fd, std::set<std::string>& names, const std::string& name,
                              const nlohmann::json& content) {
  if (auto valid = skill_manifest::validate_name(name); !valid) return valid;
  // write_skill_files_at accepts an existing directory, so without this check two skills of the
  // same name could have their files mixed in one.
  if (!names.insert(name).second) {
    return support::fail("frozen Skill names collide in the Run projection");
  }
  return write_skill_files_at(view_fd, name, content);
}

}  // namespace

// Builds the skill view of one run and returns its path. Plugin skills are read from the plugin's
// component directory, others from the current release of their installation; both end up in
// capabilities/skills under their own names.
support::Result<stdfs::path> HostCapabilities::project_run_skills(
    const stdfs::path& run_directory, std::span<const nlohmann::json> entries) {
  std::lock_guard guard(publication_lock_);
  const auto root = run_directory / "capabilities";
  const auto view = root / "skills";
  // Unlike the other directory steps, an existing directory is an error: a run directory takes one
  // projection, and one left by a failed attempt must be gone before another.
  if (::mkdir(root.c_str(), 0777) != 0) {
    return support::fail(support::system_error(root.string(), errno)
                             .context("create Run Capability projection root"));
  }
  if (::mkdir(view.c_str(), 0777) != 0) {
    return support::fail(
        support::system_error(view.string(), errno).context("create Run Skill view"));
  }
  auto view_fd = support::fs::open_directory(view, false);
  if (!view_fd) return std::unexpected(std::move(view_fd.error()));

  std::optional<std::vector<PackageInstallation>> records;
  std::set<std::string> names;
  for (const auto& entry : entries) {
    const auto plugin_release = string_member(entry, "plugin_release_id");
    const auto plugin_release_id =
        plugin_release ? support::Uuid::parse(*plugin_release) : std::nullopt;
    // An entry whose plugin_release_id is missing, not a string or not a UUID is handled as a
    // standalone skill below.
    if (plugin_release_id) {
      const auto component = string_member(entry, "release_id");
      const auto component_id = component ? support::Uuid::parse(*component) : std::nullopt;
      if (!component_id) return support::fail("Plugin Skill identity");
      if (!plugins_) return support::fail("Plugin Skill component is unavailable");
      auto skill = plugins_->skill_directory(*plugin_release_id, *component_id);
      if (!skill) return std::unexpected(std::move(skill.error()));
      auto read = read_skill_source(skill->directory);
      if (!read) return std::unexpected(std::move(read.error()));
      if (auto projected = project_skill(view_fd->get(), names, skill->name, read->content);
          !projected) {
        return std::unexpected(std::move(projected.error()));
      }
      continue;
    }
    const auto identity = string_member(entry, "identity");
    if (!identity) return support::fail("Skill identity");
    // Read once for the whole view: a lookup by identity reads every record.
    if (!records) {
      auto opened = PackageInstallationStore::open(library());
      if (!opened) return std::unexpected(std::move(opened.error()));
      auto listed = opened->all();
      if (!listed) return std::unexpected(std::move(listed.error()));
      records.emplace(std::move(*listed));
    }
    const auto found = std::ranges::find_if(
        *records, [&](const PackageInstallation& record) { return record.identity == *identity; });
    const PackageInstallation* record = found == records->end() ? nullptr : &*found;
    // The same conditions as in publish_workspace_skills; one entry that fails them fails the
    // whole view, not just that skill.
    if (!record || record->kind != kSkillReleaseKind || !record->enabled ||
        record->security_blocked) {
      return support::fail("Skill is unavailable");
    }
    auto loaded = load_release(record->current_release_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return support::fail("Skill content is unavailable");
    const ReleaseInstall& release = **loaded;
    if (auto projected = project_skill(view_fd->get(), names, release.name, release.content);
        !projected) {
      return std::unexpected(std::move(projected.error()));
    }
  }
  // Comes last because nothing more can normally be created in directories set to 0500. It covers
  // the capabilities directory itself, not only the skills in it.
  if (auto locked = make_tree_read_only(root); !locked) return std::unexpected(locked.error());
  return view;
}

}  // namespace velmor::capabilities
