#include "engines/codex_native_plugins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <set>

#include "capabilities/connector_launch.hpp"
#include "engines/child_process.hpp"
#include "engines/codex_marketplaces.hpp"
#include "engines/codex_staged_copies.hpp"
#include "engines/process_tree.hpp"
#include "plugins/plugin_components.hpp"
#include "plugins/plugin_mcp.hpp"
#include "protocol/plugin_format.hpp"
#include "support/daemon_stop.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/process_async.hpp"
#include "support/random.hpp"
#include "support/runtime.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using support::fail;
using support::process::KillOnDrop;
using support::process::Stdio;

namespace {

constexpr std::string_view kProjectionScheme = "velmor-native-mcp-v2-windows-short";
constexpr std::chrono::milliseconds kStopGrace{3'000};
constexpr std::size_t kReceiptBound = 64 * 1024;
constexpr std::size_t kManifestBound = 1024 * 1024;

// Starts `codex <arguments>` in a process group of its own, killed when abandoned; a start
// failure has the context "start Codex native Plugin <what>".
support::Result<support::process::Child> spawn_plugin_command(
    const CodexCliAdapter& adapter, const std::vector<std::string>& arguments, Stdio output,
    std::string_view what) {
  auto command = child_command(adapter.executable, ChildEnvironment::Explicit{adapter.environment});
  for (const auto& argument : arguments) command.arg(argument);
  command.stdin_mode(Stdio::null).stdout_mode(output).stderr_mode(Stdio::null);
  command.new_process_group().kill_on_drop(KillOnDrop::group);
  auto child = command.spawn();
  if (!child) {
    return fail(support::Error(child.error().message())
                    .context("start Codex native Plugin " + std::string(what)));
  }
  return std::move(*child);
}

// Reads `stream` to its end or to `bound` bytes, whichever comes first.
asio::awaitable<support::Result<std::string>> read_up_to(asio::posix::stream_descriptor& stream,
                                                         std::size_t bound) {
  std::string output;
  std::array<char, 16384> buffer{};
  while (output.size() < bound) {
    const auto room = std::min(buffer.size(), bound - output.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), room),
                                                   asio::as_tuple(asio::use_awaitable));
    output.append(buffer.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(support::system_error("read Codex installer output", ec.value()));
  }
  co_return output;
}

// The "installedPath" of one installer command, when it gave one.
asio::awaitable<support::Result<std::optional<std::string>>> run_installer(
    const CodexCliAdapter& adapter, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit) {
  auto child = spawn_plugin_command(adapter, arguments, Stdio::pipe, "installer");
  if (!child) co_return fail(std::move(child.error()));
  // The daemon's stop ends the installer at once with whatever it started, even when the daemon
  // then exits without dropping it. The group is signalled only until the child is reaped (its
  // number cannot be reused before), so the waker goes before every reap.
  std::optional<support::StopWaker> stop_waker(std::in_place,
                                               [group = *child->id()] { ::kill(-group, SIGKILL); });
  const auto executor = co_await asio::this_coro::executor;
  auto out = child->take_stdout();
  if (!out) co_return fail("Codex installer stdout");
  auto stream = support::process::pipe_stream(executor, std::move(out));
  auto installing = [&]() -> asio::awaitable<support::Result<std::string>> {
    auto reading = read_up_to(stream, NATIVE_INSTALLER_OUTPUT_BOUND);
    auto output = co_await std::move(reading);
    if (!output) co_return output;
    auto exiting = support::process::wait_for_exit(*child);
    co_await std::move(exiting);
    co_return output;
  };
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  auto race = installing() || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) {
    stop_waker.reset();
    auto stopping = stop_process_tree(*child, kStopGrace);
    co_await std::move(stopping);
    co_return fail("Codex native Plugin installation timed out");
  }
  auto output = std::get<0>(std::move(outcome));
  if (!output) co_return fail(std::move(output.error()));
  stop_waker.reset();
  if (!child->wait().success()) co_return fail("Codex native Plugin installation failed");
  json answer;
  try {
    answer = json::parse(*output);
  } catch (const json::parse_error& invalid) {
    co_return fail(support::Error(invalid.what()).context("Codex native installer response"));
  }
  const auto path = answer.is_object() ? answer.find("installedPath") : answer.end();
  if (path != answer.end() && path->is_string()) co_return path->get<std::string>();
  co_return std::optional<std::string>();
}

// A receipt as JSON; none when it is missing, unreadable or invalid.
json read_receipt(const stdfs::path& marketplace) {
  auto text = support::fs::read_file(marketplace / "installation.json", kReceiptBound);
  if (!text) return nullptr;
  auto receipt = json::parse(*text, nullptr, false);
  return receipt.is_discarded() ? json(nullptr) : receipt;
}

// The adapter's Codex home by its canonical path: every path of the home and every comparison
// with a receipt's home start from it.
support::Result<stdfs::path> resolved_codex_home(const CodexCliAdapter& adapter) {
  const auto home = codex_home(adapter.environment);
  if (!home) return fail("Codex home unavailable");
  std::error_code ec;
  auto canonical = stdfs::canonical(*home, ec);
  if (ec) {
    return fail(support::system_error("resolve " + home->string(), ec.value())
                    .context("Codex home unavailable"));
  }
  return canonical;
}

const std::string* receipt_string(const json& receipt, const char* key) {
  if (!receipt.is_object()) return nullptr;
  const auto found = receipt.find(key);
  return found != receipt.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                      : nullptr;
}

// A new private directory inside `parent`, removed again when the handle goes.
class TemporaryDirectory {
 public:
  static support::Result<TemporaryDirectory> create(const stdfs::path& parent) {
    auto made = make_stage_directory(parent, support::random_hex(STAGE_HEX_DIGITS / 2));
    if (!made) return fail(std::move(made.error()));
    return TemporaryDirectory(std::move(*made));
  }
  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  ~TemporaryDirectory() {
    if (!path_.empty()) (void)support::fs::remove_tree(path_);
  }
  const stdfs::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(stdfs::path path) : path_(std::move(path)) {}
  stdfs::path path_;
};

// Codex reads the manifest while we may be writing it, and a full disk must leave the old one
// whole: replaced atomically, and the error names its cause.
support::Status write_whole(const stdfs::path& path, std::string_view bytes) {
  return support::fs::atomic_write(path, bytes, {.mode = 0644});
}

// The Codex-ready copy of the inspection at `package`, built beside it and renamed into place.
support::Status build_package(const plugins::PluginLibrary& library,
                              const plugins::PluginInspection& inspection,
                              const stdfs::path& capability_directory,
                              const stdfs::path& marketplace, const stdfs::path& package,
                              const std::optional<stdfs::path>& uv) {
  auto stage = TemporaryDirectory::create(marketplace);
  if (!stage) return fail(std::move(stage.error()));
  const auto copy = stage->path() / "plugin";
  if (auto copied = plugins::copy_tree(library.inspection_path(inspection.inspection_id), copy);
      !copied) {
    return copied;
  }
  if (auto filtered = plugins::filter_standard_native_components(copy, inspection); !filtered) {
    return filtered;
  }
  const auto data_directory = [&](std::string_view identity) {
    return capability_directory / "plugin-data" /
           capabilities::sanitised_data_directory_name(identity);
  };
  if (auto rewritten = plugins::plugin_mcp::rewrite_native_copy(copy, package, inspection.components,
                                                                 data_directory, uv);
      !rewritten) {
    return rewritten;
  }
  std::error_code ignored;
  stdfs::remove(copy / ".velmor-inspection.json", ignored);
  if (!package.has_parent_path()) return fail("Codex package parent");
  if (auto made = support::fs::create_directories(package.parent_path()); !made) return made;
  return rename_path(copy, package);
}

}  // namespace

std::string native_projection_key(std::string_view content_digest,
                                  const std::optional<stdfs::path>& uv) {
  std::string bytes(kProjectionScheme);
  bytes.push_back('\0');
  bytes += content_digest;
  bytes.push_back('\0');
  if (uv) bytes += uv->native();
  bytes.push_back('\0');
  return support::sha256_hex(bytes);
}

std::string native_marketplace_manifest(std::string_view marketplace_name,
                                        std::string_view plugin_name,
                                        std::string_view content_digest,
                                        std::string_view projection_key) {
  const json manifest = {
      {"name", marketplace_name},
      {"plugins",
       json::array({{{"name", plugin_name},
                     {"source", "./" + std::string(content_digest) + "/" +
                                    std::string(projection_key) + "/plugin"}}})}};
  return manifest.dump();
}

std::string write_native_receipt(const NativeReceipt& receipt) {
  return json{{"content_digest", receipt.content_digest}, {"home", receipt.home},
              {"identity", receipt.identity},             {"installed_path", receipt.installed_path},
              {"key", receipt.key},                       {"projection_key", receipt.projection_key}}
      .dump();
}

bool native_receipt_current(const json& receipt, std::string_view content_digest,
                            const stdfs::path& codex_home, std::string_view projection_key) {
  const auto* digest = receipt_string(receipt, "content_digest");
  const auto* home = receipt_string(receipt, "home");
  const auto* key = receipt_string(receipt, "projection_key");
  const auto* installed = receipt_string(receipt, "installed_path");
  return digest != nullptr && *digest == content_digest && home != nullptr &&
         same_codex_home(*home, codex_home) && key != nullptr && *key == projection_key &&
         installed != nullptr && copy_present(*installed, *home, codex_home);
}

asio::awaitable<support::Status> run_native_plugin_command(const CodexCliAdapter& adapter,
                                                           std::vector<std::string> arguments,
                                                           std::chrono::milliseconds limit) {
  auto child = spawn_plugin_command(adapter, arguments, Stdio::null, "cleanup");
  if (!child) co_return fail(std::move(child.error()));
  // As for the installer: the stop ends the command's group, until the child is reaped.
  std::optional<support::StopWaker> stop_waker(std::in_place,
                                               [group = *child->id()] { ::kill(-group, SIGKILL); });
  auto waiting = support::process::wait_for_exit_within(*child, limit);
  const bool exited = co_await std::move(waiting);
  stop_waker.reset();
  if (!exited) {
    auto stopping = stop_process_tree(*child, kStopGrace);
    co_await std::move(stopping);
    co_return fail("Codex native Plugin cleanup timed out");
  }
  if (!child->wait().success()) co_return fail("Codex native Plugin cleanup failed");
  co_return support::Status{};
}

asio::awaitable<support::Status> remove_native_marketplace(const CodexCliAdapter& adapter,
                                                           stdfs::path codex_home,
                                                           std::string marketplace_name,
                                                           std::vector<std::string> plugins,
                                                           std::chrono::milliseconds limit) {
  for (const auto& plugin : plugins) {
    // Codex's removal deletes the plugin's cache directory by path, through any link on the way.
    auto checking = support::await_blocking(
        [&] { return check_plugin_cache(codex_home, marketplace_name, plugin); });
    if (auto checked = co_await std::move(checking); !checked) co_return checked;
    auto removing = run_native_plugin_command(
        adapter, {"plugin", "remove", plugin + "@" + marketplace_name, "--json"}, limit);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
  }
  auto removing = run_native_plugin_command(
      adapter, {"plugin", "marketplace", "remove", marketplace_name, "--json"}, limit);
  co_return co_await std::move(removing);
}

asio::awaitable<support::Status> retire_duplicate_marketplaces(
    const CodexCliAdapter& adapter, const stdfs::path& codex_home,
    const stdfs::path& marketplace_directory, std::chrono::milliseconds limit) {
  auto judged = duplicate_native_marketplaces(codex_home, marketplace_directory);
  if (!judged) co_return fail(std::move(judged.error()));
  for (auto& [name, plugins] : judged->duplicates) {
    auto removing = remove_native_marketplace(adapter, codex_home, name, std::move(plugins), limit);
    if (auto removed = co_await std::move(removing); !removed) {
      co_return fail(std::move(removed.error()).context("remove duplicate Codex Marketplace " + name));
    }
  }
  co_return support::Status{};
}

namespace {

// What a projection's file work found and made ready for Codex's commands.
struct NativePreparation {
  enum class Next {
    nothing,  // Codex cannot load the plugin's formats
    retire,   // current and registered: only other registrations of it go
    install,
  };
  Next next = Next::nothing;
  stdfs::path home;  // canonical
  stdfs::path marketplace;
  std::string marketplace_name;
  std::string plugin_name;
  stdfs::path manifest_path;
  std::string manifest;
  std::string reference;
  NativeReceipt receipt;
  std::optional<std::string> old_manifest;
  // The receipt's bytes before this install (none: there was none), for a restore after Codex's
  // part has ended.
  std::optional<std::string> old_receipt;
  // Codex's previous installed copy, and the name of its backup in the same cache
  // (".stage-<hex>"), which holds a copy of it at "plugin" while Codex installs the new one. The
  // backup is named in the record and goes only once the install or its restore has ended, never
  // by unwinding: a daemon that stops before then leaves it to the next start.
  std::optional<CachedCopy> previous;
  std::string backup;
  // Whether the record was made for this backup: only then does it go with the backup's entry.
  bool record_made = false;
};

support::Status discard_backup(const NativePreparation& prepared) {
  if (!prepared.previous) return {};
  return discard_backup(prepared.marketplace, *prepared.previous, prepared.backup,
                        prepared.record_made);
}

// The file work of a projection, up to the first Codex command: a whole second inspection of the
// staged tree, the package build and a backup of the previous installed copy. It reads and copies
// trees and may take much memory, so it runs on the local pool.
support::Result<NativePreparation> prepare_native_files(const CodexCliAdapter& adapter,
                                                        const plugins::PluginLibrary& library,
                                                        const stdfs::path& capability_directory,
                                                        const support::Uuid& inspection_id,
                                                        const std::string& expected_digest,
                                                        const std::optional<stdfs::path>& uv) {
  NativePreparation prepared;
  auto verified = library.verify_inspection(inspection_id, expected_digest);
  if (!verified) return fail(std::move(verified.error()));
  const auto& inspection = *verified;
  if (inspection.content_digest != expected_digest) return fail("Plugin inspection digest changed");
  if (!protocol::plugin_format_supported("codex", inspection.manifest_formats)) return prepared;
  auto home = resolved_codex_home(adapter);
  if (!home) return fail(std::move(home.error()));
  prepared.home = std::move(*home);
  const auto key = native_projection_key(expected_digest, uv);
  prepared.marketplace = library.codex_marketplace_path(inspection.identity);
  const auto& marketplace = prepared.marketplace;

  auto receipt_bytes =
      support::fs::read_file_if_present(marketplace / "installation.json", kReceiptBound);
  if (receipt_bytes) prepared.old_receipt = std::move(*receipt_bytes);
  const auto receipt =
      prepared.old_receipt ? json::parse(*prepared.old_receipt, nullptr, false) : json(nullptr);
  if (!install_not_ended(marketplace) &&
      native_receipt_current(receipt, expected_digest, prepared.home, key)) {
    auto judged = duplicate_native_marketplaces(prepared.home, marketplace);
    if (!judged) return fail(std::move(judged.error()));
    if (judged->registered_under_own_name) {
      prepared.next = NativePreparation::Next::retire;
      return prepared;
    }
  }

  prepared.marketplace_name = native_marketplace_name(marketplace);
  prepared.plugin_name = inspection.name;
  if (auto checked = check_plugin_cache(prepared.home, prepared.marketplace_name, inspection.name);
      !checked) {
    return fail(std::move(checked.error()));
  }
  // Codex's `plugin add` prunes the plugin's own cache directory, so a backup of the previous copy
  // survives it only one level up, and only a copy in Codex's cache can be put back from there. A
  // receipt of another Codex home (or of none) names nothing of this one: nothing there is read
  // as a copy, written or removed.
  const auto* receipt_home = receipt_string(receipt, "home");
  const auto* installed = receipt_string(receipt, "installed_path");
  if (receipt_home != nullptr && same_codex_home(*receipt_home, prepared.home) &&
      installed != nullptr) {
    std::error_code ec;
    if (stdfs::is_directory(*installed, ec)) {
      prepared.previous = cached_copy(*installed, prepared.home, prepared.marketplace_name);
      if (!prepared.previous) {
        return fail("Codex installed Plugin copy " + *installed +
                    " is not in Codex's plugin cache");
      }
      auto backup = choose_backup(*prepared.previous);
      if (!backup) return fail(std::move(backup.error()));
      prepared.backup = std::move(*backup);
    }
  }

  prepared.manifest_path = marketplace / ".agents" / "plugins" / "marketplace.json";
  if (auto made = support::fs::create_directories(prepared.manifest_path.parent_path()); !made) {
    return fail(std::move(made.error()));
  }
  const auto package = marketplace / expected_digest / key / "plugin";
  std::error_code ec;
  if (!stdfs::exists(package, ec)) {
    if (auto built = build_package(library, inspection, capability_directory, marketplace, package, uv);
        !built) {
      return fail(std::move(built.error()));
    }
  }
  prepared.reference = inspection.name + "@" + prepared.marketplace_name;
  prepared.manifest =
      native_marketplace_manifest(prepared.marketplace_name, inspection.name, expected_digest, key);
  prepared.receipt = {
      expected_digest, prepared.home.string(), inspection.identity, "", prepared.reference, key};

  if (auto bytes = support::fs::read_file(prepared.manifest_path, kManifestBound)) {
    prepared.old_manifest = std::move(*bytes);
  }
  if (prepared.previous) {
    auto staged = stage_backup(marketplace, *prepared.previous, prepared.backup);
    if (!staged) return fail(std::move(staged.error()));
    prepared.record_made = *staged;
    if (auto copied = plugins::copy_tree(
            prepared.previous->path(),
            codex_cache(prepared.home, prepared.marketplace_name) / prepared.backup / "plugin");
        !copied) {
      (void)discard_backup(prepared);
      return fail(std::move(copied.error()));
    }
  }
  prepared.next = NativePreparation::Next::install;
  return prepared;
}

// Whether the caller was cancelled. Needed where throwing on cancellation is off: an operation
// started after the cancellation came would not see it.
asio::awaitable<bool> caller_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct InstallOutcome {
  support::Status done;
  // False when a restore did not end: the backup and its record must stay.
  bool ended = true;
};

// Registers and installs the prepared projection with Codex and writes its receipt. Any ending
// of the install but success (a failure, the time limit, a cancellation, an exception) puts back
// the previous installed copy and manifest. The caller has switched throwing on cancellation
// off: a cancellation ends the install at its next step (a running Codex command is killed with
// its group) and the restore still runs to its end.
asio::awaitable<InstallOutcome> install_native_projection(const CodexCliAdapter& adapter,
                                                          NativePreparation& prepared,
                                                          std::chrono::milliseconds limit) {
  // A manifest that could not be replaced is still the old one, whole: nothing to put back; nor
  // is Codex's cache, until its `plugin add` was started (registering the marketplace changes no
  // copy).
  bool manifest_replaced = false;
  bool codex_added = false;
  auto installing = [&]() -> asio::awaitable<support::Status> {
    auto asking = caller_cancelled();
    if (co_await std::move(asking)) co_return fail("Codex native Plugin installation cancelled");
    auto writing = support::await_blocking(
        [&] { return write_whole(prepared.manifest_path, prepared.manifest); });
    if (auto written = co_await std::move(writing); !written) co_return written;
    manifest_replaced = true;
    std::optional<std::string> installed;
    const auto install =
        [&](std::vector<std::string> arguments) -> asio::awaitable<support::Status> {
      auto checking = caller_cancelled();
      if (co_await std::move(checking)) {
        co_return fail("Codex native Plugin installation cancelled");
      }
      auto running = run_installer(adapter, arguments, limit);
      auto answer = co_await std::move(running);
      if (!answer) co_return fail(std::move(answer.error()));
      if (*answer) installed = std::move(**answer);
      co_return support::Status{};
    };
    auto registering =
        install({"plugin", "marketplace", "add", prepared.marketplace.string(), "--json"});
    if (auto registered = co_await std::move(registering); !registered) co_return registered;
    // Codex writes the new version and prunes the plugin's directory by path.
    auto checking = support::await_blocking([&] {
      return check_plugin_cache(prepared.home, prepared.marketplace_name, prepared.plugin_name);
    });
    if (auto checked = co_await std::move(checking); !checked) co_return checked;
    codex_added = true;
    auto adding = install({"plugin", "add", prepared.reference, "--json"});
    if (auto added = co_await std::move(adding); !added) co_return added;
    if (!installed) co_return fail("Codex installer returned no installed path");
    auto recording = support::await_blocking([&]() -> support::Status {
      std::error_code missing;
      if (!stdfs::is_directory(*installed, missing))
        return fail("Codex installed Plugin path is missing");
      // It is renamed and replaced on later installs: it must be Codex's own, in this home.
      if (!copy_present(*installed, prepared.home.native(), prepared.home)) {
        return fail("Codex installed Plugin path is outside the Codex home");
      }
      prepared.receipt.installed_path = *installed;
      return support::fs::atomic_write(prepared.marketplace / "installation.json",
                                       write_native_receipt(prepared.receipt), {.mode = 0644});
    });
    co_return co_await std::move(recording);
  };
  support::Status done;
  // The installer's own waits throw on a cancellation (several at once, from a race).
  std::optional<std::string> thrown;
  try {
    auto doing = installing();
    done = co_await std::move(doing);
  } catch (const std::exception& exception) {
    thrown = exception.what();
  }
  if (thrown) {
    auto asking = caller_cancelled();
    const bool cancelled = co_await std::move(asking);
    if (cancelled) {
      done = fail("Codex native Plugin installation cancelled");
    } else {
      done = fail(support::Error(*thrown).context("install Codex native Plugin"));
    }
  }
  if (done) co_return InstallOutcome{};
  auto restoring = support::await_blocking([&]() -> support::Status {
    if (prepared.previous && codex_added) {
      if (auto back = put_previous_back(*prepared.previous, prepared.backup); !back) return back;
    }
    if (prepared.old_manifest && manifest_replaced) {
      return write_whole(prepared.manifest_path, *prepared.old_manifest);
    }
    return {};
  });
  if (auto restored = co_await std::move(restoring); !restored) {
    co_return InstallOutcome{fail(std::move(restored.error())), false};
  }
  co_return InstallOutcome{std::move(done), true};
}

}  // namespace

struct NativeInstall::Held {
  NativePreparation prepared;
};

NativeInstall::NativeInstall() = default;
NativeInstall::NativeInstall(std::unique_ptr<Held> held) : held_(std::move(held)) {}
NativeInstall::NativeInstall(NativeInstall&&) noexcept = default;
NativeInstall& NativeInstall::operator=(NativeInstall&&) noexcept = default;
NativeInstall::~NativeInstall() = default;

asio::awaitable<void> NativeInstall::commit() {
  if (!held_) co_return;
  const auto held = std::move(held_);
  // A whole plugin tree, removed on the local pool as it was copied. When that fails, or the pool
  // drops the job because the runtime is ending, the record tells the next start to remove it.
  auto clearing = support::await_local_work(
      [&] { return clear_record(held->prepared.marketplace, held->prepared.home); });
  (void)co_await std::move(clearing);
}

asio::awaitable<support::Status> NativeInstall::restore() {
  if (!held_) co_return support::Status{};
  const auto held = std::move(held_);
  auto& prepared = held->prepared;
  // Without a backup there is nothing of Codex's to put back: its release stays until the next
  // start retires or re-projects it, and no Run takes it meanwhile (its receipt names it).
  if (!prepared.previous) co_return support::Status{};
  auto restoring = support::await_blocking([&]() -> support::Status {
    if (auto back = put_previous_back(*prepared.previous, prepared.backup); !back) return back;
    if (prepared.old_manifest) {
      if (auto written = write_whole(prepared.manifest_path, *prepared.old_manifest); !written) {
        return written;
      }
    }
    const auto receipt = prepared.marketplace / "installation.json";
    if (prepared.old_receipt) {
      return support::fs::atomic_write(receipt, *prepared.old_receipt, {.mode = 0644});
    }
    if (::unlink(receipt.c_str()) != 0 && errno != ENOENT) {
      return fail(support::system_error("remove " + receipt.string(), errno));
    }
    return {};
  });
  // A restore that did not end keeps the backup and the record: the next start repairs it.
  if (auto restored = co_await std::move(restoring); !restored) co_return restored;
  auto discarding = support::await_local_work([&] { return discard_backup(prepared); });
  (void)co_await std::move(discarding);
  co_return support::Status{};
}

asio::awaitable<support::Status> NativeInstall::settle(const plugins::PluginLibrary& library) {
  if (!held_) co_return support::Status{};
  const auto& receipt = held_->prepared.receipt;
  auto reading = support::await_blocking([&] { return library.inventory(); });
  const auto installed = co_await std::move(reading);
  const bool held_by_library =
      installed && std::ranges::any_of(*installed, [&](const plugins::InstalledPlugin& plugin) {
        return plugin.identity == receipt.identity &&
               plugin.content_digest == receipt.content_digest;
      });
  if (held_by_library) {
    auto committing = commit();
    co_await std::move(committing);
    co_return support::Status{};
  }
  auto restoring = restore();
  co_return co_await std::move(restoring);
}

asio::awaitable<support::Result<NativeInstall>> begin_plugin_install_with_runtime(
    const CodexCliAdapter& adapter, const plugins::PluginLibrary& library,
    const stdfs::path& capability_directory, const support::Uuid& inspection_id,
    std::string expected_digest, std::optional<stdfs::path> uv, std::chrono::milliseconds limit) {
  auto preparing = support::await_local_work([&] {
    return prepare_native_files(adapter, library, capability_directory, inspection_id,
                                expected_digest, uv);
  });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(std::move(prepared.error()));
  if (prepared->next == NativePreparation::Next::nothing) co_return NativeInstall();
  const auto home = prepared->home;
  const auto marketplace = prepared->marketplace;
  NativeInstall held;
  if (prepared->next == NativePreparation::Next::install) {
    // From here the previous copy and the backup are ours to put right. A cancellation of the
    // caller (its client gone, the daemon stopping) still ends the install, killing a running
    // Codex command, but must not cut the restore short: throwing at each await is off until it
    // is done, and the caller sees the cancellation at its next one.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto installing = install_native_projection(adapter, *prepared, limit);
    auto outcome = co_await std::move(installing);
    // A restore that ended removes its own backup and entry, and the record only when it made
    // it: one that was there before marks an earlier install that did not end, and what was put
    // back is what it left. When that fails, or the pool drops the job because the runtime is
    // ending, the record tells the next start to remove it. A restore that did not end keeps
    // both: the install counts as not ended, and the next start projects the plugin again.
    if (!outcome.done && outcome.ended) {
      auto discarding = support::await_local_work([&] { return discard_backup(*prepared); });
      (void)co_await std::move(discarding);
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (!outcome.done) co_return fail(std::move(outcome.done.error()));
    held = NativeInstall(std::make_unique<NativeInstall::Held>(std::move(*prepared)));
  }
  auto retiring = retire_duplicate_marketplaces(adapter, home, marketplace, limit);
  if (auto retired = co_await std::move(retiring); !retired) {
    // The caller will not install the release: Codex goes back to the previous one.
    auto restoring = held.restore();
    (void)co_await std::move(restoring);
    co_return fail(std::move(retired.error()));
  }
  co_return std::move(held);
}

asio::awaitable<support::Status> prepare_plugin_install_with_runtime(
    const CodexCliAdapter& adapter, const plugins::PluginLibrary& library,
    const stdfs::path& capability_directory, const support::Uuid& inspection_id,
    std::string expected_digest, std::optional<stdfs::path> uv, std::chrono::milliseconds limit) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto beginning =
      begin_plugin_install_with_runtime(adapter, library, capability_directory, inspection_id,
                                        std::move(expected_digest), std::move(uv), limit);
  auto held = co_await std::move(beginning);
  if (held) {
    auto committing = held->commit();
    co_await std::move(committing);
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (!held) co_return fail(std::move(held.error()));
  co_return support::Status{};
}

support::Result<std::string> native_plugin_key(const stdfs::path& marketplace_directory,
                                               std::string_view content_digest,
                                               const stdfs::path& codex_home,
                                               const std::optional<stdfs::path>& uv) {
  if (install_not_ended(marketplace_directory)) return fail("an installation of it did not end");
  auto text =
      support::fs::read_file_if_present(marketplace_directory / "installation.json", kReceiptBound);
  if (!text) return fail(std::move(text.error()).context("read installation receipt"));
  if (!*text) return fail("no installation receipt");
  const auto receipt = json::parse(**text, nullptr, false);
  if (receipt.is_discarded()) return fail("installation receipt is not valid JSON");
  if (!native_receipt_current(receipt, content_digest, codex_home,
                              native_projection_key(content_digest, uv))) {
    return fail("installation receipt is not current for this Codex");
  }
  auto judged = duplicate_native_marketplaces(codex_home, marketplace_directory);
  if (!judged) return fail(std::move(judged.error()).context("read Codex's registrations"));
  if (!judged->registered_under_own_name)
    return fail("not registered with Codex under its own name");
  const auto* key = receipt_string(receipt, "key");
  if (key == nullptr) return fail("installation receipt names no plugin");
  return *key;
}

support::AsyncRwLock& native_plugin_install_lock() {
  static support::AsyncRwLock lock;
  return lock;
}

asio::awaitable<support::Status> remove_owned_plugin_with_native(const CodexCliAdapter& adapter,
                                                                 const plugins::PluginLibrary& library,
                                                                 const support::Uuid& plugin_id,
                                                                 std::chrono::milliseconds limit) {
  auto plugin = library.detail(plugin_id);
  if (!plugin) co_return fail(std::move(plugin.error()));
  const auto marketplace = library.codex_marketplace_path(plugin->identity);
  auto locking = native_plugin_install_lock().write();
  const auto guard = co_await std::move(locking);
  const auto home = resolved_codex_home(adapter);
  if (!home) co_return fail(home.error());
  auto registrations = registered_native_marketplaces(*home);
  if (!registrations) co_return fail(std::move(registrations.error()));
  for (auto& registration : *registrations) {
    if (!same_native_path(registration.path, marketplace)) continue;
    auto removing = remove_native_marketplace(adapter, *home, std::move(registration.name),
                                              std::move(registration.plugins), limit);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
  }
  co_return library.remove(plugin_id);
}

asio::awaitable<support::Result<NativeInstall>> prepare_plugin_install_held(
    const support::AsyncRwLock::WriteGuard&, const plugins::PluginLibrary& library,
    const stdfs::path& capability_directory, const support::Uuid& inspection_id,
    std::string expected_digest, const EngineRegistry& registry, const support::Uuid& host_id) {
  auto discovering = CodexCliAdapter::discover();
  const auto adapter = co_await std::move(discovering);
  if (!adapter) {
    // The Codex the daemon runs Runs on was not found this time (a probe cut short under load,
    // a start refused for want of descriptors): the install goes on without the projection,
    // and a Codex Run given the plugin then fails for want of it. That must not pass unseen.
    auto reading = registry.snapshot();
    if (const auto engines = co_await std::move(reading); engines.codex) {
      auto fields = support::runtime_event_fields(host_id, "native_plugin_projection_skipped",
                                                  std::nullopt, "codex_unavailable");
      fields["error"] = adapter.error().full();
      support::log_fields(support::LogLevel::warn, fields);
    }
    co_return NativeInstall();
  }
  auto preparing =
      begin_plugin_install_with_runtime(*adapter, library, capability_directory, inspection_id,
                                        std::move(expected_digest), internal_uv_command());
  co_return co_await std::move(preparing);
}

asio::awaitable<support::Status> remove_owned_plugin(const plugins::PluginLibrary& library,
                                                     const support::Uuid& plugin_id) {
  auto discovering = CodexCliAdapter::discover();
  const auto adapter = co_await std::move(discovering);
  if (!adapter) co_return library.remove(plugin_id);
  auto removing = remove_owned_plugin_with_native(*adapter, library, plugin_id);
  co_return co_await std::move(removing);
}

asio::awaitable<support::Status> retire_orphaned_marketplaces(const CodexCliAdapter& adapter,
                                                              const stdfs::path& codex_home,
                                                              const stdfs::path& library_directory,
                                                              std::chrono::milliseconds limit) {
  auto orphans = orphaned_native_marketplaces(codex_home, library_directory);
  if (!orphans) co_return fail(std::move(orphans.error()));
  for (auto& orphan : *orphans) {
    auto removing = remove_native_marketplace(adapter, codex_home, orphan.name,
                                              std::move(orphan.plugins), limit);
    if (auto removed = co_await std::move(removing); !removed) {
      co_return fail(std::move(removed.error()).context("remove orphaned Codex Marketplace " + orphan.name));
    }
  }
  co_return support::Status{};
}

namespace {

// Stages the snapshot of `plugin`'s current release again and projects it; the staged copy is
// discarded whatever the outcome.
asio::awaitable<support::Status> reproject(const CodexCliAdapter& adapter,
                                           const plugins::PluginLibrary& library,
                                           const plugins::InstalledPlugin& plugin,
                                           const stdfs::path& capability_directory,
                                           const std::optional<stdfs::path>& uv,
                                           std::chrono::milliseconds limit) {
  // A whole inspection of the snapshot: long local work.
  auto staging = support::await_local_work([&]() -> support::Result<plugins::PluginInspection> {
    auto release = library.read_release(plugin.release_id);
    if (!release) return fail(std::move(release.error()));
    auto snapshot = library.snapshot_path(release->content_digest);
    if (!snapshot) return fail(std::move(snapshot.error()));
    return library.inspect_directory(release->source, *snapshot, std::nullopt);
  });
  auto staged = co_await std::move(staging);
  if (!staged) co_return fail(std::move(staged.error()));
  auto preparing = prepare_plugin_install_with_runtime(adapter, library, capability_directory,
                                                       staged->inspection_id,
                                                       staged->content_digest, uv, limit);
  auto prepared = co_await std::move(preparing);
  auto discarding =
      support::await_local_work([&] { return library.discard_inspection(staged->inspection_id); });
  auto discarded = co_await std::move(discarding);
  if (!prepared) co_return prepared;
  co_return discarded;
}

}  // namespace

asio::awaitable<support::Status> refresh_owned_plugins_with_runtime(
    const CodexCliAdapter& adapter, const stdfs::path& capability_directory,
    std::optional<stdfs::path> uv, std::chrono::milliseconds limit) {
  auto locking = native_plugin_install_lock().write();
  const auto guard = co_await std::move(locking);
  const auto library_directory = capability_directory / "library";
  auto library = plugins::PluginLibrary::open(library_directory);
  if (!library) co_return fail(std::move(library.error()));
  const auto home = resolved_codex_home(adapter);
  if (!home) co_return fail(home.error());
  auto retiring = retire_orphaned_marketplaces(adapter, *home, library_directory, limit);
  if (auto retired = co_await std::move(retiring); !retired) co_return retired;
  auto installed = library->inventory();
  if (!installed) co_return fail(std::move(installed.error()));
  std::size_t failures = 0;
  // Marketplace directories whose records must stay for the next start: an interrupted install
  // that could not be repaired.
  std::set<stdfs::path> kept;
  for (const auto& plugin : *installed) {
    // A plugin Codex cannot load has no projection to keep current.
    if (!protocol::plugin_format_supported("codex", plugin.manifest_formats)) continue;
    const auto marketplace = library->codex_marketplace_path(plugin.identity);
    const auto receipt = read_receipt(marketplace);
    const auto* identity = receipt_string(receipt, "identity");
    const bool interrupted = install_not_ended(marketplace);
    // Current: this home's projection of the release the library holds, whole and registered.
    // Anything else (no receipt, another release or Codex home, a lost copy or registration, an
    // install that did not end) is projected again from the library's release.
    if (!interrupted && identity != nullptr && *identity == plugin.identity &&
        native_receipt_current(receipt, plugin.content_digest, *home,
                               native_projection_key(plugin.content_digest, uv))) {
      auto judged = duplicate_native_marketplaces(*home, marketplace);
      if (!judged) co_return fail(std::move(judged.error()));
      if (judged->registered_under_own_name) {
        auto duplicates = retire_duplicate_marketplaces(adapter, *home, marketplace, limit);
        if (auto retired = co_await std::move(duplicates); !retired) co_return retired;
        continue;
      }
    }
    if (interrupted) {
      // The re-projection records its own backup beside the record's entries: a record it cannot
      // read is set aside first, and an empty one still marks the install as not ended until the
      // re-projection has.
      auto setting_aside = support::await_local_work([&]() -> support::Status {
        auto record = read_staged(marketplace);
        if (record.state != StagedRecord::State::unreadable) return {};
        if (auto set = set_record_aside(marketplace, *record.reason); !set) return set;
        return write_staged(marketplace, {});
      });
      if (auto set = co_await std::move(setting_aside); !set) {
        ++failures;
        kept.insert(marketplace);
        continue;
      }
    }
    auto reprojecting = reproject(adapter, *library, plugin, capability_directory, uv, limit);
    if (auto done = co_await std::move(reprojecting); !done) {
      ++failures;
      if (interrupted) kept.insert(marketplace);
    }
  }
  // What interrupted installs staged goes now that their plugins are projected again; so does
  // that of marketplaces whose plugin is gone. Nothing staged is in use: staging happens only
  // under the projection lock, held here.
  auto clearing = support::await_local_work(
      [&] { return clear_marketplaces(library->codex_marketplaces_root(), kept, *home); });
  failures += co_await std::move(clearing);
  if (failures > 0) {
    co_return fail("Failed to refresh " + std::to_string(failures) +
                   " owned native Plugin installations");
  }
  co_return support::Status{};
}

asio::awaitable<support::Status> refresh_owned_plugins(const CodexCliAdapter& adapter,
                                                       const stdfs::path& capability_directory) {
  auto refreshing = refresh_owned_plugins_with_runtime(adapter, capability_directory,
                                                       internal_uv_command());
  co_return co_await std::move(refreshing);
}

}  // namespace velmor::engines
