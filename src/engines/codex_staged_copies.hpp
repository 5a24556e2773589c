#pragma once

// What a Codex-native install stages in the private Codex home, and the record that names it.
//
// An update backs Codex's previous copy (<home>/plugins/cache/<marketplace>/<plugin>/<version>)
// up into <home>/plugins/cache/<marketplace>/.stage-<16 hex>, one level above the plugin's own
// directory, which Codex's `plugin add` empties of every other directory once the new version is
// in. The backup is named in the marketplace directory's ".velmor-staged.json" before it is made:
// a daemon that ends before removing it (killed, or stopped before its restore ran) leaves the
// next start a list of exactly what it made there; nothing in the Codex home is ever judged ours
// by its name alone. The record: {"staged":[<path>, ...]}.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace velmor::engines {

inline constexpr std::string_view STAGE_PREFIX = ".stage-";
inline constexpr std::string_view STAGED_RECORD = ".velmor-staged.json";
inline constexpr std::size_t STAGE_HEX_DIGITS = 16;

// Makes the private directory ".stage-<hex>" inside `parent`, exclusively: a name taken already
// fails.
support::Result<std::filesystem::path> make_stage_directory(const std::filesystem::path& parent,
                                                            std::string_view hex);

// Renames `from` to `to`; the error names both.
support::Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Codex's plugin cache of the marketplace `name` in the canonical Codex `home`.
std::filesystem::path codex_cache(const std::filesystem::path& home, std::string_view name);

// Where Codex keeps an installed copy: <home>/plugins/cache/<name>/<plugin>/<version>.
struct CachedCopy {
  std::filesystem::path home;  // canonical
  std::string name;
  std::string plugin;
  std::string version;
  std::filesystem::path path() const { return codex_cache(home, name) / plugin / version; }
};

// `installed`, Codex's copy, when its canonical path is exactly a version in the cache of the
// marketplace `name` of the Codex home: only there is its backup beside the cache Codex prunes.
std::optional<CachedCopy> cached_copy(const std::filesystem::path& installed,
                                      const std::filesystem::path& codex_home,
                                      std::string_view name);

// Where a record's `entry` lies below Codex's cache of the marketplace `marketplace_name` in the
// canonical Codex home `home`, when it is exactly a path an install writes there:
// ".stage-<16 lowercase hex>" (the backup of an update's previous copy) or
// "<plugin>/.stage-<16 lowercase hex>" (the older place, inside the plugin's directory). None for
// anything else: a NUL, a control character, an empty, "." or ".." segment, a further separator.
// Pure.
std::optional<std::string> recorded_backup(std::string_view entry,
                                           const std::filesystem::path& home,
                                           std::string_view marketplace_name);

// Whether an install of the projection in `marketplace` did not end: its record is there, whether
// it can be read or not. Codex's copy at the receipt's path may then be half written, and the
// manifest need not be the one Codex installed from.
bool install_not_ended(const std::filesystem::path& marketplace);

struct StagedRecord {
  enum class State { absent, listed, unreadable };
  State state = State::absent;
  std::vector<std::string> entries;  // listed: its string entries (none when not the record's JSON)
  std::optional<support::Error> reason;  // unreadable: why
};

// The record of `marketplace`, as far as it can be read.
StagedRecord read_staged(const std::filesystem::path& marketplace);

// Replaces the record with `staged`, or removes it when the list is empty. Synced: it must be on
// disk before what it names is.
support::Status write_staged(const std::filesystem::path& marketplace,
                             const std::vector<std::string>& staged);

// Drops `directory` from the record of `marketplace`.
support::Status unrecord_staged(const std::filesystem::path& marketplace,
                                const std::string& directory);

// A record that cannot be read as a file (a directory, say) names nothing the start could trust,
// yet would hold its plugin "interrupted" for good: it is renamed aside, once, with a warning.
support::Status set_record_aside(const std::filesystem::path& marketplace,
                                 const support::Error& reason);

// The backup of `copy`'s update, made in its marketplace's cache: named in the record of
// `marketplace` first, then made exclusively. Its name (".stage-<hex>").
support::Result<std::string> stage_backup(const std::filesystem::path& marketplace,
                                          const CachedCopy& copy);

enum class Removal { removed, refused };

// Removes `entry`, named in the record of the marketplace `name`, when it is one the daemon made:
// a backup path of that marketplace (see recorded_backup) that is a real directory of this
// user's, reached from the Codex home without following a link. Anything else is refused and
// left as it is. Gone already counts as removed.
support::Result<Removal> remove_recorded(std::string_view entry,
                                         const std::filesystem::path& codex_home,
                                         std::string_view name);

// Clears the record of `marketplace`: removes the directories it names that the daemon made (see
// remove_recorded; the others are left with a warning), then the record; a record that cannot
// be read is set aside. A directory that could not be removed stays named in the record, for the
// next start. Needs the projection lock.
support::Status clear_record(const std::filesystem::path& marketplace,
                             const std::filesystem::path& codex_home);

// Removes what staging left in `marketplace` itself: the ".stage-" directories of package builds
// and the record's temporary files. None is in use: both are made under the projection lock only.
support::Status sweep_marketplace(const std::filesystem::path& marketplace);

// Sweeps every marketplace directory in `native_root` and clears its record, but the records of
// those in `kept`, which must stay for the next start. The number of directories that failed.
std::size_t clear_marketplaces(const std::filesystem::path& native_root,
                               const std::set<std::filesystem::path>& kept,
                               const std::filesystem::path& codex_home);

// Puts Codex's previous copy back from `backup` in its marketplace's cache: every entry of the
// plugin's directory (Codex's new version, a half-written one) is moved into the backup, then the
// backup's copy is renamed to the copy's old name, the plugin's directory made again when Codex
// removed it. All through descriptors reached from the Codex home without following a link; a
// failure leaves things as far as they got.
support::Status put_previous_back(const CachedCopy& copy, const std::string& backup);

}  // namespace velmor::engines
