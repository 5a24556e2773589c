#include "management/plugin_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "capabilities/connector_launch.hpp"
#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/source_staging.hpp"
#include "engines/child_process.hpp"
#include "engines/codex_native_plugins.hpp"
#include "management/skill_sources.hpp"
#include "plugins/plugin_manifest.hpp"
#include "plugins/plugin_mcp.hpp"
#include "plugins/plugin_staging.hpp"
#include "support/excerpt.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmor::management {

namespace asio = boost::asio;
namespace http = support::http;
namespace wire = protocol::wire;
using plugins::PluginInspection;
using plugins::PluginLibrary;
using plugins::PluginSource;
using plugins::PluginSourceKind;

namespace {

template <typename T>
using Staged = std::expected<T, ManagementError>;

ManagementError error(std::uint16_t status, std::string code) {
  return {std::nullopt, std::move(code), status};
}
ManagementError error(std::uint16_t status, std::string code, const support::Error& failure) {
  return ManagementError::from(status, std::move(code), failure);
}

template <typename F>
asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
  auto job = support::await_blocking(std::move(fn));
  co_return co_await std::move(job);
}

// A local directory or archive is read on the local pools, beside remote fetches and never on
// the threads that short file work needs: a small one (`is_small`, asked before it queues) finds
// a thread beside any number of long ones, which take their turns.
template <typename S, typename F>
asio::awaitable<std::invoke_result_t<F>> local_staging(S is_small, F fn) {
  auto job = support::await_local_source(std::move(is_small), std::move(fn));
  co_return co_await std::move(job);
}

// Fetching and inspecting a remote source runs on the source pool, where it waits its turn.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> staging(F fn) {
  auto job = support::await_source_work(std::move(fn));
  co_return co_await std::move(job);
}

template <typename T>
http::ServerResponse record_answer(const T& record) {
  return http::ServerResponse::json(200, wire::write_text(record));
}

// Failures of fetching and inspecting that carry no code of their own.
ManagementError inspection_failure(const support::Error& failure) {
  if (plugins::is_missing_plugin_manifest(failure)) return error(422, "plugin_manifest_missing");
  return error(422, "plugin_inspection_failed", failure);
}

// The answer to a removal that failed only because another removal of the same plugin took it
// meanwhile: the failure is the library's "not installed", and the plugin is gone now. None for
// any other failure, whatever became of the plugin since: a file missing for another reason is
// a failure of the removal's own.
std::optional<ManagementError> taken_meanwhile(const PluginLibrary& library,
                                               const support::Uuid& id,
                                               const support::Error& failure) {
  if (!capabilities::is_not_installed(failure)) return std::nullopt;
  auto now = library.detail(id);
  if (now || !capabilities::is_not_installed(now.error())) return std::nullopt;
  return error(404, "plugin_not_found", now.error());
}

Staged<PluginInspection> inspected(support::Result<PluginInspection> inspection) {
  if (!inspection) return std::unexpected(inspection_failure(inspection.error()));
  return std::move(*inspection);
}

// The location is followed when it is a link; what it reaches must be a regular file, judged
// on the descriptor that is read (a FIFO or device fails at once, never blocking the open).
Staged<PluginInspection> stage_local_archive(const PluginSource& source,
                                             const PluginLibrary& library) {
  auto path = support::fs::path_from_text(source.location);
  if (!path) return std::unexpected(error(422, "plugin_source_unavailable", path.error()));
  support::fs::Fd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    return std::unexpected(error(422, "plugin_source_unavailable",
                                 support::system_error(support::excerpt(source.location), errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(inspection_failure(support::Error(
        "local archive is not a regular file: " + support::excerpt(source.location))));
  }
  if (static_cast<std::uint64_t>(info.st_size) > capabilities::archive_size_limit) {
    return std::unexpected(error(413, "plugin_source_too_large"));
  }
  // Unpacked from this very descriptor, through a buffer: never read whole.
  return inspected(library.inspect_archive(source, fd.get()));
}

Staged<void> whole_texts(const PluginSource& source) {
  auto whole = capabilities::whole_source_texts(source.location, source.reference);
  if (whole) return {};
  // A local archive's location with a NUL names no file that could be read.
  const bool unreadable = source.kind == PluginSourceKind::local_archive &&
                          source.location.find('\0') != std::string::npos;
  return std::unexpected(error(
      422, unreadable ? "plugin_source_unavailable" : "plugin_inspection_failed", whole.error()));
}

Staged<PluginInspection> stage_git(const PluginSource& source, const PluginLibrary& library) {
  auto work =
      capabilities::TemporaryDirectory::create(library.staging_root(), "velmor-plugin-git-");
  if (!work) return std::unexpected(error(500, "plugin_staging_failed", work.error()));
  auto commit = capabilities::clone_git_source(source.location, source.reference, work->path());
  if (!commit) return std::unexpected(inspection_failure(commit.error()));
  return inspected(library.inspect_directory(source, work->path(), *commit));
}

Staged<PluginInspection> stage_npm(const PluginSource& source, const PluginLibrary& library) {
  auto archive =
      plugins::npm_package_archive(source.location, source.reference, library.staging_root());
  if (!archive) return std::unexpected(inspection_failure(archive.error()));
  return inspected(library.inspect_archive(source, archive->fd()));
}

// Downloads the archive into a private file of the staging root as it arrives, never holding
// it: refused before its body when its declared length is over the bound, and as soon as more
// than the bound has arrived otherwise (the answer the library's own archive bound gives). At
// most five redirects are followed, each to "https://".
asio::awaitable<Staged<capabilities::StagingFile>> download_archive(
    std::string url, std::filesystem::path staging_root, PluginDownloadLimits limits) {
  constexpr int kMaxRedirects = 5;
  constexpr std::string_view kTooLarge = "Plugin archive exceeds the size limit";
  auto file = capabilities::StagingFile::create(staging_root, "velmor-plugin-download-");
  if (!file) co_return std::unexpected(error(500, "plugin_staging_failed", file.error()));
  const http::Client client;
  for (int redirects = 0;; ++redirects) {
    http::Request request;
    request.url = url;
    request.timeout = limits.total;
    bool declared_too_large = false;
    bool received_too_large = false;
    if (auto cleared = file->clear(); !cleared) {
      co_return std::unexpected(error(500, "plugin_staging_failed", cleared.error()));
    }
    http::DownloadSink sink;
    sink.on_head = [&](const http::Response& head) {
      const auto length = head.header("content-length");
      std::uint64_t declared = 0;
      if (length &&
          std::from_chars(length->data(), length->data() + length->size(), declared).ec ==
              std::errc() &&
          declared > capabilities::archive_size_limit) {
        declared_too_large = true;
      }
    };
    sink.on_chunk = [&](std::string_view chunk) -> support::Status {
      if (declared_too_large) return support::fail("declared length over the bound");
      if (chunk.size() > capabilities::archive_size_limit - file->size()) {
        received_too_large = true;
        return support::fail(std::string(kTooLarge));
      }
      return file->append(chunk);
    };
    const http::DownloadBounds bounds{.stall_timeout = limits.stall};
    auto downloading = client.download(request, std::move(sink), bounds);
    auto response = co_await std::move(downloading);
    if (declared_too_large) co_return std::unexpected(error(413, "plugin_source_too_large"));
    if (received_too_large) {
      co_return std::unexpected(inspection_failure(support::Error(std::string(kTooLarge))));
    }
    if (!response) {
      co_return std::unexpected(error(422, "plugin_download_failed", response.error()));
    }
    if (is_redirect(response->status)) {
      auto next = redirect_target(url, *response);
      if (!next || redirects == kMaxRedirects) {
        co_return std::unexpected(error(422, "plugin_download_failed",
                                        support::Error("too many or unusable redirects")));
      }
      if (!next->starts_with("https://")) {
        co_return std::unexpected(error(422, "plugin_download_failed",
                                        support::Error("redirect target must use HTTPS")));
      }
      url = std::move(*next);
      continue;
    }
    if (!response->success()) co_return std::unexpected(error(422, "plugin_download_failed"));
    co_return std::move(*file);
  }
}

// The body records hold UUIDs already checked and written in hyphenated form.
support::Uuid body_uuid(const nlohmann::json& body, const char* key) {
  return *support::Uuid::parse(body.at(key).get<std::string>());
}

// Codex's part of the install, held with the projection lock until the library's own install has
// ended: so that no refresh takes the new registration for an orphan, no removal runs between
// the copy and the record, and a failed library step can put Codex's previous release back.
struct NativePart {
  support::AsyncRwLock::WriteGuard lock;
  engines::NativeInstall install;
};

// Keeps the Codex-native copy of the staged plugin in step when Codex is on this host.
asio::awaitable<Staged<NativePart>> prepare_native(const ManagementState& state,
                                                   const PluginLibrary& library,
                                                   const support::Uuid& inspection_id,
                                                   const std::string& digest) {
  auto locking = engines::native_plugin_install_lock().write();
  auto guard = co_await std::move(locking);
  auto preparing = engines::prepare_plugin_install_held(guard, library, state.capabilities->root(),
                                                        inspection_id, digest,
                                                        state.engine_registry, state.host_id);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    co_return std::unexpected(error(422, "plugin_native_install_failed", prepared.error()));
  }
  co_return NativePart{std::move(guard), std::move(*prepared)};
}

// A library step failed after Codex's part: Codex goes back to the release the library holds.
// A putting back that did not end is left to the next start, which projects the library's
// release again; it must not pass unseen.
asio::awaitable<void> settle_native(std::optional<NativePart>& native,
                                    const PluginLibrary& library) {
  if (!native) co_return;
  auto settling = native->install.settle(library);
  if (auto settled = co_await std::move(settling); !settled) {
    support::log_fields(support::LogLevel::warn,
                        {{"message",
                          "Codex's previous plugin release not put back after the library's "
                          "install failed: the next start projects the library's release again"},
                         {"error", settled.error().full()}});
  }
}

asio::awaitable<void> re_report(const ManagementState& state) {
  auto reporting = state.re_report_catalog();
  (void)co_await std::move(reporting);
}

// The last steps install and update share: the activation, the installed record still
// refusable by `refuse`, then the catalogue re-report.
asio::awaitable<RouteAnswer> install_inspection(
    const ManagementState& state, const PluginLibrary& library, const support::Uuid& inspection_id,
    const std::string& digest, std::string failure_code,
    std::function<std::optional<ManagementError>(const plugins::InstalledPlugin&)> refuse) {
  auto activating = activate_plugin_inspection(state, library, inspection_id, digest,
                                               NativeStep::before_connectors,
                                               std::move(failure_code));
  auto installed = co_await std::move(activating);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (auto refused = refuse(*installed)) co_return std::unexpected(std::move(*refused));
  co_await re_report(state);
  co_return record_answer(*installed);
}

}  // namespace

std::expected<PluginLibrary, ManagementError> plugin_library(const ManagementState& state) {
  auto library =
      PluginLibrary::open(state.capabilities->library(), state.capabilities->staging_root());
  if (!library) return std::unexpected(error(500, "plugin_library_unavailable", library.error()));
  return std::move(*library);
}

asio::awaitable<Staged<PluginInspection>> inspect_plugin_source(PluginSource source,
                                                                const PluginLibrary& library,
                                                                PluginDownloadLimits limits) {
  if (auto whole = whole_texts(source); !whole) co_return std::unexpected(std::move(whole.error()));
  switch (source.kind) {
    case PluginSourceKind::local_directory: {
      auto small = [&] {
        return capabilities::SmallSourceBudget().admit_directory(source.location);
      };
      auto work = [&] {
        return inspected(library.inspect_directory(source, source.location, std::nullopt));
      };
      auto job = local_staging(std::move(small), std::move(work));
      co_return co_await std::move(job);
    }
    case PluginSourceKind::local_archive: {
      auto small = [&] { return capabilities::SmallSourceBudget().admit_file(source.location); };
      auto job =
          local_staging(std::move(small), [&] { return stage_local_archive(source, library); });
      co_return co_await std::move(job);
    }
    case PluginSourceKind::git: {
      auto job = staging([&] { return stage_git(source, library); });
      co_return co_await std::move(job);
    }
    case PluginSourceKind::npm: {
      auto job = staging([&] { return stage_npm(source, library); });
      co_return co_await std::move(job);
    }
    case PluginSourceKind::https:
      break;
  }
  if (!source.location.starts_with("https://")) {
    co_return std::unexpected(error(422, "plugin_https_required"));
  }
  auto downloading = download_archive(source.location, library.staging_root(), limits);
  auto archive = co_await std::move(downloading);
  if (!archive) co_return std::unexpected(std::move(archive.error()));
  auto job = staging([&] { return inspected(library.inspect_archive(source, archive->fd())); });
  co_return co_await std::move(job);
}

std::expected<void, ManagementError> register_plugin_connector_configs(
    const ManagementState& state, const PluginLibrary& library,
    const support::Uuid& inspection_id) {
  auto inspection = library.read_inspection(inspection_id);
  if (!inspection) {
    return std::unexpected(error(422, "plugin_inspection_unavailable", inspection.error()));
  }
  const auto& capabilities = *state.capabilities;
  for (const auto& component : inspection->components) {
    if (component.kind != plugins::PluginComponentKind::mcp_connector) continue;
    if (component.command == plugins::plugin_mcp::kUvConnectorCommand) {
      // The connector runs through the internal uv program: its launch must resolve against
      // the staged tree now, though nothing is started.
      auto launch = plugins::plugin_mcp::resolve_stdio(
          component, library.inspection_path(inspection_id),
          capabilities.plugin_data_directory(component.identity), engines::internal_uv_command());
      if (!launch) {
        return std::unexpected(error(422, "plugin_mcp_environment_unavailable", launch.error()));
      }
      std::error_code ec;
      if (!std::filesystem::is_regular_file(launch->command, ec)) {
        return std::unexpected(error(422, "plugin_mcp_environment_unavailable"));
      }
    }
    std::vector<capabilities::ConnectorEnvironmentReference> references;
    references.reserve(component.environment.size());
    for (const auto& reference : component.environment) {
      references.push_back({reference.connector_name, reference.host_name});
    }
    // Only whether each variable is set matters; the values read are dropped at once.
    if (auto resolved = capabilities::resolve_environment_references(references); !resolved) {
      return std::unexpected(
          error(422, "plugin_mcp_environment_unavailable", resolved.error()));
    }
    if (auto ensured =
            capabilities.ensure_contributed_connector_configuration(component.id, references);
        !ensured) {
      return std::unexpected(error(422, "plugin_mcp_configuration_failed", ensured.error()));
    }
  }
  return {};
}

asio::awaitable<Staged<plugins::InstalledPlugin>> activate_plugin_inspection(
    const ManagementState& state, const PluginLibrary& library, const support::Uuid& inspection_id,
    const std::string& digest, NativeStep native_step, std::string install_failure_code) {
  // From Codex's first command until the commit or the restore, a cancellation (the client gone,
  // the daemon stopping) must not cut the work short: Codex and the library would name two
  // releases. Throwing at each await is off until then; the caller sees it at its next one.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<NativePart> native;
  auto activating = [&]() -> asio::awaitable<Staged<plugins::InstalledPlugin>> {
    if (native_step == NativeStep::before_connectors) {
      auto preparing = prepare_native(state, library, inspection_id, digest);
      auto prepared = co_await std::move(preparing);
      if (!prepared) co_return std::unexpected(std::move(prepared.error()));
      native.emplace(std::move(*prepared));
    }
    // An installation's own steps read and parse the whole staged plugin: what they took goes
    // back to the system once work is quiet.
    auto registering = support::await_large_blocking(
        [&] { return register_plugin_connector_configs(state, library, inspection_id); });
    if (auto registered = co_await std::move(registering); !registered) {
      auto settling = settle_native(native, library);
      co_await std::move(settling);
      co_return std::unexpected(std::move(registered.error()));
    }
    if (native_step == NativeStep::after_connectors) {
      auto preparing = prepare_native(state, library, inspection_id, digest);
      auto prepared = co_await std::move(preparing);
      if (!prepared) co_return std::unexpected(std::move(prepared.error()));
      native.emplace(std::move(*prepared));
    }
    auto installing =
        support::await_large_blocking([&] { return library.install(inspection_id, digest); });
    auto installed = co_await std::move(installing);
    if (!installed) {
      auto settling = settle_native(native, library);
      co_await std::move(settling);
      co_return std::unexpected(error(422, install_failure_code, installed.error()));
    }
    if (native) {
      auto committing = native->install.commit();
      co_await std::move(committing);
    }
    co_return std::move(*installed);
  };
  std::optional<Staged<plugins::InstalledPlugin>> outcome;
  std::exception_ptr thrown;
  try {
    auto doing = activating();
    outcome.emplace(co_await std::move(doing));
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*outcome);
}

asio::awaitable<RouteAnswer> inspect_plugin(ManagementState state, std::optional<support::Uuid>,
                                            nlohmann::json body) {
  auto source = wire::read_value<PluginSource>(body.at("source"));
  if (!source) {
    co_return http::ServerResponse{
        422,
        {{"content-type", "text/plain; charset=utf-8"}},
        "Failed to deserialize the JSON body into the target type: source: " +
            source.error().message()};
  }
  auto library = plugin_library(state);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto staging = inspect_plugin_source(std::move(*source), *library);
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return record_answer(*staged);
}

asio::awaitable<RouteAnswer> install_plugin(ManagementState state, std::optional<support::Uuid>,
                                            nlohmann::json body) {
  const auto inspection_id = body_uuid(body, "inspection_id");
  const std::string digest = body.at("expected_content_digest").get<std::string>();
  auto library = plugin_library(state);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto installing = install_inspection(state, *library, inspection_id, digest,
                                       "plugin_install_failed",
                                       [](const auto&) { return std::optional<ManagementError>(); });
  co_return co_await std::move(installing);
}

asio::awaitable<RouteAnswer> read_plugin(ManagementState state, std::optional<support::Uuid> id,
                                         nlohmann::json) {
  auto library = plugin_library(state);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto work = [&]() -> RouteAnswer {
    auto plugin = library->detail(*id);
    if (!plugin) return std::unexpected(error(404, "plugin_not_found", plugin.error()));
    return record_answer(*plugin);
  };
  auto job = blocking(std::move(work));
  co_return co_await std::move(job);
}

asio::awaitable<RouteAnswer> remove_plugin(ManagementState state, std::optional<support::Uuid> id,
                                           nlohmann::json) {
  auto library = plugin_library(state);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto reading = blocking([&] { return library->detail(*id); });
  if (auto plugin = co_await std::move(reading); !plugin) {
    co_return std::unexpected(error(404, "plugin_not_found", plugin.error()));
  }
  auto removing = engines::remove_owned_plugin(*library, *id);
  if (auto removed = co_await std::move(removing); !removed) {
    auto judging = blocking([&] { return taken_meanwhile(*library, *id, removed.error()); });
    if (auto taken = co_await std::move(judging)) co_return std::unexpected(std::move(*taken));
    co_return std::unexpected(error(422, "plugin_native_remove_failed", removed.error()));
  }
  co_await re_report(state);
  co_return http::ServerResponse::json(200, nlohmann::json{{"removed", id->to_string()}}.dump());
}

asio::awaitable<RouteAnswer> set_plugin_enabled(ManagementState state,
                                                std::optional<support::Uuid> id,
                                                nlohmann::json body) {
  const bool enabled = body.at("enabled").get<bool>();
  auto library = plugin_library(state);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto work = [&]() -> RouteAnswer {
    auto plugin = library->set_enabled(*id, enabled);
    if (!plugin) return std::unexpected(error(404, "plugin_not_found", plugin.error()));
    return record_answer(*plugin);
  };
  auto job = blocking(std::move(work));
  auto answer = co_await std::move(job);
  if (answer) co_await re_report(state);
  co_return answer;
}

asio::awaitable<RouteAnswer> set_plugin_update_policy(ManagementState state,
                                                      std::optional<support::Uuid> id,
                                                      nlohmann::json body) {
  // The body record admits only the three words.
  const auto policy = *plugins::parse_policy_word(body.at("policy").get<std::string>());
  auto library = plugin_library(state);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto work = [&]() -> RouteAnswer {
    auto plugin = library->set_update_policy(*id, policy);
    if (!plugin) return std::unexpected(error(404, "plugin_not_found", plugin.error()));
    return record_answer(*plugin);
  };
  auto job = blocking(std::move(work));
  co_return co_await std::move(job);
}

asio::awaitable<RouteAnswer> update_plugin(ManagementState state, std::optional<support::Uuid> id,
                                           nlohmann::json body) {
  const auto inspection_id = body_uuid(body, "inspection_id");
  const std::string digest = body.at("expected_content_digest").get<std::string>();
  auto library = plugin_library(state);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto checking = [&]() -> Staged<plugins::InstalledPlugin> {
    auto plugin = library->detail(*id);
    if (!plugin) return std::unexpected(error(404, "plugin_not_found", plugin.error()));
    auto staged = library->read_inspection(inspection_id);
    if (!staged) return std::unexpected(error(422, "plugin_inspection_unavailable", staged.error()));
    if (staged->identity != plugin->identity) {
      return std::unexpected(error(409, "plugin_update_identity_changed"));
    }
    return std::move(*plugin);
  };
  auto check = blocking(std::move(checking));
  auto plugin = co_await std::move(check);
  if (!plugin) co_return std::unexpected(std::move(plugin.error()));
  auto installing = install_inspection(
      state, *library, inspection_id, digest, "plugin_update_failed",
      [&](const plugins::InstalledPlugin& installed) -> std::optional<ManagementError> {
        if (installed.id == *id && installed.identity == plugin->identity) return std::nullopt;
        return error(409, "plugin_update_identity_changed");
      });
  co_return co_await std::move(installing);
}

}  // namespace velmor::management
