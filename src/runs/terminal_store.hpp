#pragma once

// Durable terminal records: one JSON file per Run whose result the server has not finally
// acknowledged, under <capability dir>/terminal-submissions. A record, its removal and its
// halted marker are on stable storage before the operation returns. No lock and no cache: the
// files are the state, and a record file only ever appears whole.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// How deep a candidate, and a structured result's payload inside it, may nest for their record to
// read back: the record object holds the candidate, and the candidate object holds the payload.
inline constexpr std::size_t kMaxCandidateDepth = protocol::wire::kMaxDepth - 1;
inline constexpr std::size_t kMaxPayloadDepth = kMaxCandidateDepth - 1;

struct TerminalRecord {
  support::Uuid server_id;
  support::Uuid host_id;
  support::Uuid run_id;
  // The terminal candidate's JSON value, exactly as it is sent; not interpreted here.
  nlohmann::json candidate;
  // The Run's pending artifact ids when it was enqueued, in the caller's order.
  std::vector<support::Uuid> artifact_ids;

  // All five fields equal; candidates compare as JSON values in which an integer never equals a
  // floating-point number, and artifact ids compare in order.
  friend bool operator==(const TerminalRecord& a, const TerminalRecord& b);

  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    return wire::record<TerminalRecord>(
        "TerminalRecord", wire::required("server_id", &TerminalRecord::server_id),
        wire::required("host_id", &TerminalRecord::host_id),
        wire::required("run_id", &TerminalRecord::run_id),
        wire::required("candidate", &TerminalRecord::candidate),
        wire::required("artifact_ids", &TerminalRecord::artifact_ids));
  }
};

// JSON value equality where an integer never equals a floating-point number.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// The record file's text: compact, keys server_id, host_id, run_id, candidate, artifact_ids.
std::string write_terminal_record(const TerminalRecord& record);
// Strict reading: one object of exactly the five keys (no unknown, repeated or missing key).
support::Result<TerminalRecord> read_terminal_record(std::string_view text);

class TerminalStore {
 public:
  // How a record file is put in place, with the contract of support::fs::write_new_file (false:
  // the name was already taken). Tests put faults of the file system here.
  using Writer =
      std::function<support::Result<bool>(const std::filesystem::path&, std::string_view)>;

  // Creates the directory (mode 0700, with parents), validates every record and moves records
  // stored under the older name (<server>-<host>-<run>.json, with its halted marker) to the
  // current one. Fails on the first bad record file. Without `writer`, write_new_file.
  static support::Result<TerminalStore> open(std::filesystem::path root, Writer writer = {});

  const std::filesystem::path& root() const { return root_; }

  // Stores the record under <server>-<run>.json without ever replacing a file: an equal stored
  // record is success without any write; a different one fails with
  // "terminal candidate conflicts with durable record" and stays untouched. A record that would
  // not read back (a candidate nested deeper than kMaxCandidateDepth) is refused before anything
  // is written: "terminal record would not read back".
  support::Status save(const TerminalRecord& record) const;

  // Every record file with its path, oldest first (see list). One bad record fails the whole
  // read ("invalid durable terminal record", "terminal record identity does not match file").
  support::Result<std::vector<std::pair<std::filesystem::path, TerminalRecord>>> read_records()
      const;

  // A stored record as one read of the directory names it; its file is not read. `run_id` is
  // none when the name is not <server>-<run>.json.
  struct Entry {
    std::filesystem::path path;
    std::optional<support::Uuid> server_id;
    std::optional<support::Uuid> run_id;
    bool halted = false;
  };
  // Every record file with its halted state, from one read of the directory and a look at each
  // record file's metadata (its content is not read): oldest first by the time it was saved (its
  // modification time), then by name. A file removed meanwhile is left out.
  support::Result<std::vector<Entry>> list() const;
  // The record of a listed file, checked as read_records checks it; none when the file has gone
  // since the listing.
  support::Result<std::optional<TerminalRecord>> read_record(const Entry& entry) const;

  // Creates (or truncates) the record's halted marker, durably.
  support::Status halt(const TerminalRecord& record) const;
  // Whether the record's halted marker exists; any failure to look counts as false.
  bool halted(const TerminalRecord& record) const;
  // Deletes the record file (not its marker), durably. A missing file is an error.
  support::Status remove(const TerminalRecord& record) const;

  std::filesystem::path record_path(const TerminalRecord& record) const;
  std::filesystem::path halted_path(const TerminalRecord& record) const;
  std::filesystem::path legacy_record_path(const TerminalRecord& record) const;
  std::filesystem::path legacy_halted_path(const TerminalRecord& record) const;

 private:
  TerminalStore(std::filesystem::path root, Writer writer)
      : root_(std::move(root)), writer_(std::move(writer)) {}
  support::Status halt_at(const std::filesystem::path& marker) const;

  std::filesystem::path root_;
  Writer writer_;
};

}  // namespace velmor::runs
