#include "protocol/capability_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "support/daemon_stop.hpp"
#include "support/fs.hpp"

namespace velmor::protocol::capability_digest {

namespace {

// Large enough that a big file costs few system calls, small enough to stay in cache while the
// hash consumes it.
constexpr std::size_t kReadChunk = 1 << 20;

std::array<std::uint8_t, 8> big_endian(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return out;
}

void feed_length(support::Sha256& hasher, std::uint64_t length) {
  hasher.update(big_endian(length));
}

// Unsigned byte order; a proper prefix sorts first (std::string_view compares with char_traits,
// which compares as unsigned char).
bool path_less(std::string_view a, std::string_view b) { return a < b; }

template <typename T, typename PathOf>
void sort_by_path(std::vector<T>& items, PathOf path_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return path_less(path_of(a), path_of(b)); });
}

support::Error file_error(const std::string& path, const std::string& what, int code) {
  return support::system_error(what + " " + path, code);
}

// Feeds the frame of a file whose content is read from `fd`: the size comes from fstat, then
// exactly that many bytes must be read. The last read asks for one byte more than remains so a
// file that grew is noticed without an extra call.
support::Status feed_file(support::Sha256& hasher, const std::string& path, int fd,
                          std::span<char> buffer) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(file_error(path, "inspect", errno));
  if (!S_ISREG(info.st_mode))
    return support::fail("capability file is not a regular file: " + path);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  feed_length(hasher, path.size());
  hasher.update(path);
  feed_length(hasher, size);
  if (size == 0) return {};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::uint64_t offset = 0;
  while (true) {
    // A large file is hashed for seconds: the daemon's stop ends it between buffers.
    if (auto going = support::check_daemon_stop(); !going) return going;
    const std::uint64_t remaining = size - offset;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining + 1));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(path, "read", errno));
    }
    if (static_cast<std::uint64_t>(got) > remaining)
      return support::fail("capability file changed while it was hashed: " + path);
    if (got == 0) {
      if (remaining == 0) return {};
      return support::fail("capability file changed while it was hashed: " + path);
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
    // A short read of the final chunk means end of file: done without another call.
    if (offset == size && static_cast<std::size_t>(got) < want) return {};
  }
}

}  // namespace

FileSource FileSource::bytes(std::string_view content) {
  FileSource source;
  source.kind_ = Kind::bytes;
  source.content_ = content;
  return source;
}

FileSource FileSource::descriptor(int fd) {
  FileSource source;
  source.kind_ = Kind::descriptor;
  source.fd_ = fd;
  return source;
}

FileSource FileSource::at(int dir_fd, std::string name) {
  FileSource source;
  source.kind_ = Kind::at;
  source.fd_ = dir_fd;
  source.name_ = std::move(name);
  return source;
}

void append_files(support::Sha256& hasher, std::vector<FileView> pairs) {
  for (const auto& pair : pairs) {
    feed_length(hasher, pair.path.size());
    hasher.update(pair.path);
    feed_length(hasher, pair.content.size());
    hasher.update(pair.content);
  }
}

support::Status append_files(support::Sha256& hasher, std::vector<FileEntry> pairs) {
  std::unique_ptr<char[]> buffer;
  auto chunk = [&] {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
    return std::span<char>(buffer.get(), kReadChunk);
  };
  for (const auto& pair : pairs) {
    if (auto going = support::check_daemon_stop(); !going) return going;
    const auto& source = pair.source;
    switch (source.kind()) {
      case FileSource::Kind::bytes:
        feed_length(hasher, pair.path.size());
        hasher.update(pair.path);
        feed_length(hasher, source.content().size());
        hasher.update(source.content());
        break;
      case FileSource::Kind::descriptor:
        if (auto status = feed_file(hasher, pair.path, source.fd(), chunk()); !status)
          return status;
        break;
      case FileSource::Kind::at: {
        auto fd =
            support::fs::open_beneath(source.fd(), source.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd)
          return std::unexpected(
              std::move(fd.error()).context("open capability file " + pair.path));
        if (auto status = feed_file(hasher, pair.path, fd->get(), chunk()); !status) return status;
        break;
      }
    }
  }
  return {};
}

namespace detail {

std::string digest_views(std::vector<FileView> views, bool tagged) {
  sort_by_path(views, [](const FileView& view) { return view.path; });
  support::Sha256 hasher;
  if (tagged) hasher.update(kReleaseDomainTag);
  append_files(hasher, std::move(views));
  return hasher.finish_hex();
}

}  // namespace detail

namespace {

support::Result<std::string> digest_entries(std::vector<FileEntry> files, bool tagged) {
  sort_by_path(files, [](const FileEntry& entry) { return std::string_view(entry.path); });
  support::Sha256 hasher;
  if (tagged) hasher.update(kReleaseDomainTag);
  if (auto status = append_files(hasher, std::move(files)); !status)
    return std::unexpected(std::move(status.error()));
  return hasher.finish_hex();
}

}  // namespace

support::Result<std::string> release_content_digest(std::vector<FileEntry> files) {
  return digest_entries(std::move(files), true);
}

support::Result<std::string> normalized_file_digest(std::vector<FileEntry> files) {
  return digest_entries(std::move(files), false);
}

}  // namespace velmor::protocol::capability_digest
