#pragma once

// The engines this daemon can run: the engine catalogue reported to the platform server and the
// command-line engine adapters the run slots use, shared behind one asynchronous read/write lock.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace velmor::support {
class AsyncRwLock;
}

namespace velmor::engines {

class ClaudeCliAdapter;
class CodexCliAdapter;

// A discovered command-line engine as the registry stores it: the adapter and the catalogue
// entry it reports (an object whose "engine_protocol" names its engine). The adapter computes
// its entry when it is discovered, so the registry never does I/O under its lock.
template <typename Adapter>
struct NativeEngine {
  std::shared_ptr<const Adapter> adapter;
  nlohmann::json catalog_entry;
};

// What a reader sees at one instant.
struct EngineRegistrySnapshot {
  nlohmann::json catalog;
  std::optional<NativeEngine<ClaudeCliAdapter>> claude;
  std::optional<NativeEngine<CodexCliAdapter>> codex;
};

// A shared handle: copies share one lock and one state. Thread-safe.
class EngineRegistry {
 public:
  // A registry holding `catalog` (the first Pi worker's engines) and no native engines.
  explicit EngineRegistry(nlohmann::json catalog);

  // A copy of the engine catalogue (the read lock is held only while copying).
  boost::asio::awaitable<nlohmann::json> catalog() const;

  // Replaces the native engines under the write lock. When the catalogue is an array, every
  // entry whose "engine_protocol" is the string "claude" or "codex" is removed and the given
  // engines' entries are appended, Claude Code first; any other catalogue value is left as it
  // is. An engine not given empties its slot.
  boost::asio::awaitable<void> set_native(std::optional<NativeEngine<ClaudeCliAdapter>> claude,
                                          std::optional<NativeEngine<CodexCliAdapter>> codex);

  // The catalogue and both native engines, copied under the read lock.
  boost::asio::awaitable<EngineRegistrySnapshot> snapshot() const;

  // The catalogue copy of `catalog`, or none when a writer holds or waits for the lock.
  // Never waits.
  std::optional<nlohmann::json> try_catalog() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmor::engines
