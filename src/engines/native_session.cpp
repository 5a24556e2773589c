/*
 * Keeps the record of a native session on disk and decides whether the next turn may continue it.
 * `prepare` loads the file and keeps its record only if it can still be trusted to match the
 * input, and `require_instructions` may then replace it. `begin` saves the record as dirty before
 * the turn, and `complete` adds what the turn covered and saves it as clean. A process that ends
 * between those two leaves a dirty file, which the next `prepare` answers with a fresh record and
 * a replay of the history.
 */
#include "engines/native_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "protocol/wire.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"

namespace velmor::engines {

namespace stdfs = std::filesystem;
namespace wire = protocol::wire;
using support::Result;
using support::Status;
using support::Uuid;

namespace {

// Lives in the same directory as the record, so the final rename stays within one file system.
constexpr std::string_view kTemporaryFile = "native-session.tmp";

// A record past this size is not one we wrote for any real conversation: it is treated like
// any other unreadable record, never loaded whole.
constexpr std::size_t kRecordBound = 64 * 1024 * 1024;

// The file's layout; the sets are arrays in no particular order.
struct StoredRecord {
  std::string native_id;
  std::vector<Uuid> message_ids;
  std::vector<Uuid> run_ids;
  bool dirty = false;
  std::optional<std::string> instructions_sha256;

  // These keys are the file format. Renaming a required one makes existing files unreadable, and
  // their sessions then start afresh.
  static constexpr auto wire_description() {
    using S = StoredRecord;
    return wire::record_ignoring_unknown<S>(
        "NativeSessionRecord", wire::required("native_id", &S::native_id),
        wire::required("message_ids", &S::message_ids), wire::required("run_ids", &S::run_ids),
        wire::required("dirty", &S::dirty),
        wire::optional("instructions_sha256", &S::instructions_sha256));
  }
};

// What the record file held.
enum class Loaded { missing, unreadable, record };

// `record` has meaning only when `state` is `Loaded::record`; otherwise it is a fresh one.
struct LoadResult {
  Loaded state = Loaded::missing;
  NativeSessionRecord record;
};

// Text that does not parse is a state, not an error: `prepare` fails on an error but starts afresh
// on `unreadable`.
Result<LoadResult> load(const stdfs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  support::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return LoadResult{};
    return support::fail(
        support::system_error("open " + path.string(), errno).context("read native session"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return support::fail(
        support::system_error("inspect " + path.string(), errno).context("read native session"));
  }
  // The bound itself is accepted: 67,108,864 bytes are read, one more is unreadable. Only a
  // regular file has a meaningful size here; the bounded read below covers the other kinds and a
  // file that grows after this check.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kRecordBound) {
    return LoadResult{Loaded::unreadable, {}};
  }
  auto text = support::fs::read_bounded(fd.get(), kRecordBound);
  if (!text) {
    return support::fail(
        std::move(text.error()).context("read " + path.string()).context("read native session"));
  }
  auto record = read_native_session_record(*text);
  if (!record) return LoadResult{Loaded::unreadable, {}};
  return LoadResult{Loaded::record, std::move(*record)};
}

}  // namespace

// The sets iterate in sorted order, so equal records give the same text.
std::string write_native_session_record(const NativeSessionRecord& record) {
  const StoredRecord stored{record.native_id,
                            {record.message_ids.begin(), record.message_ids.end()},
                            {record.run_ids.begin(), record.run_ids.end()},
                            record.dirty,
                            record.instructions_sha256};
  return wire::write_text(stored);
}

Result<NativeSessionRecord> read_native_session_record(std::string_view text) {
  auto stored = wire::read_text<StoredRecord>(text);
  if (!stored) return support::fail(std::move(stored.error()));
  // Building sets drops ids that the arrays repeat.
  return NativeSessionRecord{std::move(stored->native_id),
                             {stored->message_ids.begin(), stored->message_ids.end()},
                             {stored->run_ids.begin(), stored->run_ids.end()},
                             stored->dirty,
                             std::move(stored->instructions_sha256)};
}

Result<NativeSession> NativeSession::prepare(const std::optional<stdfs::path>& directory,
                                             const protocol::ClaimedRun& run) {
  NativeSession session;
  if (directory) session.path = *directory / NATIVE_SESSION_FILE;
  if (session.path) {
    auto loaded = load(*session.path);
    if (!loaded) return support::fail(std::move(loaded.error()));
    if (loaded->state == Loaded::unreadable) {
      session.replay_history = true;
    } else if (loaded->state == Loaded::record) {
      // A dirty record cannot tell how much of the last turn the native session took in, and an
      // empty id names nothing to resume.
      if (loaded->record.dirty || loaded->record.native_id.empty()) {
        session.replay_history = true;
      } else {
        session.record = std::move(loaded->record);
      }
    }
  }
  if (const auto* messages = std::get_if<protocol::RunInputMessages>(&run.input)) {
    std::set<Uuid> present;
    for (const auto& message : messages->messages) present.insert(message.message_id);
    // More seen ids than present ones already proves a loss: 3 seen against 2 present. The loop
    // finds the other cases, such as seen {1, 4} against present {1, 2, 3}, where 4 is gone.
    bool stale = session.record.message_ids.size() > present.size();
    for (const auto& id : session.record.message_ids) stale = stale || !present.contains(id);
    // The conversation lost messages the native session saw (edited or deleted): its context
    // no longer matches, so it is started afresh from the input.
    if (stale) {
      session.record = NativeSessionRecord{};
      session.replay_history = true;
    }
  }
  return session;
}

// A record without a digest never equals the new one, so it is replaced as well. `replay_history`
// keeps its value.
void NativeSession::require_instructions(std::string_view instructions) {
  auto digest = support::sha256_hex(instructions);
  if (record.instructions_sha256 == digest) return;
  record = NativeSessionRecord{};
  record.instructions_sha256 = std::move(digest);
}

// Must be saved before the engine starts the turn, or an interrupted turn would leave a file that
// still looks clean.
Status NativeSession::begin(std::string native_id) {
  record.native_id = std::move(native_id);
  record.dirty = true;
  return save();
}

void NativeSession::rebuild() {
  // Taken out before the record is overwritten, so that a later `require_instructions` with the
  // same text leaves the record alone.
  auto digest = std::move(record.instructions_sha256);
  record = NativeSessionRecord{};
  record.instructions_sha256 = std::move(digest);
  replay_history = true;
}

Status NativeSession::complete(const protocol::ClaimedRun& run) {
  if (record.native_id.empty()) return {};
  if (const auto* messages = std::get_if<protocol::RunInputMessages>(&run.input)) {
    // Ids are added to those of earlier turns. A task input has no message ids, so only its Run id
    // is recorded.
    for (const auto& message : messages->messages) record.message_ids.insert(message.message_id);
  }
  // The reply to this Run is not among its input messages; a later `prompt` recognises it by this
  // Run id and leaves it out.
  record.run_ids.insert(run.run_id);
  record.dirty = false;
  return save();
}

Status NativeSession::save() const {
  if (!path) return {};
  // A temporary left by a save that the end of the process cut short is simply replaced.
  const auto temporary = path->parent_path() / kTemporaryFile;
  // ENOENT is the usual case: no earlier save was cut short.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return support::fail(support::system_error("remove " + temporary.string(), errno)
                             .context("save native session"));
  }
  support::fs::AtomicWrite options;
  options.temp_name = std::string(kTemporaryFile);
  options.mode = 0600;
  auto status = support::fs::atomic_write(*path, write_native_session_record(record), options);
  if (!status) return support::fail(std::move(status.error()).context("save native session"));
  return {};
}

}  // namespace velmor::engines
