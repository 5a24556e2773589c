// Codex-native plugin projections against a stand-in for Codex's plugin commands that records
// its arguments and edits config.toml as the real one does.

#include "engines/codex_native_plugins.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "engines/child_process.hpp"
#include "engines/codex_marketplaces.hpp"
#include "engines/codex_thread.hpp"
#include "support/allocator.hpp"
#include "support/codex_plugin_list.hpp"
#include "support/daemon_stop.hpp"
#include "support/eventually.hpp"
#include "support/fs.hpp"
#include "support/full_disk.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

const char* kFake = VELMOR_SOURCE_DIR "/tests/engines/fixtures/fake_codex_plugins.py";

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CodexNativePluginsTest : public ::testing::Test {
 protected:
  // The daemon's logger before anything logs, so that every captured warning has its layout.
  CodexNativePluginsTest() { test::ensure_logging(); }

  void SetUp() override {
    stdfs::create_directories(home_);
    ::chmod(home_.c_str(), 0700);
    auto opened = plugins::PluginLibrary::open(capabilities_ / "library");
    ASSERT_TRUE(opened) << opened.error().full();
    library_.emplace(std::move(*opened));
    set_plan(json::object());
    const auto program = stdfs::path(temp_.path()) / "codex";
    std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 " << kFake << " " << plan_ << " "
                           << record_ << " \"$@\"\n";
    stdfs::permissions(program, stdfs::perms::owner_all);
    adapter_ = CodexCliAdapter{program, {{"PATH", "/usr/bin:/bin"}, {"CODEX_HOME", home_.string()}}};
  }

  void set_plan(const json& plan) const { std::ofstream(plan_, std::ios::trunc) << plan.dump(); }

  plugins::PluginInspection stage(const std::string& manifest_directory,
                                  const std::string& version = "1.0.0") {
    const auto root = stdfs::path(temp_.path()) / "source" / manifest_directory;
    stdfs::create_directories(root / manifest_directory);
    stdfs::create_directories(root / "skills/tidy");
    std::ofstream(root / manifest_directory / "plugin.json")
        << R"({"name":"demo","version":")" << version
        << R"(","description":"A demo","author":"Demo Team","skills":"skills"})";
    std::ofstream(root / "skills/tidy/SKILL.md") << "---\nname: tidy\ndescription: Tidies\n---\nUse it.\n";
    auto staged = library_->inspect_directory(
        {plugins::PluginSourceKind::local_directory, "plugins/demo", std::nullopt, std::nullopt,
         std::nullopt},
        root, std::nullopt);
    if (!staged) throw std::runtime_error(staged.error().full());
    return *staged;
  }

  support::Status prepare(const plugins::PluginInspection& inspection,
                          std::optional<stdfs::path> uv = std::nullopt,
                          std::chrono::milliseconds limit = NATIVE_PLUGIN_COMMAND_LIMIT) {
    support::Runtime runtime(1);
    return runtime.block_on(prepare_plugin_install_with_runtime(
        adapter_, *library_, capabilities_, inspection.inspection_id, inspection.content_digest,
        std::move(uv), limit));
  }

  support::Status remove(const support::Uuid& plugin_id) {
    support::Runtime runtime(1);
    return runtime.block_on(remove_owned_plugin_with_native(adapter_, *library_, plugin_id));
  }

  // The commands Codex was given since the last call.
  std::vector<json> commands() {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    std::ofstream(record_, std::ios::trunc).close();
    return out;
  }

  json receipt(const plugins::PluginInspection& inspection) const {
    return json::parse(read_text(library_->codex_marketplace_path(inspection.identity) / "installation.json"));
  }

  test::TempDir temp_;
  stdfs::path capabilities_ = stdfs::path(temp_.path()) / "capabilities";
  stdfs::path home_ = stdfs::path(temp_.path()) / "state" / "native-codex";
  std::string plan_ = temp_ / "plan.json";
  std::string record_ = temp_ / "commands.jsonl";
  std::optional<plugins::PluginLibrary> library_;
  CodexCliAdapter adapter_;
};

TEST_F(CodexNativePluginsTest, InstallsOnceThenFindsTheProjectionCurrent) {
  const auto inspection = stage(".codex-plugin");
  ASSERT_TRUE(prepare(inspection)) << "first install";
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  const auto name = native_marketplace_name(marketplace);
  const auto key = native_projection_key(inspection.content_digest, std::nullopt);
  EXPECT_EQ(commands(), (std::vector<json>{{"plugin", "marketplace", "add", marketplace.string(), "--json"},
                                           {"plugin", "add", "demo@" + name, "--json"}}));
  EXPECT_EQ(read_text(marketplace / ".agents/plugins/marketplace.json"),
            native_marketplace_manifest(name, "demo", inspection.content_digest, key));
  const auto package = marketplace / inspection.content_digest / key / "plugin";
  EXPECT_TRUE(stdfs::exists(package / ".codex-plugin/plugin.json"));
  EXPECT_FALSE(stdfs::exists(package / ".velmor-inspection.json"));
  const auto installed = home_ / "plugins/cache" / name / "demo/1.0.0";
  EXPECT_EQ(receipt(inspection), (json{{"content_digest", inspection.content_digest},
                                       {"home", home_.string()},
                                       {"identity", inspection.identity},
                                       {"installed_path", installed.string()},
                                       {"key", "demo@" + name},
                                       {"projection_key", key}}));
  EXPECT_TRUE(native_receipt_current(receipt(inspection), inspection.content_digest, home_, key));

  // The same release again: only a duplicate registration of the directory is removed.
  std::ofstream(home_ / "config.toml", std::ios::app)
      << "\n[marketplaces.velmor-01]\nsource = " << json(marketplace.string()).dump()
      << "\n[plugins.\"demo@velmor-01\"]\n";
  ASSERT_TRUE(prepare(inspection)) << "second install";
  EXPECT_EQ(commands(), (std::vector<json>{{"plugin", "remove", "demo@velmor-01", "--json"},
                                           {"plugin", "marketplace", "remove", "velmor-01", "--json"}}));

  // A release Codex cannot load is not projected: nothing runs, nothing changes.
  const auto current = receipt(inspection);
  const auto claude_only = stage(".claude-plugin");
  ASSERT_TRUE(prepare(claude_only));
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(receipt(claude_only), current);
  EXPECT_FALSE(stdfs::exists(marketplace / claude_only.content_digest));
}

TEST_F(CodexNativePluginsTest, WhatAPreparationTookIsGivenBackOnceItEnds) {
  // A second inspection and a package build read and parse the whole plugin: that counts as
  // large work, or what it took would stay until some other large work ended.
  const auto inspection = stage(".codex-plugin");
  const auto before_settling = support::process_give_back().given_back();
  { const support::LargeWork settling; }
  ASSERT_TRUE(test::eventually(
      [&] { return support::process_give_back().given_back() > before_settling; }));
  const auto before = support::process_give_back().given_back();
  ASSERT_TRUE(prepare(inspection));
  EXPECT_TRUE(test::eventually([&] { return support::process_give_back().given_back() > before; }));
}

TEST_F(CodexNativePluginsTest, AnInstalledPathOutsideTheCodexHomeIsRefused) {
  const auto outside = stdfs::path(temp_.path()) / "outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "mine";
  set_plan({{"installed", outside.string()}});
  const auto inspection = stage(".codex-plugin");
  const auto done = prepare(inspection);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(), "Codex installed Plugin path is outside the Codex home");
  EXPECT_FALSE(stdfs::exists(library_->codex_marketplace_path(inspection.identity) / "installation.json"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), {}), 1);
}

// Every file under `root` with its bytes, and every directory, by relative path.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto relative = entry.path().lexically_relative(root).string();
    out[relative] = entry.is_regular_file() ? read_text(entry.path()) : std::string("<directory>");
  }
  return out;
}

// Codex's `plugin add` prunes the plugin's own cache directory, and only a copy that is a version
// in Codex's cache of this marketplace has a backup one level up that survives it: an update of
// any other previous copy is refused before anything is written or run.
TEST_F(CodexNativePluginsTest, AnUpdateWhosePreviousCopyIsNotInCodexsCacheIsRefused) {
  const auto first = stage(".codex-plugin", "1.0.0");
  ASSERT_TRUE(prepare(first));
  const auto marketplace = library_->codex_marketplace_path(first.identity);
  const auto cache = home_ / "plugins/cache" / native_marketplace_name(marketplace);
  const auto before = receipt(first);
  const auto update = stage(".codex-plugin", "1.0.1");
  const std::vector<std::pair<std::string, stdfs::path>> cases = {
      {"outside the Codex home", stdfs::path(temp_.path()) / "outside/demo/1.0.0"},
      {"elsewhere in the Codex home", home_ / "sessions/demo/1.0.0"},
      {"in another marketplace's cache", home_ / "plugins/cache/velmor-other/demo/1.0.0"},
      {"a level below a version", cache / "demo/1.0.0/skills"},
      {"the plugin's directory", cache / "demo"},
  };
  for (const auto& [what, previous] : cases) {
    SCOPED_TRACE(what);
    stdfs::create_directories(previous);
    auto named = before;
    named["installed_path"] = previous.string();
    std::ofstream(marketplace / "installation.json", std::ios::trunc) << named.dump();
    const auto library_before = tree_of(marketplace);
    const auto home_before = tree_of(home_);
    (void)commands();
    const auto refused = prepare(update);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "Codex installed Plugin copy " + previous.string() +
                                          " is not in Codex's plugin cache");
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(tree_of(marketplace), library_before);
    EXPECT_EQ(tree_of(home_), home_before);
  }
  std::ofstream(marketplace / "installation.json", std::ios::trunc) << before.dump();
  const auto updated = prepare(update);
  EXPECT_TRUE(updated) << updated.error().full();
}

TEST_F(CodexNativePluginsTest, AMovedUvReprojectsAndAFailedInstallRestores) {
  const auto inspection = stage(".codex-plugin");
  ASSERT_TRUE(prepare(inspection));
  (void)commands();
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  const auto manifest = read_text(marketplace / ".agents/plugins/marketplace.json");
  const auto before = receipt(inspection);
  const stdfs::path installed = before["installed_path"].get<std::string>();

  // A new uv path is a new key: the second Codex command fails, and what it left is undone.
  const stdfs::path uv = "/opt/moved/uv";
  set_plan({{"fail", {"plugin add"}}});
  const auto failed = prepare(inspection, uv);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "Codex native Plugin installation failed");
  EXPECT_EQ(read_text(marketplace / ".agents/plugins/marketplace.json"), manifest);
  EXPECT_EQ(receipt(inspection), before);
  EXPECT_TRUE(stdfs::exists(installed / "installed.txt"));
  for (const auto& entry : stdfs::directory_iterator(installed.parent_path())) {
    EXPECT_EQ(entry.path(), installed) << "no backup is left";
  }

  set_plan(json::object());
  ASSERT_TRUE(prepare(inspection, uv));
  const auto key = native_projection_key(inspection.content_digest, uv);
  EXPECT_NE(key, before["projection_key"].get<std::string>());
  EXPECT_EQ(receipt(inspection)["projection_key"], key);
  EXPECT_TRUE(stdfs::exists(marketplace / inspection.content_digest / key / "plugin"));
  EXPECT_TRUE(stdfs::exists(marketplace / inspection.content_digest /
                            before["projection_key"].get<std::string>() / "plugin"));
}

// A manifest that cannot be written whole (a file-size limit here, a full disk alike) leaves the
// previous one as it was, and the failure names its cause.
TEST_F(CodexNativePluginsTest, AManifestThatCannotBeWrittenLeavesThePreviousOneWhole) {
  const auto inspection = stage(".codex-plugin");
  // Both projections built, so that going back to the first copies nothing larger than the
  // installed copy's small files before the manifest is written.
  ASSERT_TRUE(prepare(inspection));
  ASSERT_TRUE(prepare(inspection, "/opt/moved/uv"));
  (void)commands();
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  const auto manifest = read_text(marketplace / ".agents/plugins/marketplace.json");
  const auto before = receipt(inspection);

  constexpr std::size_t kLimit = 200;
  ASSERT_GT(manifest.size(), kLimit);
  std::optional<support::Status> failed;
  {
    test::FileSizeLimit limit(kLimit);
    failed = prepare(inspection);
  }
  ASSERT_FALSE(*failed);
  const auto text = failed->error().full();
  EXPECT_NE(text.find("marketplace.json"), std::string::npos) << text;
  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  EXPECT_EQ(read_text(marketplace / ".agents/plugins/marketplace.json"), manifest);
  EXPECT_EQ(receipt(inspection), before);
  EXPECT_TRUE(commands().empty()) << "Codex is not asked to install from a broken manifest";
}

// Only the first 262,144 bytes of an installer's answer are read: they must hold the whole JSON
// answer, and an installer that cannot write the rest blocks until its time runs out.
TEST_F(CodexNativePluginsTest, AnInstallersAnswerIsReadOnlyUpToItsBound) {
  static_assert(NATIVE_INSTALLER_OUTPUT_BOUND == 262'144);
  const auto inspection = stage(".codex-plugin");
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  struct Case {
    std::size_t answer_bytes;
    std::size_t trailing;
    std::chrono::milliseconds limit;
    std::optional<std::string> failure;  // none: installed
  };
  const std::vector<Case> cases = {
      {NATIVE_INSTALLER_OUTPUT_BOUND + 1, 0, NATIVE_PLUGIN_COMMAND_LIMIT,
       "Codex native installer response"},
      // More than the pipe holds past the bound: the installer never finishes writing.
      {4 * 1024 * 1024, 0, std::chrono::milliseconds(500),
       "Codex native Plugin installation timed out"},
      {NATIVE_INSTALLER_OUTPUT_BOUND, 4096, NATIVE_PLUGIN_COMMAND_LIMIT, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_bytes);
    set_plan({{"answer_bytes", c.answer_bytes}, {"trailing", c.trailing}});
    const auto done = prepare(inspection, std::nullopt, c.limit);
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), *c.failure);
      EXPECT_FALSE(stdfs::exists(marketplace / "installation.json"));
    } else {
      ASSERT_TRUE(done) << done.error().full();
      EXPECT_TRUE(native_receipt_current(receipt(inspection), inspection.content_digest, home_,
                                         native_projection_key(inspection.content_digest,
                                                               std::nullopt)));
    }
  }
}

// True once no live process has `marker` in its command line (a zombie's is empty); waits only
// as long as a stuck process would need.
bool none_left(const std::string& marker) {
  for (int i = 0; i < 600; ++i) {
    bool found = false;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
      found = found || read_text(entry.path() / "cmdline").find(marker) != std::string::npos;
    }
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// An installer that never ends is stopped with everything it started, and what it had changed
// of the previous installation is put back.
TEST_F(CodexNativePluginsTest, AnInstallerThatNeverEndsIsStoppedAndUndone) {
  const auto inspection = stage(".codex-plugin");
  ASSERT_TRUE(prepare(inspection));
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  const auto manifest = read_text(marketplace / ".agents/plugins/marketplace.json");
  const auto before = receipt(inspection);
  const stdfs::path installed = before["installed_path"].get<std::string>();

  // It spoils the installed copy, starts a child of its own and waits forever; both carry the
  // script's path in their command lines.
  // Registering the marketplace changes no copy; only its `plugin add` hangs.
  const auto hanging = stdfs::path(temp_.path()) / "hanging-codex";
  const std::string wait_forever = "/usr/bin/python3 -c 'import time; time.sleep(3600)' \"$0\"";
  std::ofstream(hanging) << "#!/bin/sh\nif [ \"$1 $2\" != \"plugin add\" ]; then exec "
                         << adapter_.executable << " \"$@\"; fi\nrm -f "
                         << installed / "installed.txt"
                         << "\ntouch " << installed / "broken.txt"
                         << "\n"
                         << wait_forever << " &\nexec " << wait_forever << "\n";
  stdfs::permissions(hanging, stdfs::perms::owner_all);
  adapter_.executable = hanging;
  const auto failed = prepare(inspection, "/opt/moved/uv", std::chrono::seconds(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "Codex native Plugin installation timed out");
  EXPECT_TRUE(none_left(hanging.string()));
  EXPECT_EQ(read_text(marketplace / ".agents/plugins/marketplace.json"), manifest);
  EXPECT_EQ(receipt(inspection), before);
  EXPECT_TRUE(stdfs::exists(installed / "installed.txt"));
  EXPECT_FALSE(stdfs::exists(installed / "broken.txt"));
  for (const auto& entry : stdfs::directory_iterator(installed.parent_path())) {
    EXPECT_EQ(entry.path(), installed) << "no backup is left";
  }
}

// Whether a process of group `group` is still alive (a zombie no longer runs anything).
bool group_alive(pid_t group) {
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process may end between the listing and the read: it is not alive then.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t its_group = 0;
    fields >> state >> parent >> its_group;
    if (its_group == group && state != 'Z') return true;
  }
  return false;
}

// The process groups that `file` lists, one per line.
std::vector<pid_t> groups_in(const stdfs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t group = 0; in >> group;) out.push_back(group);
  return out;
}

// The entries of `directory` whose names start with ".stage-".
std::vector<std::string> staged_in(const stdfs::path& directory) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(directory, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".stage-")) out.push_back(name);
  }
  return out;
}

// The names in `directory`, sorted.
std::vector<std::string> names_in(const stdfs::path& directory) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(directory, ec)) {
    out.push_back(entry.path().filename().string());
  }
  std::ranges::sort(out);
  return out;
}

class InterruptedInstallTest : public CodexNativePluginsTest {
 protected:
  // Runs the preparation of `inspection`; once the stand-in Codex hangs (its marker is there),
  // `at_hang` runs beside it and the preparation is then cancelled, as a route is whose client
  // went away. What the preparation returned; none when it threw.
  std::optional<support::Status> prepare_interrupted(
      const plugins::PluginInspection& inspection,
      const std::function<boost::asio::awaitable<void>()>& at_hang) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    std::optional<support::Status> outcome;
    auto preparing = [&]() -> asio::awaitable<void> {
      try {
        // A limit no wait of the test reaches: only the interruption may end the installer.
        auto running = prepare_plugin_install_with_runtime(
            adapter_, *library_, capabilities_, inspection.inspection_id, inspection.content_digest,
            std::nullopt, test::kBeyondHangLimit);
        outcome = co_await std::move(running);
      } catch (const boost::system::system_error&) {
      }
    };
    auto interrupting = [&]() -> asio::awaitable<void> {
      asio::steady_timer poll(co_await asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
      while (!stdfs::exists(marker_) && std::chrono::steady_clock::now() < deadline) {
        poll.expires_after(std::chrono::milliseconds(10));
        auto waiting = poll.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
      }
      auto acting = at_hang();
      co_await std::move(acting);
    };
    auto both = [&]() -> asio::awaitable<void> {
      auto race = preparing() || interrupting();
      co_await std::move(race);
    };
    support::Runtime runtime(1);
    runtime.block_on(both());
    return outcome;
  }

  // Runs the preparation of `inspection` in a child process that the stand-in Codex kills with
  // SIGKILL while it installs: what is left is what a daemon killed at that moment leaves.
  void prepare_killed(const plugins::PluginInspection& inspection) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      {
        support::Runtime runtime(1);
        (void)runtime.block_on(prepare_plugin_install_with_runtime(
            adapter_, *library_, capabilities_, inspection.inspection_id, inspection.content_digest,
            std::nullopt, NATIVE_PLUGIN_COMMAND_LIMIT));
      }
      ::_exit(3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  support::Status refresh() {
    support::Runtime runtime(1);
    return runtime.block_on(
        refresh_owned_plugins_with_runtime(adapter_, capabilities_, std::nullopt));
  }

  // The projection of `current` is whole and current, a Codex Run takes it, Codex's cache of the
  // plugin holds its version alone, and nothing staged is left in that cache or in the marketplace
  // directory.
  void expect_whole(const plugins::PluginInspection& current) {
    const auto marketplace = library_->codex_marketplace_path(current.identity);
    const auto name = native_marketplace_name(marketplace);
    const auto key = native_projection_key(current.content_digest, std::nullopt);
    const auto now = receipt(current);
    EXPECT_TRUE(native_receipt_current(now, current.content_digest, home_, key)) << now.dump();
    const auto usable = native_plugin_key(marketplace, current.content_digest, home_, std::nullopt);
    EXPECT_TRUE(usable) << usable.error().full();
    EXPECT_EQ(read_text(marketplace / ".agents/plugins/marketplace.json"),
              native_marketplace_manifest(name, "demo", current.content_digest, key));
    const stdfs::path installed = now["installed_path"].get<std::string>();
    const auto manifest =
        json::parse(read_text(installed / ".codex-plugin/plugin.json"), nullptr, false);
    EXPECT_EQ(manifest.is_object() ? manifest.value("version", "") : "", current.version);
    EXPECT_FALSE(stdfs::exists(installed / "partial.txt"));
    EXPECT_EQ(names_in(installed.parent_path()),
              std::vector<std::string>{installed.filename().string()})
        << "in the plugin's directory";
    EXPECT_EQ(staged_in(installed.parent_path().parent_path()), std::vector<std::string>{})
        << "in the marketplace's cache";
    EXPECT_EQ(staged_in(marketplace), std::vector<std::string>{}) << "in the marketplace directory";
    EXPECT_FALSE(stdfs::exists(marketplace / ".velmor-staged.json"));
    EXPECT_NE(read_text(home_ / "config.toml").find("[plugins.\"demo@" + name + "\"]"),
              std::string::npos);
  }

  // Codex's own program found in the tools directory for the state directory `state` (the Codex
  // home below it becomes home_), run behind a wrapper that records its arguments as the stand-in
  // does and whose `plugin add` does what `codex_mode_` says: "pass", "fail-after" (it runs the
  // real one, then exits 1) or "fail-before" (it exits 1 at once).
  void use_real_codex(std::optional<stdfs::path> state = std::nullopt) {
    const stdfs::path codex = test::peer_path("codex/node_modules/.bin/codex");
    const std::vector<EnvVar> environment = {{"PATH", "/usr/bin:/bin"},
                                             {"HOME", temp_ / "user-home"}};
    support::Runtime runtime(2);
    auto found = runtime.block_on(
        CodexCliAdapter::discover_in(ResolvedCommand{stdfs::canonical(codex), environment},
                                     state.value_or(stdfs::path(temp_.path()) / "state")));
    ASSERT_TRUE(found) << "the pinned Codex was not accepted: " << found.error().full();
    adapter_ = *found;
    home_ = *codex_home(adapter_.environment);
    real_codex_ = adapter_.executable;
    const auto wrapper = stdfs::path(temp_.path()) / "codex-wrapper";
    std::ofstream(wrapper, std::ios::trunc)
        << "#!/usr/bin/python3\nimport json, os, subprocess, sys\n"
        << "args = sys.argv[1:]\n"
        << "with open(" << json(record_).dump() << ", 'a') as record:\n"
        << "    record.write(json.dumps(args) + '\\n')\n"
        << "real = " << json(real_codex_.string()).dump() << "\n"
        << "mode = open(" << json(codex_mode_).dump() << ").read()\n"
        << "if args[:2] == ['plugin', 'add'] and mode == 'fail-before':\n    sys.exit(1)\n"
        << "if args[:2] == ['plugin', 'add'] and mode == 'fail-after':\n"
        << "    subprocess.run([real] + args, stdout=subprocess.DEVNULL)\n    sys.exit(1)\n"
        << "os.execv(real, [real] + args)\n";
    stdfs::permissions(wrapper, stdfs::perms::owner_all);
    set_codex_mode("pass");
    adapter_.executable = wrapper;
  }

  void set_codex_mode(const std::string& mode) const {
    std::ofstream(codex_mode_, std::ios::trunc) << mode;
  }

  // What the real Codex lists as installed for `reference` (see test::codex_lists).
  json codex_lists(const std::string& reference) const {
    return test::codex_lists(real_codex_, adapter_.environment, reference);
  }

  stdfs::path real_codex_;
  std::string codex_mode_ = temp_ / "codex-mode";
  stdfs::path marker_ = stdfs::path(temp_.path()) / "hanging";
  stdfs::path groups_ = stdfs::path(temp_.path()) / "groups";
};

// The ways an update from 1.0.0 to 1.0.1 can end, with the stand-in Codex (which fills its cache
// as the real one does) or with the real one behind a wrapper: Codex's `plugin add` fails before
// it changes anything, or once its new version is in and the plugin's other entries are gone; the
// route is cancelled while Codex runs, also once Codex closed its output and only its exit is
// awaited; the daemon's stop comes while Codex runs; the daemon is killed while Codex runs, with
// Codex's half-written copy in place or none; the restore itself fails (the manifest's disk is
// full, or its directory became a file) when the route is cancelled while Codex runs. Either the
// previous copy is back and a Codex Run takes it at once, and the next start does nothing; or the
// install counts as not ended, its backup and record stay, a Codex Run refuses the plugin, and
// the next start, with any fault gone, projects it again. Either way the projection is whole in
// the end, nothing staged is left and no installer runs.
enum class Ending {
  fails_before_any_write,
  fails_after_codex_rename,
  cancelled,
  cancelled_in_the_installers_wait,
  stopped,
  killed,
  killed_before_a_copy,
  restore_fails_on_a_full_disk,
  restore_fails_on_a_replaced_manifest_directory,
  real_codex_fails_after_its_add,
  real_codex_fails_before_its_add,
};

class InstallEndingTest : public InterruptedInstallTest,
                          public ::testing::WithParamInterface<Ending> {};

TEST_P(InstallEndingTest, PutsThePreviousCopyBackOrLeavesItToTheNextStart) {
  const auto ending = GetParam();
  const bool real = ending == Ending::real_codex_fails_after_its_add ||
                    ending == Ending::real_codex_fails_before_its_add;
  if (real) {
    use_real_codex();
    if (HasFatalFailure()) return;
  }
  const auto first = stage(".codex-plugin", "1.0.0");
  ASSERT_TRUE(prepare(first));
  ASSERT_TRUE(library_->install(first.inspection_id, first.content_digest));
  const auto update = stage(".codex-plugin", "1.0.1");
  ASSERT_NE(update.content_digest, first.content_digest);
  const auto marketplace = library_->codex_marketplace_path(first.identity);
  const auto cache = home_ / "plugins/cache" / native_marketplace_name(marketplace);
  const auto manifest_path = marketplace / ".agents/plugins/marketplace.json";
  const auto manifest = read_text(manifest_path);
  const auto before = receipt(first);
  (void)commands();
  // Whether the install is left to the next start.
  bool left = false;
  // Undoes the fault of a restore that fails.
  std::function<void()> mend = [] {};
  std::optional<test::SmallFilesystem> disk;
  const auto expect_cancelled_failure = [](const std::optional<support::Status>& ended) {
    EXPECT_TRUE(ended && !*ended) << (ended ? "it succeeded" : "it threw");
    return ended && !*ended ? ended->error().full() : std::string();
  };
  switch (ending) {
    case Ending::fails_before_any_write:
    case Ending::fails_after_codex_rename: {
      const auto failing = ending == Ending::fails_before_any_write ? "fail" : "fail_after";
      set_plan({{failing, {"plugin add"}}, {"groups", groups_.string()}});
      const auto failed = prepare(update);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().full(), "Codex native Plugin installation failed");
      break;
    }
    case Ending::cancelled:
    case Ending::cancelled_in_the_installers_wait: {
      set_plan({{"hang",
                 {{"marker", marker_.string()},
                  {"close_stdout", ending == Ending::cancelled_in_the_installers_wait}}},
                {"groups", groups_.string()}});
      const auto text = expect_cancelled_failure(
          prepare_interrupted(update, []() -> boost::asio::awaitable<void> { co_return; }));
      if (ending == Ending::cancelled_in_the_installers_wait) {
        EXPECT_EQ(text, "Codex native Plugin installation cancelled");
      }
      break;
    }
    case Ending::stopped: {
      set_plan({{"hang", {{"marker", marker_.string()}}}, {"groups", groups_.string()}});
      const auto installers_gone = [&] {
        return std::ranges::none_of(groups_in(groups_), group_alive);
      };
      bool ended_by_the_stop = false;
      bool gave_up = false;
      const auto ended = prepare_interrupted(update, [&]() -> boost::asio::awaitable<void> {
        support::request_daemon_stop();
        // The installer goes with the stop itself, not with a later cancellation.
        boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
        while (std::chrono::steady_clock::now() < deadline) {
          if (installers_gone()) {
            ended_by_the_stop = true;
            co_return;
          }
          poll.expires_after(std::chrono::milliseconds(10));
          auto waiting = poll.async_wait(boost::asio::use_awaitable);
          co_await std::move(waiting);
        }
        gave_up = true;
      });
      // The preparation may have ended with the stop, ending this watch, before a look saw its
      // installer gone: nothing but the stop ended it then.
      if (!ended_by_the_stop && !gave_up) ended_by_the_stop = test::eventually(installers_gone);
      support::reset_daemon_stop_for_testing();
      EXPECT_TRUE(ended_by_the_stop);
      EXPECT_TRUE(ended && !*ended) << (ended ? "it succeeded" : "it threw");
      break;
    }
    case Ending::killed:
    case Ending::killed_before_a_copy: {
      const bool partial = ending == Ending::killed;
      set_plan({{"hang", {{"partial", partial}, {"kill_parent", true}}}});
      prepare_killed(update);
      EXPECT_EQ(stdfs::exists(cache / "demo/1.0.1/partial.txt"), partial);
      left = true;
      break;
    }
    case Ending::restore_fails_on_a_full_disk: {
      // The manifest's directory on a small disk of its own, filled while Codex runs.
      const auto directory = manifest_path.parent_path();
      stdfs::remove_all(directory);
      disk.emplace(directory, 256 * 1024);
      if (!disk->mounted()) {
        GTEST_SKIP() << "no small file system to fill (" << disk->why() << ")";
      }
      std::ofstream(manifest_path) << manifest;
      set_plan({{"hang", {{"marker", marker_.string()}}}});
      const auto text = expect_cancelled_failure(
          prepare_interrupted(update, [&]() -> boost::asio::awaitable<void> {
            disk->fill();
            co_return;
          }));
      EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
      mend = [&] { stdfs::remove(disk->path() / ".filler"); };
      left = true;
      break;
    }
    case Ending::restore_fails_on_a_replaced_manifest_directory: {
      const auto directory = manifest_path.parent_path();
      const auto away = directory.parent_path() / "plugins-away";
      set_plan({{"hang", {{"marker", marker_.string()}}}});
      const auto text = expect_cancelled_failure(
          prepare_interrupted(update, [&]() -> boost::asio::awaitable<void> {
            stdfs::rename(directory, away);
            std::ofstream(directory) << "not a directory";
            co_return;
          }));
      EXPECT_NE(text.find("marketplace.json"), std::string::npos) << text;
      mend = [directory, away] {
        stdfs::remove(directory);
        stdfs::rename(away, directory);
      };
      left = true;
      break;
    }
    case Ending::real_codex_fails_after_its_add:
    case Ending::real_codex_fails_before_its_add: {
      set_codex_mode(ending == Ending::real_codex_fails_after_its_add ? "fail-after"
                                                                      : "fail-before");
      const auto failed = prepare(update);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().full(), "Codex native Plugin installation failed");
      set_codex_mode("pass");
      break;
    }
  }
  const auto usable = native_plugin_key(marketplace, first.content_digest, home_, std::nullopt);
  if (left) {
    // What the next start finds: the backup of the previous copy in the marketplace's cache, the
    // record naming it, and a plugin that no Codex Run takes meanwhile.
    EXPECT_EQ(staged_in(cache).size(), 1u);
    EXPECT_TRUE(stdfs::exists(marketplace / ".velmor-staged.json"));
    ASSERT_FALSE(usable);
    EXPECT_EQ(usable.error().full(), "an installation of it did not end");
    mend();
    set_plan(json::object());
    (void)commands();
    const auto refreshed = refresh();
    EXPECT_TRUE(refreshed) << refreshed.error().full();
    EXPECT_EQ(commands(),
              (std::vector<json>{
                  {"plugin", "marketplace", "add", marketplace.string(), "--json"},
                  {"plugin", "add", "demo@" + native_marketplace_name(marketplace), "--json"}}));
  } else {
    // The previous copy is back where it was, under the same receipt and manifest, at once.
    EXPECT_TRUE(usable) << usable.error().full();
    EXPECT_EQ(receipt(first), before);
    EXPECT_EQ(read_text(manifest_path), manifest);
    expect_whole(first);
    set_plan(json::object());
    (void)commands();
    const auto refreshed = refresh();
    EXPECT_TRUE(refreshed) << refreshed.error().full();
    EXPECT_TRUE(commands().empty()) << "the next start finds the projection current";
    EXPECT_EQ(receipt(first), before);
  }
  expect_whole(first);
  if (real) {
    EXPECT_EQ(codex_lists("demo@" + native_marketplace_name(marketplace)),
              (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
  }
  for (const auto group : groups_in(groups_)) {
    EXPECT_TRUE(test::eventually([&] { return !group_alive(group); })) << "group " << group;
  }
}

std::string ending_name(const ::testing::TestParamInfo<Ending>& info) {
  constexpr std::array names = {"FailsBeforeAnyWrite",
                                "FailsAfterCodexsRename",
                                "Cancelled",
                                "CancelledInTheInstallersWait",
                                "Stopped",
                                "KilledWithAHalfWrittenCopy",
                                "KilledWithNoCopy",
                                "RestoreFailsOnAFullDisk",
                                "RestoreFailsOnAReplacedManifestDirectory",
                                "RealCodexFailsAfterItsAdd",
                                "RealCodexFailsBeforeItsAdd"};
  return names[static_cast<std::size_t>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, InstallEndingTest,
                         ::testing::Values(Ending::fails_before_any_write,
                                           Ending::fails_after_codex_rename, Ending::cancelled,
                                           Ending::cancelled_in_the_installers_wait,
                                           Ending::stopped, Ending::killed,
                                           Ending::killed_before_a_copy,
                                           Ending::restore_fails_on_a_full_disk,
                                           Ending::restore_fails_on_a_replaced_manifest_directory,
                                           Ending::real_codex_fails_after_its_add,
                                           Ending::real_codex_fails_before_its_add),
                         ending_name);

// What a record names is removed at the start only when the daemon made it: the backup path of
// its own marketplace (or the older form inside the plugin's directory), exactly, and a real
// directory of this user's reached without a link. Anything else named there is left as it is,
// with a warning, however the text tries to reach it.
TEST_F(InterruptedInstallTest, TheStartRemovesOnlyWhatTheDaemonStaged) {
  const auto first = stage(".codex-plugin", "1.0.0");
  ASSERT_TRUE(prepare(first));
  ASSERT_TRUE(library_->install(first.inspection_id, first.content_digest));
  const auto update = stage(".codex-plugin", "1.0.1");
  const auto marketplace = library_->codex_marketplace_path(first.identity);
  const auto cache = home_ / "plugins/cache" / native_marketplace_name(marketplace);
  set_plan({{"hang", {{"kill_parent", true}}}});
  prepare_killed(update);
  const auto staged = staged_in(cache);
  ASSERT_EQ(staged.size(), 1u);
  const auto record_path = marketplace / ".velmor-staged.json";
  ASSERT_TRUE(stdfs::exists(record_path));

  const auto stage_name = [](char digit) { return ".stage-" + std::string(16, digit); };
  const auto canary_in = [](const stdfs::path& directory) {
    stdfs::create_directories(directory);
    std::ofstream(directory / "keep.txt") << "mine";
    return directory / "keep.txt";
  };
  const std::string nul(1, '\0');
  const auto elsewhere = stdfs::path(temp_.path()) / "elsewhere";
  struct Row {
    std::string what;
    stdfs::path canary;  // a file inside what the entry names, or would reach
    std::string entry;
    bool removed;
  };
  std::vector<Row> rows = {
      {"the backup the install made", cache / staged[0] / "plugin/.codex-plugin/plugin.json",
       (cache / staged[0]).string(), true},
      // In a plugin directory of its own: Codex's `plugin add` of the re-projection empties
      // demo's.
      {"the older form inside a plugin's directory", canary_in(cache / "gone" / stage_name('1')),
       (cache / "gone" / stage_name('1')).string(), true},
      {"\"..\\0\" segments climbing out of the Codex home",
       canary_in(home_.parent_path() / stage_name('2')),
       (cache / "demo").string() + "/.." + nul + "/.." + nul + "/.." + nul + "/.." + nul + "/.." +
           nul + "/" + stage_name('2'),
       false},
      {"a NUL in the last name", canary_in(cache / stage_name('3')),
       (cache / stage_name('3')).string() + nul + "x", false},
      {"a user's own .stage-x in the cache", canary_in(cache / ".stage-x"),
       (cache / ".stage-x").string(), false},
      {"a .stage-<16 hex> elsewhere in the Codex home",
       canary_in(home_ / "sessions" / stage_name('4')),
       (home_ / "sessions" / stage_name('4')).string(), false},
      {"another marketplace's cache",
       canary_in(home_ / "plugins/cache/velmor-other" / stage_name('5')),
       (home_ / "plugins/cache/velmor-other" / stage_name('5')).string(), false},
      {"a control character in a segment", canary_in(cache / "de\x01mo" / stage_name('7')),
       (cache / "de\x01mo" / stage_name('7')).string(), false},
      {"a doubled separator", canary_in(cache / stage_name('8')),
       cache.string() + "//" + stage_name('8'), false},
      {"a link to a directory of the user's", canary_in(elsewhere),
       (cache / stage_name('9')).string(), false},
      {"outside the Codex home", canary_in(elsewhere / stage_name('a')),
       (elsewhere / stage_name('a')).string(), false},
      {"a path that is not normal", canary_in(home_ / "sessions"),
       (home_ / "plugins/../sessions/.stage-x/..").string(), false},
  };
  stdfs::create_directory_symlink(elsewhere, cache / stage_name('9'));
  // Another user's directory, where this one may give it away (as root).
  const auto theirs = cache / stage_name('6');
  const auto their_canary = canary_in(theirs);
  if (::chown(theirs.c_str(), 65534, 65534) == 0) {
    rows.push_back({"another user's directory", their_canary, theirs.string(), false});
  } else {
    std::cerr << "[ NOTE ] cannot give a directory away: another user's directory is not tried\n";
  }
  json entries = json::array();
  for (const auto& row : rows) entries.push_back(row.entry);
  std::ofstream(record_path, std::ios::trunc) << json{{"staged", entries}}.dump();

  set_plan(json::object());
  support::Status refreshed;
  const auto events = test::captured_events([&] { refreshed = refresh(); });
  EXPECT_TRUE(refreshed) << refreshed.error().full();
  std::size_t refused = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(stdfs::exists(row.canary), !row.removed);
    if (!row.removed) {
      ++refused;
      EXPECT_EQ(read_text(row.canary), "mine");
    }
  }
  const auto warned = std::ranges::count_if(events, [](const test::RuntimeEvent& event) {
    return event.fields.value("message", "").find("not one the daemon made") != std::string::npos;
  });
  EXPECT_EQ(static_cast<std::size_t>(warned), refused) << "one warning for each entry left";
  EXPECT_TRUE(stdfs::is_symlink(cache / stage_name('9')));
  EXPECT_FALSE(stdfs::exists(record_path)) << "what is not the daemon's is no longer its concern";
  const auto usable = native_plugin_key(marketplace, first.content_digest, home_, std::nullopt);
  EXPECT_TRUE(usable) << usable.error().full();
}

// A record the start cannot read as a file (a directory, one past its bound) is set aside once,
// with a warning, and its plugin is projected again; the record's temporary files go.
TEST_F(InterruptedInstallTest, TheStartSetsAsideARecordItCannotRead) {
  const auto first = stage(".codex-plugin", "1.0.0");
  ASSERT_TRUE(prepare(first));
  ASSERT_TRUE(library_->install(first.inspection_id, first.content_digest));
  const auto marketplace = library_->codex_marketplace_path(first.identity);
  const auto record_path = marketplace / ".velmor-staged.json";
  const auto set_aside = [](const std::vector<test::RuntimeEvent>& events) {
    return std::ranges::count_if(events, [](const test::RuntimeEvent& event) {
      return event.fields.value("message", "").find("set aside") != std::string::npos;
    });
  };
  const std::vector<std::pair<std::string, std::function<void()>>> unreadable = {
      {"a directory", [&] { stdfs::create_directories(record_path); }},
      {"past its bound",
       [&] {
         std::ofstream(record_path) << "{\"staged\":[\"" << std::string(64 * 1024, 'x') << "\"]}";
       }},
  };
  std::size_t kinds = 0;
  for (const auto& [what, make] : unreadable) {
    SCOPED_TRACE(what);
    ++kinds;
    make();
    std::ofstream(marketplace / ".velmor-staged.json.tmp-0a1b2c") << "{\"staged\":[";
    const auto usable = native_plugin_key(marketplace, first.content_digest, home_, std::nullopt);
    ASSERT_FALSE(usable);
    EXPECT_EQ(usable.error().full(), "an installation of it did not end");
    set_plan(json::object());
    (void)commands();
    for (const int start : {1, 2}) {
      SCOPED_TRACE(start);
      support::Status refreshed;
      const auto events = test::captured_events([&] { refreshed = refresh(); });
      EXPECT_TRUE(refreshed) << refreshed.error().full();
      EXPECT_EQ(set_aside(events), start == 1 ? 1 : 0);
      EXPECT_EQ(commands().size(), start == 1 ? 2u : 0u)
          << "projected again at the first start only";
      std::size_t aside = 0;
      for (const auto& entry : names_in(marketplace)) {
        if (!entry.starts_with(".velmor-staged.json")) continue;
        EXPECT_TRUE(entry.starts_with(".velmor-staged.json.unreadable-")) << entry;
        ++aside;
      }
      EXPECT_EQ(aside, kinds);
      expect_whole(first);
    }
  }
}

// One Codex home by any spelling or place, a mark that stays while an install has not ended, and
// no Codex command through a link in its cache. Each row starts from a projection of 1.0.0 that
// the library holds; rows that change Codex's files run the pinned Codex itself.
enum class HomeCase {
  state_through_a_link,
  state_moved,
  receipt_without_home,
  link_in_cache,
  unreadable_record_then_failed_reprojection,
  empty_record_then_failed_reprojection,
  update_after_an_unended_one,
  control_character_in_state,
  someone_elses_entries_in_the_plugins_cache,
};
enum class Operation { start, update, removal };
constexpr std::array kCacheLevels = {"plugins", "plugins/cache", "plugins/cache/<name>",
                                     "plugins/cache/<name>/demo"};

struct HomeRow {
  std::string name;
  HomeCase what;
  bool real = false;
  std::size_t level = 0;  // link_in_cache: which of kCacheLevels is a link
  Operation operation = Operation::start;
};

class CodexHomeTest : public InterruptedInstallTest, public ::testing::WithParamInterface<HomeRow> {
 protected:
  // The first projection, installed in the library too.
  plugins::PluginInspection install_first() {
    auto first = stage(".codex-plugin", "1.0.0");
    const auto prepared = prepare(first);
    EXPECT_TRUE(prepared) << prepared.error().full();
    EXPECT_TRUE(library_->install(first.inspection_id, first.content_digest));
    (void)commands();
    return first;
  }

  // What the configuration of a Codex Run that resolved `release` says of the projection in
  // `marketplace`: "taken", or why not.
  std::string run_takes(const stdfs::path& marketplace,
                        const plugins::PluginInspection& release) const {
    runs::CapabilityProjection projection;
    projection.mcp_servers = json::object();
    projection.plugin_directories = {marketplace.string()};
    projection.plugin_content_digests = {release.content_digest};
    auto builder = child_command("/bin/true", ChildEnvironment::Explicit{adapter_.environment});
    const auto configured = codex::configure_capabilities(builder, projection);
    return configured ? std::string("taken") : configured.error().full();
  }

  // The Codex commands that wrote or removed in Codex's plugin cache since the last call.
  std::vector<json> cache_commands() {
    std::vector<json> out;
    for (auto& command : commands()) {
      if (command.size() >= 2 && command[0] == "plugin" &&
          (command[1] == "add" || command[1] == "remove")) {
        out.push_back(std::move(command));
      }
    }
    return out;
  }

  support::Status update_to(const plugins::PluginInspection& update) {
    auto done = prepare(update);
    if (done && !library_->install(update.inspection_id, update.content_digest)) {
      return support::fail("library install");
    }
    return done;
  }

  std::optional<support::Uuid> installed_id() const {
    auto plugins = library_->inventory();
    if (!plugins || plugins->size() != 1) return std::nullopt;
    return (*plugins)[0].id;
  }
};

TEST_P(CodexHomeTest, OneHomeAMarkThatStaysAndNoCommandThroughALink) {
  const auto& row = GetParam();
  const auto state = stdfs::path(temp_.path()) /
                     (row.what == HomeCase::control_character_in_state ? "st\x01te" : "state");
  if (row.what == HomeCase::state_through_a_link) {
    stdfs::create_directories(state);
    stdfs::create_directory_symlink(state, stdfs::path(temp_.path()) / "state-link");
  }
  if (row.real) {
    use_real_codex(row.what == HomeCase::state_through_a_link
                       ? stdfs::path(temp_.path()) / "state-link"
                       : state);
    if (HasFatalFailure()) return;
  }
  const auto first = install_first();
  if (HasFailure()) return;
  const auto marketplace = library_->codex_marketplace_path(first.identity);
  const auto name = native_marketplace_name(marketplace);
  const auto reference = "demo@" + name;
  const auto cache = home_ / "plugins/cache" / name;
  const auto update = stage(".codex-plugin", "1.0.1");
  const auto record_path = marketplace / ".velmor-staged.json";

  switch (row.what) {
    case HomeCase::state_through_a_link: {
      // Installed through the link; a receipt of an earlier build names the home that way too.
      EXPECT_EQ(home_, stdfs::canonical(state / "native-codex")) << "one name for the home";
      auto spelled = receipt(first);
      const auto linked = (stdfs::path(temp_.path()) / "state-link/native-codex").string();
      const auto installed = spelled["installed_path"].get<std::string>();
      spelled["home"] = linked;
      spelled["installed_path"] = linked + installed.substr(home_.native().size());
      std::ofstream(marketplace / "installation.json", std::ios::trunc) << spelled.dump();
      // The next start reaches the state directory by its own path.
      use_real_codex(state);
      ASSERT_FALSE(HasFatalFailure());
      const auto refreshed = refresh();
      EXPECT_TRUE(refreshed) << refreshed.error().full();
      EXPECT_EQ(commands(), std::vector<json>{}) << "none of the daemon's registrations retired";
      EXPECT_EQ(run_takes(marketplace, first), "taken");
      EXPECT_EQ(codex_lists(reference),
                (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
      break;
    }
    case HomeCase::state_moved: {
      // Each move keeps the home before it: nothing there is read as a copy, written or removed.
      const auto move_to = [&](const std::string& next) {
        const auto before = home_;
        const auto tree = tree_of(before);
        use_real_codex(stdfs::path(temp_.path()) / next);
        return std::make_pair(before, tree);
      };
      {
        SCOPED_TRACE("a start re-projects into the new home");
        const auto [old_home, old_tree] = move_to("state-b");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_NE(run_takes(marketplace, first), "taken");
        const auto refreshed = refresh();
        EXPECT_TRUE(refreshed) << refreshed.error().full();
        EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "add", reference, "--json"}}));
        EXPECT_EQ(receipt(first)["home"], home_.string());
        EXPECT_EQ(run_takes(marketplace, first), "taken");
        EXPECT_EQ(codex_lists(reference),
                  (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
        EXPECT_EQ(tree_of(old_home), old_tree);
      }
      {
        SCOPED_TRACE("an update in the next home");
        const auto [old_home, old_tree] = move_to("state-c");
        ASSERT_FALSE(HasFatalFailure());
        const auto updated = update_to(update);
        ASSERT_TRUE(updated) << updated.error().full();
        EXPECT_EQ(run_takes(marketplace, update), "taken");
        EXPECT_EQ(codex_lists(reference),
                  (json{{"version", "1.0.1"}, {"installed", true}, {"enabled", true}}));
        EXPECT_EQ(tree_of(old_home), old_tree);
      }
      {
        SCOPED_TRACE("a removal, then a new install, in the next");
        const auto [old_home, old_tree] = move_to("state-d");
        ASSERT_FALSE(HasFatalFailure());
        const auto id = installed_id();
        ASSERT_TRUE(id);
        const auto removed = remove(*id);
        ASSERT_TRUE(removed) << removed.error().full();
        const auto again = stage(".codex-plugin", "1.0.1");
        const auto installed = update_to(again);
        ASSERT_TRUE(installed) << installed.error().full();
        EXPECT_EQ(run_takes(marketplace, update), "taken");
        EXPECT_EQ(tree_of(old_home), old_tree);
      }
      break;
    }
    case HomeCase::receipt_without_home: {
      // An earlier receipt without a home, naming a directory of the user's: not a copy to back
      // up, and not Codex's.
      const auto outside = stdfs::path(temp_.path()) / "outside/demo/1.0.0";
      stdfs::create_directories(outside);
      std::ofstream(outside / "keep.txt") << "mine";
      auto homeless = receipt(first);
      homeless.erase("home");
      homeless["installed_path"] = outside.string();
      std::ofstream(marketplace / "installation.json", std::ios::trunc) << homeless.dump();
      EXPECT_NE(run_takes(marketplace, first), "taken");
      const auto refreshed = refresh();
      EXPECT_TRUE(refreshed) << refreshed.error().full();
      // Its registration here is no installed plugin's own: it goes, and the plugin comes back.
      EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "remove", reference, "--json"},
                                                     {"plugin", "add", reference, "--json"}}))
          << "the start projects it into this home";
      EXPECT_EQ(receipt(first)["home"], home_.string());
      std::ofstream(marketplace / "installation.json", std::ios::trunc) << homeless.dump();
      const auto updated = update_to(update);
      EXPECT_TRUE(updated) << updated.error().full();
      EXPECT_EQ(run_takes(marketplace, update), "taken");
      EXPECT_EQ(tree_of(outside.parent_path().parent_path()),
                (std::map<std::string, std::string>{{"demo", "<directory>"},
                                                    {"demo/1.0.0", "<directory>"},
                                                    {"demo/1.0.0/keep.txt", "mine"}}));
      break;
    }
    case HomeCase::link_in_cache: {
      // The level is a link to a directory of the user's, where Codex would find the plugin's
      // directory with a sub-directory of the user's in it: its `plugin add` would prune that, and
      // its `plugin remove` delete it.
      std::string relative = kCacheLevels[row.level];
      if (const auto at = relative.find("<name>"); at != std::string::npos) {
        relative.replace(at, 6, name);
      }
      const auto level = home_ / relative;
      const auto target = stdfs::path(temp_.path()) / "users-directory";
      const auto plugin_in_target = target / (cache / "demo").lexically_relative(level);
      const auto canary = plugin_in_target / "canary/keep.txt";
      stdfs::create_directories(canary.parent_path());
      std::ofstream(canary) << "mine";
      stdfs::rename(level, level.string() + "-moved");
      stdfs::create_directory_symlink(target, level);
      const auto refusal = "Codex plugin cache path " + level.string() + " is not a real directory";
      const auto warned = [&](const std::vector<test::RuntimeEvent>& events) {
        return std::ranges::count_if(events, [&](const test::RuntimeEvent& event) {
          return event.fields.value("path", "") == level.string() &&
                 event.fields.value("message", "").find("not a real directory") !=
                     std::string::npos;
        });
      };
      EXPECT_NE(run_takes(marketplace, first), "taken") << "the projection is not current";
      support::Status done;
      const auto events = test::captured_events([&] {
        switch (row.operation) {
          case Operation::start:
            done = refresh();
            break;
          case Operation::update:
            done = prepare(update);
            break;
          case Operation::removal:
            done = remove(*installed_id());
            break;
        }
      });
      ASSERT_FALSE(done);
      if (row.operation == Operation::start) {
        EXPECT_EQ(done.error().full(), "Failed to refresh 1 owned native Plugin installations");
      } else {
        EXPECT_EQ(done.error().full(), refusal);
      }
      EXPECT_EQ(warned(events), 1) << "a warning of its own names the path";
      EXPECT_EQ(cache_commands(), std::vector<json>{});
      EXPECT_EQ(read_text(canary), "mine");
      EXPECT_TRUE(stdfs::is_symlink(level));
      EXPECT_TRUE(installed_id()) << "a refused removal keeps the plugin";
      EXPECT_EQ(staged_in(target), std::vector<std::string>{});
      break;
    }
    case HomeCase::unreadable_record_then_failed_reprojection:
    case HomeCase::empty_record_then_failed_reprojection: {
      if (row.what == HomeCase::unreadable_record_then_failed_reprojection) {
        stdfs::create_directories(record_path);
      } else {
        std::ofstream(record_path) << R"({"staged":[]})";
      }
      set_codex_mode("fail-after");
      const auto failed = refresh();
      ASSERT_FALSE(failed);
      EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "add", reference, "--json"}}));
      EXPECT_TRUE(stdfs::is_regular_file(record_path)) << "the install is still marked";
      EXPECT_EQ(run_takes(marketplace, first),
                "plugin " + marketplace.string() + ": an installation of it did not end");
      set_codex_mode("pass");
      const auto refreshed = refresh();
      EXPECT_TRUE(refreshed) << refreshed.error().full();
      EXPECT_EQ(cache_commands(), (std::vector<json>{{"plugin", "add", reference, "--json"}}))
          << "the next start projects it again";
      expect_whole(first);
      EXPECT_EQ(codex_lists(reference),
                (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
      break;
    }
    case HomeCase::update_after_an_unended_one: {
      set_plan({{"hang", {{"kill_parent", true}}}});
      prepare_killed(update);
      ASSERT_TRUE(stdfs::exists(record_path));
      ASSERT_EQ(staged_in(cache).size(), 1u);
      set_plan(json::object());
      const auto updated = update_to(update);
      ASSERT_TRUE(updated) << updated.error().full();
      EXPECT_FALSE(stdfs::exists(record_path)) << "the record is cleared whole";
      EXPECT_EQ(run_takes(marketplace, update), "taken");
      expect_whole(update);
      break;
    }
    case HomeCase::control_character_in_state: {
      const auto updated = update_to(update);
      ASSERT_TRUE(updated) << updated.error().full();
      EXPECT_EQ(staged_in(cache), std::vector<std::string>{}) << "no backup left in Codex's cache";
      expect_whole(update);
      EXPECT_EQ(codex_lists(reference),
                (json{{"version", "1.0.1"}, {"installed", true}, {"enabled", true}}));
      break;
    }
    case HomeCase::someone_elses_entries_in_the_plugins_cache: {
      const auto elsewhere = stdfs::path(temp_.path()) / "elsewhere";
      stdfs::create_directories(elsewhere / "canary");
      std::ofstream(elsewhere / "canary/keep.txt") << "mine";
      std::ofstream(cache / "demo/notes.txt") << "theirs";
      stdfs::create_directory_symlink(elsewhere, cache / "demo/theirs");
      const auto foreign_kept = [&] {
        EXPECT_EQ(read_text(cache / "demo/notes.txt"), "theirs");
        EXPECT_TRUE(stdfs::is_symlink(cache / "demo/theirs"));
        EXPECT_EQ(read_text(elsewhere / "canary/keep.txt"), "mine");
      };
      set_codex_mode("fail-after");
      ASSERT_FALSE(prepare(update));
      foreign_kept();
      EXPECT_EQ(run_takes(marketplace, first), "taken") << "the previous copy is back";
      EXPECT_EQ(codex_lists(reference),
                (json{{"version", "1.0.0"}, {"installed", true}, {"enabled", true}}));
      EXPECT_EQ(staged_in(cache), std::vector<std::string>{});
      set_codex_mode("pass");
      const auto updated = update_to(update);
      ASSERT_TRUE(updated) << updated.error().full();
      foreign_kept();
      EXPECT_EQ(codex_lists(reference),
                (json{{"version", "1.0.1"}, {"installed", true}, {"enabled", true}}));
      break;
    }
  }
}

std::vector<HomeRow> home_rows() {
  std::vector<HomeRow> rows = {
      {"StateDirectoryThroughALink", HomeCase::state_through_a_link, true},
      {"StateDirectoryMovedTheOldKept", HomeCase::state_moved, true},
      {"ReceiptWithoutHome", HomeCase::receipt_without_home},
      {"UnreadableRecordThenAFailedReprojection",
       HomeCase::unreadable_record_then_failed_reprojection, true},
      {"EmptyRecordThenAFailedReprojection", HomeCase::empty_record_then_failed_reprojection, true},
      {"UpdateAfterAnUnendedOne", HomeCase::update_after_an_unended_one},
      {"ControlCharacterInTheStateDirectory", HomeCase::control_character_in_state, true},
      {"SomeoneElsesFileAndLinkInThePluginsCache",
       HomeCase::someone_elses_entries_in_the_plugins_cache, true},
  };
  const std::array<std::pair<const char*, Operation>, 3> operations = {
      {{"AtAStart", Operation::start},
       {"AtAnUpdate", Operation::update},
       {"AtARemoval", Operation::removal}}};
  const std::array<const char*, kCacheLevels.size()> levels = {
      "Plugins", "PluginsCache", "TheMarketplacesCache", "ThePluginsCache"};
  for (std::size_t level = 0; level < levels.size(); ++level) {
    for (const auto& [when, operation] : operations) {
      rows.push_back({std::string("LinkAt") + levels[level] + when, HomeCase::link_in_cache, false,
                      level, operation});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, CodexHomeTest, ::testing::ValuesIn(home_rows()),
                         [](const ::testing::TestParamInfo<HomeRow>& info) {
                           return info.param.name;
                         });

TEST_F(CodexNativePluginsTest, RemovalRemovesEveryRegistrationThenThePlugin) {
  const auto inspection = stage(".codex-plugin");
  ASSERT_TRUE(prepare(inspection));
  const auto installed = library_->install(inspection.inspection_id, inspection.content_digest);
  ASSERT_TRUE(installed) << installed.error().full();
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  const auto name = native_marketplace_name(marketplace);
  std::ofstream(home_ / "config.toml", std::ios::app)
      << "\n[marketplaces.velmor-01]\nsource = " << json(marketplace.string()).dump() << "\n";
  (void)commands();

  // A failed Codex removal keeps the plugin.
  set_plan({{"fail", {"plugin marketplace"}}});
  ASSERT_FALSE(remove(installed->id));
  EXPECT_TRUE(library_->detail(installed->id));

  set_plan(json::object());
  (void)commands();
  const auto removed = remove(installed->id);
  ASSERT_TRUE(removed) << removed.error().full();
  std::vector<json> expected = {{"plugin", "remove", "demo@" + name, "--json"},
                                {"plugin", "marketplace", "remove", name, "--json"},
                                {"plugin", "marketplace", "remove", "velmor-01", "--json"}};
  if (name > "velmor-01") std::rotate(expected.begin(), expected.begin() + 2, expected.end());
  EXPECT_EQ(commands(), expected);
  EXPECT_FALSE(library_->detail(installed->id));
}

TEST_F(CodexNativePluginsTest, TheRefreshRetiresOrphansAndRepairsStaleProjections) {
  const auto inspection = stage(".codex-plugin");
  ASSERT_TRUE(prepare(inspection));
  ASSERT_TRUE(library_->install(inspection.inspection_id, inspection.content_digest));
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  const auto name = native_marketplace_name(marketplace);
  const auto refresh = [&] {
    support::Runtime runtime(1);
    return runtime.block_on(refresh_owned_plugins_with_runtime(adapter_, capabilities_, std::nullopt));
  };
  // A registration of a marketplace directory no installed plugin owns, and an installed copy
  // that Codex lost.
  const auto orphan = marketplace.parent_path() / std::string(64, 'f');
  std::ostringstream registration;
  registration << "\n[marketplaces.velmor-0f]\nsource = " << json(orphan.string()).dump()
               << "\n[plugins.\"gone@velmor-0f\"]\n";
  std::ofstream(home_ / "config.toml", std::ios::app) << registration.str();
  const stdfs::path installed = receipt(inspection)["installed_path"].get<std::string>();
  stdfs::remove_all(installed);
  // The orphan's directory holds what an install killed there left: a record naming its backup in
  // Codex's cache, and a staging directory of its own. They go with the registration.
  const auto left = home_ / "plugins/cache" / native_marketplace_name(orphan) /
                    (".stage-" + std::string(16, '0'));
  stdfs::create_directories(left / "plugin");
  stdfs::create_directories(orphan / ".stage-0f");
  std::ofstream(orphan / ".velmor-staged.json") << json{{"staged", {left.string()}}}.dump();
  (void)commands();

  const auto refreshed = refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().full();
  EXPECT_EQ(commands(), (std::vector<json>{{"plugin", "remove", "gone@velmor-0f", "--json"},
                                           {"plugin", "marketplace", "remove", "velmor-0f", "--json"},
                                           {"plugin", "marketplace", "add", marketplace.string(), "--json"},
                                           {"plugin", "add", "demo@" + name, "--json"}}));
  EXPECT_TRUE(stdfs::is_directory(installed));
  EXPECT_TRUE(stdfs::is_empty(library_->inspection_path(inspection.inspection_id).parent_path()))
      << "the re-staged copy is discarded";
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_TRUE(stdfs::is_empty(orphan));

  // Codex dropped the orphan; a current projection is left as it is. Its tables are looked for
  // whole: the installed plugin's own marketplace name may begin "velmor-0f" too.
  const auto config = read_text(home_ / "config.toml");
  EXPECT_EQ(config.find("[marketplaces.velmor-0f]"), std::string::npos) << config;
  EXPECT_EQ(config.find("\"gone@velmor-0f\""), std::string::npos) << config;
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(commands().empty());

  // A repair that fails is counted; the refresh goes on and reports the count.
  stdfs::remove_all(installed);
  set_plan({{"fail", {"plugin add"}}});
  const auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "Failed to refresh 1 owned native Plugin installations");
}

TEST_F(CodexNativePluginsTest, TheThreadEnablesOnlyCurrentRegisteredProjections) {
  const auto inspection = stage(".codex-plugin");
  ASSERT_TRUE(prepare(inspection, internal_uv_command()));
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  // A Run that resolved the release of `digest`.
  const auto configure = [&](const stdfs::path& home,
                             const std::string& digest) -> support::Result<json> {
    runs::CapabilityProjection projection;
    projection.mcp_servers = json::object();
    projection.plugin_directories = {marketplace.string()};
    projection.plugin_content_digests = {digest};
    const std::vector<EnvVar> environment = {{"CODEX_HOME", home.string()}};
    auto builder = child_command("/bin/true", ChildEnvironment::Explicit{environment});
    return codex::configure_capabilities(builder, projection);
  };
  EXPECT_EQ(configure(home_, inspection.content_digest),
            (json{{"plugins.demo@" + native_marketplace_name(marketplace) + ".enabled", true}}));

  // Another Codex home, a registration Codex no longer has, a release other than the one the Run
  // resolved, no receipt at all: the Run cannot be given the plugin, and is told why.
  const auto refusal = [&](const stdfs::path& home, const std::string& digest = std::string()) {
    const auto configured = configure(home, digest.empty() ? inspection.content_digest : digest);
    return configured ? std::string("accepted") : configured.error().full();
  };
  const auto plugin = "plugin " + marketplace.string() + ": ";
  EXPECT_EQ(refusal(stdfs::path(temp_.path()) / "elsewhere"),
            plugin + "installation receipt is not current for this Codex");
  const auto config = read_text(home_ / "config.toml");
  std::ofstream(home_ / "config.toml", std::ios::trunc).close();
  EXPECT_EQ(refusal(home_), plugin + "not registered with Codex under its own name");
  std::ofstream(home_ / "config.toml", std::ios::trunc) << config;
  ASSERT_TRUE(configure(home_, inspection.content_digest));
  // An update between the Run's projection and its thread: the Run resolved the release before.
  EXPECT_EQ(refusal(home_, std::string(64, '0')),
            plugin + "installation receipt is not current for this Codex");
  stdfs::remove(marketplace / "installation.json");
  EXPECT_EQ(refusal(home_), plugin + "no installation receipt");
}

// The pinned Codex itself takes the marketplace the daemon writes and installs its plugin.
TEST_F(CodexNativePluginsTest, ThePinnedCodexInstallsTheNativeMarketplace) {
  const stdfs::path codex = test::peer_path("codex/node_modules/.bin/codex");
  const std::vector<EnvVar> environment = {{"PATH", "/usr/bin:/bin"},
                                           {"HOME", temp_ / "user-home"}};
  support::Runtime runtime(2);
  auto found = runtime.block_on(CodexCliAdapter::discover_in(
      ResolvedCommand{stdfs::canonical(codex), environment}, stdfs::path(temp_.path()) / "state"));
  ASSERT_TRUE(found) << "the pinned Codex was not accepted: " << found.error().full();
  adapter_ = *found;
  const auto inspection = stage(".codex-plugin");
  const auto prepared = prepare(inspection);
  ASSERT_TRUE(prepared) << prepared.error().full();
  const auto marketplace = library_->codex_marketplace_path(inspection.identity);
  const auto key = native_projection_key(inspection.content_digest, std::nullopt);
  EXPECT_TRUE(native_receipt_current(receipt(inspection), inspection.content_digest, home_, key));
  const auto usable =
      native_plugin_key(marketplace, inspection.content_digest, home_, std::nullopt);
  ASSERT_TRUE(usable) << usable.error().full();
  EXPECT_EQ(*usable, "demo@" + native_marketplace_name(marketplace));
  const stdfs::path installed = receipt(inspection)["installed_path"].get<std::string>();
  EXPECT_TRUE(stdfs::exists(installed / ".codex-plugin/plugin.json"));

  // Codex's own removal commands take it out again.
  ASSERT_TRUE(library_->install(inspection.inspection_id, inspection.content_digest));
  const auto plugin = library_->inventory();
  ASSERT_TRUE(plugin && plugin->size() == 1u);
  const auto removed = remove((*plugin)[0].id);
  ASSERT_TRUE(removed) << removed.error().full();
  auto left = registered_native_marketplaces(home_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace velmor::engines
