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
#include "engines/codex_thread.hpp"
#include "fake_codex_on_path.hpp"
#include "management/plugin_routes.hpp"
#include "management/route_answer.hpp"
#include "support/codex_plugin_list.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"

namespace velmor::management {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct PluginNativeRoutes : testing::Test {
  // `real`: the pinned Codex itself on PATH, in place of the stand-in.
  explicit PluginNativeRoutes(std::optional<stdfs::path> real = std::nullopt)
      : codex(base, std::move(real)) {}

  support::Runtime runtime{2};
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(base / "capabilities");
  ManagementState shared = test_routes::state_for("http://127.0.0.1:9", store);
  test_codex::FakeCodexOnPath codex;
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
  // `more`: further members of the manifest, each after a comma.
  json stage(const std::string& version, const std::string& more = "") {
    const auto root = base / "source";
    stdfs::create_directories(root / ".codex-plugin");
    stdfs::create_directories(root / "skills/tidy");
    std::ofstream(root / ".codex-plugin/plugin.json", std::ios::trunc)
        << R"({"name":"demo","version":")" << version
        << R"(","description":"A demo","author":"Demo Team","skills":"skills")" << more << "}";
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
      library->codex_marketplace_path(raced.body["identity"].get<std::string>()),
      raced.body["content_digest"].get<std::string>(), home, engines::internal_uv_command());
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

// A plugin's Codex projection follows the library's release. When the library's step fails after
// Codex's part, Codex, the receipt and the manifest go back to the release the library holds, at
// once; a start projects what is not current; a Run takes only the release it resolved. Rows that
// change Codex's files run the pinned Codex itself.
enum class ReleaseCase {
  library_fails_by_the_route,
  library_fails_by_the_automatic_update,
  connector_step_fails_by_the_route,
  first_install_whose_library_step_fails,
  killed_between_the_receipt_and_the_library,
  installed_while_codex_was_absent,
  every_projection_current,
  run_resolved_another_release,
};

struct ReleaseRow {
  std::string name;
  ReleaseCase what;
  bool real = false;
};

struct PluginReleaseInCodex : PluginNativeRoutes, testing::WithParamInterface<ReleaseRow> {
  PluginReleaseInCodex() : PluginNativeRoutes(real_codex(GetParam())) {}

  static std::optional<stdfs::path> real_codex(const ReleaseRow& row) {
    if (!row.real) return std::nullopt;
    std::error_code missing;
    return stdfs::canonical(test::peer_path("codex/node_modules/.bin/codex"), missing);
  }

  plugins::PluginLibrary library() const {
    return *plugins::PluginLibrary::open(store->library(), store->staging_root());
  }

  // What the pinned Codex lists for `reference` (see test::codex_lists).
  json codex_lists(const engines::CodexCliAdapter& adapter, const std::string& reference) const {
    return test::codex_lists(*real_codex(GetParam()), adapter.environment, reference);
  }

  // What a Codex Run that resolved the release of `digest` makes of the projection in
  // `marketplace`: "taken", or why not.
  static std::string run_takes(const engines::CodexCliAdapter& adapter,
                               const stdfs::path& marketplace, const std::string& digest) {
    runs::CapabilityProjection projection;
    projection.plugin_directories = {marketplace.string()};
    projection.plugin_content_digests = {digest};
    auto builder = engines::child_command("/bin/true",
                                          engines::ChildEnvironment::Explicit{adapter.environment});
    const auto configured = engines::codex::configure_capabilities(builder, projection);
    return configured ? std::string("taken") : configured.error().full();
  }

  // The test's runtime serves one block_on: a row calls this once.
  support::Status refresh(const engines::CodexCliAdapter& adapter) {
    return runtime.block_on(engines::refresh_owned_plugins_with_runtime(
        adapter, store->root(), engines::internal_uv_command()));
  }

  // The plugin commands that wrote or removed in Codex's cache since the last call.
  std::vector<json> cache_commands() const {
    std::vector<json> out;
    for (auto& command : commands()) {
      if (command.size() >= 2 && (command[1] == "add" || command[1] == "remove")) {
        out.push_back(std::move(command));
      }
    }
    return out;
  }

  // Makes the library's own install of `staged` fail: its object path is taken by a file.
  void take_object_path(const json& staged) const {
    const auto objects = store->library() / "plugins/objects";
    stdfs::create_directories(objects);
    std::ofstream(objects / staged["content_digest"].get<std::string>()) << "taken";
  }
};

TEST_P(PluginReleaseInCodex, CodexFollowsTheLibrarysRelease) {
  const auto& row = GetParam();
  if (row.real) {
    VELMOR_NEED_PEER(real_codex(row) && stdfs::exists(*real_codex(row)), "the pinned Codex");
  }
  const auto adapter = discovered();
  const auto first = stage("1.0.0");
  const auto identity = first["identity"].get<std::string>();
  const auto marketplace = library().codex_marketplace_path(identity);
  const auto reference = "demo@" + engines::native_marketplace_name(marketplace);
  const auto cache = home / "plugins/cache" / engines::native_marketplace_name(marketplace);
  const auto receipt_path = marketplace / "installation.json";
  const auto manifest_path = marketplace / ".agents/plugins/marketplace.json";
  const auto read = [](const stdfs::path& path) { return test::read_file(path); };

  if (row.what == ReleaseCase::first_install_whose_library_step_fails) {
    // No previous release: Codex's stays until the start's orphan retirement takes it.
    take_object_path(first);
    const auto [status, body] = ask("POST", "/install", install_body(first));
    EXPECT_EQ(status, 422) << body.dump();
    EXPECT_EQ(body["error"]["code"], "plugin_install_failed");
    EXPECT_EQ(codex_lists(adapter, reference),
              (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
    const auto held = library().inventory();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->empty()) << "no Run resolves it";
    (void)commands();
    EXPECT_TRUE(refresh(adapter));
    EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "remove", reference, "--json"}}));
    EXPECT_EQ(codex_lists(adapter, reference), json());
    return;
  }
  if (row.what == ReleaseCase::installed_while_codex_was_absent) {
    auto staged = library();
    ASSERT_TRUE(staged.install(*support::Uuid::parse(first["inspection_id"].get<std::string>()),
                               first["content_digest"].get<std::string>()));
    EXPECT_NE(run_takes(adapter, marketplace, first["content_digest"]), "taken");
    (void)commands();
    const auto refreshed = refresh(adapter);
    EXPECT_TRUE(refreshed) << refreshed.error().full();
    EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "add", reference, "--json"}}));
    EXPECT_EQ(run_takes(adapter, marketplace, first["content_digest"]), "taken");
    EXPECT_EQ(codex_lists(adapter, reference),
              (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
    return;
  }

  auto [installed_status, installed] = ask("POST", "/install", install_body(first));
  ASSERT_EQ(installed_status, 200) << installed.dump();
  const auto plugin = "/" + installed["id"].get<std::string>();
  const auto receipt = read(receipt_path);
  const auto manifest = read(manifest_path);
  (void)commands();
  // Codex, the receipt, the manifest and the library all name 1.0.0; nothing is staged, and a
  // Run that resolved 1.0.0 takes it.
  const auto expect_first = [&] {
    EXPECT_EQ(read(receipt_path), receipt);
    EXPECT_EQ(read(manifest_path), manifest);
    EXPECT_EQ(ask("GET", plugin, nullptr).second["content_digest"], first["content_digest"]);
    EXPECT_FALSE(stdfs::exists(marketplace / ".velmor-staged.json"));
    for (const auto& entry : stdfs::directory_iterator(cache)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
    }
    EXPECT_EQ(run_takes(adapter, marketplace, first["content_digest"]), "taken");
    if (row.real) {
      EXPECT_EQ(codex_lists(adapter, reference),
                (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
    }
  };

  switch (row.what) {
    case ReleaseCase::library_fails_by_the_route: {
      const auto second = stage("1.0.1");
      take_object_path(second);
      const auto [status, body] = ask("POST", plugin + "/update", install_body(second));
      EXPECT_EQ(status, 422) << body.dump();
      EXPECT_EQ(body["error"]["code"], "plugin_update_failed");
      EXPECT_EQ(body["error"]["reason"], "Plugin object activation target is invalid");
      expect_first();
      break;
    }
    case ReleaseCase::library_fails_by_the_automatic_update: {
      // The automatic update's own activation: its connector step, Codex's part, the library.
      const auto second = stage("1.0.1");
      take_object_path(second);
      const auto lib = library();
      // Named: the coroutine keeps references to its arguments.
      const auto inspection_id = *support::Uuid::parse(second["inspection_id"].get<std::string>());
      const auto digest = second["content_digest"].get<std::string>();
      const auto activated = runtime.block_on(
          activate_plugin_inspection(shared, lib, inspection_id, digest,
                                     NativeStep::after_connectors, "plugin_update_failed"));
      ASSERT_FALSE(activated);
      EXPECT_EQ(activated.error().code, "plugin_update_failed");
      expect_first();
      break;
    }
    case ReleaseCase::connector_step_fails_by_the_route: {
      const auto second = stage(
          "1.0.1",
          R"(,"mcpServers":{"lint":{"command":"npx","env":{"TOKEN":"${VELMOR_TEST_ABSENT}"}}})");
      ::unsetenv("VELMOR_TEST_ABSENT");
      const auto [status, body] = ask("POST", plugin + "/update", install_body(second));
      EXPECT_EQ(status, 422) << body.dump();
      EXPECT_EQ(body["error"]["code"], "plugin_mcp_environment_unavailable");
      EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "add", reference, "--json"}}))
          << "Codex's part ran first";
      expect_first();
      break;
    }
    case ReleaseCase::killed_between_the_receipt_and_the_library: {
      // What a daemon killed once Codex's part ended leaves: Codex's 1.0.1 and its receipt, the
      // backup of 1.0.0 and its record, and a library that still holds 1.0.0.
      const auto second = stage("1.0.1");
      const auto lib = library();
      const auto inspection_id = *support::Uuid::parse(second["inspection_id"].get<std::string>());
      // The test's runtime serves one block_on: Codex's part, what it leaves, then the start.
      // A named closure: the coroutine's captures live in it.
      const auto killed_then_started = [&]() -> boost::asio::awaitable<support::Status> {
        {
          auto beginning = engines::begin_plugin_install_with_runtime(
              adapter, lib, store->root(), inspection_id,
              second["content_digest"].get<std::string>(), engines::internal_uv_command());
          auto begun = co_await std::move(beginning);
          if (!begun) co_return support::fail(std::move(begun.error()));
        }
        EXPECT_TRUE(stdfs::exists(marketplace / ".velmor-staged.json"));
        EXPECT_EQ(run_takes(adapter, marketplace, first["content_digest"]),
                  "plugin " + marketplace.string() + ": an installation of it did not end");
        (void)commands();
        auto refreshing = engines::refresh_owned_plugins_with_runtime(
            adapter, store->root(), engines::internal_uv_command());
        co_return co_await std::move(refreshing);
      };
      const auto refreshed = runtime.block_on(killed_then_started());
      EXPECT_TRUE(refreshed) << refreshed.error().full();
      EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "add", reference, "--json"}}))
          << "the library's release is projected again";
      expect_first();
      break;
    }
    case ReleaseCase::every_projection_current: {
      EXPECT_TRUE(refresh(adapter));
      EXPECT_EQ(commands(), std::vector<json>{}) << "no Codex command beyond its discovery";
      expect_first();
      break;
    }
    case ReleaseCase::run_resolved_another_release: {
      // The Run resolved another release than Codex holds (an update came between its
      // projection and its thread): it is refused.
      EXPECT_EQ(run_takes(adapter, marketplace, std::string(64, 'e')),
                "plugin " + marketplace.string() +
                    ": installation receipt is not current for this Codex");
      break;
    }
    case ReleaseCase::first_install_whose_library_step_fails:
    case ReleaseCase::installed_while_codex_was_absent:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PluginReleaseInCodex,
    testing::Values(
        ReleaseRow{"TheLibraryFailsAfterCodexsAddByTheRoute",
                   ReleaseCase::library_fails_by_the_route, true},
        ReleaseRow{"TheLibraryFailsAfterCodexsAddByTheAutomaticUpdate",
                   ReleaseCase::library_fails_by_the_automatic_update, true},
        ReleaseRow{"TheConnectorStepFailsAfterCodexsAddByTheRoute",
                   ReleaseCase::connector_step_fails_by_the_route, true},
        ReleaseRow{"AFirstInstallWhoseLibraryStepFails",
                   ReleaseCase::first_install_whose_library_step_fails, true},
        ReleaseRow{"KilledBetweenTheReceiptAndTheLibraryThenAStart",
                   ReleaseCase::killed_between_the_receipt_and_the_library, true},
        ReleaseRow{"InstalledWhileCodexWasAbsentThenAStart",
                   ReleaseCase::installed_while_codex_was_absent, true},
        ReleaseRow{"AStartWithEveryProjectionCurrent", ReleaseCase::every_projection_current},
        ReleaseRow{"ARunThatResolvedAnotherRelease", ReleaseCase::run_resolved_another_release}),
    [](const testing::TestParamInfo<ReleaseRow>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::management
