#pragma once

// Content digests of capability file sets. A file set is a sequence of (path, content) pairs;
// each pair is framed as [u64 BE path length][path][u64 BE content length][content] and the frames,
// sorted stably by path bytes, are fed to SHA-256. The release digest puts a 29-byte domain tag in
// front. Results are 64 lower-case hexadecimal characters.
//
// Two families of entry points:
// - in-memory pairs (any range whose elements unpack into a path and a content): pure, cannot fail;
// - `FileEntry` lists, whose contents are read from files when their frame is fed, in large
//   chunks and without copies of whole files; they fail only on file errors.

#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "support/error.hpp"

namespace velmor::protocol::capability_digest {

// "VELMOR-CAPABILITY-RELEASE-V1" followed by one zero byte.
inline constexpr std::string_view kReleaseDomainTag{"VELMOR-CAPABILITY-RELEASE-V1\0", 29};

// Borrowed bytes of one pair; both views must outlive the call they are passed to.
struct FileView {
  std::string_view path;
  std::string_view content;
};

// Where the content of a file-backed pair comes from.
class FileSource {
 public:
  // Bytes held by the caller (for instance a manifest built in memory); must outlive the call.
  static FileSource bytes(std::string_view content);
  // An open regular file, borrowed: read from offset 0 with pread (the descriptor's own offset is
  // left alone); its size is taken with fstat when its frame is fed.
  static FileSource descriptor(int fd);
  // `name` ("/"-separated segments) under the directory `dir_fd` (borrowed), opened only when its
  // frame is fed and closed right after, so a large tree never holds more than one file open.
  // Resolved segment by segment without following any link; the file must be a regular file.
  static FileSource at(int dir_fd, std::string name);

  enum class Kind { bytes, descriptor, at };
  Kind kind() const { return kind_; }
  std::string_view content() const { return content_; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  Kind kind_ = Kind::bytes;
  std::string_view content_;
  int fd_ = -1;
  std::string name_;
};

struct FileEntry {
  std::string path;  // relative to the capability's root, components joined by "/"
  FileSource source;
};

namespace detail {

template <typename T>
std::string_view as_bytes_view(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(value);
  } else {
    // Contiguous byte containers (std::vector<std::uint8_t>, std::span<const std::byte>, ...).
    static_assert(sizeof(*std::ranges::data(value)) == 1, "content must be a sequence of bytes");
    return std::string_view(reinterpret_cast<const char*>(std::ranges::data(value)),
                            std::ranges::size(value));
  }
}

template <typename T>
concept ByteSequence = std::is_convertible_v<const T&, std::string_view> ||
    (std::ranges::contiguous_range<const T>&& std::ranges::sized_range<const T> &&
     sizeof(std::ranges::range_value_t<const T>) == 1);

template <typename T>
concept BorrowedBytes = ByteSequence<T> && std::ranges::borrowed_range<std::remove_cv_t<T>>;

template <typename E>
concept HasPathContent = requires(const E& e) {
  { e.path } -> ByteSequence;
  { e.content } -> ByteSequence;
};

template <typename E>
concept PairLike = requires {
  requires std::tuple_size<E>::value == 2;
  requires ByteSequence<std::tuple_element_t<0, E>>;
  requires ByteSequence<std::tuple_element_t<1, E>>;
};

template <typename E>
concept BorrowsOnly = (HasPathContent<E> && BorrowedBytes<decltype(E::path)> &&
                       BorrowedBytes<decltype(E::content)>) ||
                      (PairLike<E> && BorrowedBytes<std::tuple_element_t<0, E>> &&
                       BorrowedBytes<std::tuple_element_t<1, E>>);

// A range of in-memory pairs. When the range yields elements by value (a transforming view), their
// parts must be views: anything owned would be gone before it is hashed.
template <typename R>
concept PairRange = std::ranges::input_range<R> &&
    (HasPathContent<std::remove_cvref_t<std::ranges::range_reference_t<R>>> ||
     PairLike<std::remove_cvref_t<std::ranges::range_reference_t<
         R>>>)&&(std::is_lvalue_reference_v<std::ranges::range_reference_t<R>> ||
                 BorrowsOnly<std::remove_cvref_t<std::ranges::range_reference_t<R>>>);

template <typename E>
FileView view_of(const E& element) {
  if constexpr (HasPathContent<E>) {
    return {as_bytes_view(element.path), as_bytes_view(element.content)};
  } else {
    const auto& [path, content] = element;
    return {as_bytes_view(path), as_bytes_view(content)};
  }
}

template <typename R>
std::vector<FileView> collect_views(R&& files) {
  std::vector<FileView> views;
  if constexpr (std::ranges::sized_range<R>) views.reserve(std::ranges::size(files));
  for (auto&& element : files) views.push_back(view_of(element));
  return views;
}

std::string digest_views(std::vector<FileView> views, bool tagged);

}  // namespace detail

// Feeds the frames of `pairs` to `hasher` in the order given (no sorting). Never fails.
void append_files(support::Sha256& hasher, std::vector<FileView> pairs);

// As above, reading each content from its source while its frame is fed. Fails with a file error
// (the entry's path in the message) when a source cannot be opened or read, is not a regular file,
// or changes size while it is read, and with the daemon's stop (checked between files and
// between buffers); `hasher` then holds a partial state and must be discarded.
support::Status append_files(support::Sha256& hasher, std::vector<FileEntry> pairs);

// The release digest of an in-memory file set (the domain tag, then the sorted frames).
template <detail::PairRange R>
std::string release_content_digest(R&& files) {
  return detail::digest_views(detail::collect_views(std::forward<R>(files)), true);
}

// The digest of an in-memory file set without the domain tag. `files` is read once.
template <detail::PairRange R>
std::string normalized_file_digest(R&& files) {
  return detail::digest_views(detail::collect_views(std::forward<R>(files)), false);
}

// File-backed forms of the two digests; errors as for the file-backed `append_files`.
support::Result<std::string> release_content_digest(std::vector<FileEntry> files);
support::Result<std::string> normalized_file_digest(std::vector<FileEntry> files);

}  // namespace velmor::protocol::capability_digest
