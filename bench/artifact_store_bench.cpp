// Peak memory of an artifact snapshot: 128 declared files of 8 MiB each are streamed into the
// store, never held in memory together. Reports the extra peak RSS as "extra_peak_rss_MiB".

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runs/artifact_store.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace velmor;

// Fills a temporary directory with the declared files, then snapshots them into a store and
// measures how far resident memory rises. In each pass the peak counter is reset first, the
// current RSS is read next, and the peak is read straight after the snapshot. Without that order,
// an earlier and higher peak would count as the snapshot's own. The largest rise over the passes
// is reported.
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key must include its colon, as in "VmRSS:", because stol reads right after it, skipping
    // blanks and stopping at the unit.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Writing 5 sets VmHWM back to the current RSS. The text is buffered and reaches the kernel when
// the stream closes on return.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void BM_SnapshotOfMaximumDeclarations(benchmark::State& state) {
  const auto root =
      stdfs::temp_directory_path() / ("velmor-artifact-bench-" + std::to_string(::getpid()));
  const auto output = root / "output";
  stdfs::create_directories(output);
  const std::string chunk(runs::kMaxArtifactBytes, 'a');
  std::vector<runs::ArtifactDeclaration> declarations;
  for (std::size_t i = 0; i < runs::kMaxArtifactDeclarations; ++i) {
    const auto name = "file-" + std::to_string(i);
    std::ofstream(output / name, std::ios::binary) << chunk;
    declarations.push_back({name, name});
  }
  auto store = runs::ArtifactStore::open(root / "store");
  if (!store) {
    state.SkipWithError(store.error().full().c_str());
    return;
  }
  double extra_mib = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const long before = status_kib("VmRSS:");
    auto records = (*store)->snapshot(support::Uuid::v7(), runs::ArtifactDelivery::host_local,
                                      output, declarations);
    const long peak = status_kib("VmHWM:");
    if (!records) {
      state.SkipWithError(records.error().full().c_str());
      break;
    }
    extra_mib = std::max(extra_mib, static_cast<double>(peak - before) / 1024.0);
    // Untimed: the next pass starts with an empty store.
    state.PauseTiming();
    stdfs::remove_all(root / "store");
    store = runs::ArtifactStore::open(root / "store");
    state.ResumeTiming();
  }
  state.counters["extra_peak_rss_MiB"] = extra_mib;
  state.SetBytesProcessed(state.iterations() * runs::kMaxArtifactDeclarations *
                          runs::kMaxArtifactBytes);
  stdfs::remove_all(root);
}
BENCHMARK(BM_SnapshotOfMaximumDeclarations)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
