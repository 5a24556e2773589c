/*
 * Keeps snapshots of the files a Run declared as artifacts, each as a bytes file and a JSON
 * manifest that share the artifact's id. A snapshot streams the declared files into temporaries,
 * renames them into place and then writes the manifests, and it takes back its own work when a
 * step fails. A manifest without a registration time is awaiting delivery; acknowledging a
 * host-local artifact sets that time, which starts the lifetime after which clean-up deletes it.
 * Channel artifacts instead get a stored upload identity and are discarded by their records. The
 * public operations take one lock, and the helpers they call expect it to be held already.
 */
#include "runs/artifact_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "runs/artifact_declarations.hpp"
#include "runs/record_json.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/random.hpp"

namespace velmor::runs {

namespace stdfs = std::filesystem;
using nlohmann::json;
using support::Error;
using support::fail;
using support::Result;
using support::Status;
using support::Uuid;
using support::fs::Fd;

namespace {

// Upper limit for the text of one manifest; it is passed to each manifest read, so an oversized
// file is not loaded whole.
constexpr std::size_t kManifestBound = 1024 * 1024;
constexpr std::size_t kCopyChunk = 64 * 1024;

// The prefix is what sweep_temporaries looks for, and a name without a .json extension is passed
// over by list_manifests. Changing either half of this convention would strand temporaries or list
// them as manifests.
std::string temp_name() { return ".tmp" + support::random_hex(3); }

// ---- manifest text ----

Result<std::optional<ChannelUpload>> read_channel_upload(const json& value) {
  // A null stands for "no upload prepared yet", which is what write_stored_artifact writes for an
  // empty optional.
  if (value.is_null()) return std::optional<ChannelUpload>();
  const json* id = nullptr;
  const json* bearer = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end()) id = &*it;
    if (auto it = value.find("bearer"); it != value.end()) bearer = &*it;
    if (!id) return fail(record_json::missing_field("id"));
    if (!bearer) return fail(record_json::missing_field("bearer"));
  } else if (value.is_array()) {
    // The positional form is exactly [id, bearer], in that order.
    if (value.size() != 2) {
      return fail(Error("invalid length " + std::to_string(value.size()) +
                        ", expected struct ChannelUpload with 2 elements"));
    }
    id = &value[0];
    bearer = &value[1];
  } else {
    return fail(record_json::invalid_type(value, "struct ChannelUpload"));
  }
  // Both pointers refer into `value`, so whichever form was read, the same type checks follow.
  auto upload_id = record_json::read_uuid(*id);
  if (!upload_id) return fail(upload_id.error());
  auto upload_bearer = record_json::read_string(*bearer);
  if (!upload_bearer) return fail(upload_bearer.error());
  return std::optional<ChannelUpload>(ChannelUpload{*upload_id, std::move(*upload_bearer)});
}

Result<std::optional<std::uint64_t>> read_optional_u64(const json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  auto number = record_json::read_u64(value);
  if (!number) return fail(number.error());
  return std::optional<std::uint64_t>(*number);
}

// The slots are in the order of kKeys in read_stored_artifact, and a null pointer means the field
// was absent. An explicit JSON null is not absent: it passes the check for required fields and is
// left to the reader of that field.
Result<StoredArtifact> read_fields(const std::array<const json*, 8>& fields) {
  static constexpr std::array<const char*, 5> kRequired = {"id", "run_id", "name", "content_digest",
                                                           "size_bytes"};
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    if (!fields[i]) return fail(record_json::missing_field(kRequired[i]));
  }
  StoredArtifact out;
  auto id = record_json::read_uuid(*fields[0]);
  if (!id) return fail(id.error());
  out.id = *id;
  auto run_id = record_json::read_uuid(*fields[1]);
  if (!run_id) return fail(run_id.error());
  out.run_id = *run_id;
  auto name = record_json::read_string(*fields[2]);
  if (!name) return fail(name.error());
  out.name = std::move(*name);
  auto digest = record_json::read_string(*fields[3]);
  if (!digest) return fail(digest.error());
  out.content_digest = std::move(*digest);
  auto size = record_json::read_u64(*fields[4]);
  if (!size) return fail(size.error());
  out.size_bytes = *size;
  // The last three fields may be absent, as in a five-element array; the member then keeps the
  // default StoredArtifact gives it.
  if (fields[5]) {
    auto delivery = protocol::read_artifact_delivery(*fields[5]);
    if (!delivery) return fail(delivery.error());
    out.delivery = *delivery;
  }
  if (fields[6]) {
    auto upload = read_channel_upload(*fields[6]);
    if (!upload) return fail(upload.error());
    out.channel_upload = std::move(*upload);
  }
  if (fields[7]) {
    auto registered = read_optional_u64(*fields[7]);
    if (!registered) return fail(registered.error());
    out.registered_at_seconds = *registered;
  }
  return out;
}

// ---- declarations ----

Error link_error() { return Error("Artifact path traverses a link"); }
Error not_bounded_error() { return Error("declared Artifact is not a bounded regular file"); }

bool bounded_regular(const struct stat& st) {
  // An empty file is refused as well as one that is too large. The signed size is tested against 1
  // first, so the cast to unsigned never sees a negative value.
  return S_ISREG(st.st_mode) && st.st_size >= 1 &&
         static_cast<std::uint64_t>(st.st_size) <= kMaxArtifactBytes;
}

// Opens the declared file below `root_fd` one segment at a time, never following a link.
Result<Fd> open_declared(int root_fd, const std::vector<std::string>& segments) {
  // `current` owns the directory reached so far, while `at` merely borrows a descriptor. The
  // caller's root_fd is therefore never closed here. For out/log.txt the loop opens out below
  // root_fd, then log.txt below out.
  Fd current;
  int at = root_fd;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    const bool last = i + 1 == segments.size();
    struct stat st {};
    // A failed look is not reported here; the openat below meets the same problem and supplies the
    // error.
    if (::fstatat(at, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(link_error());
      // Never open a device or a socket an agent left there; the descriptor is checked again below.
      if (last && !S_ISREG(st.st_mode)) return fail(not_bounded_error());
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO took the place of the regular file after
    // the look above.
    const int flags = last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY;
    Fd next(::openat(at, segment.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int code = errno;
      // A link swapped in after the look above is still refused as a link.
      if (code == ELOOP) return fail(link_error());
      // Opening a socket gives one of these codes, so a file swapped for one gets the same answer
      // as if the look had seen it.
      if (last && (code == ENXIO || code == EOPNOTSUPP)) return fail(not_bounded_error());
      return fail(support::system_error("open " + segment, code)
                      .context("read declared Artifact metadata"));
    }
    // The parent directory is closed by this assignment, which is why it must come after the
    // openat that used it.
    current = std::move(next);
    at = current.get();
  }
  return current;
}

// A declared file streamed into a temporary file of the byte store, not yet in place.
struct Staged {
  // An item is undone by `temp` while that name is set and by `placed` once the bytes carry their
  // final name.
  StoredArtifact artifact;
  std::string temp;
  bool placed = false;
};

// Removes what a snapshot staged or placed unless it is released.
class SnapshotRollback {
 public:
  // `bytes_fd` is borrowed and must stay open until the destructor has run.
  SnapshotRollback(int bytes_fd, std::function<void(const Uuid&)> remove)
      : bytes_fd_(bytes_fd), remove_(std::move(remove)) {}
  // Runs on each early return of a snapshot. Unlink results are ignored, so an item placed before
  // its manifest was written is removed the same way as a complete one.
  ~SnapshotRollback() {
    if (released_) return;
    for (const auto& item : staged) {
      if (!item.temp.empty()) ::unlinkat(bytes_fd_, item.temp.c_str(), 0);
      if (item.placed) remove_(item.artifact.id);
    }
  }
  void release() { released_ = true; }
  std::vector<Staged> staged;

 private:
  int bytes_fd_;
  std::function<void(const Uuid&)> remove_;
  bool released_ = false;
};

// Streams one open declared file into a fresh temporary in `bytes_fd`, hashing it on the way.
// Reads at most size+1 bytes, so a file that grows is caught without reading it all.
Status stage_file(int source_fd, std::uint64_t size, int bytes_fd, Staged& staged) {
  Fd temp;
  // Only a name that is already taken is worth another random name; other errors end the loop at
  // once.
  for (int attempt = 0; attempt < 8 && !temp; ++attempt) {
    staged.temp = temp_name();
    temp = Fd(::openat(bytes_fd, staged.temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp && errno != EEXIST) break;
  }
  if (!temp) {
    const int code = errno;
    // The name was not created here and may belong to another file, so it is cleared to keep the
    // rollback from deleting it.
    staged.temp.clear();
    return fail(support::system_error("create temporary Artifact file", code));
  }
  support::Sha256 hash;
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t total = 0;
  // The loop asks for one byte beyond `size` to notice growth. With size 100000 the first read
  // wants 65536 and the next 34465; an unchanged file yields 34464, and a last read of 1 byte
  // returns 0. If the extra byte arrives, total becomes 100001 and the copy is refused.
  while (total <= size) {
    const auto want = std::min<std::uint64_t>(buffer.size(), size + 1 - total);
    const auto n = ::read(source_fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(support::system_error("read", errno).context("read declared Artifact bytes"));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    total += got;
    // Leaves before the surplus is hashed or written; the comparison after the loop turns this
    // into the error.
    if (total > size) break;
    const std::string_view data(buffer.data(), got);
    hash.update(data);
    if (const int code = support::fs::write_all(temp.get(), data); code != 0) {
      return fail(support::system_error("write Artifact bytes", code));
    }
  }
  // Also catches a file that shrank, where the read returned 0 before `size` was reached.
  if (total != size) return fail(Error("declared Artifact changed while being snapshotted"));
  // The content is synced while it still has its temporary name, so the later rename does not give
  // the final name to unsynced data.
  if (::fsync(temp.get()) != 0) return fail(support::system_error("sync Artifact bytes", errno));
  // The digest covers the very bytes that were copied, not a second reading of the source.
  staged.artifact.content_digest = hash.finish_hex();
  staged.artifact.size_bytes = size;
  return {};
}

// Best effort: a failure leaves the temporaries where they are and does not stop the store from
// opening. It must not run beside a snapshot, whose live temporaries carry the same prefix.
void sweep_temporaries(const stdfs::path& dir) {
  auto fd = support::fs::open_directory(dir);
  if (!fd) return;
  // The directory stream takes over the descriptor it is given and closes it, so it gets a
  // duplicate and `fd` stays usable for the unlinks.
  const int listing = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    ::close(listing);
    return;
  }
  // Names are collected first because deleting entries while readdir is walking the directory can
  // disturb the listing.
  std::vector<std::string> names;
  while (auto* entry = ::readdir(stream)) {
    if (std::string_view(entry->d_name).starts_with(".tmp")) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  for (const auto& name : names) ::unlinkat(fd->get(), name.c_str(), 0);
}

}  // namespace

// Splits a relative path and drops empty and "." segments, so a//b/./c gives a, b, c and a
// trailing slash adds nothing. An absolute path, a NUL byte, ".." anywhere or a leading "." gives
// nullopt. Empty text is not refused: it gives an empty list.
std::optional<std::vector<std::string>> relative_path_segments(std::string_view text) {
  if (text.starts_with('/') || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> segments;
  std::size_t start = 0;
  bool first = true;
  // The comparison includes the end of the text, so that empty text and the piece after a trailing
  // slash still pass through the loop; substr accepts a start equal to the size.
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    const auto segment = text.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (segment == "." && first) return std::nullopt;
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Adds the limits of a declaration to the plain split. A non-empty result matters to
// open_declared, which would otherwise return a descriptor that was never opened. The length limit
// counts bytes of the text as written, before segments are dropped.
std::optional<std::vector<std::string>> declared_path_segments(std::string_view text) {
  if (text.empty() || text.size() > kMaxDeclarationTextBytes) return std::nullopt;
  auto segments = relative_path_segments(text);
  if (!segments || segments->empty()) return std::nullopt;
  return segments;
}

Result<DeclarationSegments> DeclarationSplitter::next(const ArtifactDeclaration& declaration) {
  auto name = declared_path_segments(declaration.name);
  auto path = declared_path_segments(declaration.path);
  // Names must be unique for the life of the splitter, whereas a repeated path is an error only
  // under RepeatedPaths::refused. Both are compared as the declared text, not as segments.
  if (!name || !path || names_.contains(declaration.name) ||
      (repeated_paths_ == RepeatedPaths::refused && paths_.contains(declaration.path))) {
    return fail(Error("invalid Artifact declaration"));
  }
  // Recorded only after both checks pass, so a refused declaration leaves no trace in the sets.
  names_.insert(declaration.name);
  paths_.insert(declaration.path);
  return DeclarationSegments{std::move(*name), std::move(*path)};
}

std::string write_stored_artifact(const StoredArtifact& artifact) {
  // The ordered type keeps the keys in the order of insertion, which matches the positional order
  // that read_stored_artifact accepts.
  nlohmann::ordered_json out;
  out["id"] = artifact.id.to_string();
  out["run_id"] = artifact.run_id.to_string();
  out["name"] = artifact.name;
  out["content_digest"] = artifact.content_digest;
  out["size_bytes"] = artifact.size_bytes;
  out["delivery"] = protocol::artifact_delivery_name(artifact.delivery);
  if (artifact.channel_upload) {
    nlohmann::ordered_json upload;
    upload["id"] = artifact.channel_upload->id.to_string();
    upload["bearer"] = artifact.channel_upload->bearer;
    out["channel_upload"] = std::move(upload);
  } else {
    out["channel_upload"] = nullptr;
  }
  if (artifact.registered_at_seconds) {
    out["registered_at_seconds"] = *artifact.registered_at_seconds;
  } else {
    out["registered_at_seconds"] = nullptr;
  }
  return out.dump();
}

// Accepts an object by key, with unknown keys ignored, or an array by position. The pointers in
// `fields` refer into `value`, which has to outlive the call to read_fields.
Result<StoredArtifact> read_stored_artifact(std::string_view text) {
  auto value = record_json::parse(text);
  if (!value) return fail(value.error());
  std::array<const json*, 8> fields{};
  if (value->is_object()) {
    static constexpr std::array<const char*, 8> kKeys = {
        "id",         "run_id",   "name",           "content_digest",
        "size_bytes", "delivery", "channel_upload", "registered_at_seconds"};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto it = value->find(kKeys[i]); it != value->end()) fields[i] = &*it;
    }
  } else if (value->is_array()) {
    // The five required fields come first, so an array may stop after any of the three optional
    // ones or before them.
    if (value->size() < 5 || value->size() > 8) {
      return fail(Error("invalid length " + std::to_string(value->size()) +
                        ", expected struct StoredArtifact with 8 elements"));
    }
    for (std::size_t i = 0; i < value->size(); ++i) fields[i] = &(*value)[i];
  } else {
    return fail(record_json::invalid_type(*value, "struct StoredArtifact"));
  }
  return read_fields(fields);
}

// ---- the store ----

Result<std::shared_ptr<ArtifactStore>> ArtifactStore::open(const stdfs::path& root,
                                                           ArtifactStoreOptions options) {
  if (auto status = support::fs::create_directories(root / "bytes", 0777); !status) {
    return fail(std::move(status.error()).context("create Artifact byte store"));
  }
  if (auto status = support::fs::create_directories(root / "manifests", 0777); !status) {
    return fail(std::move(status.error()).context("create Artifact manifest store"));
  }
  // Temporaries of writes that a crash interrupted; a snapshot can leave up to 1 GiB of them.
  sweep_temporaries(root / "bytes");
  sweep_temporaries(root / "manifests");
  std::shared_ptr<ArtifactStore> store(new ArtifactStore(root, std::move(options)));
  {
    // The clean-up expects the lock even though nobody else has the store yet. It reads all
    // manifests, so one that cannot be decoded makes opening fail.
    std::lock_guard lock(store->lock_);
    if (auto status = store->cleanup(); !status) return fail(std::move(status.error()));
  }
  return store;
}

stdfs::path ArtifactStore::bytes_path(const Uuid& id) const {
  return root_ / "bytes" / id.to_string();
}

stdfs::path ArtifactStore::manifest_path(const Uuid& id) const {
  return root_ / "manifests" / (id.to_string() + ".json");
}

// The clock comes from the options. A time before the epoch is refused because the cast to
// unsigned would turn it into a huge value and make acknowledged artifacts look expired.
Result<std::uint64_t> ArtifactStore::now_seconds() const {
  const auto since = options_.now().time_since_epoch();
  if (since.count() < 0) return fail(Error("system clock is before the Unix epoch"));
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Bytes go before the manifest. If the process stops in between, an acknowledged artifact still
// has the manifest by which the next clean-up finds it; the other order would leave bytes that no
// listing here leads to. Files already gone are ignored.
void ArtifactStore::remove(const Uuid& id) {
  ::unlink(bytes_path(id).c_str());
  ::unlink(manifest_path(id).c_str());
}

// All or nothing: one unreadable or malformed manifest fails the whole listing, and with it each
// operation that starts with a clean-up.
Result<std::vector<StoredArtifact>> ArtifactStore::list_manifests() {
  const auto dir = root_ / "manifests";
  auto dir_fd = support::fs::open_directory(dir);
  if (!dir_fd) return fail(std::move(dir_fd.error()).context("list Artifact manifests"));
  const int listing = ::fcntl(dir_fd->get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) {
    return fail(support::system_error("list directory", errno).context("list Artifact manifests"));
  }
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    const int code = errno;
    ::close(listing);
    return fail(support::system_error("list directory", code).context("list Artifact manifests"));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    auto* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) {
        const int code = errno;
        ::closedir(stream);
        return fail(
            support::system_error("list directory", code).context("list Artifact manifests"));
      }
      break;
    }
    const std::string name = entry->d_name;
    if (stdfs::path(name).extension() != ".json") continue;
    struct stat st {};
    if (::fstatat(dir_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      ::closedir(stream);
      return fail(support::system_error("inspect " + name, code));
    }
    // Links and directories are passed over even when their name ends in .json.
    if (S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(stream);
  // The result keeps the order in which the directory listed the names, which need not be the
  // order of declaration.
  std::vector<StoredArtifact> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto text = support::fs::read_file(dir / name, kManifestBound);
    if (!text) return fail(std::move(text.error()));
    auto artifact = read_stored_artifact(*text);
    if (!artifact) return fail(std::move(artifact.error()));
    out.push_back(std::move(*artifact));
  }
  return out;
}

Status ArtifactStore::cleanup() {
  auto manifests = list_manifests();
  if (!manifests) return fail(std::move(manifests.error()));
  return cleanup(*manifests);
}

Status ArtifactStore::cleanup(const std::vector<StoredArtifact>& manifests) {
  auto now = now_seconds();
  if (!now) return fail(std::move(now.error()));
  for (const auto& artifact : manifests) {
    // Without a registration time an artifact has not been delivered, so it does not expire
    // however old it is.
    if (!artifact.registered_at_seconds) continue;
    const auto registered = *artifact.registered_at_seconds;
    // If the clock was set back, the age counts as 0. With registered 1000 and now 990, the plain
    // unsigned subtraction would wrap to an enormous age and delete the artifact at once.
    const auto age = registered > *now ? 0 : *now - registered;
    if (age >= kAcknowledgedArtifactLifetimeSeconds) remove(artifact.id);
  }
  return {};
}

Result<StoredArtifact> ArtifactStore::read_manifest(const Uuid& id) {
  auto text = support::fs::read_file(manifest_path(id), kManifestBound);
  if (!text) return fail(std::move(text.error()).context("read Artifact manifest"));
  auto artifact = read_stored_artifact(*text);
  if (!artifact) return fail(std::move(artifact.error()).context("decode Artifact manifest"));
  return artifact;
}

Status ArtifactStore::write_manifest(const StoredArtifact& artifact) {
  support::fs::AtomicWrite options;
  options.temp_name = temp_name();
  // The manifest can hold the bearer of a channel upload, so only the owner may read it.
  options.mode = 0600;
  options.sync = true;
  return support::fs::atomic_write(manifest_path(artifact.id), write_stored_artifact(artifact),
                                   options);
}

// Returns the bytes only if type, size and digest all agree with the manifest; these mismatches
// share one message, while a failed open or fstat reports its system error.
Result<std::string> ArtifactStore::verified_bytes(const StoredArtifact& artifact) {
  const auto path = bytes_path(artifact.id);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return fail(
        support::system_error("open " + path.string(), errno).context("read local Artifact bytes"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(support::system_error("inspect " + path.string(), errno)
                    .context("read local Artifact bytes"));
  }
  const Error mismatch("Artifact bytes no longer match their registered digest");
  // Comparing the size first refuses a wrong file before anything is read or hashed.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != artifact.size_bytes) {
    return fail(mismatch);
  }
  auto bytes = support::fs::read_bounded(fd.get(), artifact.size_bytes);
  if (!bytes) {
    // Only a file that grew since the look above can fail the bound here.
    return fail(mismatch);
  }
  // The size check covers a file that shrank after the fstat, the digest a file of equal length
  // with other content.
  if (bytes->size() != artifact.size_bytes ||
      support::sha256_hex(*bytes) != artifact.content_digest) {
    return fail(mismatch);
  }
  return bytes;
}

namespace {

// An empty `delivery` accepts both kinds of artifact.
struct MatchRule {
  bool must_be_pending;
  std::optional<ArtifactDelivery> delivery;
  const char* message;
};

// The manifest was found by the record's id; this makes sure the caller's name, digest and size
// describe the same snapshot before it is changed, read or deleted.
Status check_match(const StoredArtifact& manifest, const RunArtifactRecord& record,
                   const MatchRule& rule) {
  const bool ok =
      (!rule.must_be_pending || manifest.pending()) &&
      (!rule.delivery || manifest.delivery == *rule.delivery) && manifest.name == record.name &&
      manifest.content_digest == record.content_digest && manifest.size_bytes == record.size_bytes;
  if (!ok) return fail(Error(rule.message));
  return {};
}

// Not limited to pending artifacts, so an acknowledgement can be repeated after a delivery that
// failed part-way.
constexpr MatchRule kAcknowledgeRule{false, ArtifactDelivery::host_local,
                                     "Artifact acknowledgement does not match local snapshot"};
constexpr MatchRule kPrepareRule{true, ArtifactDelivery::channel,
                                 "Channel Artifact upload does not match pending local snapshot"};
constexpr MatchRule kDeliveryReadRule{true, ArtifactDelivery::channel,
                                      "Artifact delivery does not match pending local snapshot"};
constexpr MatchRule kDiscardRule{true, std::nullopt,
                                 "Artifact discard does not match pending local snapshot"};

}  // namespace

// Works in three passes: stage all files, rename all bytes, write all manifests. An error in any
// pass makes the rollback remove the files of this call, so the caller gets either records for all
// declarations or none.
Result<std::vector<RunArtifactRecord>> ArtifactStore::snapshot(
    const Uuid& run_id, ArtifactDelivery delivery, const stdfs::path& output_dir,
    const std::vector<ArtifactDeclaration>& declarations) {
  std::lock_guard lock(lock_);
  if (auto status = cleanup(); !status) return fail(std::move(status.error()));
  if (declarations.size() > kMaxArtifactDeclarations) {
    return fail(Error("too many Artifact declarations"));
  }
  // With nothing declared, the output directory is not opened and need not exist.
  if (declarations.empty()) return std::vector<RunArtifactRecord>{};

  auto bytes_dir = support::fs::open_directory(root_ / "bytes");
  if (!bytes_dir) return fail(std::move(bytes_dir.error()));
  // Declared after the lock and bytes_dir, so it is destroyed before them: the rollback still has
  // an open descriptor and the lock that remove() relies on.
  SnapshotRollback rollback(bytes_dir->get(), [this](const Uuid& id) { remove(id); });
  // With the room reserved, the push_back after staging needs no new storage, so a temporary
  // cannot be lost between its creation and its entry in the rollback.
  rollback.staged.reserve(declarations.size());

  // The output directory itself is the engine's and is not examined; everything below it is.
  DeclarationSplitter splitter(RepeatedPaths::refused);
  Fd output_fd;
  for (const auto& declaration : declarations) {
    auto segments = splitter.next(declaration);
    if (!segments) return fail(std::move(segments.error()));
    // Opened on the first valid declaration, so a malformed first one is reported as such even
    // when the directory is missing.
    if (!output_fd) {
      output_fd = Fd(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!output_fd) {
        return fail(support::system_error("open " + output_dir.string(), errno)
                        .context("read declared Artifact metadata"));
      }
    }
    auto file = open_declared(output_fd.get(), segments->path);
    if (!file) return fail(std::move(file.error()));
    // Taken from the open descriptor, so type and size belong to the file that will be copied,
    // whatever has happened to its path since.
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) {
      return fail(support::system_error("inspect " + declaration.path, errno)
                      .context("read declared Artifact metadata"));
    }
    if (!bounded_regular(st)) return fail(not_bounded_error());

    Staged staged;
    staged.artifact.id = Uuid::v7();
    staged.artifact.run_id = run_id;
    staged.artifact.name = declaration.name;
    staged.artifact.delivery = delivery;
    auto status =
        stage_file(file->get(), static_cast<std::uint64_t>(st.st_size), bytes_dir->get(), staged);
    // Handed to the rollback before the status is examined, since a failed copy leaves a temporary
    // that has to be removed.
    rollback.staged.push_back(std::move(staged));
    if (!status) return fail(std::move(status.error()));
  }

  // Every file is read: put bytes and manifests in place, in declaration order.
  for (auto& staged : rollback.staged) {
    const auto id = staged.artifact.id.to_string();
    if (::renameat(bytes_dir->get(), staged.temp.c_str(), bytes_dir->get(), id.c_str()) != 0) {
      return fail(support::system_error("rename " + staged.temp, errno)
                      .context("persist Artifact snapshot"));
    }
    // From here on the item is undone through its id. Leaving the old name set would make the
    // rollback unlink a name that no longer exists.
    staged.temp.clear();
    staged.placed = true;
  }
  // Makes the renames durable before a manifest refers to them, so a crash cannot leave a manifest
  // whose bytes never got their name.
  if (::fsync(bytes_dir->get()) != 0) {
    return fail(support::system_error("sync " + (root_ / "bytes").string(), errno));
  }
  std::vector<RunArtifactRecord> records;
  records.reserve(rollback.staged.size());
  for (const auto& staged : rollback.staged) {
    // A failure here also removes the manifests already written, because their items are marked as
    // placed.
    if (auto status = write_manifest(staged.artifact); !status)
      return fail(std::move(status.error()));
    records.push_back(staged.artifact.record());
  }
  rollback.release();
  return records;
}

Result<std::map<Uuid, PendingRunArtifacts>> ArtifactStore::pending() {
  std::lock_guard lock(lock_);
  // One listing serves the clean-up and the answer: the clean-up only removes acknowledged
  // artifacts, which are not pending.
  auto manifests = list_manifests();
  if (!manifests) return fail(std::move(manifests.error()));
  if (auto status = cleanup(*manifests); !status) return fail(std::move(status.error()));
  std::map<Uuid, PendingRunArtifacts> out;
  for (const auto& artifact : *manifests) {
    if (!artifact.pending()) continue;
    auto [it, inserted] = out.try_emplace(artifact.run_id);
    // The first artifact met for a run sets its delivery. A later one that differs fails the whole
    // call, including the answer for other runs.
    if (inserted) {
      it->second.delivery = artifact.delivery;
    } else if (it->second.delivery != artifact.delivery) {
      return fail(Error("Run Artifact snapshots disagree on delivery"));
    }
    it->second.artifacts.push_back(artifact.record());
  }
  return out;
}

Status ArtifactStore::discard_pending_run(const Uuid& run_id) {
  std::lock_guard lock(lock_);
  // The listing is complete before the first removal, so a bad manifest means that nothing is
  // discarded. Acknowledged artifacts of the run stay, and a run without pending ones is a
  // success.
  auto manifests = list_manifests();
  if (!manifests) return fail(std::move(manifests.error()));
  for (const auto& artifact : *manifests) {
    if (artifact.pending() && artifact.run_id == run_id) remove(artifact.id);
  }
  return {};
}

Status ArtifactStore::acknowledge_host_local(const std::vector<RunArtifactRecord>& records) {
  std::lock_guard lock(lock_);
  if (auto status = cleanup(); !status) return fail(std::move(status.error()));
  auto now = now_seconds();
  if (!now) return fail(std::move(now.error()));
  // Records are handled one by one. If the third fails, the first two stay acknowledged, and the
  // whole list can be sent again.
  for (const auto& record : records) {
    auto manifest = read_manifest(record.id);
    if (!manifest) return fail(std::move(manifest.error()));
    if (auto status = check_match(*manifest, record, kAcknowledgeRule); !status) return status;
    // A repeated acknowledgement overwrites the time and so restarts the artifact's lifetime.
    manifest->registered_at_seconds = *now;
    if (auto status = write_manifest(*manifest); !status) return status;
  }
  return {};
}

Result<ChannelUpload> ArtifactStore::prepare_channel_upload(const RunArtifactRecord& record) {
  std::lock_guard lock(lock_);
  if (auto status = cleanup(); !status) return fail(std::move(status.error()));
  auto manifest = read_manifest(record.id);
  if (!manifest) return fail(std::move(manifest.error()));
  if (auto status = check_match(*manifest, record, kPrepareRule); !status) {
    return fail(std::move(status.error()));
  }
  // An identity from an earlier attempt is returned unchanged, so a retry addresses the same
  // upload.
  if (manifest->channel_upload) return *manifest->channel_upload;
  manifest->channel_upload = ChannelUpload{Uuid::v7(), Uuid::v4().to_string()};
  // Stored before it is returned: if the write fails, the caller gets no identity that a later
  // attempt would not know.
  if (auto status = write_manifest(*manifest); !status) return fail(std::move(status.error()));
  return *manifest->channel_upload;
}

// Serves channel artifacts that are still pending; read() below refuses exactly those and serves
// acknowledged host-local ones.
Result<std::string> ArtifactStore::read_pending_for_delivery(const RunArtifactRecord& record) {
  std::lock_guard lock(lock_);
  if (auto status = cleanup(); !status) return fail(std::move(status.error()));
  auto manifest = read_manifest(record.id);
  if (!manifest) return fail(std::move(manifest.error()));
  if (auto status = check_match(*manifest, record, kDeliveryReadRule); !status) {
    return fail(std::move(status.error()));
  }
  return verified_bytes(*manifest);
}

Status ArtifactStore::discard_pending_records(const std::vector<RunArtifactRecord>& records) {
  std::lock_guard lock(lock_);
  // Removals before a failing record stand. A record whose manifest is already gone is an error,
  // so a list must not name the same artifact twice.
  for (const auto& record : records) {
    auto manifest = read_manifest(record.id);
    if (!manifest) return fail(std::move(manifest.error()));
    if (auto status = check_match(*manifest, record, kDiscardRule); !status) return status;
    remove(record.id);
  }
  return {};
}

Result<std::string> ArtifactStore::read(const Uuid& artifact_id) {
  std::lock_guard lock(lock_);
  // Because clean-up comes first, an artifact whose lifetime has just ended fails at the manifest
  // read instead of being served once more.
  if (auto status = cleanup(); !status) return fail(std::move(status.error()));
  auto manifest = read_manifest(artifact_id);
  if (!manifest) return fail(std::move(manifest.error()));
  // A host-local artifact becomes readable only once acknowledged; channel artifacts are refused
  // in either state.
  if (manifest->pending() || manifest->delivery == ArtifactDelivery::channel) {
    return fail(Error("Artifact is unavailable"));
  }
  return verified_bytes(*manifest);
}

}  // namespace velmor::runs
