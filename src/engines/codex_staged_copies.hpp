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
// marketplace `name` of the canonical Codex `home`: only there is its backup beside the cache
// Codex prunes.
std::optional<CachedCopy> cached_copy(const std::filesystem::path& installed,
                                      const std::filesystem::path& home, std::string_view name);

// `path` relative to the Codex home, when it lies below it as `recorded_home` (the home as a
// receipt spells it) or the canonical `home` spells it. Pure.
std::optional<std::string> below_codex_home(std::string_view path, std::string_view recorded_home,
                                            const std::filesystem::path& home);

// Whether `installed`, a copy a receipt names, is a directory below the canonical Codex `home`,
// reached from the home's descriptor without following a link. Codex reads a plugin by path, so
// a copy reached through a link is not the one the daemon installed.
bool copy_present(std::string_view installed, std::string_view recorded_home,
                  const std::filesystem::path& home);

// Codex works by path and follows links: its `plugin add` writes into and prunes the target of a
// link at any level of its cache, and its `plugin remove` deletes through one. Before either is
// run for `plugin` of the marketplace `name`, "plugins", "plugins/cache", "plugins/cache/<name>"
// and "plugins/cache/<name>/<plugin>" below the canonical `home` must each be absent or a real
// directory, walked from the home's descriptor without following a link. Fails "Codex plugin cache
// path <path> is not a real directory", with a warning naming it, or with the walk's own error.
// A link planted after the check is not ruled out.
support::Status check_plugin_cache(const std::filesystem::path& home, std::string_view name,
                                   std::string_view plugin);

// Where a record's `entry` lies below Codex's cache of the marketplace `marketplace_name` in the
// canonical Codex home `home`, when it is exactly a path an install writes there:
// ".stage-<16 lowercase hex>" (the backup of an update's previous copy) or
// "<plugin>/.stage-<16 lowercase hex>" (the older place, inside the plugin's directory). The home
// is compared as it stands; below it, none for a NUL, a control character, an empty, "." or ".."
// segment, a further separator. Pure.
std::optional<std::string> recorded_backup(std::string_view entry,
                                           const std::filesystem::path& home,
                                           std::string_view marketplace_name);

// Whether an install of the projection in `marketplace` did not end: its record is there, whether
// it can be read or not, whatever it lists. Codex's copy at the receipt's path may then be half
// written, and the manifest need not be the one Codex installed from.
bool install_not_ended(const std::filesystem::path& marketplace);

struct StagedRecord {
  enum class State { absent, listed, unreadable };
  State state = State::absent;
  std::vector<std::string> entries;  // listed: its string entries (none when not the record's JSON)
  std::optional<support::Error> reason;  // unreadable: why
};

// The record of `marketplace`, as far as it can be read.
StagedRecord read_staged(const std::filesystem::path& marketplace);

// Replaces the record with `staged`, an empty list included: the file itself is the mark.
// Synced: it must be on disk before what it names is.
support::Status write_staged(const std::filesystem::path& marketplace,
                             const std::vector<std::string>& staged);

// Removes the record; gone already is success.
support::Status remove_staged_record(const std::filesystem::path& marketplace);

// Drops `directory` from the record of `marketplace`; the file goes with its last entry only
// when `remove_when_empty` (the caller made it).
support::Status unrecord_staged(const std::filesystem::path& marketplace,
                                const std::string& directory, bool remove_when_empty);

// A record that cannot be read as a file (a directory, say) names nothing the start could trust,
// yet would hold its plugin "interrupted" for good: it is renamed aside, once, with a warning.
support::Status set_record_aside(const std::filesystem::path& marketplace,
                                 const support::Error& reason);

// A new backup name (".stage-<16 hex>") for `copy`'s update, checked first with the start's own
// check of a record's entries. Fails "Codex plugin backup path <path> is not one the next start
// could remove". Makes nothing.
support::Result<std::string> choose_backup(const CachedCopy& copy);

// Makes the backup `backup` (from choose_backup) in `copy`'s marketplace cache: named in the
// record of `marketplace` first, then made exclusively. Whether the record was made for it (it
// did not exist before).
support::Result<bool> stage_backup(const std::filesystem::path& marketplace, const CachedCopy& copy,
                                   const std::string& backup);

enum class Removal { removed, refused };

// Removes `entry`, named in the record of the marketplace `name`, when it is one the daemon made:
// a backup path of that marketplace in the canonical Codex `home` (see recorded_backup) that is a
// real directory of this user's, reached from the home without following a link. Anything else
// is refused and left as it is. Gone already counts as removed.
support::Result<Removal> remove_recorded(std::string_view entry, const std::filesystem::path& home,
                                         std::string_view name);

// Clears the record of `marketplace`, as an install that succeeded or the start does: removes the
// directories it names that the daemon made (see remove_recorded; the others are dropped with a
// warning), then the record once no entry it failed to remove is left; a record that cannot be
// read is set aside. Needs the projection lock.
support::Status clear_record(const std::filesystem::path& marketplace,
                             const std::filesystem::path& home);

// Removes an install's own backup `backup` of `copy` and its entry in the record of
// `marketplace` (a removal the check refuses is warned about), and the record with it only when
// `record_made` (see stage_backup): a record that was there before marks an earlier install that
// did not end.
support::Status discard_backup(const std::filesystem::path& marketplace, const CachedCopy& copy,
                               const std::string& backup, bool record_made);

// Removes what staging left in `marketplace` itself: the ".stage-" directories of package builds
// and the record's temporary files. None is in use: both are made under the projection lock only.
support::Status sweep_marketplace(const std::filesystem::path& marketplace);

// Sweeps every marketplace directory in `native_root` and clears its record, but the records of
// those in `kept`, which must stay for the next start. The number of directories that failed.
std::size_t clear_marketplaces(const std::filesystem::path& native_root,
                               const std::set<std::filesystem::path>& kept,
                               const std::filesystem::path& home);

// Puts Codex's previous copy back from `backup` in its marketplace's cache: every directory of the
// plugin's directory (Codex's new version, a half-written one, the previous copy's name) is moved
// into the backup, then the backup's copy is renamed to the copy's old name, the plugin's
// directory made again when Codex removed it; files and links there stay, as Codex's own
// `plugin add` leaves them. All through descriptors reached from the Codex home without following
// a link; a failure leaves things as far as they got.
support::Status put_previous_back(const CachedCopy& copy, const std::string& backup);

}  // namespace velmor::engines
