/*
 * Checks how natively found engines are merged into the JSON catalogue a registry is built with.
 * The tests drive the registry's coroutines to completion through run() and compare the resulting
 * catalogue, and in two tests the optional engine slots, with what was passed in. Expected native
 * entries come from the same claude() and codex() helpers that feed set_native, so the tests fix
 * placement and presence, not the content of an entry.
 */
#include "engines/engine_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velmor::engines {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

template <typename T>
T run(asio::awaitable<T> body) {
  // co_spawn only queues the body; io.run() executes it here and returns once no work is left.
  // Calling get() before that would block forever. An exception thrown in the body is rethrown by
  // get() and fails the test.
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return future.get();
}

json entry(const char* protocol) {
  return {{"engine_protocol", protocol}, {"models", json::array()}};
}

// The "native" key sets this entry apart from entry("claude"), so a worker entry kept by mistake
// would show in the comparison.
std::optional<NativeEngine<ClaudeCliAdapter>> claude() {
  return NativeEngine<ClaudeCliAdapter>{nullptr, {{"engine_protocol", "claude"}, {"native", true}}};
}
std::optional<NativeEngine<CodexCliAdapter>> codex() {
  return NativeEngine<CodexCliAdapter>{nullptr, {{"engine_protocol", "codex"}, {"native", true}}};
}

TEST(EngineRegistry, SetNativeReplacesTheNativeEntries) {
  const json pi = entry("pi");
  const json stray_claude = entry("claude");
  const json numeric = {{"engine_protocol", 7}};
  const json unnamed = {{"models", json::array()}};
  struct Case {
    const char* name;
    json catalog;
    bool with_claude;
    bool with_codex;
    json expected;
  };
  // A worker's codex entry goes even when no native Codex was found: in the third case five
  // entries enter and four remain, with the number, the missing key and the bare string untouched.
  const std::vector<Case> cases = {
      {"neither found keeps the worker's entries", json::array({pi}), false, false,
       json::array({pi})},
      {"a worker entry named claude is dropped, the native one appended last",
       json::array({stray_claude, pi}), true, false, json::array({pi, claude()->catalog_entry})},
      {"entries without a string protocol survive in order",
       json::array({numeric, entry("codex"), unnamed, "text", pi}), false, false,
       json::array({numeric, unnamed, "text", pi})},
      {"both found: Claude Code then Codex, after the rest", json::array({entry("codex"), pi}),
       true, true, json::array({pi, claude()->catalog_entry, codex()->catalog_entry})},
      {"a catalogue that is not an array is left alone", json{{"engines", json::array({pi})}}, true,
       true, json{{"engines", json::array({pi})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRegistry registry(c.catalog);
    // The closure captures by reference and lives until the end of this full expression. That is
    // long enough only because run() finishes the coroutine before returning.
    auto snapshot = run([&]() -> asio::awaitable<EngineRegistrySnapshot> {
      std::optional<NativeEngine<ClaudeCliAdapter>> found_claude;
      std::optional<NativeEngine<CodexCliAdapter>> found_codex;
      if (c.with_claude) found_claude = claude();
      if (c.with_codex) found_codex = codex();
      co_await registry.set_native(std::move(found_claude), std::move(found_codex));
      auto seen = co_await registry.snapshot();
      co_return seen;
    }());
    EXPECT_EQ(snapshot.catalog, c.expected);
    // The slots are filled even in the last case, where the catalogue itself cannot take the
    // entries.
    EXPECT_EQ(snapshot.claude.has_value(), c.with_claude);
    EXPECT_EQ(snapshot.codex.has_value(), c.with_codex);
  }
}

TEST(EngineRegistry, ASecondDiscoveryEmptiesTheSlotsItDoesNotFill) {
  EngineRegistry registry(json::array({entry("pi")}));
  auto snapshot = run([&]() -> asio::awaitable<EngineRegistrySnapshot> {
    auto both_claude = claude();
    auto both_codex = codex();
    co_await registry.set_native(std::move(both_claude), std::move(both_codex));
    auto only_codex = codex();
    // Passing nullopt clears the claude slot and its catalogue entry, and the codex entry is
    // replaced, not doubled.
    co_await registry.set_native(std::nullopt, std::move(only_codex));
    auto seen = co_await registry.snapshot();
    co_return seen;
  }());
  EXPECT_EQ(snapshot.catalog, json::array({entry("pi"), codex()->catalog_entry}));
  EXPECT_FALSE(snapshot.claude);
  EXPECT_TRUE(snapshot.codex);
}

TEST(EngineRegistry, CatalogIsACopyAndCopiesShareTheState) {
  EngineRegistry registry(json::array({entry("pi")}));
  EngineRegistry shared = registry;
  auto [copy, after] = run([&]() -> asio::awaitable<std::pair<json, json>> {
    auto copy = co_await registry.catalog();
    copy.push_back("changed");
    auto found = claude();
    co_await shared.set_native(std::move(found), std::nullopt);
    auto after = co_await registry.catalog();
    co_return std::pair{copy, after};
  }());
  // Two are "pi" and "changed"; the later set_native did not reach this copy.
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(after, json::array({entry("pi"), claude()->catalog_entry}));
  EXPECT_EQ(registry.try_catalog(), after);
}

}  // namespace
}  // namespace velmor::engines
