#pragma once

// Builds ZIP and tar archives in memory with libarchive, hostile ones included (escaping paths,
// links, device entries, compression bombs), for tests of everything that unpacks them.

#include <cstdint>
#include <string>
#include <vector>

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

// `count` small files "f<i>" (each holding its own number).
std::vector<ArchiveMember> many_files(std::size_t count);

}  // namespace velmor::test
