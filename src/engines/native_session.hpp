#pragma once

// The native session of a command-line engine (a Claude Code session, a Codex thread) that a
// conversation or task continues in, and what that session has already seen. Kept as
// native-session.json in the Run's engine session directory; the run loop's session lock keeps
// two Runs from using one directory at once, so nothing here locks. One Run's adapter owns a
// NativeSession for the Run's duration; all file work is synchronous and small.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "protocol/claim.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::engines {

// The first live text of a turn whose native session had to be started afresh (80 bytes).
inline constexpr std::string_view RESUME_NOTICE =
    "未能恢复之前的执行上下文，已根据聊天和任务记录继续。\n\n";

inline constexpr std::string_view NATIVE_SESSION_FILE = "native-session.json";

// The persisted part. A fresh record has an empty id, empty sets, `dirty` false and no digest.
struct NativeSessionRecord {
  std::string native_id;  // empty: no native session recorded
  std::set<support::Uuid> message_ids;
  std::set<support::Uuid> run_ids;
  bool dirty = false;  // a turn began and has not completed
  std::optional<std::string> instructions_sha256;

  friend bool operator==(const NativeSessionRecord&, const NativeSessionRecord&) = default;
};

// The record's file text: compact JSON, keys "native_id", "message_ids", "run_ids", "dirty",
// then "instructions_sha256" only when there is one.
std::string write_native_session_record(const NativeSessionRecord& record);
// Reads the file text: unknown keys are ignored; a missing required key, a repeated key or a
// value of the wrong type is an error.
support::Result<NativeSessionRecord> read_native_session_record(std::string_view text);

struct NativeSession {
  NativeSessionRecord record;
  // native-session.json in the engine session directory; none when the Run has no such
  // directory, and then nothing is read or written.
  std::optional<std::filesystem::path> path;
  // A previous native context existed but was discarded or lost: the engine lacks the history.
  bool replay_history = false;

  // The session for `run` in `directory`: the recorded one when it is readable, clean, names a
  // native session and (for a messages input) has seen only messages still in the input;
  // otherwise a fresh one, with `replay_history` set unless there was no file. Fails only when
  // the file exists and cannot be read.
  static support::Result<NativeSession> prepare(
      const std::optional<std::filesystem::path>& directory, const protocol::ClaimedRun& run);

  // Keeps the native session only when it was started with these instructions; otherwise the
  // record becomes a fresh one carrying their digest. Saves nothing.
  void require_instructions(std::string_view instructions);

  // The user prompt of the turn: the history the native session has not seen, the brief, the
  // requests and the attached files, for `run` and its projected worker input `input`.
  std::string prompt(const protocol::ClaimedRun& run, const nlohmann::json& input) const;

  // Records that the engine is about to run a turn in `native_id` (dirty), then saves.
  support::Status begin(std::string native_id);

  // Forgets a native session that the engine no longer has (the digest stays); saves nothing.
  void rebuild();

  // Records the finished turn of `run` (its messages and Run id, clean), then saves. Without a
  // recorded native id nothing is saved.
  support::Status complete(const protocol::ClaimedRun& run);

  // Writes the record through native-session.tmp and a rename, so the file is always whole.
  support::Status save() const;
};

}  // namespace velmor::engines
