/*
 * Keeps the engine catalogue and the two native engine slots in one state that every copy of the
 * handle shares. Readers get copies made under the read lock, so what they hold stays unchanged
 * when set_native later replaces the engines.
 */
#include "engines/engine_registry.hpp"

#include "support/async_rwlock.hpp"

namespace velmor::engines {

struct EngineRegistry::Shared {
  support::AsyncRwLock lock;
  EngineRegistrySnapshot state;
};

namespace {

// An entry that is not an object, or whose protocol is missing or not text, counts as not native
// and so survives set_native.
bool is_native_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto found = entry.find("engine_protocol");
  if (found == entry.end() || !found->is_string()) return false;
  const auto& protocol = found->get_ref<const std::string&>();
  return protocol == "claude" || protocol == "codex";
}

}  // namespace

EngineRegistry::EngineRegistry(nlohmann::json catalog) : shared_(std::make_shared<Shared>()) {
  shared_->state.catalog = std::move(catalog);
}

boost::asio::awaitable<nlohmann::json> EngineRegistry::catalog() const {
  auto guard = co_await shared_->lock.read();
  co_return shared_->state.catalog;
}

boost::asio::awaitable<void> EngineRegistry::set_native(
    std::optional<NativeEngine<ClaudeCliAdapter>> claude,
    std::optional<NativeEngine<CodexCliAdapter>> codex) {
  // Held until the slots are replaced too, so no snapshot pairs new catalogue entries with old
  // adapters.
  auto guard = co_await shared_->lock.write();
  auto& state = shared_->state;
  if (state.catalog.is_array()) {
    auto& entries = state.catalog.get_ref<nlohmann::json::array_t&>();
    std::erase_if(entries, is_native_entry);
    if (claude) entries.push_back(claude->catalog_entry);
    if (codex) entries.push_back(codex->catalog_entry);
  }
  state.claude = std::move(claude);
  state.codex = std::move(codex);
}

boost::asio::awaitable<EngineRegistrySnapshot> EngineRegistry::snapshot() const {
  auto guard = co_await shared_->lock.read();
  co_return shared_->state;
}

std::optional<nlohmann::json> EngineRegistry::try_catalog() const {
  auto guard = shared_->lock.try_read();
  if (!guard) return std::nullopt;
  return shared_->state.catalog;
}

}  // namespace velmor::engines
