#pragma once

// Codex-native plugin projections: a one-plugin marketplace directory in the plugin library
// holding a Codex-ready copy of a plugin, registered and installed in the private Codex home
// with Codex's own plugin commands, and a receipt of what was installed.
//
//   <library>/plugins/native-codex/<sha256 of identity>/
//     .agents/plugins/marketplace.json        the marketplace manifest
//     <content digest>/<projection key>/plugin/  the package, reused whenever it exists
//     installation.json                        the receipt
//     .stage-<hex>/                            a package being built
//     .velmor-staged.json                      while an install runs: the directories it staged
//                                              in the Codex home, {"staged":[<path>, ...]}
//
// An update backs Codex's previous copy (<home>/plugins/cache/<marketplace>/<plugin>/<version>)
// up into <home>/plugins/cache/<marketplace>/.stage-<16 hex>, one level above the plugin's own
// directory, which Codex's `plugin add` empties of everything but the new version. The backup is
// named in ".velmor-staged.json" before it is made, and removed (and unnamed) when the install or
// its restore has ended (see codex_staged_copies.hpp). A record that is still there, whatever it
// lists, marks an install that did not end: a Codex Run refuses the plugin, and the start-up
// refresh projects it again and then removes what the record names, when it is a backup path of
// that marketplace. The record's leading dot sets it apart from the package directories (named by
// digests) and from the ".stage-" directories the refresh sweeps; Codex reads only the manifest and
// the package it names.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/codex_cli.hpp"
#include "engines/engine_registry.hpp"
#include "plugins/plugin_library.hpp"
#include "support/async_rwlock.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::engines {

// Bound on each Codex plugin command, and on what an installer may print.
inline constexpr std::chrono::milliseconds NATIVE_PLUGIN_COMMAND_LIMIT{60'000};
inline constexpr std::size_t NATIVE_INSTALLER_OUTPUT_BOUND = 0x40000;

// The key of a projection of the release with `content_digest` under the current scheme and
// the internal uv program at `uv` (none when there is none). Pure.
std::string native_projection_key(std::string_view content_digest,
                                  const std::optional<std::filesystem::path>& uv);

// The marketplace manifest: compact JSON, keys sorted, one plugin whose source is the package.
std::string native_marketplace_manifest(std::string_view marketplace_name,
                                        std::string_view plugin_name,
                                        std::string_view content_digest,
                                        std::string_view projection_key);

// What Codex installed for a projection; every member is text.
struct NativeReceipt {
  std::string content_digest;
  std::string home;
  std::string identity;
  std::string installed_path;
  std::string key;  // "<plugin>@<marketplace>", the reference Codex installed it under
  std::string projection_key;
};
// Compact JSON, keys sorted.
std::string write_native_receipt(const NativeReceipt& receipt);

// True when `receipt` is of this digest, Codex home (by either spelling, see same_codex_home) and
// key, and names an installed copy that is a directory below the home reached without a link.
// A missing member compares unequal.
bool native_receipt_current(const nlohmann::json& receipt, std::string_view content_digest,
                            const std::filesystem::path& codex_home,
                            std::string_view projection_key);

// The reference under which Codex installed the projection in `marketplace_directory`, when its
// receipt is current for the release of `content_digest` (the one the Run resolved), `codex_home`
// and the internal uv program `uv`, no install of it was left unended, and the directory is
// registered there under its own name. Otherwise fails saying which does not hold; a receipt or
// registration list that cannot be read fails with the read's error (its kind kept). Reads only.
support::Result<std::string> native_plugin_key(const std::filesystem::path& marketplace_directory,
                                               std::string_view content_digest,
                                               const std::filesystem::path& codex_home,
                                               const std::optional<std::filesystem::path>& uv);

// Runs `codex <arguments>` for cleanup (streams connected to nothing), bounded by `limit`.
// Errors: context "start Codex native Plugin cleanup", "Codex native Plugin cleanup failed",
// "Codex native Plugin cleanup timed out" (the process tree is stopped first).
boost::asio::awaitable<support::Status> run_native_plugin_command(
    const CodexCliAdapter& adapter, std::vector<std::string> arguments,
    std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// Removes each plugin of `marketplace_name` from Codex, then the marketplace; the first
// failure ends it. Codex's cache of a plugin is checked before its removal (check_plugin_cache
// below the canonical `codex_home`): a link there fails it, and no command runs.
boost::asio::awaitable<support::Status> remove_native_marketplace(
    const CodexCliAdapter& adapter, std::filesystem::path codex_home, std::string marketplace_name,
    std::vector<std::string> plugins,
    std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// Removes the other registrations of `marketplace_directory` from `codex_home`. Errors: the
// registrations' read error, context "remove duplicate Codex Marketplace <name>".
boost::asio::awaitable<support::Status> retire_duplicate_marketplaces(
    const CodexCliAdapter& adapter, const std::filesystem::path& codex_home,
    const std::filesystem::path& marketplace_directory,
    std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// Codex's part of an install or update, held from Codex's first command until the library's own
// install has ended, so that Codex, the receipt, the manifest and the library name one release:
// the backup of the previous installed copy, its record entry, the previous manifest and the
// previous receipt's bytes stay until then. Move-only. Dropped without a commit or a restore, it
// leaves the backup and the record to the next start, as a crash does (the install counts as not
// ended: a Codex Run refuses the plugin, and the start projects the library's release again).
class NativeInstall {
 public:
  NativeInstall();
  NativeInstall(NativeInstall&&) noexcept;
  NativeInstall& operator=(NativeInstall&&) noexcept;
  ~NativeInstall();

  // The library holds the new release: what the install staged goes, and the record with it
  // (cleared whole). What cannot be removed is left to the next start. On the local pool.
  boost::asio::awaitable<void> commit();

  // The library does not hold the new release: Codex's previous installed copy, the previous
  // manifest and the previous receipt (or none) are put back, then the backup and its entry go.
  // An install that made no backup (a first install, a receipt of another Codex home) leaves
  // Codex's release to the next start, and a Codex Run refuses the plugin meanwhile. A restore
  // that did not end fails, leaving the backup and the record to the next start.
  boost::asio::awaitable<support::Status> restore();

  // After the library's install failed: a commit when `library` holds the release this install
  // projected all the same, a restore otherwise (as `restore`).
  boost::asio::awaitable<support::Status> settle(const plugins::PluginLibrary& library);

  struct Held;
  explicit NativeInstall(std::unique_ptr<Held> held);

 private:
  std::unique_ptr<Held> held_;
};

// Projects the staged inspection `inspection_id` (of `expected_digest`) for Codex, unless Codex
// cannot load its formats or its projection is current and registered (with no record of an
// install that did not end), and holds the install for the caller's commit or restore (an empty
// one when there was nothing to install). `capability_directory` holds `library`; `uv` is the
// internal uv program. Only a receipt of this Codex home names a previous installed copy; an
// update whose previous copy is not a version in Codex's plugin cache of this marketplace, or
// whose cache holds a link where Codex would write (check_plugin_cache), is refused before
// anything is written, and the cache is checked again before Codex's `plugin add`. Any ending of
// Codex's part but success (a failure, the time limit, a cancellation at any await, an exception,
// a failed retirement of a duplicate registration) puts the manifest and (once Codex's
// `plugin add` was started) the previous installed copy back, whatever the caller's
// cancellation: a cancellation ends the install (killing a running Codex command with its
// group), the restore still runs, and the caller then sees it at its next await. A restore that
// ended removes its own backup and entry, and the record only when this install made it; one that
// did not end leaves the backup and its record for the next start, and the install counts as not
// ended. The daemon's stop kills a running Codex command at once. The caller holds the projection
// lock for writing until the commit or the restore, and has switched throwing on cancellation off
// until then, so that neither is cut short. Its file work (a second inspection of the staged
// tree, the package build, the backup of the installed copy) runs on the local pool of the Runtime
// that must be alive, never on an io thread. Errors carry the context of the failing step.
boost::asio::awaitable<support::Result<NativeInstall>> begin_plugin_install_with_runtime(
    const CodexCliAdapter& adapter, const plugins::PluginLibrary& library,
    const std::filesystem::path& capability_directory, const support::Uuid& inspection_id,
    std::string expected_digest, std::optional<std::filesystem::path> uv,
    std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// begin_plugin_install_with_runtime, committed at once (the start's re-projection, whose release
// the library holds already), throwing on cancellation off meanwhile.
boost::asio::awaitable<support::Status> prepare_plugin_install_with_runtime(
    const CodexCliAdapter& adapter, const plugins::PluginLibrary& library,
    const std::filesystem::path& capability_directory, const support::Uuid& inspection_id,
    std::string expected_digest, std::optional<std::filesystem::path> uv,
    std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// Removes every Codex registration of the installed plugin `plugin_id`'s marketplace directory,
// then the plugin from `library`, under the projection lock (waited for). A failed Codex
// removal leaves the plugin installed. Errors: the library's, "Codex home unavailable", the
// Codex commands'.
boost::asio::awaitable<support::Status> remove_owned_plugin_with_native(
    const CodexCliAdapter& adapter, const plugins::PluginLibrary& library,
    const support::Uuid& plugin_id, std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// The process-wide lock over projection work: installs, removals and the start-up refresh hold
// it for writing for their whole run; a Codex Run with projected plugins tries it for reading
// and never waits.
support::AsyncRwLock& native_plugin_install_lock();

// begin_plugin_install_with_runtime for the Codex found now, while the caller holds the
// projection lock for writing (`held` is its guard, kept until the commit or the restore). An
// empty install when no Codex is found now; when `registry` lists Codex all the same, that
// install leaves a Codex Run without the plugin, so one warning
// "native_plugin_projection_skipped" (with `host_id`) says why none was found. A refresh between
// Codex's part and the installation record would find a registration that no installed plugin
// owns yet and retire it: hence the lock.
boost::asio::awaitable<support::Result<NativeInstall>> prepare_plugin_install_held(
    const support::AsyncRwLock::WriteGuard& held, const plugins::PluginLibrary& library,
    const std::filesystem::path& capability_directory, const support::Uuid& inspection_id,
    std::string expected_digest, const EngineRegistry& registry, const support::Uuid& host_id);

// Removes every registration of a marketplace of `library_directory` that no installed plugin
// owns. Errors: the registrations' read error, context "remove orphaned Codex Marketplace <name>".
boost::asio::awaitable<support::Status> retire_orphaned_marketplaces(
    const CodexCliAdapter& adapter, const std::filesystem::path& codex_home,
    const std::filesystem::path& library_directory,
    std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// Under the projection lock (waited for): retires orphaned registrations, then re-projects, from
// the library's own release, each installed plugin whose manifest formats Codex can load and
// whose projection is not current: no receipt (installed while Codex was absent), a receipt of
// another release, another uv, another Codex home or none, a lost installed copy or
// registration, a link in Codex's cache of it, a record of an install that did not end. A current
// projection costs no Codex command; a plugin Codex cannot load is left alone. Then it removes what
// interrupted installs staged: of the directories a record names, only the backup paths of its
// own marketplace that are real directories of this user's, reached without following links
// (anything else named is dropped from it and left in place, with a warning), then the record;
// and the ".stage-" entries and
// the record's temporary files of every marketplace directory. A record that cannot be read is
// set aside as ".velmor-staged.json.unreadable-<hex>" with a warning. For a plugin whose
// re-projection failed, the record and backup stay for the next start. Errors: "Codex home
// unavailable", the library's, the orphans' and duplicates' retirement, "Failed to refresh <n>
// owned native Plugin installations" (a marketplace directory that could not be cleared counts
// as one).
boost::asio::awaitable<support::Status> refresh_owned_plugins_with_runtime(
    const CodexCliAdapter& adapter, const std::filesystem::path& capability_directory,
    std::optional<std::filesystem::path> uv,
    std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT);

// The refresh with the internal uv program found now.
boost::asio::awaitable<support::Status> refresh_owned_plugins(
    const CodexCliAdapter& adapter, const std::filesystem::path& capability_directory);

// Removes the installed plugin `plugin_id` together with its Codex registrations when Codex is
// found now, from `library` alone otherwise. Errors as `remove_owned_plugin_with_native`.
boost::asio::awaitable<support::Status> remove_owned_plugin(const plugins::PluginLibrary& library,
                                                            const support::Uuid& plugin_id);

}  // namespace velmor::engines
