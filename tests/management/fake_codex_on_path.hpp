#pragma once

// A Codex found on PATH whose plugin commands are tests/engines/fixtures/fake_codex_plugins.py (or
// the pinned Codex itself):
// it records their arguments and edits config.toml in the private Codex home under the state
// directory `<base>/state`, as the real one does. PATH and the state directory are restored when
// it goes.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmor::management::test_codex {

class FakeCodexOnPath {
 public:
  // With `real`, the program on PATH is that Codex itself, its plugin commands recorded alike (the
  // plan is then not read).
  explicit FakeCodexOnPath(const std::filesystem::path& base,
                           const std::optional<std::filesystem::path>& real = std::nullopt)
      : base_(base) {
    const auto bin = base / "bin";
    std::filesystem::create_directories(bin);
    if (real) {
      std::ofstream(bin / "codex")
          << "#!/bin/sh\n"
          << "if [ \"$1\" = plugin ]; then /usr/bin/python3 -c 'import json, sys; "
          << "open(sys.argv[1], \"a\").write(json.dumps(sys.argv[2:]) + \"\\n\")' "
          << (base / "commands.jsonl") << " \"$@\"; fi\n"
          << "exec " << *real << " \"$@\"\n";
    } else {
      std::ofstream(bin / "codex")
          << "#!/bin/sh\n"
          << "if [ \"$1\" = --version ]; then echo 'codex-cli 0.171.0'; exit 0; fi\n"
          << "exec /usr/bin/python3 " VELMOR_SOURCE_DIR
             "/tests/engines/fixtures/fake_codex_plugins.py "
          << (base / "plan.json") << " " << (base / "commands.jsonl") << " \"$@\"\n";
    }
    std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
    plan(nlohmann::json::object());
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    ::setenv("VELMOR_RUNTIME_STATE_DIR", (base / "state").c_str(), 1);
  }
  ~FakeCodexOnPath() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("VELMOR_RUNTIME_STATE_DIR");
  }
  FakeCodexOnPath(const FakeCodexOnPath&) = delete;
  FakeCodexOnPath& operator=(const FakeCodexOnPath&) = delete;

  // The plan of the fake's next commands (its members: see the fake).
  void plan(const nlohmann::json& value) const {
    std::ofstream(base_ / "plan.json", std::ios::trunc) << value.dump();
  }
  // The plugin commands run since the last call (the version probes are not recorded).
  std::vector<nlohmann::json> commands() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(base_ / "commands.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    std::ofstream(base_ / "commands.jsonl", std::ios::trunc).close();
    return out;
  }
  std::filesystem::path home() const { return base_ / "state" / "native-codex"; }

 private:
  std::filesystem::path base_;
  std::string saved_path_ = std::getenv("PATH");
};

}  // namespace velmor::management::test_codex
