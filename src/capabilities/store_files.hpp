#pragma once

// File helpers shared by the capability store's record files: the atomic replacement, bounded
// reads whose errors name the file, lenient record reading and the sweep of leftovers.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace velmor::capabilities {

// Bounds on what the store reads back: records, and content objects (a skill's 2 MiB of files
// can grow several times over as escaped JSON text).
inline constexpr std::size_t kRecordBound = 16 * 1024 * 1024;
inline constexpr std::size_t kContentBound = 64 * 1024 * 1024;

// Replaces `target` as one step: creates its parent (with missing parents), writes the bytes to
// the target's name with its extension replaced by "tmp-<UUID v4>" (mode 0600, exclusive, not
// through a link) and renames it over the target. Errors: "atomic target has no parent" (the
// root or an empty path); file-system errors. A failed write leaves no temporary behind.
support::Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// True when the name is one the store's writers use for a temporary: "<stem>.tmp-<id>" or
// "<stem>.<id>.tmp".
bool is_temporary_name(std::string_view name);

// Deletes the regular files of `dir` whose names are temporaries of interrupted writes. Only
// safe while no writer can be at work in `dir` (when the store opens). A missing `dir` is fine.
support::Status sweep_temporary_files(const std::filesystem::path& dir);

// Reads the record `T` from a JSON text, ignoring keys `T` does not describe; the keys it does
// describe are read strictly (types, missing and repeated keys).
template <protocol::wire::Record T>
support::Result<T> read_ignoring_unknown_keys(std::string_view text) {
  namespace wire = protocol::wire;
  auto doc = wire::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (doc->node(0).type != wire::NodeType::object) return wire::read_document<T>(*doc);
  static constexpr auto keys = wire::detail::field_keys(T::wire_description());
  nlohmann::json known = nlohmann::json::object();
  std::string repeated;
  doc->for_each_member(0, [&](std::uint32_t key, std::uint32_t value) {
    const std::string name(doc->text(doc->node(key)));
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) return true;
    if (known.contains(name)) {
      repeated = name;
      return false;
    }
    known[name] = doc->to_value(value);
    return true;
  });
  if (!repeated.empty()) return support::fail("duplicate field `" + repeated + "`");
  return wire::read_value<T>(known);
}

// Reads and parses a record file; a parse failure is reported under the file's path.
template <typename T, typename Parse>
support::Result<T> read_record_file(const std::filesystem::path& path, Parse&& parse,
                                    std::size_t bound = kRecordBound) {
  auto text = support::fs::read_file(path, bound);
  if (!text) return std::unexpected(std::move(text.error()));
  support::Result<T> record = parse(*text);
  if (!record) return std::unexpected(std::move(record.error()).context("parse " + path.string()));
  return record;
}

// read_record_file for a record that may be gone: none when its file does not exist.
template <typename T, typename Parse>
support::Result<std::optional<T>> read_record_file_if_present(const std::filesystem::path& path,
                                                              Parse&& parse,
                                                              std::size_t bound = kRecordBound) {
  auto text = support::fs::read_file_if_present(path, bound);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>();
  support::Result<T> record = parse(**text);
  if (!record) return std::unexpected(std::move(record.error()).context("parse " + path.string()));
  return std::optional<T>(std::move(*record));
}

}  // namespace velmor::capabilities
