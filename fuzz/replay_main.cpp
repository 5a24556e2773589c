// Replays inputs through a fuzz target without libFuzzer: every file named on the command line,
// and every regular file of every directory named there, goes once through
// LLVMFuzzerTestOneInput, in name order. The ordinary test build links each target with this,
// under its sanitizers, so a target keeps compiling and every corpus input stays a regression
// test.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace stdfs = std::filesystem;

// The files to replay; false (with a report) when an argument cannot be listed.
bool collect(const char* argument, std::vector<stdfs::path>& inputs) {
  std::error_code error;
  if (!stdfs::is_directory(argument, error)) {
    inputs.emplace_back(argument);
    return true;
  }
  for (stdfs::directory_iterator it(argument, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) inputs.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "cannot list %s: %s\n", argument, error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus directory or input file>...\n", argv[0]);
    return 2;
  }
  std::vector<stdfs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  // A target without seeds would pass without running at all.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A buffer of exactly the input's size (a range of known length is allocated exactly), so
    // that the sanitizers catch a read past its end.
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Named before it runs: a crash report then shows which input caused it.
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
