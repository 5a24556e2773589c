#include "marketplaces/marketplace_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace velmor::marketplaces {

namespace stdfs = std::filesystem;
using support::Result;
using support::Status;
using support::Uuid;

namespace {

constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_white_space(std::string_view text) {
  if (support::utf8::is_valid(text)) return support::utf8::trim(text);
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

Status remove_path(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return support::fail(support::system_error(path.string(), ec.value()));
  }
  return {};
}

}  // namespace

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
    if (in_space) {
      normal += '-';
      in_space = false;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return refuse();
    normal += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (normal.empty()) return refuse();
  return normal;
}

Uuid stable_source_id(std::string_view registered_name) {
  support::Sha256 sha;
  sha.update(registered_name);
  const auto digest = sha.finish();
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return Uuid(bytes);
}

Result<MarketplaceRegistry> MarketplaceRegistry::open(const stdfs::path& library) {
  MarketplaceRegistry registry(library / "marketplaces");
  for (const char* dir : {"sources", "snapshots", "indexes"}) {
    std::error_code ec;
    stdfs::create_directories(registry.root_ / dir, ec);
    if (ec)
      return support::fail(support::system_error((registry.root_ / dir).string(), ec.value()));
  }
  return registry;
}

stdfs::path MarketplaceRegistry::source_path(const Uuid& id) const {
  return root_ / "sources" / (id.to_string() + ".json");
}

stdfs::path MarketplaceRegistry::index_path(const Uuid& id) const {
  return root_ / "indexes" / (id.to_string() + ".json");
}

Result<std::optional<MarketplaceSource>> MarketplaceRegistry::read_source(const Uuid& id) const {
  const auto path = source_path(id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<MarketplaceSource>();
  auto text = support::fs::read_file(path, kMaxRecordBytes);
  if (!text) return std::unexpected(text.error());
  auto source = read_marketplace_source(*text);
  if (!source) return std::unexpected(source.error());
  return std::optional<MarketplaceSource>(std::move(*source));
}

Result<std::vector<MarketplaceSource>> MarketplaceRegistry::sources() const {
  std::vector<MarketplaceSource> records;
  std::error_code ec;
  stdfs::directory_iterator it(root_ / "sources", ec);
  if (ec) return support::fail(support::system_error((root_ / "sources").string(), ec.value()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // Only the record files this registry writes: a leftover temporary never breaks a listing.
    const auto name = it->path().filename().string();
    if (name.size() != 41 || !name.ends_with(".json") || !Uuid::parse(name.substr(0, 36))) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto text = support::fs::read_file(it->path(), kMaxRecordBytes);
    if (!text) return std::unexpected(text.error());
    auto source = read_marketplace_source(*text);
    if (!source) return std::unexpected(source.error());
    records.push_back(std::move(*source));
  }
  if (ec) return support::fail(support::system_error((root_ / "sources").string(), ec.value()));
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.trust != b.trust) return a.trust == MarketplaceTrust::official;
    return a.name < b.name;
  });
  return records;
}

Status MarketplaceRegistry::write_source(const MarketplaceSource& source) const {
  support::fs::AtomicWrite options;
  options.temp_name = source.id.to_string() + "." + Uuid::v7().to_string() + ".tmp";
  return support::fs::atomic_write(source_path(source.id), write_marketplace_source(source),
                                   options);
}

Result<MarketplaceSource> MarketplaceRegistry::register_named(std::string_view name,
                                                              MarketplaceSourceKind kind,
                                                              std::string_view location,
                                                              MarketplaceTrust trust,
                                                              bool removable) const {
  if (trim_white_space(location).empty() || location.find('\0') != std::string_view::npos) {
    return support::fail("Marketplace location is invalid");
  }
  if (kind == MarketplaceSourceKind::remote_manifest && !location.starts_with("https://")) {
    return support::fail("Remote Marketplace manifest must use HTTPS");
  }
  if (name.size() > 128 || name.find('\0') != std::string_view::npos) {
    return support::fail("Marketplace name is invalid");
  }
  auto registered = registered_source_name(name);
  if (!registered) return std::unexpected(registered.error());
  MarketplaceSource source;
  source.id = stable_source_id(*registered);
  source.name = std::move(*registered);
  source.kind = kind;
  source.location = std::string(location);
  source.trust = trust;
  source.removable = removable;
  source.enabled = true;
  struct stat st {};
  if (::stat(source_path(source.id).c_str(), &st) == 0) {
    return support::fail("Marketplace source is already registered");
  }
  if (auto written = write_source(source); !written) return std::unexpected(written.error());
  return source;
}

Status MarketplaceRegistry::remove_source_files(const Uuid& id) const {
  if (auto removed = remove_path(source_path(id)); !removed) return removed;
  if (auto removed = remove_path(index_path(id)); !removed) return removed;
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
    auto created = register_named(name, kind, location, MarketplaceTrust::official, false);
    if (!created) return std::unexpected(created.error());
    official = std::move(*created);
  }

  auto all = sources();
  if (!all) return std::unexpected(all.error());
  for (const auto& source : *all) {
    if (source.trust != MarketplaceTrust::official || source.id == id) continue;
    if (auto removed = remove_source_files(source.id); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return *official;
}

Status MarketplaceRegistry::retire_official() const {
  auto all = sources();
  if (!all) return std::unexpected(all.error());
  for (const auto& source : *all) {
    if (source.trust != MarketplaceTrust::official) continue;
    if (auto removed = remove_source_files(source.id); !removed) return removed;
  }
  return {};
}

Result<MarketplaceSource> MarketplaceRegistry::refresh(const Uuid& id) const {
  auto existing = read_source(id);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return support::fail("Marketplace source is not registered");
  // Resolving the source's manifest comes with marketplace indexing; until then the stored
  // record is the refreshed one.
  return std::move(**existing);
}

}  // namespace velmor::marketplaces
