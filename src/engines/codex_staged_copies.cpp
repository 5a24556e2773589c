/*
 * Tracks backups of installed Codex plugin copies through a record file in the marketplace
 * directory, so that a backup left by an interrupted install can still be found and removed. An
 * install picks a name with choose_backup, then stage_backup lists the path in the record before
 * creating the directory. Afterwards put_previous_back can restore the old copy, and
 * discard_backup deletes the backup and its entry. At start, clear_marketplaces works through what
 * the records still list and sweeps leftovers in the marketplace directories. Choosing and
 * removing both go through recorded_backup, so a name is accepted at install only if removal would
 * accept it too.
 */
#include "engines/codex_staged_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engines/codex_marketplaces.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/random.hpp"

namespace velmor::engines {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using support::fail;

namespace {

constexpr std::size_t kStagedRecordBound = 64 * 1024;

// The backup of an update's previous copy, `hex` being its 16 lowercase hexadecimal digits. It
// lies in the marketplace's cache, one level above the plugin's own directory: Codex's
// `plugin add` removes every other entry of that directory once the new version is in. The
// install makes it here, and the start removes only what this names.
stdfs::path staged_backup_path(const stdfs::path& home, std::string_view name,
                               std::string_view hex) {
  return codex_cache(home, name) / (std::string(STAGE_PREFIX) + std::string(hex));
}

// Uppercase digits are refused, so a directory whose suffix differs only in case does not count as
// a stage.
bool is_stage_hex(std::string_view hex) {
  return hex.size() == STAGE_HEX_DIGITS && std::ranges::all_of(hex, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The entries of `directory`, none when it is missing.
support::Result<std::vector<stdfs::directory_entry>> list_entries(const stdfs::path& directory) {
  std::vector<stdfs::directory_entry> entries;
  std::error_code ec;
  stdfs::directory_iterator it(directory, ec);
  // The increment(ec) overload reports a read error instead of throwing. The loop then ends with
  // ec set, and the check below turns a half-read directory into a failure rather than a short
  // list.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(support::system_error("list " + directory.string(), ec.value()));
  }
  return entries;
}

// The names in the open directory `fd` (`path` names it in errors).
support::Result<std::vector<std::string>> entry_names(int fd, const stdfs::path& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and the caller's fd stays open. Both share one read position, so the list is complete only if
  // fd has not been read from before.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(support::system_error("list " + path.string(), errno));
  DIR* directory = ::fdopendir(copy);
  if (directory == nullptr) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(copy);
    return fail(support::system_error("list " + path.string(), error));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno, cleared beforehand, is what tells
  // the two apart.
  errno = 0;
  while (const auto* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) return fail(support::system_error("list " + path.string(), error));
  return names;
}

// An entry of a record that the start's check refuses is no longer the daemon's concern, but it
// must not go unseen.
void warn_left_in_place(std::string_view entry) {
  support::log_fields(support::LogLevel::warn,
                      {{"message",
                        "staged directory named in a Codex projection record left in place: not "
                        "one the daemon made"},
                       {"path", std::string(entry)}});
}

}  // namespace

// mkdir fails if the name already exists, so success means this call created the directory. The
// parent must exist already, since just the last level is made.
support::Result<stdfs::path> make_stage_directory(const stdfs::path& parent, std::string_view hex) {
  auto directory = parent / (std::string(STAGE_PREFIX) + std::string(hex));
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return fail(support::system_error("create " + directory.string(), errno));
  }
  return directory;
}

support::Status rename_path(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  if (ec)
    return fail(
        support::system_error("rename " + from.string() + " to " + to.string(), ec.value()));
  return {};
}

// Builds the path without looking at the disk. check_plugin_cache, remove_recorded and
// put_previous_back spell out the same plugins/cache layout relative to an open home, so a change
// here has to be made there too.
stdfs::path codex_cache(const stdfs::path& home, std::string_view name) {
  return home / "plugins" / "cache" / std::string(name);
}

// Resolves links in `installed` and then requires exactly home/plugins/cache/name/plugin/version.
// With home /h and name m, /h/plugins/cache/m/p/1.0 gives plugin p and version 1.0. A missing
// path, a file, or a directory at another depth gives nothing.
std::optional<CachedCopy> cached_copy(const stdfs::path& installed, const stdfs::path& home,
                                      std::string_view name) {
  std::error_code ec;
  const auto copy = stdfs::canonical(installed, ec);
  if (ec || !stdfs::is_directory(copy, ec)) return std::nullopt;
  const auto plugin = copy.parent_path();
  // The left side is fully resolved while `home` is compared as given, so a home that itself
  // contains a link does not match.
  if (plugin.parent_path() != codex_cache(home, name)) return std::nullopt;
  return CachedCopy{home, std::string(name), plugin.filename().string(), copy.filename().string()};
}

// Works on text alone, trying the recorded home first and the current one second. Path
// /h/plugins/x with home /h/ gives plugins/x, as trailing slashes are trimmed from the prefix.
std::optional<std::string> below_codex_home(std::string_view path, std::string_view recorded_home,
                                            const stdfs::path& home) {
  for (auto prefix : {recorded_home, std::string_view(home.native())}) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // The length test keeps path[prefix.size()] in range and ensures a non-empty result. The slash
    // test stops /home from matching /home2/x.
    if (prefix.empty() || path.size() <= prefix.size() + 1 || !path.starts_with(prefix) ||
        path[prefix.size()] != '/') {
      continue;
    }
    return std::string(path.substr(prefix.size() + 1));
  }
  return std::nullopt;
}

// The path is cut down to its part below either home and then looked up below the current one, so
// a copy recorded under a former home is still found after a move. Any failure to open it, not
// just absence, counts as not present.
bool copy_present(std::string_view installed, std::string_view recorded_home,
                  const stdfs::path& home) {
  const auto relative = below_codex_home(installed, recorded_home, home);
  if (!relative || !support::fs::path_from_text(*relative)) return false;
  auto opened = support::fs::open_directory(home, false);
  return opened && support::fs::open_beneath(opened->get(), *relative, O_RDONLY | O_DIRECTORY);
}

// Walks from the home down to the plugin's directory one level at a time, refusing a link or a
// file at any of the four levels. A level that does not exist yet is success, because nothing
// below it can be misdirected.
support::Status check_plugin_cache(const stdfs::path& home, std::string_view name,
                                   std::string_view plugin) {
  auto opened = support::fs::open_directory(home, false);
  if (!opened) return fail(std::move(opened.error()));
  auto at = std::move(*opened);
  auto path = home;
  for (const std::string_view segment :
       {std::string_view("plugins"), std::string_view("cache"), name, plugin}) {
    path /= std::string(segment);
    // A slash would let one openat cross several levels, while O_NOFOLLOW guards only the last of
    // them. A NUL would cut the name short at c_str, so a different name would be checked than the
    // one given.
    const bool plain = !segment.empty() && segment != "." && segment != ".." &&
                       segment.find('/') == std::string_view::npos &&
                       segment.find('\0') == std::string_view::npos;
    support::fs::Fd next;
    if (plain) {
      next = support::fs::Fd(::openat(at.get(), std::string(segment).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next && errno == ENOENT) return {};
      // ELOOP and ENOTDIR are how a link or a file shows up under these flags; they fall through
      // to the refusal below, while other errors are reported as system errors.
      if (!next && errno != ELOOP && errno != ENOTDIR) {
        return fail(support::system_error("open " + path.string(), errno));
      }
    }
    if (!next) {
      support::log_fields(support::LogLevel::warn,
                          {{"message",
                            "Codex plugin cache path is not a real directory: no Codex command "
                            "runs through it"},
                           {"path", path.string()}});
      return fail("Codex plugin cache path " + path.string() + " is not a real directory");
    }
    // The next level is opened relative to the directory just checked, so renaming something
    // higher up cannot redirect the walk.
    at = std::move(next);
  }
  return {};
}

// A read failure is unreadable and carries its reason, while text that was read but has no
// "staged" array is listed with no entries. Items that are not strings are skipped: {"staged":
// ["/a", 3]} yields the single entry /a.
StagedRecord read_staged(const stdfs::path& marketplace) {
  auto text = support::fs::read_file_if_present(marketplace / STAGED_RECORD, kStagedRecordBound);
  if (!text) return {StagedRecord::State::unreadable, {}, std::move(text.error())};
  if (!*text) return {};
  StagedRecord record{StagedRecord::State::listed, {}, std::nullopt};
  // With exceptions turned off, malformed text gives a discarded value; that is not an object, so
  // it takes the same path as a missing "staged" key.
  const auto parsed = json::parse(**text, nullptr, false);
  const auto listed = parsed.is_object() ? parsed.find("staged") : parsed.end();
  if (listed == parsed.end() || !listed->is_array()) return record;
  for (const auto& entry : *listed) {
    if (entry.is_string()) record.entries.push_back(entry.get<std::string>());
  }
  return record;
}

// The mere presence of the record marks an install as not ended, even when its list is empty. An
// lstat error other than ENOENT also answers true, so doubt falls on the side of unfinished.
bool install_not_ended(const stdfs::path& marketplace) {
  struct stat info {};
  return ::lstat((marketplace / STAGED_RECORD).c_str(), &info) == 0 || errno != ENOENT;
}

// Replaces the whole list, so callers must pass the entries to keep along with any new one.
support::Status write_staged(const stdfs::path& marketplace,
                             const std::vector<std::string>& staged) {
  return support::fs::atomic_write(marketplace / STAGED_RECORD, json{{"staged", staged}}.dump(),
                                   {.sync = true});
}

support::Status remove_staged_record(const stdfs::path& marketplace) {
  const auto path = marketplace / STAGED_RECORD;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(support::system_error("remove " + path.string(), errno));
  }
  return {};
}

// Removes all entries equal to `directory`. Without remove_when_empty an emptied list is still
// written, so the file stays and install_not_ended keeps answering true. An absent or unreadable
// record is left as it is and counts as success.
support::Status unrecord_staged(const stdfs::path& marketplace, const std::string& directory,
                                bool remove_when_empty) {
  auto record = read_staged(marketplace);
  if (record.state != StagedRecord::State::listed) return {};
  std::erase(record.entries, directory);
  if (record.entries.empty() && remove_when_empty) return remove_staged_record(marketplace);
  return write_staged(marketplace, record.entries);
}

// Renaming keeps the content for inspection while letting later installs start a new record. The
// random suffix keeps one set-aside file from replacing another. The directories it listed are not
// removed.
support::Status set_record_aside(const stdfs::path& marketplace, const support::Error& reason) {
  const auto record = marketplace / STAGED_RECORD;
  const auto aside =
      marketplace / (std::string(STAGED_RECORD) + ".unreadable-" + support::random_hex(8));
  if (auto moved = rename_path(record, aside); !moved) return moved;
  support::log_fields(
      support::LogLevel::warn,
      {{"message", "unreadable record of a Codex projection's staged directories set aside"},
       {"path", aside.string()},
       {"error", reason.full()}});
  return {};
}

// Picks a name and creates nothing. random_hex takes bytes, so 16 digits need 8. Running the
// remover's own check here makes an unsuitable home or marketplace name fail before a directory
// exists that the start would refuse to delete. The result is the last path component; callers
// join it to the cache.
support::Result<std::string> choose_backup(const CachedCopy& copy) {
  const auto directory =
      staged_backup_path(copy.home, copy.name, support::random_hex(STAGE_HEX_DIGITS / 2));
  if (!recorded_backup(directory.native(), copy.home, copy.name)) {
    return fail("Codex plugin backup path " + directory.string() +
                " is not one the next start could remove");
  }
  return directory.filename().string();
}

// The entry is written before the directory is made. If the process stops in between, the record
// names something that does not exist, which remove_recorded counts as removed; the other order
// could leave a directory that no record names. The result says whether this call made the record,
// and discard_backup needs it as record_made.
support::Result<bool> stage_backup(const stdfs::path& marketplace, const CachedCopy& copy,
                                   const std::string& backup) {
  const auto directory = codex_cache(copy.home, copy.name) / backup;
  auto record = read_staged(marketplace);
  // Writing now would replace a list that could not be read and lose track of the directories in
  // it.
  if (record.state == StagedRecord::State::unreadable) {
    return fail(std::move(*record.reason).context("record a staged directory"));
  }
  const bool record_made = record.state == StagedRecord::State::absent;
  record.entries.push_back(directory.string());
  if (auto recorded = write_staged(marketplace, record.entries); !recorded) {
    return fail(std::move(recorded.error()).context("record a staged directory"));
  }
  if (::mkdir(directory.c_str(), 0700) != 0) {
    // A failed mkdir, for instance because the name is taken, means the directory is not this
    // install's. The entry is withdrawn so that a later start does not delete it, and errno is
    // saved because that does file work of its own.
    const int error = errno;
    (void)unrecord_staged(marketplace, directory.string(), record_made);
    return fail(support::system_error("create " + directory.string(), error));
  }
  return record_made;
}

// Judges the text alone and returns the part below the marketplace's cache. Two shapes pass: a
// stage directly in the cache, or one inside a single plugin directory. For home /h and
// marketplace m, /h/plugins/cache/m/p/ followed by a stage name returns p/ and that name.
std::optional<std::string> recorded_backup(std::string_view entry, const stdfs::path& home,
                                           std::string_view marketplace_name) {
  // The home is the daemon's own, compared as it stands: only what lies below it is read.
  const auto cache = codex_cache(home, marketplace_name).native() + "/";
  if (!support::fs::path_from_text(entry) || !entry.starts_with(cache)) return std::nullopt;
  const auto below = entry.substr(cache.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and UTF-8
  // names would be refused as control characters.
  if (std::ranges::any_of(below, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  const auto slash = below.find('/');
  // Cut at the first slash, so in a deeper path such as p/q/stage the remainder still holds a
  // slash and fails the stage test.
  const auto last = slash == std::string_view::npos ? below : below.substr(slash + 1);
  if (!last.starts_with(STAGE_PREFIX) || !is_stage_hex(last.substr(STAGE_PREFIX.size()))) {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    const auto plugin = below.substr(0, slash);
    // A ".." here would lead out of this marketplace's cache into the directory above it.
    if (plugin.empty() || plugin == "." || plugin == "..") return std::nullopt;
  }
  return std::string(below);
}

// Separates three outcomes: removed, which includes already gone; refused, for something that does
// not look like the daemon's own; and an error, which is worth another try. clear_record keeps
// entries in the last case only.
support::Result<Removal> remove_recorded(std::string_view entry, const stdfs::path& home,
                                         std::string_view name) {
  const auto below = recorded_backup(entry, home, name);
  if (!below) return Removal::refused;
  const auto slash = below->rfind('/');
  const auto stage = slash == std::string::npos ? *below : below->substr(slash + 1);
  std::string parent = "plugins/cache/" + std::string(name);
  if (slash != std::string::npos) parent += "/" + below->substr(0, slash);
  auto opened_home = support::fs::open_directory(home, false);
  if (!opened_home) return fail(std::move(opened_home.error()));
  auto at = support::fs::open_beneath(opened_home->get(), parent, O_RDONLY | O_DIRECTORY);
  if (!at) {
    const int code = at.error().system_code();
    // A missing parent means the backup is gone as well, whereas a link or a file on the way means
    // the path no longer leads where the record meant.
    if (code == ENOENT) return Removal::removed;
    if (code == ELOOP || code == ENOTDIR) return Removal::refused;
    return fail(std::move(at.error()));
  }
  struct stat info {};
  if (::fstatat(at->get(), stage.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::removed;
    return fail(support::system_error("inspect " + std::string(entry), errno));
  }
  // The entry was inspected without following links, so a link fails the directory test. A
  // directory owned by another user is left alone too.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return Removal::refused;
  if (auto removed = support::fs::remove_tree_at(at->get(), stage); !removed) {
    return fail(std::move(removed.error()).context("remove " + std::string(entry)));
  }
  return Removal::removed;
}

// Carries on after a failed entry, keeps those that failed for the next run and returns the first
// error. Refused entries are dropped with a warning, so they are not tried again.
support::Status clear_record(const stdfs::path& marketplace, const stdfs::path& home) {
  auto record = read_staged(marketplace);
  if (record.state == StagedRecord::State::absent) return {};
  if (record.state == StagedRecord::State::unreadable) {
    return set_record_aside(marketplace, *record.reason);
  }
  const auto name = native_marketplace_name(marketplace);
  std::optional<support::Error> failed;
  std::vector<std::string> kept;
  for (const auto& entry : record.entries) {
    auto removed = remove_recorded(entry, home, name);
    if (!removed) {
      kept.push_back(entry);
      if (!failed) failed = std::move(removed.error());
    } else if (*removed == Removal::refused) {
      warn_left_in_place(entry);
    }
  }
  // Once nothing is left to retry the file itself goes, which is what makes install_not_ended
  // answer false.
  auto written = kept.empty() ? remove_staged_record(marketplace) : write_staged(marketplace, kept);
  if (!written && !failed) failed = std::move(written.error());
  if (failed) return fail(std::move(*failed));
  return {};
}

// The directory goes first and its entry second: if the removal fails, the entry stays and
// clear_record can try again. A refused path is warned about and still taken off the record.
support::Status discard_backup(const stdfs::path& marketplace, const CachedCopy& copy,
                               const std::string& backup, bool record_made) {
  const auto path = (codex_cache(copy.home, copy.name) / backup).string();
  auto removed = remove_recorded(path, copy.home, copy.name);
  if (!removed) return fail(std::move(removed.error()));
  if (*removed == Removal::refused) warn_left_in_place(path);
  return unrecord_staged(marketplace, path, record_made);
}

// Clears stages and temporary record files lying directly in the marketplace directory, going by
// name prefix. A missing marketplace is success; the first removal that fails ends the sweep.
support::Status sweep_marketplace(const stdfs::path& marketplace) {
  auto opened = support::fs::open_directory(marketplace, false);
  if (!opened) {
    if (opened.error().system_code() == ENOENT) return {};
    return fail(std::move(opened.error()));
  }
  auto entries = list_entries(marketplace);
  if (!entries) return fail(std::move(entries.error()));
  const auto record_temporary = std::string(STAGED_RECORD) + ".tmp-";
  for (const auto& entry : *entries) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(STAGE_PREFIX) && !name.starts_with(record_temporary)) continue;
    if (auto removed = support::fs::remove_tree_at(opened->get(), name); !removed) {
      return fail(std::move(removed.error()).context("remove " + entry.path().string()));
    }
  }
  return {};
}

// Returns how many marketplaces had a failure, or 1 when the root cannot be listed; a missing root
// gives 0.
std::size_t clear_marketplaces(const stdfs::path& native_root, const std::set<stdfs::path>& kept,
                               const stdfs::path& codex_home) {
  auto entries = list_entries(native_root);
  if (!entries) return 1;
  std::size_t failures = 0;
  for (const auto& entry : *entries) {
    std::error_code kind;
    // Marketplace directories are named by the digest of their plugin's identity.
    if (!support::is_sha256_hex(entry.path().filename().string()) ||
        entry.symlink_status(kind).type() != stdfs::file_type::directory) {
      continue;
    }
    // A kept marketplace has its record left untouched but is still swept. The set compares paths,
    // so its members must be spelled as native_root joined with the directory name.
    const bool cleared = kept.contains(entry.path()) || clear_record(entry.path(), codex_home);
    // The sweep stands first in the condition so that it runs even when clearing the record
    // failed; a marketplace where both fail counts once.
    if (!sweep_marketplace(entry.path()) || !cleared) ++failures;
  }
  return failures;
}

// Expects the old copy in the backup under the name "plugin". If an update from 1.0 left 2.0 in
// place, 2.0 moves into the backup as replaced-2.0, and then "plugin" becomes 1.0. The backup
// directory and what was moved into it remain until discard_backup.
support::Status put_previous_back(const CachedCopy& copy, const std::string& backup) {
  const auto cache_path = codex_cache(copy.home, copy.name);
  auto home = support::fs::open_directory(copy.home, false);
  if (!home) return fail(std::move(home.error()));
  auto cache =
      support::fs::open_beneath(home->get(), "plugins/cache/" + copy.name, O_RDONLY | O_DIRECTORY);
  if (!cache) return fail(std::move(cache.error()));
  auto held = support::fs::open_beneath(cache->get(), backup, O_RDONLY | O_DIRECTORY);
  if (!held) return fail(std::move(held.error()));
  // The plugin's directory may be missing altogether, so it is made when needed and an existing
  // one is accepted.
  if (::mkdirat(cache->get(), copy.plugin.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(support::system_error("create " + (cache_path / copy.plugin).string(), errno));
  }
  auto plugin = support::fs::open_beneath(cache->get(), copy.plugin, O_RDONLY | O_DIRECTORY);
  if (!plugin) return fail(std::move(plugin.error()));
  // The names are collected before anything moves, because renaming entries during a directory
  // read can make the read miss or repeat some.
  auto names = entry_names(plugin->get(), cache_path / copy.plugin);
  if (!names) return fail(std::move(names.error()));
  for (const auto& name : *names) {
    // Codex's `plugin add` prunes directories only; a file or link someone put here stays too.
    struct stat info {};
    if (::fstatat(plugin->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(
          support::system_error("inspect " + (cache_path / copy.plugin / name).string(), errno));
    }
    if (!S_ISDIR(info.st_mode)) continue;
    // The prefix keeps a directory that happens to be called "plugin" from colliding with the
    // saved copy.
    const auto aside = "replaced-" + name;
    if (::renameat(plugin->get(), name.c_str(), held->get(), aside.c_str()) != 0) {
      return fail(support::system_error("rename " + (cache_path / copy.plugin / name).string() +
                                            " to " + (cache_path / backup / aside).string(),
                                        errno));
    }
  }
  // Comes last because a rename cannot replace a directory that has content, so one already
  // standing at this version must be out of the way. A file or link left at that name makes this
  // step fail.
  if (::renameat(held->get(), "plugin", plugin->get(), copy.version.c_str()) != 0) {
    return fail(support::system_error(
        "rename " + (cache_path / backup / "plugin").string() + " to " + copy.path().string(),
        errno));
  }
  return {};
}

}  // namespace velmor::engines
