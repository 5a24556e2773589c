// Time to project the frozen capabilities of one "claude" Run: 20 standalone skills, 5 plugins
// in the "claude" format (each with a skill and a stdio MCP connector, both frozen) and 5 standalone stdio MCP connectors with one
// configured host variable each, into a fresh scratch directory. Target: under 50 ms.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   ninja -C build-bench run_projection_bench && build-bench/bin/run_projection_bench
// The store is made under $TMPDIR and removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capabilities/host_capabilities.hpp"
#include "plugins/plugin_library.hpp"
#include "run_loop/run_projection.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor;

constexpr int kSkills = 20;
constexpr int kPlugins = 5;
constexpr int kConnectors = 5;

fs::path g_base;
std::shared_ptr<capabilities::HostCapabilities> g_store;
protocol::ClaimedRun g_run;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string skill_md(const std::string& name) {
  return "---\nname: " + name + "\ndescription: Skill " + name + "\n---\n# Use it\n";
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

void install_skills() {
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    const fs::path dir = g_base / "sources" / name;
    write(dir / "SKILL.md", skill_md(name));
    write(dir / "notes.md", std::string(2048, 'n'));
    const capabilities::SkillSource source{capabilities::SkillSourceKind::local_directory,
                                           dir.string(), std::nullopt};
    auto preview = g_store->inspect_skill_source(source, dir, std::nullopt);
    check(preview.has_value(), "skill inspection");
    auto installed = g_store->install_skill_inspection(preview->inspection_id, preview->content_digest);
    check(installed.has_value(), "skill installation");
    g_run.capabilities.skills.push_back({installed->identity, protocol::CapabilityProvenance::managed});
  }
}

void install_plugins() {
  auto library = plugins::PluginLibrary::open(g_store->library());
  check(library.has_value(), "plugin library");
  for (int i = 0; i < kPlugins; ++i) {
    const std::string name = "kit-" + std::to_string(i);
    const fs::path dir = g_base / "plugins" / name;
    write(dir / ".claude-plugin" / "plugin.json",
          R"({"name":")" + name +
              R"(","version":"1.0.0","description":"A kit","author":"Bench","skills":"./skills"})");
    write(dir / "skills" / ("plugin-skill-" + std::to_string(i)) / "SKILL.md",
          skill_md("plugin-skill-" + std::to_string(i)));
    write(dir / ".mcp.json",
          R"({"mcpServers":{"notes":{"command":"./bin/notes","args":["--root","${CLAUDE_PLUGIN_ROOT}"]}}})");
    write(dir / "bin" / "notes", "#!/bin/sh\n");
    fs::permissions(dir / "bin" / "notes", fs::perms::owner_all);
    auto staged = library->inspect_directory(
        {plugins::PluginSourceKind::local_directory, "plugins/" + name, std::nullopt, std::nullopt,
         std::nullopt},
        dir, std::nullopt);
    check(staged.has_value(), "plugin inspection");
    auto installed = library->install(staged->inspection_id, staged->content_digest);
    check(installed.has_value(), "plugin installation");
    g_run.capabilities.plugins.push_back({installed->identity});
    for (const auto& component : installed->components) {
      if (component.kind == plugins::PluginComponentKind::mcp_connector) {
        g_run.capabilities.mcp_connectors.push_back(
            {component.identity, protocol::CapabilityProvenance::managed});
      }
    }
  }
}

void install_connectors() {
  ::setenv("BENCH_CONNECTOR_TOKEN", "bench-token-value", 1);
  for (int i = 0; i < kConnectors; ++i) {
    auto installed = g_store->install_standalone_mcp_connector(
        "connector-" + std::to_string(i), "A connector", "/usr/bin/connector-mcp", std::nullopt,
        std::vector<std::string>{"--serve"},
        {{"API_TOKEN", "BENCH_CONNECTOR_TOKEN"}}, {});
    check(installed.has_value(), "connector installation");
    g_run.capabilities.mcp_connectors.push_back(
        {installed->identity, protocol::CapabilityProvenance::managed});
  }
}

void BM_ProjectRunCapabilities(benchmark::State& state) {
  const fs::path work = g_base / "work";
  fs::create_directories(work);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path scratch = g_base / "scratch" / std::to_string(n++);
    fs::create_directories(scratch);
    state.ResumeTiming();
    auto projected = run_loop::prepare_capability_projection_with_uv(g_run, work, scratch, *g_store,
                                                                     std::nullopt);
    if (!projected || !*projected) {
      state.SkipWithError(projected ? "no projection" : projected.error().full().c_str());
      break;
    }
    benchmark::DoNotOptimize(projected);
    state.PauseTiming();
    (void)support::fs::remove_tree(scratch);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProjectRunCapabilities)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base_pattern =
      (fs::path(tmpdir != nullptr ? tmpdir : "/tmp") / "velmor-bench-projection-XXXXXX").string();
  if (::mkdtemp(base_pattern.data()) == nullptr) return 1;
  g_base = base_pattern;
  {
    auto store = capabilities::HostCapabilities::open(g_base / "capabilities");
    check(store.has_value(), "capability store");
    g_store = *store;
    g_run.run_id = support::Uuid::v7();
    g_run.engine_protocol = "claude";
    install_skills();
    install_plugins();
    install_connectors();
    benchmark::RunSpecifiedBenchmarks();
    g_store.reset();
  }
  (void)support::fs::remove_tree(g_base);
  benchmark::Shutdown();
  return 0;
}
