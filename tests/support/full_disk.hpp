#pragma once

// Writes that fail the way a full disk or a file-size limit makes them fail, for the length of a
// test: a small tmpfs filled to the last page (ENOSPC), and a lowered file-size limit of this
// process (EFBIG).

#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmor::test {

// A tmpfs of `bytes` mounted at `path` (created when missing) until the object goes. Mounting
// needs root with the right to mount; `mounted()` says whether it worked.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::filesystem::path& path, std::size_t bytes) : path_(path) {
    std::filesystem::create_directories(path_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed.
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free page with one filler file, so that the next write that needs a page fails.
  void fill() const {
    std::ofstream filler(path_ / ".filler", std::ios::binary | std::ios::app);
    const std::string page(4096, 'f');
    while (filler.write(page.data(), static_cast<std::streamsize>(page.size()))) filler.flush();
  }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

// This process's soft file-size limit lowered to `bytes` until the object goes, with SIGXFSZ
// ignored as the daemon ignores it, so that a write past the limit fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

}  // namespace velmor::test
