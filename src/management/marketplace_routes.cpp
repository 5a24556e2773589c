#include "management/marketplace_routes.hpp"

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "support/runtime.hpp"

namespace velmor::management {

namespace asio = boost::asio;
namespace http = support::http;
namespace mk = marketplaces;

namespace {

ManagementError failure(std::uint16_t status, std::string code, const support::Error& error) {
  return ManagementError::from(status, std::move(code), error);
}

http::ServerResponse json_answer(const std::string& text) { return http::ServerResponse::json(200, text); }

// `work` with the exceptions it may throw turned into 500 `code`, with the exception's
// description as reason.
template <typename F>
auto guarded(F work, const char* code) {
  return [work = std::move(work), code]() mutable -> std::invoke_result_t<F> {
    try {
      return work();
    } catch (const std::exception& e) {
      return MarketplaceAnswer(std::unexpected(ManagementError{std::string(e.what()), code, 500}));
    } catch (...) {
      return MarketplaceAnswer(
          std::unexpected(ManagementError{std::string("task failed"), code, 500}));
    }
  };
}

// Runs `work` on the source pool (staging fetches what a marketplace names).
template <typename F>
asio::awaitable<MarketplaceAnswer> source_job(F work, const char* code) {
  auto job = support::await_source_work(guarded(std::move(work), code));
  co_return co_await std::move(job);
}

// Registration, refresh and plugin staging: `work(fetching)` answers, or names the attempt it
// must be run again as (mk::deferred_to). The first attempt runs on the small local pool and
// does only what is short there: a registration that only writes its record, the first look at
// any source (a remote kind is known at once, before anything is fetched), and a local source
// that is small all through. So no request's first steps wait behind long local work. Long
// local work (a local marketplace, or its plugin, read from this host's files) goes on to the
// local pool, in its turn and never behind remote fetches; only what must be fetched goes on to
// the source pool, straight from the first attempt or after a local one.
using Attempt = std::variant<MarketplaceAnswer, mk::Fetching>;

template <typename F>
asio::awaitable<MarketplaceAnswer> resolving_job(F work, const char* code) {
  auto attempt = [work, code](mk::Fetching fetching) {
    return guarded([work, fetching]() -> Attempt { return work(fetching); }, code);
  };
  auto first = support::await_small_local_work(attempt(mk::Fetching::small_local_only));
  Attempt answered = co_await std::move(first);
  if (const auto* next = std::get_if<mk::Fetching>(&answered);
      next != nullptr && *next == mk::Fetching::local_only) {
    auto local = support::await_local_work(attempt(mk::Fetching::local_only));
    answered = co_await std::move(local);
  }
  if (std::holds_alternative<mk::Fetching>(answered)) {
    auto fetching = [work, code]() -> MarketplaceAnswer {
      Attempt last = work(mk::Fetching::any);
      if (auto* answer = std::get_if<MarketplaceAnswer>(&last)) return std::move(*answer);
      return std::unexpected(ManagementError{std::string(mk::kFetchNeeded), code, 500});
    };
    auto job = source_job(std::move(fetching), code);
    co_return co_await std::move(job);
  }
  co_return std::get<MarketplaceAnswer>(std::move(answered));
}

std::optional<mk::MarketplaceSourceKind> kind_named(const std::string& name) {
  using K = mk::MarketplaceSourceKind;
  if (name == "github") return K::github;
  if (name == "git") return K::git;
  if (name == "remote_manifest") return K::remote_manifest;
  if (name == "local_directory") return K::local_directory;
  if (name == "local_manifest") return K::local_manifest;
  return std::nullopt;
}

}  // namespace

std::expected<mk::MarketplaceRegistry, ManagementError> marketplace_registry(
    const ManagementState& state) {
  auto registry = mk::MarketplaceRegistry::open(state.capabilities->library());
  if (!registry) return std::unexpected(failure(500, "marketplace_registry_failed", registry.error()));
  return std::move(*registry);
}

asio::awaitable<MarketplaceAnswer> register_marketplace(ManagementState state, nlohmann::json body) {
  const auto kind = kind_named(body["kind"].get<std::string>());
  std::optional<std::string> reference;
  if (body.contains("reference") && body["reference"].is_string()) {
    reference = body["reference"].get<std::string>();
  }
  const std::string name = body.contains("name") ? body["name"].get<std::string>() : "";
  const std::string location = body["location"].get<std::string>();
  // Refused where it enters, before any turn is waited for.
  if (auto checked = mk::check_registration(name, *kind, location, reference); !checked) {
    co_return std::unexpected(failure(422, "marketplace_registration_failed", checked.error()));
  }
  auto work = [state = std::move(state), kind, reference, name,
               location](mk::Fetching fetching) -> Attempt {
    auto registry = marketplace_registry(state);
    if (!registry) return MarketplaceAnswer(std::unexpected(std::move(registry.error())));
    auto source = registry->register_source(name, *kind, location, reference,
                                            mk::MarketplaceTrust::user, true, fetching);
    if (!source) {
      if (auto next = mk::deferred_to(source.error())) return *next;
      return MarketplaceAnswer(
          std::unexpected(failure(422, "marketplace_registration_failed", source.error())));
    }
    return json_answer(mk::write_marketplace_source(*source));
  };
  auto job = resolving_job(std::move(work), "marketplace_registration_failed");
  co_return co_await std::move(job);
}

asio::awaitable<MarketplaceAnswer> remove_marketplace(ManagementState state, support::Uuid id) {
  auto registry = marketplace_registry(state);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  if (auto removed = registry->remove(id); !removed) {
    co_return std::unexpected(failure(422, "marketplace_remove_failed", removed.error()));
  }
  co_return json_answer(nlohmann::json{{"removed", id.to_string()}}.dump());
}

asio::awaitable<MarketplaceAnswer> refresh_marketplace(ManagementState state, support::Uuid id) {
  auto work = [state = std::move(state), id](mk::Fetching fetching) -> Attempt {
    auto registry = marketplace_registry(state);
    if (!registry) return MarketplaceAnswer(std::unexpected(std::move(registry.error())));
    auto source = registry->refresh(id, fetching);
    if (!source) {
      if (auto next = mk::deferred_to(source.error())) return *next;
      return MarketplaceAnswer(
          std::unexpected(failure(422, "marketplace_refresh_failed", source.error())));
    }
    return json_answer(mk::write_marketplace_source(*source));
  };
  auto job = resolving_job(std::move(work), "marketplace_refresh_failed");
  co_return co_await std::move(job);
}

asio::awaitable<MarketplaceAnswer> set_marketplace_enabled(ManagementState state, support::Uuid id,
                                                           nlohmann::json body) {
  auto registry = marketplace_registry(state);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  auto source = registry->set_enabled(id, body["enabled"].get<bool>());
  if (!source) co_return std::unexpected(failure(422, "marketplace_update_failed", source.error()));
  co_return json_answer(mk::write_marketplace_source(*source));
}

asio::awaitable<MarketplaceAnswer> inspect_indexed_marketplace_plugin(ManagementState state,
                                                                      support::Uuid id,
                                                                      nlohmann::json body) {
  const auto library_dir = state.capabilities->library();
  auto work = [library_dir, id,
               name = body["name"].get<std::string>()](mk::Fetching fetching) -> Attempt {
    const auto services = mk::plugin_services();
    if (!services.open_library) {
      return MarketplaceAnswer(std::unexpected(ManagementError{
          std::string("plugin library is not available"), "plugin_library_unavailable", 500}));
    }
    auto library = services.open_library(library_dir);
    if (!library) {
      return MarketplaceAnswer(
          std::unexpected(failure(500, "plugin_library_unavailable", library.error())));
    }
    auto registry = mk::MarketplaceRegistry::open(library_dir);
    if (!registry) {
      return MarketplaceAnswer(
          std::unexpected(failure(422, "marketplace_plugin_inspection_failed", registry.error())));
    }
    auto inspection = registry->inspect_plugin(id, name, **library, fetching);
    if (!inspection) {
      if (auto next = mk::deferred_to(inspection.error())) return *next;
      return MarketplaceAnswer(std::unexpected(
          failure(422, "marketplace_plugin_inspection_failed", inspection.error())));
    }
    return json_answer(inspection->record.dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace));
  };
  auto job = resolving_job(std::move(work), "marketplace_plugin_inspection_failed");
  co_return co_await std::move(job);
}

}  // namespace velmor::management
