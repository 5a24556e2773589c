// Release digests over files on disk beside `openssl dgst -sha256` over the same files, in the
// same run; prints the throughput ratio of each pair at the end.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   ninja -C build-bench capability_digest_bench && build-bench/bin/capability_digest_bench
// The data (1 GiB in 8 large files, 10,000 small files) is made under $TMPDIR and removed at exit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protocol/capability_digest.hpp"
#include "support/fs.hpp"
#include "support/process_spawn.hpp"

namespace {

namespace digest = velmor::protocol::capability_digest;
namespace fs = std::filesystem;

// Builds two sets of random files once, hashes each set with the in-process release digest and
// with an openssl child process, and compares the two speeds. The benchmarks share one lazily
// built data set, which main creates before anything is timed and which is deleted at exit. Both
// sides report the same byte total for a set, so their rates can be divided. The reporter collects
// those rates by benchmark name as runs finish and prints the ratios after the last one.
constexpr std::size_t kLargeFiles = 8;
constexpr std::size_t kLargeFileSize = std::size_t{128} << 20;  // 8 x 128 MiB = 1 GiB
constexpr std::size_t kSmallFiles = 10'000;

struct Tree {
  fs::path root;
  std::vector<std::string> names;  // relative to root
  // Sum of the file sizes, which must match what is on disk, as both sides' throughput is computed
  // from it.
  std::size_t bytes = 0;
};

// Owns the temporary directory: destroying it deletes both trees. The error_code overload keeps a
// failed removal from throwing out of the destructor.
struct Data {
  fs::path base;
  Tree large;
  Tree small;
  ~Data() {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }
};

// Writes whole 1 MiB blocks and cuts the last one to fit. The block is refilled in full even for a
// tiny file: 300 bytes still draw 131,072 words from the generator. The generator is shared, so
// changing this alters the contents and sizes of the files made later.
void write_random(const fs::path& path, std::size_t size, std::mt19937_64& random) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
    if (std::fwrite(block.data(), 1, n, file) != n) std::abort();
    written += n;
  }
  std::fclose(file);
}

Data& data() {
  static Data instance = [] {
    Data d;
    std::string pattern = (fs::temp_directory_path() / "velmor-digest-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so pattern holds the real
    // directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    d.base = pattern;
    // The fixed seed gives the same sizes and contents on each run with the same library, which
    // keeps results comparable.
    std::mt19937_64 random(42);
    d.large.root = d.base / "large";
    fs::create_directory(d.large.root);
    for (std::size_t i = 0; i < kLargeFiles; ++i) {
      const std::string name = "part-" + std::to_string(i) + ".bin";
      write_random(d.large.root / name, kLargeFileSize, random);
      d.large.names.push_back(name);
      d.large.bytes += kLargeFileSize;
    }
    d.small.root = d.base / "small";
    fs::create_directory(d.small.root);
    // The directories must exist before the files are written, since fopen does not create them.
    for (std::size_t dir = 0; dir < 100; ++dir)
      fs::create_directory(d.small.root / std::to_string(dir));
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      // Spreads the files evenly, 100 to a directory: file 1234 becomes "34/file-1234.txt".
      const std::string name = std::to_string(i % 100) + "/file-" + std::to_string(i) + ".txt";
      const std::size_t size = 256 + random() % 7937;  // 256 B to 8 KiB
      write_random(d.small.root / name, size, random);
      d.small.names.push_back(name);
      d.small.bytes += size;
    }
    return d;
  }();
  return instance;
}

// The root is opened once, outside the timing, and stays open for the whole loop because the
// entries refer to files by its descriptor and a relative name.
void release_digest(benchmark::State& state, const Tree& tree) {
  auto root = velmor::support::fs::open_directory(tree.root);
  if (!root) {
    state.SkipWithError("open tree");
    return;
  }
  for (auto _ : state) {
    // Rebuilt in each pass because the digest call consumes the vector, so building the list is
    // part of the measured time.
    std::vector<digest::FileEntry> entries;
    entries.reserve(tree.names.size());
    for (const auto& name : tree.names)
      entries.push_back({name, digest::FileSource::at(root->get(), name)});
    auto result = digest::release_content_digest(std::move(entries));
    if (!result) {
      state.SkipWithError(result.error().full().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes));
}

// `openssl dgst -sha256 <every file>` with its output discarded.
void openssl_dgst(benchmark::State& state, const Tree& tree) {
  namespace process = velmor::support::process;
  process::Command command("openssl");
  command.arg("dgst").arg("-sha256");
  // All paths go to a single openssl process, so its start-up cost is paid once per pass and not
  // once per file.
  for (const auto& name : tree.names) command.arg((tree.root / name).string());
  for (auto& var : process::current_environment()) command.env(var.name, var.value);
  command.stdout_mode(process::Stdio::null);
  for (auto _ : state) {
    auto child = command.spawn();
    if (!child) {
      state.SkipWithError("spawn openssl");
      break;
    }
    // Waiting inside the loop makes a pass last until openssl has exited, so the time covers its
    // start, hashing and end.
    if (!child->wait().success()) {
      state.SkipWithError("openssl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes));
}

// The part of these four names after "BM_" is what RatioReporter searches for, so renaming one
// without the other silently drops its ratio line.
void BM_ReleaseDigest_Large1GiB(benchmark::State& state) { release_digest(state, data().large); }
void BM_OpensslDgst_Large1GiB(benchmark::State& state) { openssl_dgst(state, data().large); }
void BM_ReleaseDigest_Small10000(benchmark::State& state) { release_digest(state, data().small); }
void BM_OpensslDgst_Small10000(benchmark::State& state) { openssl_dgst(state, data().small); }

// Each pair runs back to back (ours, openssl, ours, openssl) so that drift of the machine's load
// touches both sides alike.
BENCHMARK(BM_ReleaseDigest_Large1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Real time is essential here: the hashing happens in a child process, whose CPU time is not
// charged to the benchmark's thread.
BENCHMARK(BM_OpensslDgst_Large1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReleaseDigest_Small10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_OpensslDgst_Small10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Console output plus, at the end, ours/openssl throughput for each data set.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The rate is there only for runs that set their bytes processed, so a skipped run adds no
  // entry.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) throughput_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print("Large1GiB");
    print("Small10000");
  }

 private:
  void print(const std::string& set) {
    // Zero means "not measured": if a filter leaves out either side, no ratio is printed for that
    // set. Names are matched by substring because the library appends suffixes such as the
    // iteration count. A ratio above 1 means the in-process digest is faster; 1800 against 2000
    // MB/s gives 0.900.
    double ours = 0, theirs = 0;
    for (const auto& [name, value] : throughput_) {
      if (name.find("ReleaseDigest_" + set) != std::string::npos) ours = value;
      if (name.find("OpensslDgst_" + set) != std::string::npos) theirs = value;
    }
    if (ours > 0 && theirs > 0)
      std::printf(
          "%s: release_content_digest %.0f MB/s, openssl dgst -sha256 %.0f MB/s, ratio %.3f\n",
          set.c_str(), ours / 1e6, theirs / 1e6, ours / theirs);
  }
  std::map<std::string, double> throughput_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the data is made, so a mistyped option ends the program without writing over 1
  // GiB first.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  data();  // made before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
