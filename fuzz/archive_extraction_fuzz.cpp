// Unpacks arbitrary bytes into a fresh temporary directory, read from a descriptor as every
// archive is (an in-memory file here). Besides the sanitizers' checks: nothing appears beside
// the destination, a canary file there keeps its bytes, and everything written below the
// destination is a plain file or directory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "capabilities/source_staging.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto base = velmor::capabilities::TemporaryDirectory::create({}, "velmor-fuzz-archive-");
  if (!base) std::abort();
  const stdfs::path destination = base->path() / "dest";
  const stdfs::path canary = base->path() / "canary";
  stdfs::create_directory(destination);
  std::ofstream(canary) << "canary";

  const int archive = ::memfd_create("archive", MFD_CLOEXEC);
  if (archive < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(archive, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  (void)velmor::capabilities::unpack_archive(archive, destination);
  ::close(archive);

  std::size_t beside = 0;
  for (const auto& entry : stdfs::directory_iterator(base->path())) {
    (void)entry;
    ++beside;
  }
  if (beside != 2 || read_all(canary) != "canary") std::abort();
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(destination, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status();
    if (!stdfs::is_regular_file(status) && !stdfs::is_directory(status)) std::abort();
  }
  if (ec) std::abort();
  return 0;
}
