/*
 * Builds plugin and marketplace trees on disk, turns them into git repositories, and serves them
 * over HTTPS from a Python child process. A test lays out its tree with the put helpers, may
 * commit it into a bare repository under root/git, and then starts the server over the root.
 * Starting the server makes the certificate first, and that step sets the two trust variables for
 * this process. The other half replaces the plugin library: the fake reads real directories and
 * records what it was asked in a log that can outlive the library.
 */
#pragma once

// Marketplace trees on disk and a loopback HTTPS server (tests/marketplaces/
// marketplace_https_server.py) whose certificate this process trusts through SSL_CERT_FILE and
// git through GIT_SSL_CAINFO.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.hpp"

namespace velmor::marketplaces::test_fixture {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path.string(), content);
}

// A plugin directory with a Claude plugin manifest, complete enough for the plugin library.
inline void put_plugin(const stdfs::path& dir, const std::string& name,
                       const std::string& version = "1.0.0", const std::string& author = "A") {
  // FakePluginLibrary::inspect reads name, version and author.name with at(), so dropping one of
  // them here makes it throw.
  put(dir / ".claude-plugin/plugin.json",
      nlohmann::json{{"name", name},
                     {"version", version},
                     {"description", "The " + name + " plugin"},
                     {"author", {{"name", author}}}}
          .dump());
  // The version is repeated here, so trees of 1.0.0 and 2.0.0 differ in the skill as well as in
  // the manifest.
  put(dir / "skills/s/SKILL.md", "---\nname: s\ndescription: Says " + version + "\n---\nbody\n");
}

inline void put_claude_manifest(const stdfs::path& root, const nlohmann::json& plugins,
                                const std::string& name = "Team Market") {
  put(root / ".claude-plugin/marketplace.json",
      nlohmann::json{{"name", name}, {"owner", {{"name", "o"}}}, {"plugins", plugins}}.dump());
}

// One certificate per test binary for "localhost" and 127.0.0.1.
inline const test::TempDir& certificate() {
  // Runs on the first call only, and again after a throw. The directory object is never deleted,
  // so its paths stay usable until the process ends.
  static test::TempDir* dir = [] {
    auto* made = new test::TempDir();
    // -nodes leaves the key without a passphrase, so the server can load it unattended.
    const auto result = test::run_process(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", *made / "key.pem", "-out", *made / "cert.pem"},
        {test::base_env(), std::nullopt, 60s, ""});
    if (result.exit_code != 0) throw std::runtime_error(result.err);
    ::setenv("SSL_CERT_FILE", (*made / "cert.pem").c_str(), 1);
    ::setenv("GIT_SSL_CAINFO", (*made / "cert.pem").c_str(), 1);
    return made;
  }();
  return *dir;
}

// The server over `root` (its files under /files/, repositories of root/git under /git/).
class HttpsServer {
 public:
  explicit HttpsServer(const stdfs::path& root)
      : root_(root),
        server_(std::make_unique<test::ListeningServer>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(VELMOR_SOURCE_DIR) +
                                         "/tests/marketplaces/marketplace_https_server.py",
                                     root.string(), certificate() / "cert.pem",
                                     certificate() / "key.pem"},
            test::base_env())) {}
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_->port()) + path;
  }
  std::string requests() const {
    return stdfs::exists(root_ / ".requests") ? test::read_file((root_ / ".requests").string())
                                              : "";
  }
  // The file is empty, so only its presence can carry the signal, and nothing in this class
  // removes it.
  void release() const { test::write_file((root_ / ".release").string(), ""); }

 private:
  stdfs::path root_;
  std::unique_ptr<test::ListeningServer> server_;
};

}  // namespace velmor::marketplaces::test_fixture

#include <map>
#include <set>
#include <mutex>

#include "marketplaces/marketplace_tree.hpp"
#include "marketplaces/plugin_library_port.hpp"
#include "protocol/capability_digest.hpp"

namespace velmor::marketplaces::test_fixture {

// Stands in for the plugin library where marketplaces need one: an inspection reads the Claude
// plugin manifest and takes the normalized digest of the directory, as the library does.
struct SeenInspection {
  LibraryPluginSource source;
  std::optional<std::string> resolved_commit;
};

class FakePluginLibrary : public PluginLibraryPort {
 public:
  using Seen = SeenInspection;
  explicit FakePluginLibrary(std::shared_ptr<std::vector<Seen>> log = std::make_shared<std::vector<Seen>>())
      : log_(std::move(log)) {}
  support::Result<StagedPluginInspection> inspect_directory(
      const LibraryPluginSource& source, const std::filesystem::path& directory,
      const std::optional<std::string>& resolved_commit) override {
    // Reads the tree before taking the lock, since inspect touches no members. A failure returns
    // here and leaves no id, log entry or staged entry.
    auto inspection = inspect(directory);
    if (!inspection) return inspection;
    inspection->resolved_commit = resolved_commit;
    std::lock_guard lock(mutex_);
    // Numbers start at 1 in each library, so two libraries sharing a log both hand out
    // "inspection-1".
    inspection->inspection_id = "inspection-" + std::to_string(++count_);
    log_->push_back({source, resolved_commit});
    staged.insert(inspection->inspection_id);
    return inspection;
  }
  support::Result<StagedPluginInspection> inspect_archive(const LibraryPluginSource&,
                                                          int) override {
    return support::fail("archives are not inspected here");
  }
  support::Status discard_inspection(const std::string& id) override {
    std::lock_guard lock(mutex_);
    // Erasing an unknown or already discarded id does nothing, and the call still succeeds.
    staged.erase(id);
    return {};
  }
  std::filesystem::path staging_root() const override { return {}; }

  static support::Result<StagedPluginInspection> inspect(const std::filesystem::path& directory) {
    std::vector<TreeFile> files;
    if (auto listed = collect_files(directory, directory, files); !listed) {
      return std::unexpected(listed.error());
    }
    StagedPluginInspection inspection;
    for (const auto& [path, content] : files) {
      if (path != ".claude-plugin/plugin.json") continue;
      // Bad JSON or a missing field throws here; a missing manifest or an empty name becomes a
      // failed Result below.
      const auto manifest = nlohmann::json::parse(content);
      inspection.name = manifest.at("name");
      inspection.version = manifest.at("version");
      inspection.publisher = manifest.at("author").at("name");
      inspection.manifest_formats = {"claude"};
    }
    if (inspection.name.empty()) return support::fail("not a plugin");
    // Covers all the collected files, so a change in the skill text counts as well as one in the
    // manifest.
    inspection.content_digest = protocol::capability_digest::normalized_file_digest(files);
    inspection.record = {{"name", inspection.name}, {"content_digest", inspection.content_digest}};
    return inspection;
  }

  std::set<std::string> staged;

 private:
  std::shared_ptr<std::vector<Seen>> log_;
  std::mutex mutex_;
  int count_ = 0;
};

// Installs plugin services whose libraries are FakePluginLibrary instances, all writing to one
// log of what they were asked to inspect.
struct FakePluginServices {
  std::shared_ptr<std::vector<SeenInspection>> seen =
      std::make_shared<std::vector<SeenInspection>>();
  FakePluginServices() {
    PluginServices services;
    // Captures the shared log and not this, so the factory stays valid without the fixture. The
    // path is ignored, and each call makes a new library.
    services.open_library = [seen = seen](const std::filesystem::path&)
        -> support::Result<std::unique_ptr<PluginLibraryPort>> {
      return std::make_unique<FakePluginLibrary>(seen);
    };
    install_plugin_services(std::move(services));
  }
  // Installs empty services instead of restoring earlier ones, so two of these must not overlap in
  // time.
  ~FakePluginServices() { install_plugin_services({}); }
};

// A git repository made from `tree` (committed on "main", tagged "v1" when asked).
inline std::string make_repository(const stdfs::path& bare, const stdfs::path& tree,
                                   const std::string& tag = "") {
  // The identity comes from the environment, so commits work without a user's git configuration; a
  // failing command throws git's stderr.
  auto git = [](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    const auto result = test::run_process(
        args, {test::base_env({{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@e"},
                               {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@e"}}),
               std::nullopt, 60s, ""});
    if (result.exit_code != 0) throw std::runtime_error(result.err);
    return result.out;
  };
  git({"-C", tree.string(), "init", "-q", "-b", "main"});
  git({"-C", tree.string(), "add", "-A"});
  // Fails when there is nothing to commit, so an empty or unchanged tree throws.
  git({"-C", tree.string(), "commit", "-q", "-m", "c"});
  // Must come before the clone, which copies only the refs that exist by then.
  if (!tag.empty()) git({"-C", tree.string(), "tag", tag});
  stdfs::create_directories(bare.parent_path());
  git({"clone", "-q", "--bare", tree.string(), bare.string()});
  auto commit = git({"-C", tree.string(), "rev-parse", "HEAD"});
  while (!commit.empty() && commit.back() == '\n') commit.pop_back();
  return commit;
}

}  // namespace velmor::marketplaces::test_fixture
