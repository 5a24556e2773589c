#pragma once

// Server programs that integration tests run beside the daemon: any program until the object
// goes, and a local npm registry (verdaccio, pinned by scripts/setup) to publish packages to.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/loopback_ports.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace velmor::test {

// A server program run in the background until the object goes (then killed).
class Background {
 public:
  Background(std::vector<std::string> argv, const std::string& stop_file,
             std::map<std::string, std::string> env = base_env())
      : stop_file_(stop_file) {
    thread_ = std::thread([this, argv = std::move(argv), env = std::move(env)] {
      result_ = run_process(argv, {.env = env, .kill_when = [this](const ProcessResult&) {
                                     return std::filesystem::exists(stop_file_);
                                   }});
    });
  }
  ~Background() {
    write_file(stop_file_, "");
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::string stop_file_;
  std::thread thread_;
  ProcessResult result_;
};

// A verdaccio registry on a loopback port, keeping its storage under `work`/registry.
class LocalNpmRegistry {
 public:
  LocalNpmRegistry(const std::filesystem::path& work, int port) : work_(work), port_(port) {
    const auto config = work / "registry/config.yaml";
    std::filesystem::create_directories(config.parent_path());
    write_file(config.string(),
               "storage: ./storage\nauth:\n  htpasswd:\n    file: ./htpasswd\npackages:\n"
               "  '**':\n    access: $all\n    publish: $all\nuplinks: {}\n"
               "log: { type: stdout, format: pretty, level: warn }\n");
    const auto verdaccio =
        std::filesystem::path(peer_path("verdaccio/node_modules/.bin/verdaccio"));
    EXPECT_TRUE(std::filesystem::exists(verdaccio)) << "scripts/setup installs verdaccio";
    server_.emplace(std::vector<std::string>{verdaccio.string(), "--config", config.string(),
                                             "--listen", "127.0.0.1:" + std::to_string(port)},
                    (work / "registry-done").string());
    EXPECT_TRUE(eventually([&] { return accepts_on_loopback(port); }));
    write_file((work / "npmrc").string(),
               "//127.0.0.1:" + std::to_string(port) + "/:_authToken=local\n");
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Publishes the package in `directory` (its package.json names it).
  void publish(const std::filesystem::path& directory) const {
    const auto result =
        run_process({"npm", "publish", "--registry", url(), "--userconfig",
                     (work_ / "npmrc").string(), "--cache", (work_ / "npm-cache").string()},
                    {.env = base_env(), .cwd = directory.string()});
    EXPECT_EQ(result.exit_code, 0) << "npm publish: " << result.err;
  }

 private:
  std::filesystem::path work_;
  int port_;
  std::optional<Background> server_;
};

}  // namespace velmor::test
