// Time to project the frozen capabilities of one "claude" Run: 20 standalone skills, 5 plugins
// in the "claude" format (each with a skill and a stdio MCP connector, both frozen) and 5
// standalone stdio MCP connectors with one configured host variable each, into a fresh scratch
// directory. Target: under 50 ms.
//
// Its time is prepare_capability_projection_with_uv called on the benchmark's own thread: the
// plugin library opened and its inventory read, each plugin's snapshot copied into the scratch
// directory and made read-only, the skill view written, the connectors' launches resolved; the
// scratch directory's creation and removal are outside it. Where it goes (perf, Release, load
// 15-18): the skill view about 40% (the files of 25 skills written, their records read), the
// plugin copies about 22%, the connectors about 19%, the library's inventory about 9%, making the
// copies read-only about 8%; more than half of it is in file system calls, and on a loaded machine
// the real time is about twice the CPU time.
//
// Before it, once: a "claude" Run projecting one "claude" plugin whose uv connector is declared
// in its manifest and whose copy carries a .mcp.json of the largest size read (262,144 bytes of
// small server objects, the uv connector's among them), which the projection reads, rewrites
// and writes back. It runs as the daemon runs it, a job on the runtime's blocking pool, and
// prints its time, its peak RSS over the RSS before it and the RSS 3 s after it.
//
// That time is one wall-clock sample of the whole prepare_run_capability_projection: the lookup
// of the internal uv, the hand-off to the blocking pool (whose thread starts for it) and back,
// and the job, the pool thread's first. Nearly all of it is the job's strict read and parse of
// the 262,144-byte file (about 11,000 small objects, a few MiB of nodes): a first job's thread
// grows its malloc arena page by page as the document grows (about 550 mprotect calls and 1,200
// page faults), and that parse took 37-63 ms of CPU here against 8-19 ms for the same parse in a
// thread whose arena had grown before. The plugin's copy takes about 4 ms, writing the file back
// about 5 ms, freeing the document about 3 ms, the rest under 2 ms, and the hand-off from 1 to
// 20 ms of waiting on a loaded machine. So the figure follows the machine and its load several
// times over (57-281 ms for one build at load 23) and is no target; the memory figures are
// steady.
//
// Then, for a "codex" Run with 5 plugins in the "codex" format projected for Codex (receipts,
// Codex's copies and registrations as an install leaves them): its projection and the thread
// configuration that checks each plugin's receipt against the release the Run resolved, its copy
// in the private Codex home and its registration in config.toml.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   ninja -C build-bench run_projection_bench && build-bench/bin/run_projection_bench
// The store is made under $TMPDIR and removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capabilities/host_capabilities.hpp"
#include "engines/child_process.hpp"
#include "engines/codex_marketplaces.hpp"
#include "engines/codex_native_plugins.hpp"
#include "engines/codex_thread.hpp"
#include "plugins/plugin_library.hpp"
#include "run_loop/run_loop.hpp"
#include "run_loop/run_projection.hpp"
#include "runs/run_scratch.hpp"
#include "support/fs.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor;

constexpr int kSkills = 20;
constexpr int kPlugins = 5;
constexpr int kConnectors = 5;

fs::path g_base;
std::shared_ptr<capabilities::HostCapabilities> g_store;
protocol::ClaimedRun g_run;
protocol::ClaimedRun g_codex_run;
fs::path g_codex_home;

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

// kPlugins plugins in the "codex" format, each projected for Codex as an install leaves it: its
// receipt, Codex's copy in the private home and its registration in config.toml.
void install_codex_plugins() {
  auto library = plugins::PluginLibrary::open(g_store->library());
  check(library.has_value(), "plugin library");
  g_codex_home = fs::canonical(g_base) / "native-codex";
  std::string registrations;
  for (int i = 0; i < kPlugins; ++i) {
    const std::string name = "codex-kit-" + std::to_string(i);
    const fs::path dir = g_base / "plugins" / name;
    write(dir / ".codex-plugin" / "plugin.json",
          R"({"name":")" + name +
              R"(","version":"1.0.0","description":"A kit","author":"Bench","skills":"./skills"})");
    write(dir / "skills" / "tidy" / "SKILL.md", skill_md("tidy"));
    auto staged =
        library->inspect_directory({plugins::PluginSourceKind::local_directory, "plugins/" + name,
                                    std::nullopt, std::nullopt, std::nullopt},
                                   dir, std::nullopt);
    check(staged.has_value(), "codex plugin inspection");
    auto installed = library->install(staged->inspection_id, staged->content_digest);
    check(installed.has_value(), "codex plugin installation");
    g_codex_run.capabilities.plugins.push_back({installed->identity});
    const auto marketplace = library->codex_marketplace_path(installed->identity);
    const auto market_name = engines::native_marketplace_name(marketplace);
    const auto copy = g_codex_home / "plugins/cache" / market_name / name / "1.0.0";
    fs::create_directories(copy);
    fs::create_directories(marketplace);
    write(marketplace / "installation.json",
          engines::write_native_receipt(
              {installed->content_digest, g_codex_home.string(), installed->identity, copy.string(),
               name + "@" + market_name,
               engines::native_projection_key(installed->content_digest,
                                              engines::internal_uv_command())}));
    registrations += "[marketplaces." + market_name + "]\nsource_type = \"local\"\nsource = \"" +
                     marketplace.string() + "\"\n[plugins.\"" + name + "@" + market_name +
                     "\"]\nenabled = true\n";
  }
  write(g_codex_home / "config.toml", registrations);
}

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void measure_mcp_file_projection() {
  constexpr std::size_t kMcpFileBytes = 262144;
  const fs::path dir = g_base / "plugins" / "uv-kit";
  write(dir / ".claude-plugin" / "plugin.json",
        R"({"name":"uv-kit","version":"1.0.0","description":"A kit","author":"Bench",)"
        R"("mcpServers":{"tavu":{"command":"./bin/tavu-mcp"}}})");
  std::string mcp = R"({"mcpServers":{"tavu":{"command":"./bin/tavu-mcp"})";
  for (int i = 0; mcp.size() + 40 < kMcpFileBytes; ++i) {
    mcp += ",\"s" + std::to_string(i) + R"(":{"command":"x"})";
  }
  mcp += "}}";
  mcp.resize(kMcpFileBytes, ' ');
  write(dir / ".mcp.json", mcp);
  auto library = plugins::PluginLibrary::open(g_store->library());
  check(library.has_value(), "plugin library");
  auto staged =
      library->inspect_directory({plugins::PluginSourceKind::local_directory, "plugins/uv-kit",
                                  std::nullopt, std::nullopt, std::nullopt},
                                 dir, std::nullopt);
  check(staged.has_value(), "uv plugin inspection");
  auto installed = library->install(staged->inspection_id, staged->content_digest);
  check(installed.has_value(), "uv plugin installation");

  protocol::ClaimedRun run;
  run.run_id = support::Uuid::v7();
  run.engine_protocol = "claude";
  run.capabilities.plugins.push_back({installed->identity});
  // The uv connector's launch is resolved, never started: any file does as the uv program.
  ::setenv("VELMOR_UV_BINARY", "/bin/true", 1);
  const fs::path work = g_base / "work";
  fs::create_directories(work);
  auto scratch = runs::RunScratchDirectory::create(support::Uuid::v7(), run.run_id);
  check(scratch.has_value(), "scratch directory");
  run_loop::RunLoopArgs args{};
  support::Runtime runtime;
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto projected = runtime.block_on(run_loop::prepare_run_capability_projection(
      args, run, *scratch, *g_store, work, std::nullopt));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long peak = status_kib("VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = status_kib("VmRSS");
  std::printf(
      "Claude Run, claude plugin with a uv connector and a %zu-byte .mcp.json: %s in %.1f ms; "
      "RSS before %.1f MiB, peak +%.1f MiB over it, 3 s after %.1f MiB\n",
      kMcpFileBytes, projected ? "projected" : projected.error().full().c_str(),
      std::chrono::duration<double, std::milli>(elapsed).count(), before / 1024.0,
      (peak - before) / 1024.0, after / 1024.0);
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

// A "codex" Run with kPlugins projected plugins: its projection, then the thread configuration
// that checks each plugin's receipt and registration in the private Codex home.
void BM_ProjectAndConfigureCodexRun(benchmark::State& state) {
  const fs::path work = g_base / "work";
  fs::create_directories(work);
  const std::vector<engines::EnvVar> environment = {{"CODEX_HOME", g_codex_home.string()}};
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path scratch = g_base / "codex-scratch" / std::to_string(n++);
    fs::create_directories(scratch);
    state.ResumeTiming();
    auto projected = run_loop::prepare_capability_projection_with_uv(g_codex_run, work, scratch,
                                                                     *g_store, std::nullopt);
    if (!projected || !*projected) {
      state.SkipWithError(projected ? "no projection" : projected.error().full().c_str());
      break;
    }
    auto builder =
        engines::child_command("/bin/true", engines::ChildEnvironment::Explicit{environment});
    auto configured = engines::codex::configure_capabilities(builder, **projected);
    if (!configured) {
      state.SkipWithError(configured.error().full().c_str());
      break;
    }
    benchmark::DoNotOptimize(configured);
    state.PauseTiming();
    (void)support::fs::remove_tree(scratch);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProjectAndConfigureCodexRun)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(3.0);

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
    measure_mcp_file_projection();
    install_skills();
    install_plugins();
    install_connectors();
    g_codex_run.run_id = support::Uuid::v7();
    g_codex_run.engine_protocol = "codex";
    install_codex_plugins();
    benchmark::RunSpecifiedBenchmarks();
    g_store.reset();
  }
  (void)support::fs::remove_tree(g_base);
  benchmark::Shutdown();
  return 0;
}
