// The plugin routes on a host where Codex is found: install and update keep the Codex-native
// copy in step, removal takes its registrations first. Codex is a stand-in on PATH that records
// its arguments and edits config.toml as the real one does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"
#include "engines/child_process.hpp"
#include "engines/codex_marketplaces.hpp"
#include "engines/codex_native_plugins.hpp"
#include "fake_codex_on_path.hpp"
#include "management/route_answer.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"

namespace velmor::management {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct PluginNativeRoutes : testing::Test {
  support::Runtime runtime{2};
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(base / "capabilities");
  ManagementState shared = test_routes::state_for("http://127.0.0.1:9", store);
  test_codex::FakeCodexOnPath codex{base};
  stdfs::path home = codex.home();

  void plan(const json& value) const { codex.plan(value); }
  std::vector<json> commands() const { return codex.commands(); }

  std::pair<int, json> ask(std::string method, const std::string& path, const json& body) {
    auto answer = test_routes::answer_in_own_loop(
        shared, {std::move(method),
                 "/capability-manager/plugins" + path,
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 body.is_null() ? "" : body.dump()});
    return {answer.status, json::parse(answer.body, nullptr, false)};
  }
  json stage(const std::string& version) {
    const auto root = base / "source";
    stdfs::create_directories(root / ".codex-plugin");
    stdfs::create_directories(root / "skills/tidy");
    std::ofstream(root / ".codex-plugin/plugin.json")
        << R"({"name":"demo","version":")" << version
        << R"(","description":"A demo","author":"Demo Team","skills":"skills"})";
    std::ofstream(root / "skills/tidy/SKILL.md")
        << "---\nname: tidy\ndescription: Tidies\n---\nUse it.\n";
    auto [status, inspection] = ask(
        "POST", "/inspect",
        json{{"source", {{"kind", "local_directory"}, {"location", root.string()}}}});
    EXPECT_EQ(status, 200) << inspection.dump();
    return inspection;
  }
  static json install_body(const json& inspection) {
    return {{"inspection_id", inspection["inspection_id"]},
            {"expected_content_digest", inspection["content_digest"]}};
  }

  engines::CodexCliAdapter discovered() const {
    boost::asio::io_context io;
    std::optional<engines::CodexCliAdapter> adapter;
    boost::asio::co_spawn(io, engines::CodexCliAdapter::discover(),
                          [&](std::exception_ptr, support::Result<engines::CodexCliAdapter> found) {
                            if (found) adapter = std::move(*found);
                          });
    io.run();
    return adapter.value();
  }

  struct Raced {
    int status = 0;
    json body;
    support::Status beside;
  };
  // Answers the request while Codex's "plugin add" for it waits; `beside` starts on the same
  // loop once the request holds the projection lock, before Codex may go on. Both run to their
  // end.
  Raced ask_while_adding(std::string method, const std::string& path, const json& body,
                         const std::function<boost::asio::awaitable<support::Status>()>& beside) {
    const auto gate = base / "hold";
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    plan({{"hold", gate.string()}});
    boost::asio::io_context io;
    auto busy = boost::asio::make_work_guard(io);
    Raced raced{0, nullptr, support::fail("not run")};
    int spare_reader = -1;
    support::http::ServerRequest request{
        std::move(method),
        "/capability-manager/plugins" + path,
        {},
        {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
        body.dump()};
    // A request that ends without reaching Codex opens the pipe itself, so the test never waits.
    boost::asio::co_spawn(io, answer_request(shared, std::move(request)),
                          [&](std::exception_ptr, support::http::ServerResponse answer) {
                            raced.status = answer.status;
                            raced.body = json::parse(answer.body, nullptr, false);
                            spare_reader = ::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                          });
    std::thread loop([&] { io.run(); });
    // Opening the pipe for writing returns once "plugin add" reads it.
    const int held = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ::unlink(gate.c_str());
    boost::asio::co_spawn(io, beside(), [&](std::exception_ptr failure, support::Status status) {
      raced.beside = failure ? support::fail("beside threw") : std::move(status);
    });
    busy.reset();
    if (held >= 0) ::close(held);
    loop.join();
    if (spare_reader >= 0) ::close(spare_reader);
    plan(json::object());
    return raced;
  }
};

TEST_F(PluginNativeRoutes, InstallUpdateAndRemoveKeepTheCodexCopyInStep) {
  const auto first = stage("1.0.0");
  auto [installed_status, installed] = ask("POST", "/install", install_body(first));
  ASSERT_EQ(installed_status, 200) << installed.dump();
  const auto plugin = "/" + installed["id"].get<std::string>();
  const auto marketplace = store->library() / "plugins" / "native-codex";
  auto recorded = commands();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0][2], "add");
  EXPECT_EQ(recorded[1][1], "add");
  auto registered = engines::registered_native_marketplaces(home);
  ASSERT_TRUE(registered && registered->size() == 1u);
  EXPECT_TRUE(engines::is_native_marketplace_path((*registered)[0].path));

  // A release Codex refuses is neither projected nor installed.
  const auto second = stage("2.0.0");
  plan({{"fail", {"plugin add"}}});
  auto [failed_status, failed] = ask("POST", plugin + "/update", install_body(second));
  EXPECT_EQ(failed_status, 422);
  EXPECT_EQ(failed["error"]["code"], "plugin_native_install_failed");
  EXPECT_EQ(ask("GET", plugin, nullptr).second["content_digest"], first["content_digest"]);

  // A Codex removal that fails keeps the plugin; one that succeeds takes the registration first.
  plan({{"fail", {"plugin remove"}}});
  (void)commands();
  auto [refused_status, refused] = ask("DELETE", plugin, nullptr);
  EXPECT_EQ(refused_status, 422);
  EXPECT_EQ(refused["error"]["code"], "plugin_native_remove_failed");
  EXPECT_EQ(ask("GET", plugin, nullptr).first, 200);

  plan(json::object());
  (void)commands();
  auto [removed_status, removed] = ask("DELETE", plugin, nullptr);
  ASSERT_EQ(removed_status, 200) << removed.dump();
  recorded = commands();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], (json{"plugin", "remove", "demo@" + (*registered)[0].name, "--json"}));
  EXPECT_EQ(recorded[1], (json{"plugin", "marketplace", "remove", (*registered)[0].name, "--json"}));
  EXPECT_EQ(ask("GET", plugin, nullptr).first, 404);
}

// The install's own search for Codex can fail where start-up's found it (its version probe
// refused a start for want of resources, or cut short under load). The plugin is then installed
// without its Codex projection, so a Codex Run given it fails: one warning says why Codex was not
// found. A host whose engines list no Codex installs without one.
TEST_F(PluginNativeRoutes, AnInstallThatFindsNoCodexWhileTheEnginesListItSaysWhy) {
  test::ensure_logging();
  const auto program = discovered().executable;
  struct Unhook {
    ~Unhook() { support::process::spawn_fault_for_testing = nullptr; }
  } unhook;
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "Codex listed" : "no Codex listed");
    if (listed) {
      engines::EngineRegistry registry(json::array({{{"engine_protocol", "pi"}}}));
      boost::asio::io_context io;
      boost::asio::co_spawn(
          io,
          registry.set_native(std::nullopt,
                              engines::NativeEngine<engines::CodexCliAdapter>{
                                  std::make_shared<const engines::CodexCliAdapter>(discovered()),
                                  engines::CodexCliAdapter::catalog_entry()}),
          boost::asio::detached);
      io.run();
      shared.engine_registry = registry;
    }
    const auto staged = stage(listed ? "2.0.0" : "1.0.0");
    support::process::spawn_fault_for_testing =
        [&](const support::process::Command& command) -> std::optional<std::error_code> {
      if (command.program() != program) return std::nullopt;
      return std::error_code(EAGAIN, std::system_category());
    };
    std::pair<int, json> answer;
    const auto events =
        test::captured_events([&] { answer = ask("POST", "/install", install_body(staged)); });
    support::process::spawn_fault_for_testing = nullptr;
    ASSERT_EQ(answer.first, 200) << answer.second.dump();
    EXPECT_TRUE(commands().empty());
    const auto skipped = test::events_named(events, "native_plugin_projection_skipped");
    if (listed) {
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].level, "WARN");
      EXPECT_EQ(skipped[0].fields["reason"], "codex_unavailable");
      EXPECT_EQ(skipped[0].fields["error"],
                program.string() + ": Resource temporarily unavailable");
    } else {
      EXPECT_TRUE(skipped.empty());
      // The next row installs the plugin again.
      EXPECT_EQ(ask("DELETE", "/" + answer.second["id"].get<std::string>(), nullptr).first, 200);
    }
  }
}

// A start-up refresh that comes while a plugin is being installed waits for its installation
// record: it never takes the new registration for one that no installed plugin owns.
TEST_F(PluginNativeRoutes, ARefreshDuringAnInstallKeepsTheNewRegistration) {
  const auto adapter = discovered();
  const auto staged = stage("1.0.0");
  const auto raced = ask_while_adding("POST", "/install", install_body(staged), [&] {
    return engines::refresh_owned_plugins(adapter, store->root());
  });
  ASSERT_EQ(raced.status, 200) << raced.body.dump();
  EXPECT_TRUE(raced.beside) << raced.beside.error().full();
  const auto recorded = commands();
  ASSERT_EQ(recorded.size(), 2u) << "Codex was asked to remove it: " << json(recorded).dump();
  EXPECT_EQ(recorded[1][1], "add");
  EXPECT_EQ(ask("GET", "/" + raced.body["id"].get<std::string>(), nullptr).first, 200);
  auto library = plugins::PluginLibrary::open(store->library(), store->staging_root());
  ASSERT_TRUE(library);
  const auto usable = engines::native_plugin_key(
      library->codex_marketplace_path(raced.body["identity"].get<std::string>()), home,
      engines::internal_uv_command());
  EXPECT_TRUE(usable) << usable.error().full();
}

// A removal asked for while the plugin is being updated waits for the update's record, then
// takes the plugin: no update re-creates a plugin that was removed meanwhile. The removal's
// Codex home registers nothing, so it reaches the library without waiting for Codex.
TEST_F(PluginNativeRoutes, ARemovalDuringAnUpdateWaitsForIt) {
  auto [installed_status, installed] = ask("POST", "/install", install_body(stage("1.0.0")));
  ASSERT_EQ(installed_status, 200) << installed.dump();
  const auto id = *support::Uuid::parse(installed["id"].get<std::string>());
  auto library = plugins::PluginLibrary::open(store->library(), store->staging_root());
  ASSERT_TRUE(library);
  auto adapter = discovered();
  stdfs::create_directories(base / "elsewhere");
  adapter.environment =
      engines::private_codex_environment(std::move(adapter.environment), base / "elsewhere");
  const auto next = stage("2.0.0");

  const auto raced = ask_while_adding(
      "POST", "/" + id.to_string() + "/update", install_body(next),
      [&] { return engines::remove_owned_plugin_with_native(adapter, *library, id); });
  EXPECT_EQ(raced.status, 200) << raced.body.dump();
  EXPECT_TRUE(raced.beside) << raced.beside.error().full();
  const auto left = library->inventory();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "the update installed the removed plugin again";
}

// Two removals of one plugin at once: the one that finds the plugin gone when its turn comes
// (here the other took it while this one waited for Codex) answers that it is not found, as a
// removal that came later would.
TEST_F(PluginNativeRoutes, ARemovalOvertakenByAnotherAnswersNotFound) {
  auto [installed_status, installed] = ask("POST", "/install", install_body(stage("1.0.0")));
  ASSERT_EQ(installed_status, 200) << installed.dump();
  const auto id = *support::Uuid::parse(installed["id"].get<std::string>());
  auto library = plugins::PluginLibrary::open(store->library(), store->staging_root());
  ASSERT_TRUE(library);
  const auto gate = base / "hold";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  plan({{"hold", gate.string()}, {"hold_command", "plugin remove"}});
  int spare_reader = -1;
  auto removal = std::async(std::launch::async, [&] {
    auto answer = ask("DELETE", "/" + id.to_string(), nullptr);
    // A removal that ends without reaching Codex opens the pipe itself, so the test never waits.
    spare_reader = ::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return answer;
  });
  // Opening the pipe for writing returns once the removal's "plugin remove" reads it: it has
  // found the plugin and is removing Codex's copy.
  const int held = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ::unlink(gate.c_str());
  EXPECT_TRUE(library->remove(id)) << "the other removal";
  if (held >= 0) ::close(held);
  const auto [status, body] = removal.get();
  if (spare_reader >= 0) ::close(spare_reader);
  EXPECT_EQ(status, 404) << body.dump();
  EXPECT_EQ(
      body,
      json::parse(R"({"error":{"code":"plugin_not_found","reason":"Package is not installed"}})"));
  EXPECT_EQ(commands().size(), 4u) << "install, then the overtaken removal's Codex steps";
}

// Only the library's "not installed" means that another removal came first. A removal that
// fails for a reason of its own (here its release record is missing when it reads the plugin
// again) answers that failure, even when the plugin is gone by the time the answer is chosen.
TEST_F(PluginNativeRoutes, ARemovalFailingOnAMissingFileIsNotTakenForOvertaken) {
  auto [installed_status, installed] = ask("POST", "/install", install_body(stage("1.0.0")));
  ASSERT_EQ(installed_status, 200) << installed.dump();
  const std::string release_id = installed["release_id"];
  const auto record = store->library() / "installations" / (installed["id"].get<std::string>() + ".json");
  const auto release = store->library() / "plugins" / "releases" / (release_id + ".json");
  ASSERT_TRUE(stdfs::exists(record));
  ASSERT_TRUE(stdfs::exists(release));
  // Asked for by its release id, the plugin is found by listing the installation records, so
  // the store's hook sees each read of it: the route's own, the removal's after finding Codex,
  // and any read made to judge a failure.
  struct Unhook {
    ~Unhook() { capabilities::PackageInstallationStore::before_listed_read_for_testing = nullptr; }
  } unhook;
  int reads = 0;
  capabilities::PackageInstallationStore::before_listed_read_for_testing =
      [&](const std::string& name) {
        if (name != record.filename().string()) return;
        ++reads;
        if (reads == 2) stdfs::remove(release);
        if (reads == 3) stdfs::remove(record);
      };
  const auto [status, body] = ask("DELETE", "/" + release_id, nullptr);
  EXPECT_EQ(status, 422) << body.dump();
  EXPECT_EQ(body["error"]["code"], "plugin_native_remove_failed");
  EXPECT_NE(body["error"]["reason"].get<std::string>().find(release.string()), std::string::npos)
      << body.dump();
  EXPECT_GE(reads, 2);
}

}  // namespace
}  // namespace velmor::management
