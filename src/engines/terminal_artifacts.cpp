/*
 * Takes the files an engine declared from the Run's directory into the artifact store, by way of
 * copies in an output directory. The order is fixed: all declarations are checked, then all files
 * are copied, then the store takes its snapshot from the copies. The files can change while this
 * runs, so the checks made on paths are repeated on open descriptors at the moment of copying. The
 * first failure ends the capture and only its message is kept, with no records.
 */
#include "engines/terminal_artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

#include "runs/artifact_declarations.hpp"
#include "support/fs.hpp"

namespace velmor::engines {

namespace stdfs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;
using support::fs::Fd;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

// A capture failure: its own message is all that travels.
std::unexpected<Error> refuse(const char* message) { return support::fail(Error(message)); }

// An empty file is refused like one that is too large. The lower bound is tested first, so the
// cast to unsigned never sees a negative size.
bool bounded_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 1 &&
         static_cast<std::uint64_t>(st.st_size) <= runs::kMaxArtifactBytes;
}

std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// One declaration after its checks.
struct Checked {
  std::vector<std::string> source;  // segments below the root
  std::vector<std::string> name;    // segments below the output directory
  // Points into the caller's vector, which must stay alive and unchanged until staging is over.
  const protocol::ArtifactDeclaration* declaration = nullptr;
};

// Runs through the whole list before anything is copied, so one bad declaration at the end still
// leaves the output directory untouched.
Result<std::vector<Checked>> check_declarations(
    const stdfs::path& root, const std::vector<protocol::ArtifactDeclaration>& declarations) {
  // Two names may copy the same file; only a repeated name is refused.
  runs::DeclarationSplitter splitter(runs::RepeatedPaths::allowed);
  std::vector<Checked> out;
  out.reserve(declarations.size());
  for (const auto& declaration : declarations) {
    // One splitter has to see the declarations in turn, because it notices a repeated name only by
    // remembering the earlier ones.
    auto segments = splitter.next(declaration);
    if (!segments) return support::fail(std::move(segments.error()));
    auto source = checked_child(root, declaration.path);
    if (!source) return support::fail(std::move(source.error()));
    struct stat st {};
    // lstat looks at the entry itself, so a link in the last place is not mistaken for the regular
    // file it leads to. The result holds only for this moment; copy_declared checks again on the
    // open file.
    if (::lstat(source->c_str(), &st) != 0) return refuse("read declared Artifact");
    if (!bounded_regular(st)) return refuse("declared Artifact is not a bounded regular file");
    out.push_back({std::move(segments->path), std::move(segments->name), &declaration});
  }
  return out;
}

// Creates (0777 before the umask) and opens the directories `segments` below `dirfd`, never
// following a link; the descriptor of the last one, or a copy of `dirfd` when there are none.
Result<Fd> open_created_directories(int dirfd, std::span<const std::string> segments) {
  // Duplicated so that the caller keeps its own descriptor and the returned one is owned
  // separately even when there are no segments.
  Fd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!current) return support::fail(support::system_error("duplicate descriptor", errno));
  for (const auto& segment : segments) {
    // An existing entry is no error here, since the open below decides: it fails unless the entry
    // is a real directory. For {"a", "b"}, `a` is made and opened below dirfd, then `b` below the
    // descriptor of `a`, so replacing a path component afterwards cannot redirect the steps that
    // follow.
    if (::mkdirat(current.get(), segment.c_str(), 0777) != 0 && errno != EEXIST) {
      return support::fail(support::system_error("create " + segment, errno));
    }
    Fd next(
        ::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return support::fail(support::system_error("open " + segment, errno));
    current = std::move(next);
  }
  return current;
}

// Streams the declared file, opened below the root without following any link and checked on
// its descriptor, into a new file `last` in `parent`.
Status copy_declared(int root_fd, const Checked& item, int parent, const std::string& last) {
  // O_NONBLOCK matters if the file has been replaced by a FIFO: opening it would otherwise wait
  // for a writer, whereas now the open returns and the type check refuses it.
  auto source = support::fs::open_beneath(root_fd, joined(item.source), O_RDONLY | O_NONBLOCK);
  if (!source) return refuse("stage declared Artifact");
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return refuse("stage declared Artifact");
  if (!bounded_regular(st)) return refuse("declared Artifact is not a bounded regular file");
  // O_EXCL makes creation the deciding test: if anything, even a dangling link, has taken the name
  // since the earlier look, the open fails instead of writing into it.
  Fd destination(
      ::openat(parent, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!destination) return refuse("stage declared Artifact");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::array<char, kCopyChunk> buffer;
  std::uint64_t total = 0;
  // At most one byte past the size first seen, so a file that grows is caught, not followed.
  while (total <= size) {
    // For a file of 100 bytes the first read asks for 101. If 100 arrive, the next asks for 1 and
    // gets 0, which ends the loop normally; if the file grew, 101 arrive, the loop ends and the
    // totals differ.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size + 1 - total));
    const auto n = ::read(source->get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse("stage declared Artifact");
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    const std::string_view data(buffer.data(), static_cast<std::size_t>(n));
    if (support::fs::write_all(destination.get(), data) != 0) {
      return refuse("stage declared Artifact");
    }
  }
  // Catches a file that shrank as well as one that grew. The partial copy stays in the output
  // directory, but the failure keeps it from reaching the store.
  if (total != size) return refuse("stage declared Artifact");
  return {};
}

Status stage(const stdfs::path& root, const stdfs::path& output_dir,
             const std::vector<Checked>& checked) {
  if (!support::fs::create_directories(output_dir, 0777)) {
    return refuse("create Artifact output directory");
  }
  // The two directories themselves may be reached through links; the rule against links applies to
  // what lies below them.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd output_fd(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd || !output_fd) return refuse("stage declared Artifact");
  for (const auto& item : checked) {
    const auto& name = item.declaration->name;
    auto destination = checked_child(output_dir, name);
    if (!destination) return support::fail(std::move(destination.error()));
    std::error_code ec;
    // Gives a clear message in the common case. An error while looking counts as absent, and the
    // exclusive creation in copy_declared still guards the name.
    if (stdfs::exists(*destination, ec)) return refuse("Artifact output path already exists");
    if (!destination->has_parent_path()) return refuse("Artifact output parent missing");
    // The last segment is the file and the others are its directories: "a/b/c.txt" gives the
    // parents `a` and `b`. The name must have at least one segment, or the subtraction would wrap.
    const std::span<const std::string> parents(item.name.data(), item.name.size() - 1);
    auto parent = open_created_directories(output_fd.get(), parents);
    if (!parent) return refuse("create Artifact output parent");
    // The first check accepted prefixes that did not exist yet. They exist now, so a link put in
    // their place in the meantime shows up here, before any content is written.
    auto again = checked_child(output_dir, name);
    if (!again) return support::fail(std::move(again.error()));
    if (*again != *destination) return refuse("Artifact output path is invalid");
    if (auto status = copy_declared(root_fd.get(), item, parent->get(), item.name.back());
        !status) {
      return status;
    }
  }
  return {};
}

}  // namespace

// The answer describes the tree at one moment only, so code that goes on to open the path must
// refuse links again itself, as the staging above does.
Result<stdfs::path> checked_child(const stdfs::path& root, const stdfs::path& relative) {
  auto segments = runs::relative_path_segments(relative.native());
  if (!segments) return refuse("Artifact path escapes its root");
  stdfs::path out = root;
  for (const auto& segment : *segments) {
    // Each prefix is examined in turn: for root `/w` and `a/b` that is `/w/a`, then `/w/a/b`. The
    // root is not examined.
    out /= segment;
    struct stat st {};
    // A prefix that cannot be examined (not there yet) is accepted: staging creates it.
    if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return refuse("Artifact path traverses a link");
    }
  }
  return out;
}

CapturedArtifacts capture_terminal_artifacts(
    runs::ArtifactStore& store, const protocol::ClaimedRun& run, const stdfs::path& root,
    const std::optional<stdfs::path>& output_dir,
    const std::vector<protocol::ArtifactDeclaration>& declarations) {
  // Nothing declared is a success without records, even when there is no output directory.
  if (declarations.empty()) return {};
  const auto failed = [](const Error& error) { return CapturedArtifacts{{}, error.message()}; };
  if (!output_dir) return failed(Error("Artifact declarations without an output directory"));
  if (declarations.size() > runs::kMaxArtifactDeclarations) {
    return failed(Error("too many Artifact declarations"));
  }
  auto checked = check_declarations(root, declarations);
  if (!checked) return failed(checked.error());
  if (auto status = stage(root, *output_dir, *checked); !status) return failed(status.error());

  // The staged copies are the store's input: each is named and found by its declared name.
  std::vector<protocol::ArtifactDeclaration> staged;
  staged.reserve(declarations.size());
  for (const auto& declaration : declarations)
    staged.push_back({declaration.name, declaration.name});
  // The store is given the output directory as its root, so it reads the staged copies and a later
  // change to the engine's own files does not reach it.
  auto records = store.snapshot(run.run_id, run.artifact_delivery, *output_dir, staged);
  if (!records) return failed(records.error());
  return CapturedArtifacts{std::move(*records), std::nullopt};
}

}  // namespace velmor::engines
