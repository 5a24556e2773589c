/*
 * Keeps Run results as files in one directory, with the file names and contents as the only state.
 * A save first proves that the record's text reads back, then either puts a new file in place or
 * compares the record with the one already under that name. Reading starts from a listing that
 * orders the files by modification time and pairs them with their halted markers; each file is
 * then parsed and its ids checked against its own name. Opening the store reads every record first
 * and then moves those under the older name to the current one, in an order that lets an
 * interrupted move be repeated.
 */
#include "runs/terminal_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/fs.hpp"
#include "support/fs_at.hpp"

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

// Records are our own files; the bound only keeps a damaged file from exhausting memory.
constexpr std::size_t kRecordBound = 256 * 1024 * 1024;

// The record's file text, once it is known to read back: one file that its reader refuses would
// fail every later read of the store.
Result<std::string> readable_record_text(const TerminalRecord& record) {
  constexpr std::string_view kRefused = "terminal record would not read back";
  // Before writing: the writer recurses once per level.
  if (!protocol::wire::nests_within(record.candidate, kMaxCandidateDepth)) {
    return fail(
        Error("candidate nests deeper than " + std::to_string(kMaxCandidateDepth) + " levels")
            .context(std::string(kRefused)));
  }
  auto text = write_terminal_record(record);
  // This is the same reader that read_record uses, so a text accepted here also parses when the
  // store is listed and read later. The parsed copy is dropped; only success counts.
  if (auto back = read_terminal_record(text); !back) {
    return fail(std::move(back.error()).context(std::string(kRefused)));
  }
  return text;
}

bool is_integer(const json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

}  // namespace

// Integers are handled before the type check because nlohmann stores them as signed or unsigned
// depending on how they were made: an int 5 set in code is signed, while its parser yields an
// unsigned 5. Without this step a candidate built in memory could differ from its own stored copy.
bool json_values_equal(const json& a, const json& b) {
  if (is_integer(a) && is_integer(b)) {
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // Mixed signedness: equal only when both are the same non-negative value.
      const auto& signed_value = a.is_number_unsigned() ? b : a;
      const auto& unsigned_value = a.is_number_unsigned() ? a : b;
      // The sign test must come before the cast: -1 cast to 64 unsigned bits is
      // 18446744073709551615 and would equal that unsigned value.
      return signed_value.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(signed_value.get<std::int64_t>()) ==
                 unsigned_value.get<std::uint64_t>();
    }
    return a == b;
  }
  // An integer and a float part here, so 1 and 1.0 differ; the library's own == would convert and
  // call them equal. Arrays and objects recurse for the same reason, as a plain == on them would
  // compare nested numbers the library's way.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys within an object are unique, so equal sizes plus every key of `a` found in `b` means
    // the key sets match; no second loop over `b` is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool operator==(const TerminalRecord& a, const TerminalRecord& b) {
  return a.server_id == b.server_id && a.host_id == b.host_id && a.run_id == b.run_id &&
         a.artifact_ids == b.artifact_ids && json_values_equal(a.candidate, b.candidate);
}

std::string write_terminal_record(const TerminalRecord& record) {
  return protocol::wire::write_text(record);
}

Result<TerminalRecord> read_terminal_record(std::string_view text) {
  return protocol::wire::read_text<TerminalRecord>(text);
}

// The host id is not part of the name, so records of two hosts for the same server and Run share
// one path. The second save then finds a record with another host_id and is refused as a conflict.
stdfs::path TerminalStore::record_path(const TerminalRecord& record) const {
  return root_ / (record.server_id.to_string() + "-" + record.run_id.to_string() + ".json");
}

// Must stay in step with list, which builds the same marker name by hand from the record's file
// name.
stdfs::path TerminalStore::halted_path(const TerminalRecord& record) const {
  return stdfs::path(record_path(record)).replace_extension("halted");
}

stdfs::path TerminalStore::legacy_record_path(const TerminalRecord& record) const {
  return root_ / (record.server_id.to_string() + "-" + record.host_id.to_string() + "-" +
                  record.run_id.to_string() + ".json");
}

stdfs::path TerminalStore::legacy_halted_path(const TerminalRecord& record) const {
  return stdfs::path(legacy_record_path(record)).replace_extension("halted");
}

Status TerminalStore::save(const TerminalRecord& record) const {
  auto record_text = readable_record_text(record);
  if (!record_text) return fail(std::move(record_text.error()));
  const auto path = record_path(record);
  struct stat st {};
  // Any lstat failure leads to the writer, not only a missing file. The check merely picks the
  // branch; what protects an existing record is the writer's refusal to replace a name. A symbolic
  // link counts as taken, since lstat does not follow it.
  if (::lstat(path.c_str(), &st) != 0) {
    auto written = writer_(path, *record_text);
    if (!written) return fail(std::move(written.error()));
    // The other record is not compared here, so this fails even if it is equal. A repeated save
    // finds the file and takes the comparing branch below.
    if (!*written) {
      // Another save of the same Run linked its record first.
      return fail(support::system_error("link " + path.string(), EEXIST)
                      .context("persist terminal candidate"));
    }
    return {};
  }
  auto text = support::fs::read_file(path, kRecordBound);
  if (!text) return fail(std::move(text.error()));
  auto stored = read_terminal_record(*text);
  if (!stored) return fail(std::move(stored.error()));
  // Compares parsed values, not text, so a difference in key order or spacing within the file is
  // no conflict.
  if (*stored == record) return {};
  return fail(Error("terminal candidate conflicts with durable record"));
}

namespace {

// The server and run ids of a current record name, <server>-<run>.json.
std::optional<std::pair<Uuid, Uuid>> ids_of(std::string_view name) {
  constexpr std::size_t kUuid = 36;
  // A current name has 36 + 1 + 36 + 5 = 78 characters. An older one with three ids has 115 and
  // yields none here. The ".json" ending is not checked, because list passes only names that have
  // it.
  if (name.size() != 2 * kUuid + 1 + 5 || name[kUuid] != '-') return std::nullopt;
  auto server = Uuid::parse(name.substr(0, kUuid));
  auto run = Uuid::parse(name.substr(kUuid + 1, kUuid));
  if (!server || !run) return std::nullopt;
  return std::pair{*server, *run};
}

}  // namespace

Result<std::optional<TerminalRecord>> TerminalStore::read_record(const Entry& entry) const {
  // O_NOFOLLOW makes a symbolic link under a record's name an error, and O_NONBLOCK keeps the open
  // from waiting on a FIFO.
  Fd fd(::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<TerminalRecord>();
    return fail(support::system_error("open " + entry.path.string(), errno));
  }
  auto text = support::fs::read_bounded(fd.get(), kRecordBound);
  if (!text) return fail(std::move(text.error()).context("read " + entry.path.string()));
  auto record = read_terminal_record(*text);
  if (!record) return fail(std::move(record.error()).context("invalid durable terminal record"));
  // The ids inside the file must lead back to the path it was read from, so a renamed or copied
  // file is refused. The older name is accepted too, because open reads such records through here
  // before it moves them.
  if (entry.path != record_path(*record) && entry.path != legacy_record_path(*record)) {
    return fail(Error("terminal record identity does not match file"));
  }
  return std::optional<TerminalRecord>(std::move(*record));
}

Result<std::vector<TerminalStore::Entry>> TerminalStore::list() const {
  auto dir = support::fs::open_directory(root_);
  if (!dir) return fail(std::move(dir.error()));
  auto listed = support::fs::list_directory_entries(dir->get());
  if (!listed) return fail(std::move(listed.error()).context("list " + root_.string()));
  std::vector<std::string> names;
  std::vector<std::string> others;
  for (auto& item : *listed) {
    const bool record = item.name.size() > 5 && item.name.ends_with(".json");
    (record ? names : others).push_back(std::move(item.name));
  }
  // The binary search for markers below needs this order.
  std::sort(others.begin(), others.end());
  // Oldest first: a record is written whole just before it is linked into place, so its
  // modification time is the time it was saved, and it stays that across restarts (a clock set
  // back can only reorder records, never hide one). The name breaks ties.
  std::vector<std::pair<std::pair<timespec, std::string>, Entry>> found;
  found.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return fail(support::system_error("inspect " + (root_ / name).string(), errno));
    }
    // An entry under an older name keeps no ids and halted = false, even if its older marker
    // exists; open looks for that marker itself.
    Entry entry{root_ / name, std::nullopt, std::nullopt, false};
    if (auto ids = ids_of(name)) {
      entry.server_id = ids->first;
      entry.run_id = ids->second;
      const auto marker = name.substr(0, name.size() - 5) + ".halted";
      entry.halted = std::binary_search(others.begin(), others.end(), marker);
    }
    // The name is moved away only here, after the path and the marker name were built from it.
    found.emplace_back(std::pair{st.st_mtim, std::move(name)}, std::move(entry));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const auto& [at, aname] = a.first;
    const auto& [bt, bname] = b.first;
    if (at.tv_sec != bt.tv_sec) return at.tv_sec < bt.tv_sec;
    if (at.tv_nsec != bt.tv_nsec) return at.tv_nsec < bt.tv_nsec;
    return aname < bname;
  });
  std::vector<Entry> out;
  out.reserve(found.size());
  for (auto& item : found) out.push_back(std::move(item.second));
  return out;
}

Result<std::vector<std::pair<stdfs::path, TerminalRecord>>> TerminalStore::read_records() const {
  auto entries = list();
  if (!entries) return fail(std::move(entries.error()));
  std::vector<std::pair<stdfs::path, TerminalRecord>> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) {
    auto record = read_record(entry);
    if (!record) return fail(std::move(record.error()));
    // A file removed between the listing and this read is skipped, not treated as a bad record.
    if (*record) out.emplace_back(entry.path, std::move(**record));
  }
  return out;
}

// The marker is empty: its existence is the whole state, so halting twice succeeds. Syncing the
// file does not make its directory entry durable, hence the directory sync after it.
Status TerminalStore::halt_at(const stdfs::path& marker) const {
  Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               0666));
  if (!fd) return fail(support::system_error("create " + marker.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(support::system_error("sync " + marker.string(), errno));
  fd = Fd();
  return support::fs::sync_directory(root_);
}

Status TerminalStore::halt(const TerminalRecord& record) const {
  return halt_at(halted_path(record));
}

bool TerminalStore::halted(const TerminalRecord& record) const {
  struct stat st {};
  return ::lstat(halted_path(record).c_str(), &st) == 0;
}

Status TerminalStore::remove(const TerminalRecord& record) const {
  const auto path = record_path(record);
  if (::unlink(path.c_str()) != 0)
    return fail(support::system_error("remove " + path.string(), errno));
  // If this sync fails, the file is already unlinked: the caller gets an error, and another remove
  // fails with ENOENT.
  return support::fs::sync_directory(root_);
}

Result<TerminalStore> TerminalStore::open(stdfs::path root, Writer writer) {
  if (auto status = support::fs::create_directories(root, 0700); !status) {
    return fail(std::move(status.error()).context("create private terminal store"));
  }
  if (!writer) {
    writer = [](const stdfs::path& path, std::string_view text) {
      return support::fs::write_new_file(path, text, 0600);
    };
  }
  TerminalStore store(std::move(root), std::move(writer));
  // All records are read before the first move, so a bad file stops the opening while the
  // directory is still unchanged.
  auto records = store.read_records();
  if (!records) return fail(std::move(records.error()));
  for (const auto& [path, record] : *records) {
    if (path != store.legacy_record_path(record)) continue;
    // The older file stays until its replacement is complete. After an interruption the next open
    // finds both, save accepts the equal record without writing, and the remaining steps run
    // again.
    if (auto status = store.save(record); !status) return fail(std::move(status.error()));
    struct stat st {};
    const auto legacy_marker = store.legacy_halted_path(record);
    if (::lstat(legacy_marker.c_str(), &st) == 0) {
      // The halted state is carried over before the older record goes; otherwise an interruption
      // in between could leave a halted record looking deliverable.
      if (auto status = store.halt(record); !status) return fail(std::move(status.error()));
    }
    // Makes the new names durable before the older ones are deleted. It also covers the case where
    // save found an equal record and wrote nothing.
    if (auto status = support::fs::sync_directory(store.root_); !status) {
      return fail(std::move(status.error()));
    }
    if (::unlink(path.c_str()) != 0)
      return fail(support::system_error("remove " + path.string(), errno));
    if (::lstat(legacy_marker.c_str(), &st) == 0 && ::unlink(legacy_marker.c_str()) != 0) {
      return fail(support::system_error("remove " + legacy_marker.string(), errno));
    }
    if (auto status = support::fs::sync_directory(store.root_); !status) {
      return fail(std::move(status.error()));
    }
  }
  return store;
}

}  // namespace velmor::runs
