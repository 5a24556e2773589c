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
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(support::system_error("list " + directory.string(), ec.value()));
  }
  return entries;
}

// The names in the open directory `fd` (`path` names it in errors).
support::Result<std::vector<std::string>> entry_names(int fd, const stdfs::path& path) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(support::system_error("list " + path.string(), errno));
  DIR* directory = ::fdopendir(copy);
  if (directory == nullptr) {
    const int error = errno;
    ::close(copy);
    return fail(support::system_error("list " + path.string(), error));
  }
  std::vector<std::string> names;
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

}  // namespace

// Makes the private directory ".stage-<hex>" inside `parent`, exclusively: a name taken already
// fails.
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
  if (ec) return fail(support::system_error("rename " + from.string() + " to " + to.string(), ec.value()));
  return {};
}

// Codex's plugin cache of the marketplace `name` in the canonical Codex `home`.
stdfs::path codex_cache(const stdfs::path& home, std::string_view name) {
  return home / "plugins" / "cache" / std::string(name);
}

// `installed`, Codex's copy, when its canonical path is exactly a version in the cache of the
// marketplace `name` of the Codex home: only there is its backup beside the cache Codex prunes.
std::optional<CachedCopy> cached_copy(const stdfs::path& installed, const stdfs::path& codex_home,
                                      std::string_view name) {
  std::error_code ec;
  const auto home = stdfs::canonical(codex_home, ec);
  if (ec) return std::nullopt;
  const auto copy = stdfs::canonical(installed, ec);
  if (ec || !stdfs::is_directory(copy, ec)) return std::nullopt;
  const auto plugin = copy.parent_path();
  if (plugin.parent_path() != codex_cache(home, name)) return std::nullopt;
  return CachedCopy{home, std::string(name), plugin.filename().string(), copy.filename().string()};
}

StagedRecord read_staged(const stdfs::path& marketplace) {
  auto text = support::fs::read_file_if_present(marketplace / STAGED_RECORD, kStagedRecordBound);
  if (!text) return {StagedRecord::State::unreadable, {}, std::move(text.error())};
  if (!*text) return {};
  StagedRecord record{StagedRecord::State::listed, {}, std::nullopt};
  const auto parsed = json::parse(**text, nullptr, false);
  const auto listed = parsed.is_object() ? parsed.find("staged") : parsed.end();
  if (listed == parsed.end() || !listed->is_array()) return record;
  for (const auto& entry : *listed) {
    if (entry.is_string()) record.entries.push_back(entry.get<std::string>());
  }
  return record;
}

// Whether an install of the projection in `marketplace` did not end: its record is there, whether
// it can be read or not. Codex's copy at the receipt's path may then be half written, and the
// manifest need not be the one Codex installed from.
bool install_not_ended(const stdfs::path& marketplace) {
  struct stat info {};
  return ::lstat((marketplace / STAGED_RECORD).c_str(), &info) == 0 || errno != ENOENT;
}

// Replaces the record with `staged`, or removes it when the list is empty. Synced: it must be on
// disk before what it names is.
support::Status write_staged(const stdfs::path& marketplace, const std::vector<std::string>& staged) {
  const auto path = marketplace / STAGED_RECORD;
  if (staged.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(support::system_error("remove " + path.string(), errno));
    }
    return {};
  }
  return support::fs::atomic_write(path, json{{"staged", staged}}.dump(), {.sync = true});
}

support::Status unrecord_staged(const stdfs::path& marketplace, const std::string& directory) {
  auto record = read_staged(marketplace);
  if (record.state != StagedRecord::State::listed) return {};
  std::erase(record.entries, directory);
  return write_staged(marketplace, record.entries);
}

// A record that cannot be read as a file (a directory, say) names nothing the start could trust,
// yet would hold its plugin "interrupted" for good: it is renamed aside, once, with a warning.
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

// The backup of `copy`'s update, made in its marketplace's cache: named in the record of
// `marketplace` first, then made exclusively. Its name (".stage-<hex>").
support::Result<std::string> stage_backup(const stdfs::path& marketplace, const CachedCopy& copy) {
  const auto hex = support::random_hex(STAGE_HEX_DIGITS / 2);
  const auto directory = staged_backup_path(copy.home, copy.name, hex);
  auto record = read_staged(marketplace);
  if (record.state == StagedRecord::State::unreadable) {
    return fail(std::move(*record.reason).context("record a staged directory"));
  }
  record.entries.push_back(directory.string());
  if (auto recorded = write_staged(marketplace, record.entries); !recorded) {
    return fail(std::move(recorded.error()).context("record a staged directory"));
  }
  auto made = make_stage_directory(directory.parent_path(), hex);
  if (!made) {
    (void)unrecord_staged(marketplace, directory.string());
    return fail(std::move(made.error()));
  }
  return directory.filename().string();
}

std::optional<std::string> recorded_backup(std::string_view entry, const stdfs::path& home,
                                           std::string_view marketplace_name) {
  const auto name = marketplace_name;
  if (!support::fs::path_from_text(entry) ||
      std::ranges::any_of(entry, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  const auto slash = entry.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto last = entry.substr(slash + 1);
  if (!last.starts_with(STAGE_PREFIX) || !is_stage_hex(last.substr(STAGE_PREFIX.size()))) {
    return std::nullopt;
  }
  const auto backup = staged_backup_path(home, name, last.substr(STAGE_PREFIX.size()));
  if (entry == backup.native()) return std::string(last);
  const auto parent = entry.substr(0, slash);
  const auto plugin = parent.substr(parent.rfind('/') + 1);
  if (plugin.empty() || plugin == "." || plugin == ".." ||
      entry != (backup.parent_path() / std::string(plugin) / std::string(last)).native()) {
    return std::nullopt;
  }
  return std::string(plugin) + "/" + std::string(last);
}


// Removes `entry`, named in the record of the marketplace `name`, when it is one the daemon made:
// a backup path of that marketplace (see recorded_backup) that is a real directory of this
// user's, reached from the Codex home without following a link. Anything else is refused and
// left as it is. Gone already counts as removed.
support::Result<Removal> remove_recorded(std::string_view entry, const stdfs::path& codex_home,
                                         std::string_view name) {
  std::error_code ec;
  const auto home = stdfs::canonical(codex_home, ec);
  if (ec) return fail(support::system_error("resolve " + codex_home.string(), ec.value()));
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
    if (code == ENOENT) return Removal::removed;
    if (code == ELOOP || code == ENOTDIR) return Removal::refused;
    return fail(std::move(at.error()));
  }
  struct stat info {};
  if (::fstatat(at->get(), stage.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::removed;
    return fail(support::system_error("inspect " + std::string(entry), errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return Removal::refused;
  if (auto removed = support::fs::remove_tree_at(at->get(), stage); !removed) {
    return fail(std::move(removed.error()).context("remove " + std::string(entry)));
  }
  return Removal::removed;
}

// Clears the record of `marketplace`: removes the directories it names that the daemon made (see
// remove_recorded; the others are left with a warning), then the record; a record that cannot
// be read is set aside. A directory that could not be removed stays named in the record, for the
// next start. Needs the projection lock.
support::Status clear_record(const stdfs::path& marketplace, const stdfs::path& codex_home) {
  auto record = read_staged(marketplace);
  if (record.state == StagedRecord::State::absent) return {};
  if (record.state == StagedRecord::State::unreadable) {
    return set_record_aside(marketplace, *record.reason);
  }
  const auto name = native_marketplace_name(marketplace);
  std::optional<support::Error> failed;
  std::vector<std::string> kept;
  for (const auto& entry : record.entries) {
    auto removed = remove_recorded(entry, codex_home, name);
    if (!removed) {
      kept.push_back(entry);
      if (!failed) failed = std::move(removed.error());
    } else if (*removed == Removal::refused) {
      support::log_fields(support::LogLevel::warn,
                          {{"message",
                            "staged directory named in a Codex projection record "
                            "left in place: not one the daemon made"},
                           {"path", entry}});
    }
  }
  if (auto written = write_staged(marketplace, kept); !written && !failed) {
    failed = std::move(written.error());
  }
  if (failed) return fail(std::move(*failed));
  return {};
}

// Removes what staging left in `marketplace` itself: the ".stage-" directories of package builds
// and the record's temporary files. None is in use: both are made under the projection lock only.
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

// Sweeps every marketplace directory in `native_root` and clears its record, but the records of
// those in `kept`, which must stay for the next start. The number of directories that failed.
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
    const bool cleared = kept.contains(entry.path()) || clear_record(entry.path(), codex_home);
    if (!sweep_marketplace(entry.path()) || !cleared) ++failures;
  }
  return failures;
}

// Puts Codex's previous copy back from `backup` in its marketplace's cache: every entry of the
// plugin's directory (Codex's new version, a half-written one) is moved into the backup, then the
// backup's copy is renamed to the copy's old name, the plugin's directory made again when Codex
// removed it. All through descriptors reached from the Codex home without following a link; a
// failure leaves things as far as they got.
support::Status put_previous_back(const CachedCopy& copy, const std::string& backup) {
  const auto cache_path = codex_cache(copy.home, copy.name);
  auto home = support::fs::open_directory(copy.home, false);
  if (!home) return fail(std::move(home.error()));
  auto cache =
      support::fs::open_beneath(home->get(), "plugins/cache/" + copy.name, O_RDONLY | O_DIRECTORY);
  if (!cache) return fail(std::move(cache.error()));
  auto held = support::fs::open_beneath(cache->get(), backup, O_RDONLY | O_DIRECTORY);
  if (!held) return fail(std::move(held.error()));
  if (::mkdirat(cache->get(), copy.plugin.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(support::system_error("create " + (cache_path / copy.plugin).string(), errno));
  }
  auto plugin = support::fs::open_beneath(cache->get(), copy.plugin, O_RDONLY | O_DIRECTORY);
  if (!plugin) return fail(std::move(plugin.error()));
  auto names = entry_names(plugin->get(), cache_path / copy.plugin);
  if (!names) return fail(std::move(names.error()));
  for (const auto& name : *names) {
    const auto aside = "replaced-" + name;
    if (::renameat(plugin->get(), name.c_str(), held->get(), aside.c_str()) != 0) {
      return fail(support::system_error("rename " + (cache_path / copy.plugin / name).string() +
                                            " to " + (cache_path / backup / aside).string(),
                                        errno));
    }
  }
  if (::renameat(held->get(), "plugin", plugin->get(), copy.version.c_str()) != 0) {
    return fail(support::system_error(
        "rename " + (cache_path / backup / "plugin").string() + " to " + copy.path().string(),
        errno));
  }
  return {};
}

}  // namespace velmor::engines
