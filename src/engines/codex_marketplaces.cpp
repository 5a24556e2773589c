/*
 * Reads the marketplace registrations out of a Codex home's config.toml and sorts them by what
 * this host's plugin library says of them. One line parser produces the list; the duplicate and
 * the orphan judgement both start from it and filter it, the latter also consulting each
 * marketplace's receipt and the installation store. Paths are compared through one helper that
 * accepts two spellings of one place. Nothing is cached between calls, so a result is stale once a
 * Codex command has changed the configuration.
 */
#include "engines/codex_marketplaces.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "capabilities/installation_store.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

namespace {

// Codex keeps its whole configuration in this file; anything near this size is not Codex's.
constexpr std::size_t kConfigBound = 16 * 1024 * 1024;
// A receipt is a handful of short strings.
constexpr std::size_t kReceiptBound = 64 * 1024;

constexpr std::string_view kPrefix = "velmor-";

// Neither the number of digits nor their case is checked, so this accepts more than the 64
// lower-case digits that `native_marketplace_name` produces.
bool is_native_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The file's text; none when it does not exist.
support::Result<std::optional<std::string>> read_config(const stdfs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  support::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Only absence counts as "no configuration"; a permission error, say, must fail, or callers
    // would take an unreadable file for one without registrations.
    if (errno == ENOENT) return std::optional<std::string>();
    return support::fail(support::system_error("open " + path.string(), errno));
  }
  auto text = support::fs::read_bounded(fd.get(), kConfigBound);
  if (!text) return support::fail(std::move(text.error()).context("read " + path.string()));
  if (!support::utf8::is_valid(*text)) return support::fail(path.string() + " is not valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

// Works on the text of the path alone: "/lib/plugins/native-codex/abc" gives "/lib", while "/a/b"
// reaches the root after two steps and gives none.
std::optional<stdfs::path> third_ancestor(const stdfs::path& path) {
  stdfs::path current = path;
  for (int i = 0; i < 3; ++i) {
    auto parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
  return current;
}

// A native marketplace directory of `library`.
bool of_library(const stdfs::path& path, const stdfs::path& library) {
  if (!is_native_marketplace_path(path)) return false;
  const auto ancestor = third_ancestor(path);
  return ancestor && same_native_path(*ancestor, library);
}

}  // namespace

// The path is hashed as spelled, not made canonical, so one directory reached through a link gets
// a second name; `duplicate_native_marketplaces` exists to find such pairs.
std::string native_marketplace_name(const stdfs::path& directory) {
  return std::string(kPrefix) + support::sha256_hex(directory.native());
}

support::Result<std::vector<NativeMarketplace>> registered_native_marketplaces(
    const stdfs::path& codex_home) {
  auto text = read_config(codex_home / "config.toml");
  if (!text) return support::fail(std::move(text.error()));
  if (!*text) return std::vector<NativeMarketplace>{};

  // Sources and plugins are gathered apart and joined by name at the end, because a plugin's
  // section may come before its marketplace's. The ordered map gives the result its sorting.
  std::map<std::string, stdfs::path> sources;
  std::map<std::string, std::vector<std::string>> plugins;
  std::optional<std::string> marketplace;  // the open section, when it is a marketplace's
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;

    if (line.front() == '[' && line.back() == ']') {
      // Every section header closes the open marketplace, so a "source" line of some other section
      // is not credited to it.
      marketplace.reset();
      constexpr std::string_view kMarketplace = "[marketplaces.";
      constexpr std::string_view kPlugin = "[plugins.\"";
      if (line.starts_with(kMarketplace)) {
        const auto name = line.substr(kMarketplace.size(), line.size() - kMarketplace.size() - 1);
        if (is_native_name(name)) marketplace = std::string(name);
      } else if (line.starts_with(kPlugin) && line.size() >= kPlugin.size() + 2 &&
                 line.ends_with("\"]")) {
        // The size check above rules out `[plugins."]`, whose single quote would serve both ends:
        // 11 - 10 - 2 would wrap around.
        const auto quoted = line.substr(kPlugin.size(), line.size() - kPlugin.size() - 2);
        // The last '@' separates the two, so "a@b@velmor-0f" is plugin "a@b" of marketplace
        // "velmor-0f".
        const auto at = quoted.rfind('@');
        if (at != std::string_view::npos && is_native_name(quoted.substr(at + 1))) {
          plugins[std::string(quoted.substr(at + 1))].emplace_back(quoted.substr(0, at));
        }
      }
      continue;
    }
    constexpr std::string_view kSource = "source = ";
    if (marketplace && line.starts_with(kSource)) {
      // A double-quoted TOML string is read as a JSON string. Parsing does not throw: a value JSON
      // cannot read is discarded, fails the string test and leaves the marketplace without a
      // source, hence out of the result.
      const auto literal = json::parse(line.substr(kSource.size()), nullptr, false);
      if (literal.is_string()) sources[*marketplace] = literal.get<std::string>();
    }
  }

  std::vector<NativeMarketplace> out;
  for (auto& [name, path] : sources) {
    if (!is_native_marketplace_path(path)) continue;
    const auto listed = plugins.find(name);
    out.push_back({name, std::move(path),
                   listed == plugins.end() ? std::vector<std::string>{} : std::move(listed->second)});
  }
  return out;
}

support::Result<NativeRegistrations> duplicate_native_marketplaces(
    const stdfs::path& codex_home, const stdfs::path& marketplace_directory) {
  auto registrations = registered_native_marketplaces(codex_home);
  if (!registrations) return support::fail(std::move(registrations.error()));
  const auto expected = native_marketplace_name(marketplace_directory);
  const auto library = third_ancestor(marketplace_directory);
  NativeRegistrations out;
  for (auto& registration : *registrations) {
    if (registration.name == expected) {
      if (same_native_path(registration.path, marketplace_directory)) {
        out.registered_under_own_name = true;
      }
      // An entry under the expected name is never a duplicate, even when its source lies
      // elsewhere; the flag then stays false, and `prepare_native_files` goes on to install.
      continue;
    }
    // The last component is compared as text and only the library through links, so a marketplace
    // directory that no longer exists can still be matched.
    if (library && registration.path.filename() == marketplace_directory.filename() &&
        of_library(registration.path, *library)) {
      out.duplicates.emplace_back(std::move(registration.name), std::move(registration.plugins));
    }
  }
  return out;
}

support::Result<std::vector<NativeMarketplace>> orphaned_native_marketplaces(
    const stdfs::path& codex_home, const stdfs::path& library_directory) {
  auto registrations = registered_native_marketplaces(codex_home);
  if (!registrations) return support::fail(std::move(registrations.error()));
  // Opened at the first receipt that needs it, then reused for the remaining registrations.
  std::optional<capabilities::PackageInstallationStore> store;
  std::vector<NativeMarketplace> orphans;
  for (auto& registration : *registrations) {
    if (!of_library(registration.path, library_directory)) continue;
    // The identity whose receipt for this Codex home the registration holds, if any.
    std::optional<std::string> identity;
    if (auto text = support::fs::read_file(registration.path / "installation.json", kReceiptBound)) {
      const auto receipt = json::parse(*text, nullptr, false);
      const auto* id = receipt.is_object() && receipt.contains("identity") ? &receipt["identity"] : nullptr;
      const auto home = receipt.is_object() ? receipt.find("home") : receipt.end();
      if (id != nullptr && id->is_string() && home != receipt.end() && home->is_string() &&
          same_codex_home(home->get_ref<const std::string&>(), codex_home)) {
        // A receipt written for another Codex home leaves the identity empty, which makes the
        // registration an orphan in this one.
        identity = id->get<std::string>();
      }
    }
    bool owned = false;
    std::error_code ec;
    if (identity && stdfs::is_directory(library_directory / "installations", ec)) {
      if (!store) {
        auto opened = capabilities::PackageInstallationStore::open(library_directory);
        if (!opened) return support::fail(std::move(opened.error()));
        store.emplace(std::move(*opened));
      }
      auto record = store->by_identity(*identity);
      // A failed lookup ends the whole call instead of counting as "not installed", since
      // `retire_orphaned_marketplaces` removes whatever is returned here.
      if (!record) return support::fail(std::move(record.error()));
      owned = *record && (*record)->kind == "plugin";
    }
    if (!owned) orphans.push_back(std::move(registration));
  }
  return orphans;
}

// Canonical paths exist only for places that exist, so a missing path equals nothing but its own
// spelling.
bool same_native_path(const stdfs::path& a, const stdfs::path& b) {
  if (a == b) return true;
  std::error_code ec_a;
  std::error_code ec_b;
  const auto canonical_a = stdfs::canonical(a, ec_a);
  const auto canonical_b = stdfs::canonical(b, ec_b);
  return !ec_a && !ec_b && canonical_a == canonical_b;
}

bool same_codex_home(std::string_view recorded, const stdfs::path& home) {
  return !recorded.empty() && support::refuse_nul("Codex home", recorded) &&
         same_native_path(stdfs::path(recorded), home);
}

// Looks at names only, not at the disk. A trailing slash counts as a level:
// "/lib/plugins/native-codex/abc" passes, "/lib/plugins/native-codex/abc/" does not.
bool is_native_marketplace_path(const stdfs::path& path) {
  const auto parent = path.parent_path();
  return parent.filename() == "native-codex" && parent.parent_path().filename() == "plugins";
}

}  // namespace velmor::engines
