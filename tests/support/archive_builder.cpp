/*
 * Turns a list of described members into archive bytes held in a string, and can put such bytes on
 * disk behind a read-only descriptor. build_archive hands libarchive the address of its output
 * string, and append grows that string whenever the library flushes a block. Setup, headers and
 * the final close go through check, which ends the process on failure, so callers get no error
 * value to test.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velmor::test {

namespace {

la_ssize_t append(archive*, void* client, const void* data, size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// ARCHIVE_WARN is negative, and the worse results, ARCHIVE_FAILED and ARCHIVE_FATAL, lie below it.
// A warning therefore passes and the member is still written.
void check(archive* a, int result, const char* what) {
  if (result >= ARCHIVE_WARN) return;
  std::fprintf(stderr, "archive builder: %s: %s\n", what, archive_error_string(a));
  std::abort();
}

}  // namespace

support::fs::Fd archive_file(const std::filesystem::path& path, std::string_view bytes) {
  {
    support::fs::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) std::abort();
    // write may take fewer bytes than asked, so the view shrinks by what was taken until it is
    // empty. A result of 0 aborts too, as it would otherwise loop forever.
    while (!bytes.empty()) {
      const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Opened afresh, so reading starts at offset 0 and the descriptor cannot write.
  support::fs::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) std::abort();
  return in;
}

std::string build_archive(ArchiveFormat format, const std::vector<ArchiveMember>& members) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive* a = writer.get();
  if (format == ArchiveFormat::zip) {
    check(a, archive_write_set_format_zip(a), "zip format");
  } else {
    check(a, archive_write_set_format_pax_restricted(a), "tar format");
    if (format == ArchiveFormat::gzip_tar) check(a, archive_write_add_filter_gzip(a), "gzip");
  }
  // Without this libarchive pads the last block with zeros to its full block size.
  check(a, archive_write_set_bytes_in_last_block(a, 1), "block");
  check(a, archive_write_open(a, &out, nullptr, append, nullptr), "open");
  for (const auto& member : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, member.path.c_str());
    archive_entry_set_perm(e, member.permissions);
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    using Kind = ArchiveMember::Kind;
    // The header goes out before the data, so it must count both parts: 3 content bytes and 1,000
    // zeros declare 1,003.
    const std::uint64_t size = member.content.size() + member.extra_zero_bytes;
    switch (member.kind) {
      case Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        break;
      case Kind::directory:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, member.link_target.c_str());
        break;
      case Kind::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, member.link_target.c_str());
        break;
      case Kind::char_device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case Kind::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    check(a, archive_write_header(a, e), member.path.c_str());
    if (member.kind == Kind::file) {
      if (!member.content.empty()) {
        archive_write_data(a, member.content.data(), member.content.size());
      }
      static const std::string zeros(1 << 20, '\0');
      // Written in pieces of at most 1 MiB: 2,500,000 zeros go out as 1,048,576 twice, then
      // 402,848.
      for (std::uint64_t left = member.extra_zero_bytes; left > 0;) {
        const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    }
  }
  // Closing flushes what is still buffered and the archive's ending into `out`, so it must come
  // before the return.
  check(a, archive_write_close(a), "close");
  return out;
}

// Numbers are not padded, so by name "f10" sorts before "f2".
std::vector<ArchiveMember> many_files(std::size_t count) {
  std::vector<ArchiveMember> members;
  for (std::size_t i = 0; i < count; ++i) {
    members.push_back({.path = "f" + std::to_string(i), .content = std::to_string(i)});
  }
  return members;
}

}  // namespace velmor::test
