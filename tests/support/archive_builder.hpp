#pragma once

// Builds ZIP and tar archives in memory with libarchive, hostile ones included (escaping paths,
// links, device entries, compression bombs), for tests of everything that unpacks them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs.hpp"

namespace velmor::test {

enum class ArchiveFormat { zip, tar, gzip_tar };

struct ArchiveMember {
  enum class Kind { file, directory, symlink, hardlink, char_device, fifo };
  std::string path;
  std::string content;  // a file's bytes
  Kind kind = Kind::file;
  unsigned permissions = 0644;
  std::string link_target;             // symlink and hardlink
  std::uint64_t extra_zero_bytes = 0;  // zeros written after `content` (a bomb compresses well)
};

// The archive's bytes; aborts the test binary when libarchive refuses a member.
std::string build_archive(ArchiveFormat format, const std::vector<ArchiveMember>& members);

// `bytes` written to the new file `path`, open for reading as a source's archive is.
support::fs::Fd archive_file(const std::filesystem::path& path, std::string_view bytes);

// `count` small files "f<i>" (each holding its own number).
std::vector<ArchiveMember> many_files(std::size_t count);

}  // namespace velmor::test
