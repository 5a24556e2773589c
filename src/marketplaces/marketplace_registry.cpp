/*
 * Keeps marketplace sources on disk as one JSON record and one index per id, with fetched trees
 * filed by id and revision. Refreshing, or registering without a name, resolves the source before
 * taking records_lock_, then moves the staged tree into place, writes the index and writes the
 * record last. The record decides what is registered: browsing drops entries whose source has no
 * enabled record. Inspecting a plugin starts from that browse list, passes the files to the
 * library port and refuses a result that no longer matches the index.
 */
#include "marketplaces/marketplace_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include "capabilities/source_staging.hpp"
#include "capabilities/store_files.hpp"
#include "marketplaces/marketplace_indexing.hpp"
#include "marketplaces/marketplace_manifest.hpp"
#include "marketplaces/marketplace_resolver.hpp"
#include "support/daemon_stop.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"
#include "support/utf8.hpp"

namespace velmor::marketplaces {

namespace stdfs = std::filesystem;
namespace ps = plugin_source;
using support::Result;
using support::Status;
using support::Uuid;

namespace {

// Records are small; an index holds at most 2048 entries of bounded metadata.
constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxIndexBytes = 64 * 1024 * 1024;
// refresh recognises the entry bound by comparing an error's message with this text, so a resolver
// failure must carry it unchanged to be told apart from other faults.
constexpr const char* kCountExceeded = "Marketplace Plugin count exceeds its bound";

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gives a view into the caller's text, so that text must outlive the result. Text that is not
// valid UTF-8 is trimmed of ASCII space only, byte by byte, because it cannot be split into code
// points.
std::string_view trim_white_space(std::string_view text) {
  if (support::utf8::is_valid(text)) return support::utf8::trim(text);
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Follows links, so a link whose target is gone counts as absent, as does a path on which stat
// fails for some other cause.
bool path_exists(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file that is already gone counts as removed, so callers need not look first.
Status remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return support::fail(support::system_error(path.string(), errno));
  }
  return {};
}

// "2026-12-14T04:37:07.123+00:00": fractional digits only as many as the value needs.
std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Rounds down instead of towards zero, which keeps the fraction from going negative for a clock
  // set before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(nanos);
  auto fraction = (nanos - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (fraction != 0) {
    // Nanoseconds are cut to the shortest of three, six or nine digits that loses nothing:
    // 123'000'000 becomes 123 with three digits, 123'456'000 becomes 123456 with six, and
    // 123'456'789 stays whole.
    int digits = 9;
    if (fraction % 1'000'000 == 0) {
      fraction /= 1'000'000;
      digits = 3;
    } else if (fraction % 1'000 == 0) {
      fraction /= 1'000;
      digits = 6;
    }
    char tail[16];
    // The width pads with leading zeros, without which 5 ms would read as .5 instead of .005.
    std::snprintf(tail, sizeof tail, ".%0*lld", digits, static_cast<long long>(fraction));
    out += tail;
  }
  return out + "+00:00";
}

// The record and index file names this registry writes; anything else is not listed.
bool is_store_file(const stdfs::path& path) {
  const auto name = path.filename().string();
  // A UUID in text is 36 characters and the suffix 5, hence 41. The temporary names used for
  // writing end in .tmp, so a half-written file is not taken for a record.
  return name.size() == 41 && name.ends_with(".json") && Uuid::parse(name.substr(0, 36));
}

// Calls visit with each matching path in whatever order the directory gives, which is why callers
// sort afterwards. The first failed visit ends the walk and is returned as it is.
template <typename F>
Status for_each_store_file(const stdfs::path& dir, F&& visit) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return support::fail(support::system_error(dir.string(), ec.value()));
  // On an error increment turns the iterator into the end iterator, so the loop stops by itself
  // and ec has to be looked at after it.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (!is_store_file(it->path())) continue;
    std::error_code type_ec;
    // Links are passed over even when they point at a regular file. A type that cannot be read
    // counts as not regular, so such an entry is skipped rather than failing the walk.
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (auto visited = visit(it->path()); !visited) return visited;
  }
  if (ec) return support::fail(support::system_error(dir.string(), ec.value()));
  return {};
}

// Exactly kMarketplacePluginLimit entries still pass. The resolver is given this function as well.
Status entry_bound(const std::vector<MarketplacePlugin>& plugins) {
  if (plugins.size() > kMarketplacePluginLimit) return support::fail(kCountExceeded);
  return {};
}

// Removes a staged tree that was not adopted; its failure replaces `result`.
template <typename T>
Result<T> clean_staged(const std::optional<stdfs::path>& staged, Result<T> result) {
  // A tree that was adopted has been renamed away, so nothing is found here. One is left over when
  // an earlier step failed or when the same revision was already in place.
  if (staged && path_exists(*staged)) {
    if (auto removed = support::fs::remove_tree(*staged); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return result;
}

}  // namespace

// Trims the name, lowers ASCII letters and turns each inner run of white space into one hyphen: "
// My  Shop " becomes "my-shop". Hyphens already there are kept, so "a - b" becomes "a---b". A
// normalised name maps to itself.
Result<std::string> registered_source_name(std::string_view name) {
  const auto trimmed = trim_white_space(name);
  std::string normal;
  bool in_space = false;
  const auto code_points = support::utf8::decode(trimmed);
  auto refuse = [] {
    return support::fail(
        "Marketplace name must contain letters, digits, hyphens, underscores or periods");
  };
  if (!code_points) return refuse();
  for (char32_t c : *code_points) {
    if (support::utf8::is_white_space(c)) {
      in_space = true;
      continue;
    }
    // The hyphen is written only once another character follows, which is what folds a run of
    // spaces into one.
    if (in_space) {
      normal += '-';
      in_space = false;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return refuse();
    // The cast loses nothing, since only ASCII gets past the check above.
    normal += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (normal.empty()) return refuse();
  return normal;
}

// Keeps the first 16 of the 32 digest bytes as the id. Equal names give equal ids, so the name
// must already have gone through registered_source_name; otherwise "My Shop" and "my-shop" would
// become two sources.
Uuid stable_source_id(std::string_view registered_name) {
  support::Sha256 sha;
  sha.update(registered_name);
  const auto digest = sha.finish();
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return Uuid(bytes);
}

// Clears what an interrupted run left: temporary files beside the records and indexes, and staged
// trees in the root. Staged trees are known by their prefix alone and no lock is taken, so this
// belongs at a time when nothing is being staged.
Status MarketplaceRegistry::sweep_leftovers() const {
  for (const char* dir : {"sources", "indexes"}) {
    if (auto swept = capabilities::sweep_temporary_files(root_ / dir); !swept) return swept;
  }
  // Listing and removal both work from this one open handle, so they concern the same directory
  // even if the path changes in between.
  auto root = support::fs::open_directory(root_, false);
  if (!root) return std::unexpected(std::move(root.error()));
  auto names = support::fs::list_directory_at(root->get());
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    if (!name.starts_with(".stage-")) continue;
    if (auto removed = support::fs::remove_tree_at(root->get(), name); !removed) return removed;
  }
  return {};
}

// Directories that already exist are not an error, so opening an existing library keeps its
// contents. Leftovers are not swept here; sweep_leftovers is a call of its own.
Result<MarketplaceRegistry> MarketplaceRegistry::open(const stdfs::path& library) {
  MarketplaceRegistry registry(library / "marketplaces");
  for (const char* dir : {"sources", "snapshots", "indexes"}) {
    std::error_code ec;
    stdfs::create_directories(registry.root_ / dir, ec);
    if (ec)
      return support::fail(support::system_error((registry.root_ / dir).string(), ec.value()));
  }
  // The mutex is obtained by directory instead of being made here. register_source, refresh,
  // set_enabled and remove take turns on it.
  registry.records_lock_ = support::fs::directory_mutex(registry.root_);
  return registry;
}

stdfs::path MarketplaceRegistry::source_path(const Uuid& id) const {
  return root_ / "sources" / (id.to_string() + ".json");
}

stdfs::path MarketplaceRegistry::index_path(const Uuid& id) const {
  return root_ / "indexes" / (id.to_string() + ".json");
}

// The id comes first and is closed by a hyphen because remove_source_files finds a source's trees
// by that prefix, whatever their revision.
stdfs::path MarketplaceRegistry::snapshot_path(const Uuid& id, std::string_view revision) const {
  return root_ / "snapshots" / (id.to_string() + "-" + std::string(revision));
}

// An error means the record could not be read or parsed; an empty optional means no such source is
// registered. Takes no lock, since refresh, set_enabled and remove call it while they hold
// records_lock_.
Result<std::optional<MarketplaceSource>> MarketplaceRegistry::read_source(const Uuid& id) const {
  if (before_source_read_for_testing) before_source_read_for_testing(id);
  // Opened without looking first: a removal may take the record at any moment outside the lock,
  // and a record that went is not registered, never a failed read.
  auto text = support::fs::read_file_if_present(source_path(id), kMaxRecordBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<MarketplaceSource>();
  auto source = read_marketplace_source(**text);
  if (!source) return std::unexpected(source.error());
  return std::optional<MarketplaceSource>(std::move(*source));
}

// A missing file is an error here, unlike in read_source, so refresh looks for the index before
// calling this.
Result<std::vector<MarketplacePlugin>> MarketplaceRegistry::read_index(const stdfs::path& path) const {
  auto text = support::fs::read_file(path, kMaxIndexBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return read_marketplace_index(*text);
}

// One record that cannot be read or parsed fails the whole list instead of being left out.
Result<std::vector<MarketplaceSource>> MarketplaceRegistry::sources() const {
  std::vector<MarketplaceSource> records;
  auto listed = for_each_store_file(root_ / "sources", [&](const stdfs::path& path) -> Status {
    // A source removed since the directory was listed is left out.
    auto text = support::fs::read_file_if_present(path, kMaxRecordBytes);
    if (!text) return std::unexpected(text.error());
    if (!*text) return {};
    auto source = read_marketplace_source(**text);
    if (!source) return std::unexpected(source.error());
    records.push_back(std::move(*source));
    return {};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Official sources come first, then names in byte order within each trust level.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.trust != b.trust) return a.trust == MarketplaceTrust::official;
    return a.name < b.name;
  });
  return records;
}

// No lock is held between reading the records and the indexes, so an index that disappears
// meanwhile is left out and not reported.
Result<std::vector<MarketplacePlugin>> MarketplaceRegistry::browse() const {
  auto records = sources();
  if (!records) return std::unexpected(std::move(records.error()));
  std::set<Uuid> enabled;
  for (const auto& record : *records) {
    if (record.enabled) enabled.insert(record.id);
  }
  std::vector<MarketplacePlugin> entries;
  auto listed = for_each_store_file(root_ / "indexes", [&](const stdfs::path& path) -> Status {
    auto text = support::fs::read_file_if_present(path, kMaxIndexBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return {};
    auto index = read_marketplace_index(**text);
    if (!index) return std::unexpected(std::move(index.error()));
    for (auto& entry : *index) {
      // Goes by the id inside the entry, not by the file name. Entries of a disabled source, or of
      // an index left without a record, are dropped here.
      if (enabled.contains(entry.source_id)) entries.push_back(std::move(entry));
    }
    return {};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Two marketplaces may offer the same plugin name; the id bytes then settle the order, so it
  // does not depend on how the directory was listed.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.source_id.bytes() < b.source_id.bytes();
  });
  return entries;
}

// The temporary name joins the id with a fresh UUID so that two writes do not share one, and its
// .tmp ending keeps is_store_file from listing it. Callers hold records_lock_.
Status MarketplaceRegistry::write_source(const MarketplaceSource& source) const {
  support::fs::AtomicWrite options;
  options.temp_name = source.id.to_string() + "." + Uuid::v7().to_string() + ".tmp";
  return support::fs::atomic_write(source_path(source.id), write_marketplace_source(source),
                                   options);
}

// Replaces the whole index. An empty list is still written, as an empty array, so that entries
// from an earlier index do not linger.
Status MarketplaceRegistry::write_index(const Uuid& id,
                                        const std::vector<MarketplacePlugin>& plugins) const {
  support::fs::AtomicWrite options;
  options.temp_name = id.to_string() + "." + Uuid::v7().to_string() + ".tmp";
  return support::fs::atomic_write(index_path(id), write_marketplace_index(plugins), options);
}

// The rename puts the tree under its final name in one step, so a partly filled snapshot is not
// seen there. It works only within one file system, so staging has to happen on the one that holds
// root_.
Status MarketplaceRegistry::adopt_snapshot(const Uuid& id, const std::string& revision,
                                           const stdfs::path& staged) const {
  const auto target = snapshot_path(id, revision);
  // The same id and revision is already stored, so that tree is kept and the staged copy is left
  // for clean_staged to remove.
  if (path_exists(target)) return {};
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return support::fail(support::system_error(target.string(), errno));
  }
  return {};
}

// Checks the arguments alone, before anything is fetched or written. A blank name passes, because
// register_source then takes the name from the resolved marketplace.
Status check_registration(std::string_view name, MarketplaceSourceKind kind,
                          std::string_view location, const std::optional<std::string>& reference) {
  if (trim_white_space(location).empty() || location.find('\0') != std::string_view::npos) {
    return support::fail("Marketplace location is invalid");
  }
  if (kind == MarketplaceSourceKind::remote_manifest && !location.starts_with("https://")) {
    return support::fail("Remote Marketplace manifest must use HTTPS");
  }
  if (reference && reference->find('\0') != std::string::npos) {
    return support::fail("Marketplace reference is invalid");
  }
  // The limit is counted in bytes on the name as given, before trimming, so 100 two-byte letters
  // are already too long.
  if (!trim_white_space(name).empty() &&
      (name.size() > 128 || name.find('\0') != std::string_view::npos)) {
    return support::fail("Marketplace name is invalid");
  }
  return {};
}

// With a name given, only the record is written: no fetch takes place, no revision is set and the
// plugin count stays 0 until a refresh. With a blank name the source must be resolved first to
// learn its name, and the fetched index and snapshot are stored along with the record.
Result<MarketplaceSource> MarketplaceRegistry::register_source(
    std::string_view name, MarketplaceSourceKind kind, std::string_view location,
    std::optional<std::string> reference, MarketplaceTrust trust, bool removable,
    Fetching fetching) const {
  if (auto checked = check_registration(name, kind, location, reference); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  MarketplaceSource source;
  source.kind = kind;
  source.location = std::string(location);
  source.reference = std::move(reference);
  source.trust = trust;
  source.removable = removable;
  source.enabled = true;

  std::optional<ResolvedMarketplace> resolved;
  std::string chosen_name;
  if (!trim_white_space(name).empty()) {
    chosen_name = std::string(name);
  } else {
    // The id is not known yet at this point, because it derives from the name that this call
    // brings back.
    auto resolution = MarketplaceSourceResolver(root_, entry_bound, fetching).resolve(source);
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    resolved = std::move(*resolution);
    chosen_name = resolved->name;
  }
  const auto staged = resolved ? resolved->snapshot : std::nullopt;
  // Wrapped in a lambda so that each early return inside still passes through clean_staged below.
  auto stored = [&]() -> Result<MarketplaceSource> {
    auto registered = registered_source_name(chosen_name);
    if (!registered) return std::unexpected(std::move(registered.error()));
    source.name = std::move(*registered);
    source.id = stable_source_id(source.name);
    // Taken only after the fetch, so a slow download does not hold up other changes. The test for
    // an existing record and the final write share this lock, so two registrations of one name
    // cannot both succeed.
    std::lock_guard lock(*records_lock_);
    if (path_exists(source_path(source.id))) {
      return support::fail("Marketplace source is already registered");
    }
    if (resolved) {
      if (auto bounded = entry_bound(resolved->plugins); !bounded) {
        return std::unexpected(std::move(bounded.error()));
      }
      if (staged) {
        if (auto adopted = adopt_snapshot(source.id, resolved->revision, *staged); !adopted) {
          return std::unexpected(std::move(adopted.error()));
        }
      }
      // The entries were resolved before the id existed. browse and inspect_plugin match on
      // source_id, so without this stamp they would not find them.
      for (auto& plugin : resolved->plugins) plugin.source_id = source.id;
      if (auto written = write_index(source.id, resolved->plugins); !written) {
        return std::unexpected(std::move(written.error()));
      }
      source.revision = resolved->revision;
      source.refreshed_at = now_rfc3339();
      source.plugin_count = resolved->plugins.size();
    }
    // Written last because the record is what makes the source registered. If this fails, the
    // index already written has no record, browse ignores it, and a later attempt can replace it.
    if (auto written = write_source(source); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return source;
  }();
  return clean_staged(staged, std::move(stored));
}

// Works in two phases: the source is read and resolved without the lock, then the record is read
// again under the lock and the outcome applied to that newer copy. Either outcome may be stored,
// since a failed fetch is noted in refresh_error.
Result<MarketplaceSource> MarketplaceRegistry::refresh(const Uuid& id, Fetching fetching) const {
  auto existing = read_source(id);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return support::fail("Marketplace source is not registered");
  auto resolution = MarketplaceSourceResolver(root_, entry_bound, fetching).resolve(**existing);
  // Nothing was fetched or staged: the refresh is yet to be done, not failed.
  if (!resolution && deferred_to(resolution.error())) {
    return std::unexpected(std::move(resolution.error()));
  }
  std::lock_guard lock(*records_lock_);
  // Written back on the record as it is now: a change made while the source was fetched (an
  // enable or disable) stays.
  const auto resolved_snapshot = resolution ? resolution->snapshot : std::nullopt;
  // The lock is held from this second read to the last write, so no set_enabled or remove can slip
  // in between.
  auto current = read_source(id);
  if (!current) {
    return clean_staged<MarketplaceSource>(resolved_snapshot, std::unexpected(current.error()));
  }
  if (!*current) {
    return clean_staged<MarketplaceSource>(resolved_snapshot,
                                           support::fail("Marketplace source is not registered"));
  }
  // Removed and registered again under the same name meanwhile: what was fetched belongs to a
  // source that is gone, and none of it may land on the new one.
  const auto& fetched = **existing;
  if ((*current)->kind != fetched.kind || (*current)->location != fetched.location ||
      (*current)->reference != fetched.reference) {
    return clean_staged<MarketplaceSource>(
        resolved_snapshot, support::fail("Marketplace source changed during refresh"));
  }
  MarketplaceSource record = std::move(**current);
  if (!resolution) {
    // The entry bound leaves the last refresh error as it was.
    if (resolution.error().message() == kCountExceeded) {
      return std::unexpected(std::move(resolution.error()));
    }
    // Cut short by the daemon's stop, the fetch says nothing of the source: the next refresh
    // tries again.
    if (support::daemon_stopping()) return std::unexpected(std::move(resolution.error()));
    // Only the error text changes. Revision, count and index stay as the last good refresh left
    // them, so the plugins can still be browsed, and the caller gets the error too.
    record.refresh_error = resolution.error().message();
    if (auto written = write_source(record); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return std::unexpected(std::move(resolution.error()));
  }
  const auto staged = resolution->snapshot;
  auto stored = [&]() -> Result<MarketplaceSource> {
    if (staged) {
      if (auto adopted = adopt_snapshot(id, resolution->revision, *staged); !adopted) {
        return std::unexpected(std::move(adopted.error()));
      }
    }
    std::unordered_set<std::string> names;
    for (const auto& plugin : resolution->plugins) names.insert(plugin.name);
    // A name is withdrawn if it was indexed or withdrawn before and is missing now. With an old
    // index of a and b, withdrawn c and d, and a new index of a and c, the result is b and d: c
    // has come back and leaves the list.
    std::set<std::string> withdrawn;
    for (const auto& name : record.withdrawn_plugins) {
      if (!names.contains(name)) withdrawn.insert(name);
    }
    // A source registered by name has no index before its first refresh, so there is nothing to
    // compare with. The old index must be read before write_index replaces it.
    if (path_exists(index_path(id))) {
      auto old = read_index(index_path(id));
      if (!old) return std::unexpected(std::move(old.error()));
      for (const auto& plugin : *old) {
        if (!names.contains(plugin.name)) withdrawn.insert(plugin.name);
      }
    }
    if (auto written = write_index(id, resolution->plugins); !written) {
      return std::unexpected(std::move(written.error()));
    }
    record.revision = resolution->revision;
    record.refreshed_at = now_rfc3339();
    record.refresh_error.reset();
    record.plugin_count = resolution->plugins.size();
    // The set has removed duplicates and sorted the names, so the stored list is the same for the
    // same outcome.
    record.withdrawn_plugins.assign(withdrawn.begin(), withdrawn.end());
    if (auto written = write_source(record); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return record;
  }();
  return clean_staged(staged, std::move(stored));
}

// Reads, changes and writes the record under one lock, so a refresh cannot overwrite the flag with
// an older copy. The index stays in place; browse hides its entries while the flag is off.
Result<MarketplaceSource> MarketplaceRegistry::set_enabled(const Uuid& id, bool enabled) const {
  std::lock_guard lock(*records_lock_);
  auto existing = read_source(id);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return support::fail("Marketplace source is not registered");
  auto record = std::move(**existing);
  record.enabled = enabled;
  if (auto written = write_source(record); !written) return std::unexpected(written.error());
  return record;
}

// Deletes the record before the index, so from the first step on the source no longer counts as
// registered and browse skips what is left. Snapshot trees are not touched here, unlike in
// remove_source_files.
Status MarketplaceRegistry::remove(const Uuid& id) const {
  std::lock_guard lock(*records_lock_);
  auto existing = read_source(id);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return support::fail("Marketplace source is not registered");
  if (!(*existing)->removable) return support::fail("Official Marketplace source cannot be removed");
  if (auto removed = remove_file(source_path(id)); !removed) return removed;
  return remove_file(index_path(id));
}

// Joins the registered name and the plugin name: source "my-shop" and plugin "lint" give
// "my-shop/lint". The plugin name is not checked against the index.
Result<std::string> MarketplaceRegistry::plugin_identity(const Uuid& id,
                                                         std::string_view plugin_name) const {
  auto record = read_source(id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return support::fail("Marketplace source is not registered");
  return (*record)->name + "/" + std::string(plugin_name);
}

// Looks the plugin up, has the library inspect its files and accepts the result only if it still
// agrees with the index. On success the inspection stays with the library under its inspection_id;
// on a mismatch it is discarded.
Result<StagedPluginInspection> MarketplaceRegistry::inspect_plugin(const Uuid& id,
                                                                   std::string_view plugin_name,
                                                                   PluginLibraryPort& library,
                                                                   Fetching fetching) const {
  auto record = read_source(id);
  if (!record) return std::unexpected(std::move(record.error()));
  std::optional<std::string> policy;
  // Plugins of user sources get no policy at all; only official ones carry "auto".
  if (*record && (*record)->trust == MarketplaceTrust::official) policy = "auto";
  auto entries = browse();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The search runs over browse, so a plugin of a disabled source is reported as not indexed.
  const auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& entry) {
    return entry.source_id == id && entry.name == plugin_name;
  });
  if (found == entries->end()) return support::fail("Marketplace Plugin is not indexed");
  const MarketplacePlugin& entry = *found;
  // Refused before any work is done, so a caller that does not allow fetching gets kFetchNeeded
  // and not a partial inspection.
  if (fetching != Fetching::any && !lies_on_this_host(entry.source)) {
    return support::fail(std::string(kFetchNeeded));
  }
  auto identity = plugin_identity(id, entry.name);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (fetching == Fetching::small_local_only) {
    capabilities::SmallSourceBudget budget;
    bool small = true;
    if (const auto* relative = std::get_if<ps::Relative>(&entry.source)) {
      // A path that safe_relative refuses is let through this size test on purpose of order: the
      // inspection step below checks it again and returns the proper error.
      if (auto path = safe_relative(relative->path)) {
        small = budget.admit_directory(snapshot_path(id, entry.marketplace_revision) / *path);
      }
    } else if (const auto* local = std::get_if<ps::LocalDirectory>(&entry.source)) {
      small = budget.admit_directory(local->path);
    }
    if (!small) return support::fail(std::string(kLongLocalWork));
  }

  // Placeholder only; both branches below assign it or return.
  Result<StagedPluginInspection> inspection = support::fail("unreachable");
  if (const auto* relative = std::get_if<ps::Relative>(&entry.source)) {
    auto path = safe_relative(relative->path);
    if (!path) return std::unexpected(std::move(path.error()));
    // A path of "." names the snapshot root itself, for a plugin that fills the whole tree.
    const auto directory = (snapshot_path(id, entry.marketplace_revision) / *path).lexically_normal();
    // The source record holds the path as valid UTF-8 text, which may differ from the real bytes,
    // so the exact path is passed to inspect_directory separately.
    LibraryPluginSource source{LibraryPluginSource::Kind::local_directory,
                               support::utf8::lossy(directory.native()),
                               entry.marketplace_revision, *identity, policy};
    inspection = library.inspect_directory(source, directory, entry.marketplace_revision);
  } else {
    inspection = inspect_external_plugin(entry, library, *identity, policy);
  }
  if (!inspection) return inspection;

  std::optional<std::string> refusal;
  // The format lists are compared in order, so the same formats in another order count as a
  // change.
  if (inspection->version != entry.version || inspection->content_digest != entry.content_digest ||
      inspection->manifest_formats != entry.manifest_formats) {
    refusal = "Marketplace Plugin changed since its indexed snapshot";
  } else {
    std::visit(
        [&](const auto& source) {
          using S = std::decay_t<decltype(source)>;
          if constexpr (std::is_same_v<S, ps::Github> || std::is_same_v<S, ps::Git> ||
                        std::is_same_v<S, ps::GitSubdirectory>) {
            // The commit found now must equal the entry's reference, so the reference has to be
            // the commit itself; a branch name such as "main" would not match.
            if (inspection->resolved_commit != source.reference) {
              refusal = "Marketplace Plugin Git revision changed since refresh";
            }
          } else if constexpr (std::is_same_v<S, ps::Npm>) {
            // An entry without a pinned version is refused even though the version comparison
            // above has passed.
            if (!source.version || *source.version != inspection->version) {
              refusal = "Marketplace Plugin npm version changed since refresh";
            }
          }
        },
        entry.source);
  }
  if (refusal) {
    // Nothing half-checked is left behind for a later install to pick up.
    if (auto discarded = library.discard_inspection(inspection->inspection_id); !discarded) {
      return std::unexpected(std::move(discarded.error()));
    }
    return support::fail(*refusal);
  }
  return inspection;
}

// Removes record, index and all snapshots of one id, without asking whether the source is
// removable. Files that are already missing are no error.
Status MarketplaceRegistry::remove_source_files(const Uuid& id) const {
  if (auto removed = remove_file(source_path(id)); !removed) return removed;
  if (auto removed = remove_file(index_path(id)); !removed) return removed;
  // Matches the names made by snapshot_path, so trees of older revisions go along with the current
  // one.
  const auto prefix = id.to_string() + "-";
  std::error_code ec;
  stdfs::directory_iterator it(root_ / "snapshots", ec);
  if (ec) return support::fail(support::system_error((root_ / "snapshots").string(), ec.value()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // Never follows a link: a snapshot tree came from outside.
    if (auto removed = support::fs::remove_tree(it->path()); !removed) return removed;
  }
  if (ec) return support::fail(support::system_error((root_ / "snapshots").string(), ec.value()));
  return {};
}

// Leaves exactly the given source as the official one: an unchanged record is kept, a differing
// one is removed and registered anew, and other official sources are removed. User sources under
// other names are not touched.
Result<MarketplaceSource> MarketplaceRegistry::ensure_official(std::string_view name,
                                                               MarketplaceSourceKind kind,
                                                               std::string_view location) const {
  if (kind != MarketplaceSourceKind::git && kind != MarketplaceSourceKind::remote_manifest) {
    return support::fail("Official Marketplace must use Git or a remote manifest");
  }
  auto registered = registered_source_name(name);
  if (!registered) return std::unexpected(registered.error());
  const auto id = stable_source_id(*registered);
  auto existing = read_source(id);
  if (!existing) return std::unexpected(existing.error());

  std::optional<MarketplaceSource> official;
  if (*existing) {
    const auto& record = **existing;
    // The enabled flag is not compared, so an official source that was switched off stays off. A
    // user source holding the same name fails the trust test and is replaced.
    const bool unchanged = record.name == *registered && record.kind == kind &&
                           record.location == location && !record.reference &&
                           record.trust == MarketplaceTrust::official && !record.removable;
    if (unchanged) {
      official = record;
    } else if (auto removed = remove_source_files(id); !removed) {
      return std::unexpected(removed.error());
    }
  }
  if (!official) {
    // The name cannot be blank here, so this writes only a record and fetches nothing; the index
    // comes with a later refresh. Any old record had to go first, because register_source refuses
    // an id that is already stored.
    auto created =
        register_source(name, kind, location, std::nullopt, MarketplaceTrust::official, false);
    if (!created) return std::unexpected(created.error());
    official = std::move(*created);
  }

  auto all = sources();
  if (!all) return std::unexpected(all.error());
  // Sources registered under an earlier official name have another id, so they are found by their
  // trust and not by name.
  for (const auto& source : *all) {
    if (source.trust != MarketplaceTrust::official || source.id == id) continue;
    if (auto removed = remove_source_files(source.id); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return *official;
}

// Goes by trust alone, since official sources are registered as not removable and remove would
// refuse them. The first failure stops the loop, leaving the remaining sources in place.
Status MarketplaceRegistry::retire_official() const {
  auto all = sources();
  if (!all) return std::unexpected(all.error());
  for (const auto& source : *all) {
    if (source.trust != MarketplaceTrust::official) continue;
    if (auto removed = remove_source_files(source.id); !removed) return removed;
  }
  return {};
}

}  // namespace velmor::marketplaces
